// The inbound listen settings and the hook that keeps them in step with the
// engine's keep-alive settings.
//
// Callers: the inbound listeners, which take their listen settings from
// ListenConfig. This tool opens no listener, so nothing reads them and
// nothing the tool builds links this package; they exist so a listener,
// once added, starts from the right values.
#pragma once

#include "component/keepalive/keepalive.h"

namespace zantor::adapter::inbound {

// A copy of the listen settings, read under the package's lock.
component::keepalive::KeepAliveSettings ListenConfig();

}  // namespace zantor::adapter::inbound
