// The client side of the gost relay protocol: a dialer that reaches its
// targets through a relay server. Each dial opens its own stream to the
// relay (plain or in TLS, optionally as the single stream of a fresh smux
// session), sends one request naming the target and reads the relay's
// answer; the stream then carries the connection's bytes, or, for UDP,
// datagrams each behind a 16-bit length.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "constant/constant.h"
#include "platform/bufio/forward.h"
#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "protocol/smux/session.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/result.h"
#include "component/tls/stream.h"

namespace zantor::transport::gost {

using runtime::Context;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

struct RelayOption {
  std::string Server;
  int Port = 0;
  // The request names no target: the relay knows where it forwards. With
  // neither Server nor Port, the target itself is dialled as the relay.
  bool Forward = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;  // empty: Server, else the host of the dialled address
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

// Request commands and the UDP flag.
inline constexpr uint8_t kRelayVersion = 0x01;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kFlagUDP = 0x80;
// Feature types.
inline constexpr uint8_t kFeatureUser = 1;
inline constexpr uint8_t kFeatureAddr = 2;
inline constexpr uint8_t kFeatureNetwork = 4;
// Network numbers of the network feature.
inline constexpr uint16_t kNetworkTCP = 0;
inline constexpr uint16_t kNetworkUDP = 1;

// The relay's answer text for a status byte ("unknown" for one it does not
// define).
std::string_view RelayStatusText(uint8_t status);

// One feature: type, 16-bit length, data.
Result<std::vector<uint8_t>> EncodeRelayFeature(uint8_t type, std::span<const uint8_t> data);
// The target "host:port" as the address feature's data.
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target);
// The whole request; empty target: no address feature. Every check runs
// here, so nothing is written for a request that is refused.
Result<std::vector<uint8_t>> EncodeRelayRequest(uint8_t cmd, std::string_view target, uint16_t network,
                                                std::string_view username, std::string_view password);
Error WriteRelayRequest(runtime::Writer& w, uint8_t cmd, std::string_view target, uint16_t network,
                        std::string_view username, std::string_view password);
// Reads the answer head; on success also its features, which are dropped.
Error ReadRelayConnectResponse(runtime::Reader& r);

// One smux stream together with the session that carries only it: closing
// it closes both.
class MuxConn final : public platform::bufio::ForwardingConn<platform::bufio::ExtendedConn, protocol::smux::Stream> {
 public:
  MuxConn(std::shared_ptr<protocol::smux::Stream> stream, std::shared_ptr<protocol::smux::Session> session)
      : ForwardingConn(std::move(stream)), session_(std::move(session)) {}
  ~MuxConn() override;

  // The stream's error when it has one, else the session's.
  Error Close() override;
  // The stream has no half-close of its own, and the session's carrier
  // must not lose a direction while the stream lives.
  Error CloseRead() override { return platform::bufio::ErrNoHalfClose; }
  Error CloseWrite() override { return platform::bufio::ErrNoHalfClose; }

 private:
  std::shared_ptr<protocol::smux::Session> session_;
};

// A new smux session over conn and its one stream. On an error conn is
// closed (the session owns it once it exists).
Result<platform::net::ConnPtr> NewSingleStreamMux(platform::net::ConnPtr conn);

// Datagrams to one target over an established UDP relay stream. One reader
// at a time; writers are serialised.
class RelayPacketConn final : public platform::bufio::StreamPacketConn<> {
 public:
  RelayPacketConn(platform::net::ConnPtr conn, platform::net::AddrPort raddr)
      : StreamPacketConn(std::move(conn)), raddr_(platform::net::Addr::Udp(raddr)) {}

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  platform::net::Addr raddr_;
  std::mutex wmu_;
  // A write that failed part-way left the stream between two datagrams'
  // bytes: later writes would be read as garbage, so they fail with this.
  Error writeErr_;
  // The datagram being read. A read that ends early (a deadline, say)
  // keeps what it got, and the next read goes on from there, so the
  // stream never loses its framing.
  uint8_t head_[2] = {};
  size_t headHave_ = 0;
  std::vector<uint8_t> body_;
  size_t bodyHave_ = 0;
};

// The relay client as a dialer: every dial is independent and makes its own
// relay stream (and smux session).
class RelayDialer final : public constant::Dialer {
 public:
  RelayDialer(constant::DialerPtr base, RelayOption option);

  Result<platform::net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                             std::string_view address) override;
  // address is not used: the datagrams all go to target.
  Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                                    std::string_view address,
                                                    const constant::AddrPort& target) override;

  const RelayOption& Option() const { return option_; }
  // What every dial would fail on, known once the dialer is made: TLS
  // settings no client can use, a user name or password past the
  // request's 255 bytes. The adapter refuses its map with it.
  Error SettingsError() const;

 private:
  Result<platform::net::ConnPtr> dialRelayServer(const Context& ctx, std::string_view target);
  std::string serverName(std::string_view address) const;
  // The TLS settings of the relay connection for server name host.
  component::tls::TLSConfig tlsSettings(std::string host) const;
  // The stream ready for payload: request sent, answer read. Closes conn
  // on an error.
  Result<platform::net::ConnPtr> handshake(const Context& ctx, platform::net::ConnPtr conn, uint8_t cmd,
                                           std::string_view target, uint16_t network);

  constant::DialerPtr base_;
  RelayOption option_;
  // The standard TLS settings when the server name does not depend on the
  // target (made once, as every dial would make the same); else each dial
  // makes its own. A failure to make them is a dial failure.
  std::shared_ptr<platform::tls::Config> tlsConfig_;
  Error tlsConfigErr_;
};

}  // namespace zantor::transport::gost
