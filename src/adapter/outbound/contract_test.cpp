// The SOCKS5 and HTTP CONNECT tunnels (over HTTP/1.1 and HTTP/2), stream and
// packet, the ShadowsocksR packet connection, the reject kinds and the DNS
// packet connection in the connection contract suite: a connection dialled
// through the adapter (with the adapter's own connection wrapper on top)
// against a scripted proxy whose accepted connection, once the handshake is
// answered, is the peer end.
#include "platform/net/nettest/contract.h"

#include <thread>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/http.h"
#include "adapter/outbound/shadowsocksr.h"
#include "adapter/outbound/socks5.h"
#include "log/log.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/http/h2test/server.h"
#include "transport/socks5/socks5.h"

namespace zantor::adapter::outbound {
namespace {

namespace net = platform::net;
namespace s5 = transport::socks5;

constant::Metadata destination() {
  constant::Metadata m;
  m.DstIP = net::IP::V4(192, 0, 2, 7);
  m.DstPort = 443;
  return m;
}

// Dials through the adapter while a proxy on ln writes its answers at once
// and then reads the client's handshake away (requestBytes of it, or up to
// the end of an HTTP head when 0).
template <class Adapter>
runtime::Result<net::nettest::ConnPair> tunnel(const std::shared_ptr<Adapter>& a,
                                               const std::shared_ptr<net::TcpListener>& ln,
                                               std::string answers, size_t requestBytes) {
  runtime::Result<std::shared_ptr<net::TcpConn>> server = runtime::Error::New("not accepted");
  std::thread proxy([&] {
    server = ln->Accept();
    if (server) (*server)->Write(runtime::AsBytes(answers));
  });
  constant::Metadata m = destination();
  auto c = a->DialContext(runtime::Background(), m);
  proxy.join();
  ln->Close();
  if (!c) return c.error();
  if (!server) return server.error();
  std::string head;
  uint8_t ch;
  while (requestBytes ? head.size() < requestBytes : head.find("\r\n\r\n") == std::string::npos) {
    if (auto r = (*server)->Read(std::span(&ch, 1)); r.err) return r.err;
    head += char(ch);
  }
  return net::nettest::ConnPair{*c, *server, a};
}

runtime::Result<net::nettest::ConnPair> socks5Pair() {
  log::SetOutput(nullptr);
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = (*ln)->Addr().port;
  auto a = NewSocks5(o);
  if (!a) return a.error();
  // No authentication; success with a bound IPv4 address. The client sends
  // a 3-byte greeting and a 10-byte IPv4 request.
  std::string answers("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  return tunnel(*a, *ln, answers, 13);
}

runtime::Result<net::nettest::ConnPair> httpConnectPair(std::string early = "") {
  log::SetOutput(nullptr);
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = (*ln)->Addr().port;
  auto a = NewHttp(o);
  if (!a) return a.error();
  return tunnel(*a, *ln, "HTTP/1.1 200 Connection established\r\n\r\n" + early, 0);
}

// The proxy's answer carries the first bytes of the tunnel after its head:
// the tunnel hands them out before anything it reads itself. The pair takes
// them, so the cases see the tunnel from there on.
runtime::Result<net::nettest::ConnPair> httpConnectEarlyPair() {
  auto p = httpConnectPair("early");
  if (!p) return p;
  uint8_t early[5];
  if (auto r = runtime::ReadFull(*p->a, early); r.err) return r.err;
  if (std::string_view(reinterpret_cast<char*>(early), 5) != "early") return runtime::Error::New("early bytes lost");
  return p;
}

// CONNECT over HTTP/2 on TLS: the test server relays the tunnel's stream to
// a TCP listener, whose accepted connection is the peer end.
runtime::Result<net::nettest::ConnPair> http2ConnectPair() {
  log::SetOutput(nullptr);
  struct keep {
    platform::http::h2test::Relay relay{platform::http::h2test::RawOptions(true)};
    std::shared_ptr<Http> adapter;
  };
  auto k = std::make_shared<keep>();
  HttpOption o;
  o.Name = "h2";
  o.Server = "127.0.0.1";
  o.Port = k->relay.Srv().Port();
  o.TLS = true;
  o.TLSOpts.SkipCertVerify = true;
  o.ALPN = {"h2"};
  auto a = NewHttp(o);
  if (!a) return a.error();
  k->adapter = *a;
  constant::Metadata m = destination();
  auto c = k->adapter->DialContext(runtime::Background(), m);
  if (!c) return c.error();
  auto b = k->relay.Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{*c, *b, k};
}

// The reject adapter: a stream and a packet connection that carry nothing.
runtime::Result<net::nettest::Sink> rejectSink(bool drop) {
  BaseSettings s;
  s.Name = "r";
  s.Type = constant::AdapterType::Reject;
  s.UDP = true;
  auto a = std::make_shared<Reject>(s, drop);
  constant::Metadata m = destination();
  auto c = a->DialContext(runtime::Background(), m);
  if (!c) return c.error();
  m.NetWork = constant::NetWork::UDP;
  auto pc = a->ListenPacketContext(runtime::Background(), m);
  if (!pc) return pc.error();
  return net::nettest::Sink{*c, *pc, a};
}

// The DNS adapter's packet connection answers queries itself: no peer.
runtime::Result<net::nettest::PacketPair> dnsPacketPair() {
  DnsOption o;
  o.Name = "dns";
  auto a = NewDnsWithOption(o);
  constant::Metadata m = destination();
  m.NetWork = constant::NetWork::UDP;
  auto pc = a->ListenPacketContext(runtime::Background(), m);
  if (!pc) return pc.error();
  return net::nettest::PacketPair{*pc, nullptr, {}, a};
}

// A SOCKS5 server for UDP ASSOCIATE: it answers the control connection with
// the address of its relay and keeps it open; the relay unwraps the client's
// datagrams to their destinations and wraps the answers.
struct socksUdpServer {
  std::shared_ptr<net::TcpListener> ln;
  std::shared_ptr<net::UdpConn> relay;
  std::shared_ptr<net::TcpConn> ctl;
  std::thread control, relaying;

  ~socksUdpServer() {
    ln->Close();
    relay->Close();
    if (control.joinable()) control.join();
    if (ctl) ctl->Close();
    relaying.join();
  }

  runtime::Error Start() {
    auto l = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!l) return l.error();
    ln = *l;
    auto r = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!r) return r.error();
    relay = *r;
    control = std::thread([this] {
      auto c = ln->Accept();
      if (!c) return;
      ctl = *c;
      uint8_t buf[10];
      if (runtime::ReadFull(*ctl, std::span(buf, 3)).err) return;
      ctl->Write(runtime::AsBytes(std::string("\x05\x00", 2)));
      if (runtime::ReadFull(*ctl, std::span(buf, 10)).err) return;
      auto bound = relay->LocalAddr().addrPort;
      uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, uint8_t(bound.port >> 8), uint8_t(bound.port)};
      ctl->Write(reply);
    });
    relaying = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      std::optional<net::Addr> client;
      for (;;) {
        auto r = relay->ReadFrom(buf);
        if (r.err) return;
        if (!client || r.addr.String() == client->String()) {
          client = r.addr;
          auto d = s5::DecodeUDPPacket(std::span(buf).first(r.n));
          auto to = d ? s5::UDPAddr(d->addr) : std::nullopt;
          if (to) relay->WriteTo(d->payload, net::Addr::Udp(*to));
        } else {
          auto pkt = s5::EncodeUDPPacket(s5::AddrFromStdAddrPort(r.addr.addrPort), std::span(buf).first(r.n));
          if (pkt) relay->WriteTo(*pkt, *client);
        }
      }
    });
    return {};
  }
};

