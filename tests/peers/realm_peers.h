// The peers of a Hysteria2 rendezvous on 127.0.0.1: coturn as the STUN
// server, the Go control server of tests/peers/realmpeer over HTTPS with a
// throwaway PKI, and the Go peer that registers in a realm and punches from
// its side. Shared by the interop suite and the benchmark.
#pragma once

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "component/dialer/dialer.h"
#include "platform/net/udp.h"
#include "platform/tls/x509.h"
#include "protocol/hysteria2/realm/control.h"
#include "protocol/hysteria2/realm/stun/stun.h"
#include "proxy_peers.h"

namespace realm_peers {

namespace realm = zantor::protocol::hysteria2::realm;
namespace net = zantor::platform::net;

struct RealmPeers : proxy_peers::SuitePeers {
  std::string bin;  // the realmpeer program
  uint16_t stun = 0, control = 0;
  const std::string token = "r3alm-t0ken";

  void Start(const std::string& realmpeer) {
    bin = realmpeer;
    if (pki.caCert.empty()) pki = proxy_peers::MakePki(dir);
    stun = proxy_peers::FreePort(true);
    start("coturn",
          {"turnserver", "--stun-only", "--listening-ip", "127.0.0.1", "--listening-port", std::to_string(stun),
           "--no-tls", "--no-dtls", "--no-cli", "-c", "/dev/null", "--log-file", "stdout", "--relay-threads", "1"},
          stun, true);
    control = proxy_peers::FreePort();
    start("control",
          {bin, "control", "-listen", "127.0.0.1:" + std::to_string(control), "-cert", pki.cert, "-key", pki.key,
           "-token", token},
          control);
    if (failure.empty() && !stunAnswers()) failure = "coturn bound its port but answers no binding request";
  }

  std::string ControlURL() const { return "https://127.0.0.1:" + std::to_string(control); }
  std::string STUNServer() const { return "127.0.0.1:" + std::to_string(stun); }

  // The Go peer, registering in realm and punching towards us; it echoes
  // datagrams once punched.
  proxy_peers::DaemonPtr StartPeer(const std::string& realmID) const {
    std::string logName = "peer-" + realmID + ".log";
    for (char& c : logName) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    }
    return std::make_unique<proxy_peers::Daemon>(
        std::vector<std::string>{bin, "peer", "-control", ControlURL(), "-ca", pki.caCert, "-realm", realmID,
                                 "-stun", STUNServer(), "-token", token},
        dir.File(logName));
  }

  // Our side's options, as the adapter fills them: the control requests
  // through the engine's dialer with TLS trusting the test authority.
  realm::Options Options(const std::string& realmID) const {
    realm::Options o;
    o.ServerURL = ControlURL() + "/";
    o.Token = token;
    o.RealmID = realmID;
    o.STUNServers = {STUNServer()};
    o.Resolver = [](const zantor::runtime::Context&, const std::string& host, bool,
                    bool) -> zantor::runtime::Result<std::vector<net::IP>> {
      return zantor::runtime::Error::New("no resolver in the test: " + host);
    };
    auto pool = zantor::platform::tls::CertPool::New();
    std::ifstream ca(pki.caCert);
    pool->AppendCertsFromPEM(std::string(std::istreambuf_iterator<char>(ca), {}));
    auto cfg = std::make_shared<zantor::platform::tls::Config>();
    cfg->rootCAs = pool;
    zantor::platform::http::TransportOptions t;
    t.dial = [](const zantor::runtime::Context& ctx, const std::string& network, const std::string& address) {
      return zantor::component::dialer::DialContext(ctx, network, address);
    };
    t.tlsConfig = cfg;
    t.forceAttemptHTTP2 = true;
    o.HTTPClient = zantor::platform::http::Transport::New(std::move(t));
    return o;
  }

  static zantor::runtime::Result<net::PacketConnPtr> Listen(const zantor::runtime::Context& ctx,
                                                            std::string_view network, std::string_view address,
                                                            const net::AddrPort& remote) {
    return zantor::component::dialer::ListenPacket(ctx, network, address, remote);
  }

 private:
  // coturn binds its port a moment before it answers.
  bool stunAnswers() const {
    auto conn = net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
    if (!conn) return false;
    std::vector<uint8_t> buf(1500);
    for (int i = 0; i < 300; ++i) {
      auto req = realm::stun::NewBindingRequest();
      (void)(*conn)->WriteTo(req->Raw, net::Addr::Udp({net::IP::V4(127, 0, 0, 1), stun}));
      (void)(*conn)->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::milliseconds(100)));
      auto r = (*conn)->ReadFrom(buf);
      if (!r.err) return true;
    }
    return false;
  }
};

}  // namespace realm_peers
