// The client side of a SOCKS5 proxy (username and password authentication,
// CONNECT and UDP ASSOCIATE) through which a client profile may reach its
// Mieru servers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/conn.h"
#include "protocol/mieru/apis/common/common.h"
#include "protocol/mieru/apis/model/model.h"

namespace zantor::protocol::mieru::socks5 {

namespace net = platform::net;

struct Credential {
  std::string User;
  std::string Password;
};

class ClientDialer final : public apis::common::Dialer, public apis::common::PacketDialer {
 public:
  // The proxy's "host:port"; a host name is looked up through Resolver.
  std::string ProxyAddress;
  std::optional<Credential> Cred;
  // Bounds one whole dial (connect and negotiation); zero for none.
  runtime::Duration Timeout{0};
  bool Socks5UDPAssociate = false;
  std::shared_ptr<apis::common::DNSResolver> Resolver;

  runtime::Result<net::ConnPtr> DialContext(const runtime::Context& ctx, std::string_view network,
                                            std::string_view address) override;
  // A UDP association to raddr; laddr is not used (the local socket is an
  // IPv4 socket on a free port).
  runtime::Result<net::PacketConnPtr> ListenPacket(const runtime::Context& ctx, std::string_view network,
                                                   std::string_view laddr, std::string_view raddr) override;
};

// One UDP association: the control connection that keeps it alive and the
// local socket that talks to the proxy's relay. Every datagram read reports
// the destination the association was opened for.
class clientPacketConn final : public net::PacketConn {
 public:
  clientPacketConn(net::ConnPtr ctrl, std::shared_ptr<net::PacketConn> udp, net::AddrPort relay,
                   apis::model::NetAddrSpec remote);
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  runtime::Error Close() override;
  net::Addr LocalAddr() const override { return udp_->LocalAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return udp_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return udp_->SetWriteDeadline(t); }

  const net::AddrPort& RelayAddr() const { return relay_; }

 private:
  net::ConnPtr ctrl_;
  std::shared_ptr<net::PacketConn> udp_;
  net::AddrPort relay_;
  apis::model::NetAddrSpec remote_;
};

// Authentication, then the command with target; the proxy's reply when it
// is a success.
runtime::Result<apis::model::Response> clientHandshake(net::Conn& c, const std::optional<Credential>& cred,
                                                       uint8_t command, const apis::model::AddrSpec& target);

// A relay datagram: reserved 00 00, fragment 00, address, payload.
struct socks5UDPDatagram {
  apis::model::AddrSpec Addr;
  std::vector<uint8_t> Header;
  std::vector<uint8_t> Payload;
};
runtime::Result<socks5UDPDatagram> parseSocks5UDPDatagram(std::span<const uint8_t> b);

// The relay's address from a UDP ASSOCIATE reply: the bound address, or
// the proxy's own IP when the reply names none (or all zeros).
runtime::Result<net::AddrPort> socks5RelayAddr(const apis::model::AddrSpec& bound, const net::Addr& proxy);

}  // namespace zantor::protocol::mieru::socks5