runtime::Result<net::nettest::PacketPair> socks5UdpPair() {
  log::SetOutput(nullptr);
  auto srv = std::make_shared<socksUdpServer>();
  if (auto e = srv->Start()) return e;
  auto target = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!target) return target.error();
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = srv->ln->Addr().port;
  o.UDP = true;
  auto a = NewSocks5(o);
  if (!a) return a.error();
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = (*target)->LocalAddr().addrPort.port;
  auto pc = (*a)->ListenPacketContext(runtime::Background(), m);
  if (!pc) return pc.error();
  struct keep {
    std::shared_ptr<socksUdpServer> srv;
    std::shared_ptr<Socks5> adapter;
  };
  return net::nettest::PacketPair{*pc, *target, (*target)->LocalAddr(),
                                  std::make_shared<keep>(keep{srv, *a})};
}

// A ShadowsocksR UDP server with cipher none and protocol origin: a
// datagram is the SOCKS address and the payload, both ways.
struct ssrUdpServer {
  std::shared_ptr<net::UdpConn> relay;
  std::thread relaying;

  ~ssrUdpServer() {
    relay->Close();
    relaying.join();
  }

  runtime::Error Start() {
    auto r = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!r) return r.error();
    relay = *r;
    relaying = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      std::optional<net::Addr> client;
      for (;;) {
        auto r = relay->ReadFrom(buf);
        if (r.err) return;
        if (!client || r.addr.String() == client->String()) {
          client = r.addr;
          auto a = s5::SplitAddr(std::span<const uint8_t>(buf.data(), r.n));
          auto to = a ? s5::UDPAddr(*a) : std::nullopt;
          if (to) relay->WriteTo(std::span(buf).subspan(a->size(), r.n - a->size()), net::Addr::Udp(*to));
        } else {
          auto a = s5::ParseAddrToSocksAddr(r.addr);
          if (!a) continue;
          std::vector<uint8_t> pkt(*a);
          pkt.insert(pkt.end(), buf.begin(), buf.begin() + r.n);
          relay->WriteTo(pkt, *client);
        }
      }
    });
    return {};
  }
};

