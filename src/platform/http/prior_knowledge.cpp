/*
 * Ties the caller's connection and context into one Exchange, so that a failure, a cancellation
 * and the end of the response body all close the same connection.
 */
#include "platform/http/prior_knowledge.h"

#include "platform/http/internal.h"

namespace zantor::platform::http {

Result<Response> RoundTripPriorKnowledge(const runtime::Context& ctx, net::ConnPtr conn, const Request& req) {
  if (!conn) return Error::New("http: no connection");
  if (Error e = internal::CheckHeader(req.header)) {
    conn->Close();
    return e;
  }
  auto ex = std::make_shared<internal::Exchange>();
  ex->conn = std::move(conn);
  ex->ctx = ctx;
  ex->stopWatch = runtime::AfterFunc(ctx, [c = ex->conn] { c->Close(); });
  // Checked after the watch is set, so an already ended context sends nothing.
  if (Error e = ctx.Err()) {
    ex->Close();
    return e;
  }
  auto resp = internal::RoundTrip2(ex, req, ClientOptions{});
  if (!resp) {
    ex->Close();
    return ex->Translate(resp.error());
  }
  return resp;
}

}  // namespace zantor::platform::http
