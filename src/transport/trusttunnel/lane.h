// The HTTP side of the TrustTunnel client: a lane keeps its own connections
// to the server (HTTP/2 sessions over TLS, or HTTP/3 over QUIC) and opens
// one CONNECT exchange at a time on them. Kept apart from client.h so the
// HTTP/2 and HTTP/3 headers stay out of the adapter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/httputils/httputils.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"
#include "transport/trusttunnel/client.h"

namespace zantor::transport::trusttunnel::internal {

// One CONNECT on its stream: the request head is out; body writes go on
// the request stream and body reads come from the response.
class exchange {
 public:
  virtual ~exchange() = default;
  virtual platform::net::ConnPtr Body() = 0;
  // Waits for the final response head; its status.
  virtual Result<int> ReadStatus() = 0;
  // Ends the stream at once; blocked and later calls fail with why.
  virtual void Abort(const Error& why) = 0;
};

struct connectRequest {
  std::string authority;
  // Further header fields, lower-case names.
  std::vector<std::pair<std::string, std::string>> fields;
  bool body = true;  // false: the request ends with its head
};

// The client's HTTP transport. It closes for good (TransportCloser), which
// is all that common/httputils' CloseTransport finds to do with it.
class lane : public common::httputils::TransportCloser {
 public:
  // Opens a CONNECT exchange, dialling a connection when none can take
  // another stream. ctx bounds the dial and the whole exchange until the
  // stream is closed; the trace it carries (common/httputils) is told the
  // connection the exchange got.
  virtual Result<std::shared_ptr<exchange>> Open(const Context& ctx, const connectRequest& req) = 0;
  // Closes every connection; open exchanges fail.
  Error Close() override = 0;
  // Live connections, for the tests.
  virtual size_t Connections() = 0;
};

// The lanes; the TLS settings' ALPN list is already checked.
Result<std::shared_ptr<lane>> NewH2Lane(const ClientOptions& o);
Result<std::shared_ptr<lane>> NewH3Lane(const ClientOptions& o);

// A connection to the server past its TLS layer, ready for HTTP/2.
using h2ConnectFn = std::function<Result<platform::net::ConnPtr>(const Context&)>;
// The HTTP/2 lane over the connections connect makes: NewH2Lane's with
// the dial and TLS left out, so that the server's side of the exchange can
// come from anywhere (the fuzz target of the server's answers).
std::shared_ptr<lane> NewH2LaneOver(h2ConnectFn connect);

}  // namespace zantor::transport::trusttunnel::internal
