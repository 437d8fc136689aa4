// restls: a Shadowsocks stream hidden in what looks like an ordinary TLS
// session with a well-known site. The client runs a real TLS handshake with
// a browser preset against the restls server, which relays it to that site:
//   - the client proves the shared secret in its session id, a keyed hash
//     over its key shares (TLS 1.3) or over three ECDHE keys made before the
//     hello, one of which the TLS 1.2 key exchange then uses;
//   - the server proves it by masking the first encrypted record it relays;
//     only a server that knows the secret makes that record decrypt after
//     unmasking. A server that does not prove itself is refused: carrying on
//     as plain TLS with whatever answered would hand our stream to it.
// Afterwards both sides exchange restls records: application-data records
// with a keyed tag, a masked length and command, the data and padding. The
// client's first records are sized by the record script and may wait for
// the server's answer; records of the real site that the server relays are
// opened as TLS records and their data dropped.
#pragma once

#include <atomic>
#include <memory>

#include "platform/bufio/conn.h"
#include "platform/net/conn.h"
#include "platform/utls/conn.h"
#include "runtime/context.h"
#include "transport/restls/config.h"

namespace zantor::transport::restls {

using runtime::Context;

class restlsState;

// The finished client connection; everything forwards to the TLS client.
class Restls final : public platform::net::Conn,
                     public platform::net::HalfCloser,
                     public platform::bufio::WithUpstream {
 public:
  Restls(std::shared_ptr<utls::UConn> c, std::shared_ptr<restlsState> s);
  platform::net::IoResult Read(std::span<uint8_t> p) override { return UConn->Read(p); }
  platform::net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseRead() override { return UConn->CloseRead(); }
  // Held data goes out first, then the close notice.
  Error CloseWrite() override;
  Error HandshakeContext(const Context& ctx) { return UConn->Handshake(ctx); }
  platform::net::Addr LocalAddr() const override { return UConn->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return UConn->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return UConn->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return UConn->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return UConn->SetWriteDeadline(t); }
  const platform::net::ConnPtr& NetConn() const { return UConn->NetConn(); }
  platform::bufio::Layer Upstream() const override { return UConn->NetConn(); }

  std::shared_ptr<utls::UConn> UConn;

 private:
  std::shared_ptr<restlsState> state_;
  std::atomic<bool> closed_{false};
};

// Makes the TLS client over conn with the configuration's preset and runs
// the handshake under ctx. Fails when the handshake fails (conn is then left
// to the caller) or when the server does not prove itself (the TLS
// connection, and with it conn, is then closed).
Result<std::shared_ptr<Restls>> NewRestls(const Context& ctx, platform::net::ConnPtr conn,
                                          std::shared_ptr<const Config> config);

// Exposed for tests: the restls state of a connection, as its hooks.
std::shared_ptr<utls::Hooks> NewRestlsHooks(std::shared_ptr<const Config> config);
bool RestlsAuthed(const utls::Hooks& hooks);

}  // namespace zantor::transport::restls
