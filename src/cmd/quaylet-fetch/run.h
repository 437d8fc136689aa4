#pragma once

#include <chrono>
#include <functional>

#include "cmd/quaylet-fetch/request.h"

namespace quaylet {

// The fetch run over the engine: proxy parser, proxy dialer, HTTP request,
// all of it (building the proxy included) by deadline. bodyBegins, when
// set, is called once the response's head has come, before its body is read.
Response RunFetch(const zantor::runtime::Context& ctx, const CheckedRequest& req,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<void()>& bodyBegins = {});

}  // namespace quaylet
