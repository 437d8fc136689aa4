// One HTTP/1.1 exchange on a connection the caller already holds (dialled,
// TLS done by its own layer), for clients that pick their connections
// themselves. The request body may be streamed: it is sent with chunked
// framing by a background task while the answer is read, so a server may
// answer before the body ends and both directions run at once.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "runtime/io.h"

namespace zantor::platform::http {

// Sends req on conn ("Connection: close") and reads the response header.
// With body set, req.body is ignored and the body is read from body until
// it ends (ErrEOF ends the chunked body; another error closes conn); body is
// closed when the connection can take no more of it, so its writer learns
// that the upload has ended. The response body closes conn; so do ending
// ctx and a failure here.
Result<Response> RoundTripHTTP1On(const runtime::Context& ctx, net::ConnPtr conn, const Request& req,
                                  std::shared_ptr<Body> body = nullptr);

}  // namespace zantor::platform::http
