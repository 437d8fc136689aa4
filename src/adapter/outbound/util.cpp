/*
 * Turns a destination into SOCKS address bytes, resolves a "host:port" text into a UDP endpoint
 * and lets an adapter's dialer serve where QUIC code expects a packet dialer. The helpers keep no
 * state between calls and do not depend on one another.
 */
#include "adapter/outbound/util.h"

#include <algorithm>
#include <charconv>

#include "component/resolver/resolver.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace socks5 = transport::socks5;

Result<socks5::Addr> serializesSocksAddr(const Metadata& m) {
  socks5::Addr a;
  // Four bytes cover the address type, the name's length byte and the two port bytes.
  a.reserve(4 + std::max<size_t>(m.Host.size(), 16));
  // With neither a name nor an IP the result is a domain name of length zero, not an error.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    if (m.Host.size() > 255) return Error::New("destination host name longer than 255 bytes");
    a.push_back(socks5::AtypDomainName);
    a.push_back(static_cast<uint8_t>(m.Host.size()));
    a.insert(a.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    a.push_back(socks5::AtypIPv4);
    a.insert(a.end(), m.DstIP.Bytes().begin(), m.DstIP.Bytes().end());
  } else {
    a.push_back(socks5::AtypIPv6);
    a.insert(a.end(), m.DstIP.Bytes().begin(), m.DstIP.Bytes().end());
  }
  // The port goes high byte first: 443, or 0x01BB, becomes 0x01 then 0xBB.
  a.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  a.push_back(static_cast<uint8_t>(m.DstPort));
  return a;
}

Result<net::AddrPort> resolveUDPAddr(const Context& ctx, std::string_view, std::string_view address,
                                     constant::DNSPrefer prefer) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return runtime::Errorf("address {}: missing port in address", address);
  auto ip = ResolveIPWithPrefer(ctx, hp->first, prefer, component::resolver::ProxyServerHostResolver());
  if (!ip) return ip.error();
  // The lookup returns both an address and a port text, so the port is parsed from its result and
  // not from hp.
  auto [ip2, portText] = component::resolver::LookupIP4P(*ip, hp->second);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Parsing into an unsigned int lets 65536 reach the range check instead of being cut to 0 by the
  // cast. The end check refuses a text such as "443x".
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return runtime::Errorf("invalid port {}", portText);
  }
  return net::AddrPort{ip2, static_cast<uint16_t>(port)};
}

namespace {

class adapterPacketDialer final : public transport::tuic::common::PacketDialer {
 public:
  explicit adapterPacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  Result<platform::net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                                    std::string_view address,
                                                    const platform::net::AddrPort& remote) override {
    return d_->ListenPacket(ctx, network, address, remote);
  }

 private:
  constant::DialerPtr d_;
};

}  // namespace

std::shared_ptr<transport::tuic::common::PacketDialer> NewAdapterPacketDialer(constant::DialerPtr d) {
  return std::make_shared<adapterPacketDialer>(std::move(d));
}

}  // namespace zantor::adapter::outbound
