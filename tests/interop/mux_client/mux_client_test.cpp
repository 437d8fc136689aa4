// End-to-end proof of the multiplex client: the binary fetches through an
// `ss` proxy (method none) whose map enables `smux`; the server behind it
// is the Go multiplex-session server of tests/peers (smux and yamux from
// Debian's Go libraries, HTTP/2 from golang.org/x/net), which recognises
// the placeholder destination as a real server would. Everything listens
// on 127.0.0.1, on free ports.
#include <gtest/gtest.h>

#include <fstream>

#include "adapter/parser.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/addr.h"
#include "protocol/mux/protocol.h"
#include "interop.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

// Filled through the flag table in main. gFetch is run anew for each fetch, gServer is started in
// three roles by Peers::Start, and gOrigin and gDns are scripts handed to python3.
std::string gFetch, gServer, gOrigin, gDns;

// The daemons the tests share. One server binary plays three parts: "mux" serves normally and logs
// brutal rates, "refusing" turns the brutal exchange down, and "silent" leaves HTTP/2 requests
// unanswered. The ports stay 0 until Start picks them.
struct Peers {
  pp::ScratchDir dir;
  uint16_t origin = 0, originTls = 0, dns = 0, mux = 0, refusing = 0, silent = 0;
  std::vector<pp::DaemonPtr> daemons;
  std::string failure;

  void start(const std::string& name, std::vector<std::string> argv, uint16_t port, bool udp = false) {
    pp::StartDaemon(daemons, failure, dir, name, std::move(argv), port, udp);
  }
  // Starts gServer with the flags its three roles have in common, then the role's own. The
  // placeholder comes from the client's own constant, so both ends agree on the destination that
  // marks a multiplexed connection.
  void server(const std::string& name, uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {gServer, "-listen", "127.0.0.1:" + std::to_string(port), "-placeholder",
                                     zantor::protocol::mux::kPlaceholderDomain};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, port);
  }
  // The certificates come first because the origin takes their paths as arguments. Each port is
  // likewise chosen before its daemon starts, since it goes into that daemon's command line.
  void Start() {
    auto pki = pp::MakePki(dir);
    origin = pp::FreePort();
    originTls = pp::FreePort();
    start("origin",
          {"/usr/bin/python3", gOrigin, std::to_string(origin), std::to_string(originTls), pki.cert, pki.key},
          origin);
    dns = pp::FreePort(true);
    start("dns", {"/usr/bin/python3", gDns, std::to_string(dns)}, dns, true);
    mux = pp::FreePort();
    server("mux", mux, {"-brutal-log", dir.File("brutal.txt")});
    refusing = pp::FreePort();
    server("refusing", refusing, {"-brutal-refuse", "no brutal here"});
    silent = pp::FreePort();
    server("silent", silent, {"-h2-silent"});
  }
};

// Its address is a template argument of the fixture below, so it has to be a variable with static
// storage, not a local.
Peers* gPeers = nullptr;

class MuxClientTest : public peers::PeersTest<Peers, &gPeers> {
 protected:

  // Puts the request together as JSON text. `proxy` goes in as a ready-made object and `url` is
  // quoted without escaping, so neither may break the syntax. `timeoutMs` is the limit the fetch
  // keeps itself; hold it well below the 30 s given to the run, or the process ends before it can
  // report.
  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":" + std::to_string(timeoutMs) +
                      ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {}, 30s);
  }
};

// `smux` is inserted as raw JSON. `extra` follows the password directly, so a non-empty one must
// begin with its own comma, as in ,"udp":true.
std::string muxProxy(uint16_t port, const std::string& smux, const std::string& extra = "") {
  return "{\"type\":\"ss\",\"name\":\"m\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"cipher\":\"none\",\"password\":\"\"" + extra + ",\"smux\":" + smux + "}";
}

