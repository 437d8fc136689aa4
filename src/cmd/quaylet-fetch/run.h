#pragma once

#include "cmd/quaylet-fetch/request.h"

namespace quaylet {

// The fetch run over the engine: proxy parser, proxy dialer, HTTP request.
Response RunFetch(const zantor::runtime::Context& ctx, const CheckedRequest& req);

}  // namespace quaylet
