// The inbound listen settings and the hook that keeps them in step with the
// engine's keep-alive settings. This tool opens no listener, so nothing reads
// them; they exist so a listener, once added, starts from the right values.
#pragma once

#include "component/keepalive/keepalive.h"

namespace zantor::adapter::inbound {

// A copy of the listen settings, read under the package's lock.
component::keepalive::KeepAliveSettings ListenConfig();

}  // namespace zantor::adapter::inbound