// A map the adapter rejects is recorded as a test failure and gives nullptr, so callers assert the
// pointer before using it.
zantor::constant::ProxyPtr parse(const std::string& text) {
  auto v = json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

TEST_F(MuxClientTest, FetchesOverEveryMultiplexerWithAndWithoutPadding) {
  for (const char* protocol : {"smux", "yamux", "h2mux", ""}) {
    for (bool padding : {false, true}) {
      std::string smux = std::string("{\"enabled\":true,\"protocol\":\"") + protocol +
                         "\",\"padding\":" + (padding ? "true" : "false") + "}";
      std::string name = std::string(protocol) + (padding ? "-padded" : "");
      SCOPED_TRACE(name);
      // The origin is asked for once by IPv4 literal and once by host name, so both forms of
      // destination pass through each multiplexer.
      for (const auto& url : {"http://127.0.0.1:" + std::to_string(P().origin) + "/mux-" + name,
                              "http://localhost:" + std::to_string(P().origin) + "/big?n=300000"}) {
        auto r = fetch(url, muxProxy(P().mux, smux));
        EXPECT_EQ(r.exitCode, 0);
        // The exit code is not enough: a failed fetch also exits with 0 and tells of its failure
        // only in this field.
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << url << ": " << r.out;
      }
    }
  }
}

TEST_F(MuxClientTest, BrutalSendsTheRateAndARefusalReachesTheCaller) {
  std::string smux =
      "{\"enabled\":true,\"protocol\":\"yamux\",\"brutal-opts\":{\"enabled\":true,\"down\":\"100\"}}";
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().origin) + "/brutal", muxProxy(P().mux, smux));
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
  // Read only after the fetch has returned, by when the server has seen the exchange. A missing
  // file leaves `rate` empty and the comparison fails.
  std::ifstream f(P().dir.File("brutal.txt"));
  std::string rate;
  f >> rate;
  // The "down" value counts megabits per second and is sent as bytes: 100 * 1,000,000 / 8 =
  // 12,500,000.
  EXPECT_EQ(rate, "12500000");

  // The refusal is checked by dialling in this process, where the exact error is at hand. The text
  // after "remote error: " is what Start gave the refusing server.
  auto p = parse(muxProxy(P().refusing, smux));
  ASSERT_TRUE(p);
  Metadata m;
  m.Host = "localhost";
  m.DstPort = P().origin;
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "brutal exchange: remote error: no brutal here");
  p->Close();
}

// A DNS question through the session's per-packet-address UDP stream.
TEST_F(MuxClientTest, UdpThroughTheSessionAndOnlyTcp) {
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    auto p = parse(muxProxy(P().mux, std::string("{\"enabled\":true,\"protocol\":\"") + protocol + "\"}"));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->SupportUDP());
    Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().dns;
    auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    // The second round shows that the packet connection still carries traffic after a complete
    // question and answer.
    for (int i = 0; i < 2; ++i) {
      const uint8_t query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
      auto target = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().dns});
      ASSERT_FALSE((*pc)->WriteTo(query, target).err);
      (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
      uint8_t buf[2048];
      auto r = (*pc)->ReadFrom(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      // The reply has to name the address the question went to, which shows that the per-packet
      // address survives the way back.
      EXPECT_EQ(r.addr.String(), target.String());
      // Must stay ahead of the next check: with fewer than 4 bytes, `r.n - 4` would point outside
      // the reply.
      ASSERT_GE(r.n, 16u);
      EXPECT_EQ(net::IP::FromBytes(std::span<const uint8_t>(buf + r.n - 4, 4)).String(), "192.0.2.10");
    }
    (*pc)->Close();
    p->Close();
  }
  // only-tcp: UDP is the inner adapter's (this ss map offers none), TCP
  // still rides the session.
  auto p = parse(muxProxy(P().mux, "{\"enabled\":true,\"protocol\":\"smux\",\"only-tcp\":true}"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->SupportUDP());
  // The fetch binary builds its own proxy from the same map, so this request does not pass through
  // `p`.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().origin) + "/only-tcp",
                 muxProxy(P().mux, "{\"enabled\":true,\"protocol\":\"smux\",\"only-tcp\":true}"));
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
}

// A CONNECT the server never answers: the fetch still ends, with a failure,
// inside its own time limit (the run itself would be killed after 30 s).
TEST_F(MuxClientTest, UnansweredH2ConnectEndsTheFetch) {
  auto start = std::chrono::steady_clock::now();
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().origin) + "/never",
                 muxProxy(P().silent, "{\"enabled\":true,\"protocol\":\"h2mux\"}"), 8000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  // The fetch should give up at 8 s. The bound of 20 s leaves 12 s for a slow machine, yet stays
  // under the 30 s limit of the run, so a run that had to be killed cannot pass.
  EXPECT_LT(took, 20s) << "the fetch outlived its time limit";
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--muxserver=", &gServer},
                             {"--origin=", &gOrigin},
                             {"--dns=", &gDns}});
}
