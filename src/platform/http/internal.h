// The protocol halves of the client (one file each, so the heavy library
// headers stay out of the rest of the build).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/h2.h"
#include "platform/http/http.h"

namespace zantor::platform::http::internal {

// What ties a response to its connection and context: closing it stops the
// context watch and closes the connection.
struct Exchange {
  net::ConnPtr conn;
  runtime::Context ctx;
  std::function<bool()> stopWatch;
  // The error a failed read should report: the context's once it ended.
  Error Translate(const Error& e) const {
    if (Error ce = ctx.Err()) return ce;
    return e;
  }
  void Close() {
    std::function<bool()> stop;
    {
      std::lock_guard lk(mu);
      stop = std::move(stopWatch);
      stopWatch = nullptr;
    }
    if (stop) stop();
    if (conn) conn->Close();
  }
  std::mutex mu;
};

Result<Response> RoundTrip1(std::shared_ptr<Exchange> ex, const Request& req, const ClientOptions& opts);
Result<Response> RoundTrip2(std::shared_ptr<Exchange> ex, const Request& req, const ClientOptions& opts);

// The request's header fields after the checks shared by both protocols.
Error CheckHeader(const Header& h);
// The Host header value: the URL's host and port as written, without an
// empty port.
std::string HostHeader(const url::URL& u);
// The header fields of an HTTP/2 request, pseudo-fields first, names in
// lower case, without the fields that belong to an HTTP/1 connection, and
// with the content length of a request that carries a body.
std::vector<std::pair<std::string, std::string>> H2RequestFields(const Request& req);
// The response of an HTTP/2 answer's header section (without its body).
Response H2ResponseOf(H2ResponseHead head);
// The body of an HTTP/2 answer: read errors after ctx has ended are ctx's;
// done runs once the stream is let go (read to its end, failed or closed).
std::shared_ptr<Body> NewBody2(std::shared_ptr<H2Stream> s, runtime::Context ctx, std::function<void()> done);

}  // namespace zantor::platform::http::internal
