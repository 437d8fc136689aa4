// The AnyTLS client: dials the server (or takes a connection from a
// factory, such as an XHTTP tunnel), adds TLS, writes the connection
// preface (SHA-256 of the password, a 16-bit padding length and that many
// zero bytes) and opens proxied streams through its session pool.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "component/tls/stream.h"
#include "platform/socksaddr/socksaddr.h"
#include "transport/anytls/session/client.h"

namespace zantor::transport::anytls {

using runtime::Error;
using runtime::Result;
using platform::socksaddr::Destination;

using DialFunc =
    std::function<Result<platform::net::ConnPtr>(const runtime::Context&, std::string_view, const Destination&)>;
using ConnectionFactory = std::function<Result<platform::net::ConnPtr>(const runtime::Context&)>;

struct ClientConfig {
  std::string Password;
  runtime::Duration IdleSessionCheckInterval{0};
  runtime::Duration IdleSessionTimeout{0};
  int MinIdleSession = 0;
  Destination Server;
  DialFunc Dialer;
  component::tls::TLSConfig TLSConfig;
  // The standard form of TLSConfig, made once by the adapter.
  std::shared_ptr<platform::tls::Config> StdTLSConfig;
  // With one, no TLS is added here (the tunnel carries its own).
  ConnectionFactory connectionFactory;
};

// The preface with the given padding length.
std::vector<uint8_t> EncodePreface(std::span<const uint8_t, 32> passwordSha256, size_t padding);

class Client {
 public:
  Client(const runtime::Context& ctx, ClientConfig cfg);

  // One stream whose first write (the destination in the SOCKS address
  // form) is sent; its errors come from the pool unchanged.
  Result<platform::net::ConnPtr> CreateProxy(const runtime::Context& ctx, const Destination& dest);
  Error Close();

  const session::PaddingCellPtr& Padding() const { return padding_; }
  session::Client& Sessions() { return *sessionClient_; }

 private:
  Result<platform::net::ConnPtr> createOutboundTLSConnection(const runtime::Context& ctx);

  std::array<uint8_t, 32> passwordSha256_;
  ClientConfig cfg_;
  session::PaddingCellPtr padding_;
  std::shared_ptr<session::Client> sessionClient_;
};

}  // namespace zantor::transport::anytls