runtime::Result<net::nettest::PacketPair> ssrUdpPair() {
  log::SetOutput(nullptr);
  auto srv = std::make_shared<ssrUdpServer>();
  if (auto e = srv->Start()) return e;
  auto target = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!target) return target.error();
  ShadowSocksROption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Port = srv->relay->LocalAddr().addrPort.port;
  o.Cipher = "none";
  o.Password = "p";
  o.Obfs = "plain";
  o.Protocol = "origin";
  o.UDP = true;
  auto a = NewShadowSocksR(o);
  if (!a) return a.error();
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = (*target)->LocalAddr().addrPort.port;
  auto pc = (*a)->ListenPacketContext(runtime::Background(), m);
  if (!pc) return pc.error();
  struct keep {
    std::shared_ptr<ssrUdpServer> srv;
    std::shared_ptr<ShadowSocksR> adapter;
  };
  return net::nettest::PacketPair{*pc, *target, (*target)->LocalAddr(), std::make_shared<keep>(keep{srv, *a})};
}

ZANTOR_CONN_CONTRACT(Socks5Tunnel, socks5Pair);
ZANTOR_CONN_CONTRACT(HttpConnectTunnel, [] { return httpConnectPair(); });
ZANTOR_CONN_CONTRACT(HttpConnectTunnelEarlyBytes, httpConnectEarlyPair);
ZANTOR_CONN_CONTRACT(Http2ConnectTunnel, http2ConnectPair);
ZANTOR_SINK_CONTRACT(Reject, [] { return rejectSink(false); });
ZANTOR_SINK_CONTRACT(RejectDrop, [] { return rejectSink(true); });
ZANTOR_PACKET_CONTRACT(DnsPacketConn, dnsPacketPair);
ZANTOR_PACKET_CONTRACT(Socks5Udp, socks5UdpPair);
ZANTOR_PACKET_CONTRACT(ShadowsocksRUdp, ssrUdpPair);

}  // namespace
}  // namespace zantor::adapter::outbound
