/*
 * Puts a multiplex client in front of another adapter. NewSingMux gives the client a dial function
 * that goes through the inner adapter, so the client's server connections are made the way that
 * adapter makes them. DialContext and ListenPacketContext then ask the client for streams, and
 * with only-tcp set the packet side goes straight to the inner adapter.
 */
#include "adapter/outbound/singmux.h"

#include "common/net/packet/packet.h"
#include "common/utils/bandwidth.h"
#include "component/proxydialer/proxydialer.h"
#include "log/log.h"

namespace zantor::adapter::outbound {

using protocol::mux::Destination;

Destination MuxDestination(const Metadata& m) {
  std::string host = !m.Host.empty() ? m.Host : (m.DstIP.IsValid() ? m.DstIP.String() : "<nil>");
  if (auto ip = platform::net::IP::Parse(host)) return Destination{*ip, {}, m.DstPort};
  return Destination::FromFqdn(host, m.DstPort);
}

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr inner) {
  auto dialer = component::proxydialer::New(inner, option.Statistic);
  protocol::mux::ClientOptions o;
  // The lambda holds its own copy of the dialer pointer, so it stays usable for as long as the
  // client keeps it.
  o.dialer = [dialer](const runtime::Context& ctx, const std::string& network,
                      const Destination& d) -> Result<platform::net::ConnPtr> {
    std::string host = d.ip.IsValid() ? d.ip.String() : d.fqdn;
    return dialer->DialContext(ctx, network, platform::net::JoinHostPort(host, std::to_string(d.port)));
  };
  o.logger = [](const Error& e) { log::Debugln("{}", e.Text()); };
  o.protocol = option.Protocol;
  o.maxConnections = option.MaxConnections;
  o.minStreams = option.MinStreams;
  o.maxStreams = option.MaxStreams;
  o.padding = option.Padding;
  o.tcpTimeout = std::chrono::seconds(5);
  o.brutal = {option.BrutalOpts.Enabled, common::utils::StringToBps(option.BrutalOpts.Up),
              common::utils::StringToBps(option.BrutalOpts.Down)};
  auto client = protocol::mux::Client::New(std::move(o));
  if (!client) return client.error();
  return ProxyAdapterPtr(
      std::make_shared<SingMux>(std::move(inner), std::move(client).value(), option.OnlyTcp));
}

Error SingMux::Close() {
  // The client is reset before the inner adapter closes, since its sessions run over connections
  // dialed through that adapter.
  if (client_) client_->Reset();
  return inner_->Close();
}

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto info = inner_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Result<constant::ConnPtr> SingMux::DialContext(const Context& ctx, Metadata& m) {
  auto c = client_->DialContext(ctx, "tcp", MuxDestination(m));
  if (!c) return c.error();
  return NewConn(std::move(c).value(), *this);
}

Result<constant::PacketConnPtr> SingMux::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (onlyTcp_) return inner_->ListenPacketContext(ctx, m);
  // This must come before UDPAddr, which reads the destination address from the same record.
  if (Error e = inner_->ResolveUDP(ctx, m)) return e;
  auto to = m.UDPAddr();
  if (!to) return Error::New("packetConn is nil");
  auto pc = client_->ListenPacket(ctx, Destination::FromAddrPort(to->addrPort));
  if (!pc) return pc.error();
  if (!pc.value()) return Error::New("packetConn is nil");
  // Writers in several tasks must not interleave parts of datagrams.
  auto safe = common::net::packet::NewThreadSafePacketConn(std::move(pc).value());
  // The packet connection is given a shared pointer to this adapter, so the adapter has to be
  // owned by a shared_ptr, as NewSingMux arranges.
  return NewPacketConn(std::move(safe), shared_from_this());
}

}  // namespace zantor::adapter::outbound
