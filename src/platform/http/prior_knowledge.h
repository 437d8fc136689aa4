// HTTP/2 with prior knowledge over a connection the caller already holds
// (for instance a TLS session it set up itself): no dial, no TLS, no ALPN;
// the client preface goes out at once.
#pragma once

#include "platform/http/http.h"

namespace zantor::platform::http {

// Sends req as HTTP/2 over conn and reads the response header. The response
// body closes conn; so does ending ctx, and so does a failure here.
Result<Response> RoundTripPriorKnowledge(const runtime::Context& ctx, net::ConnPtr conn, const Request& req);

}  // namespace zantor::platform::http
