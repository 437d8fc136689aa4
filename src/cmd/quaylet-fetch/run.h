#pragma once

#include <chrono>

#include "cmd/quaylet-fetch/request.h"

namespace quaylet {

// The fetch run over the engine: proxy parser, proxy dialer, HTTP request,
// all of it (building the proxy included) by deadline.
Response RunFetch(const zantor::runtime::Context& ctx, const CheckedRequest& req,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace quaylet
