// End-to-end proof of the gost relay adapter and the gost websocket
// plug-in: the binary fetches through the Go relay server of tests/peers
// (its smux side is Debian's smux library, its websocket side
// golang.org/x/net) over TCP and TLS, with and without mux, with
// credentials, in forward mode; UDP associations carry datagrams to a local
// echo; and Shadowsocks (ss-server) runs behind the websocket plug-in with
// and without mux, plain and in TLS. Everything listens on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "adapter/parser.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/udp.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

// Paths of the binaries under test, filled in from the command-line flags that main hands to
// InteropMain; Peers starts gOrigin and gPeer, and fetch() runs gFetch.
std::string gFetch, gOrigin, gPeer;

// Start() brings the servers up in dependency order, and peer() records each port under a name
// that the tests later use to build a proxy config. The UDP echo is the one server that runs
// inside this process, on its own thread.
struct Peers : pp::SuitePeers {
  uint16_t ss = 0;
  std::map<std::string, uint16_t> port;  // relays and plug-in servers by name
  // A UDP echo: answers every datagram with "echo:" and the datagram.
  std::shared_ptr<net::UdpConn> echo;
  std::thread echoTask;

  // Close comes first because it makes the blocked ReadFrom return an error, which ends the echo
  // loop; joining first would wait forever. Both checks are needed because Start() can return
  // before there is a socket or a thread.
  ~Peers() {
    if (echo) echo->Close();
    if (echoTask.joinable()) echoTask.join();
  }

  // Starts one gPeer process on a free port. The program and its listen address go in front of the
  // given arguments, as the program must be the first element. A name used twice would overwrite
  // the earlier port.
  void peer(const std::string& name, std::vector<std::string> args) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    args.insert(args.begin(), {gPeer, "-listen", "127.0.0.1:" + std::to_string(p)});
    start(name, args, p);
  }

  void Start() {
    StartOrigin(gOrigin);
    // The tests that go through parse() dial from this process, so the test CA has to be in its
    // own environment; fetch() passes the same file to its child explicitly.
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    ss = pp::FreePort();
    start("ss", {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "testpass", "-m", "aes-128-gcm"},
          ss);
    const std::vector<std::string> tls = {"-cert", pki.chain, "-key", pki.key};
    const std::vector<std::string> auth = {"-user", "user", "-pass", "pass"};
    // Takes its first list by value, so appending changes a copy and auth and tls stay intact for
    // the next peer.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    peer("tcp", auth);
    peer("tls", with(auth, tls));
    peer("mux", with(auth, {"-mux"}));
    peer("tls-mux", with(with(auth, tls), {"-mux"}));
    // No arguments beyond the listen address, so this relay is given no credentials to check; the
    // no-credentials case uses it.
    peer("open", {});
    peer("forward", {"-forward", "127.0.0.1:" + std::to_string(originHttp)});
    std::string ssTarget = "127.0.0.1:" + std::to_string(ss);
    peer("ws", {"-mode", "ws", "-path", "/gost", "-target", ssTarget});
    peer("ws-mux", {"-mode", "ws", "-path", "/gost", "-mux", "-target", ssTarget});
    peer("wss-mux", with({"-mode", "ws", "-path", "/gost", "-mux", "-target", ssTarget}, tls));

    // Port 0 lets the system pick one; the UDP test reads the real port back from the socket.
    auto e = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!e) {
      failure = "udp echo: " + e.error().Text();
      return;
    }
    echo = *e;
    // The thread holds its own shared_ptr, so the socket stays alive for as long as the loop uses
    // it.
    echoTask = std::thread([u = echo] {
      uint8_t buf[2048];
      for (;;) {
        // Reading at offset 5 leaves room for the prefix, so the reply needs no second buffer:
        // 1200 bytes in become 1205 out. Only an error ends the loop, since an empty datagram is
        // valid and gets a five-byte answer.
        auto r = u->ReadFrom(std::span(buf + 5, sizeof buf - 5));
        if (r.err) return;
        std::memcpy(buf, "echo:", 5);
        u->WriteTo(std::span(buf, r.n + 5), r.addr);
      }
    });
  }
};

Peers* gPeers = nullptr;

class GostTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  // The proxy is pasted in as a JSON object, not a quoted string, and the URL is not escaped, so
  // it must hold no quotes or backslashes. The request's 10 s timeout is shorter than the 30 s
  // limit on the process, so a stalled fetch can still report its own error.
  pp::RunResult fetch(const std::string& url, const std::string& proxy) {
    std::string req =
        "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }

  // Makes four fetches: http and https, each with an address and a host name. The name serves as
  // URL path and as failure label, and finding it in the output ties the result to this request.
  void fetchAll(const std::string& name, const std::string& proxy) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/" + name;
        auto r = fetch(url, proxy);
        EXPECT_EQ(r.exitCode, 0) << name << " " << url;
        EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << url << ": " << r.out;
        EXPECT_NE(r.out.find("/" + name), std::string::npos) << name << " " << url << ": " << r.out;
      }
    }
  }

  // The extra text lands just before the closing brace, so it must be empty or begin with a comma.
  // The name must be one that Start() registered, as an unknown one would silently insert port 0.
  std::string relay(const std::string& name, const std::string& extra) {
    return R"({"type":"gost-relay","name":"g","server":"127.0.0.1","port":)" + std::to_string(P().port[name]) +
           extra + "}";
  }

  // Returns null after recording a failure, so callers must assert on the result. EXPECT is used
  // because the ASSERT macros only work in functions returning void.
  zantor::constant::ProxyPtr parse(const std::string& text) {
    auto v = json::ReadValue(text);
    EXPECT_TRUE(v.ok()) << text;
    if (!v) return nullptr;
    auto p = zantor::adapter::ParseProxy(*v->AsMap());
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
    return p.ok() ? *p : nullptr;
  }
};

const std::string kAuth = R"(,"username":"user","password":"pass")";

// Case names are only labels and URL paths; the relay() argument picks the server, so three cases
// share the "tls" one.
TEST_F(GostTest, FetchesThroughTheRelay) {
  struct Case {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"tcp", relay("tcp", kAuth)},
      {"tls", relay("tls", kAuth + R"(,"tls":true)")},
      {"tls-sni", relay("tls", kAuth + R"(,"tls":true,"sni":"localhost")")},
      {"tls-preset", relay("tls", kAuth + R"(,"tls":true,"client-fingerprint":"chrome")")},
      {"mux", relay("mux", kAuth + R"(,"mux":true)")},
      {"tls-mux", relay("tls-mux", kAuth + R"(,"tls":true,"mux":true)")},
      {"no-credentials", relay("open", "")},
  };
  for (const auto& c : cases) fetchAll(c.name, c.proxy);
}

TEST_F(GostTest, WrongCredentialsReachTheErrorWithTheStatus) {
  // The explicit std::string makes every pair the same type, which a braced list in a range-for
  // requires.
  for (const auto& [name, extra] : {std::pair{"tcp", std::string()}, std::pair{"mux", std::string(R"(,"mux":true)")},
                                    std::pair{"tls", std::string(R"(,"tls":true)")}}) {
    // A wrong password and missing credentials must both give the same status. The in-process dial
    // exposes the exact error text, where "g" is the proxy name set by relay().
    for (const std::string& auth : {std::string(R"(,"username":"user","password":"bad")"), std::string()}) {
      auto p = parse(relay(name, auth + extra));
      ASSERT_TRUE(p);
      Metadata m;
      m.DstIP = net::IP::V4(127, 0, 0, 1);
      m.DstPort = P().originHttp;
      auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
      auto c = p->DialContext(ctx, m);
      cancel();
      ASSERT_FALSE(c.ok()) << name;
      EXPECT_EQ(c.error().Text(), "g connect error: gost relay connect failed with status 0x02 (unauthorized)")
          << name;
    }
    // The same refusal seen through the binary, which reports it as a NETWORK failure.
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                   relay(name, R"(,"username":"user","password":"bad")" + extra));
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
  }
}

TEST_F(GostTest, ForwardModeGoesWhereTheRelayForwards) {
  // The relay forwards every stream to the plain HTTP origin; the request
  // names no target, so the URL's port does not matter to the relay.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/forwarded",
                 relay("forward", R"(,"forward":true)"));
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/forwarded"), std::string::npos) << r.out;
  // A relay in forward mode refuses a request that names a target.
  r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x", relay("forward", ""));
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

TEST_F(GostTest, UdpAssociationsCarryDatagrams) {
  for (const auto& [name, extra] : {std::pair{"tcp", kAuth}, std::pair{"mux", kAuth + R"(,"mux":true)"},
                                    std::pair{"tls-mux", kAuth + R"(,"tls":true,"mux":true)"}}) {
    auto p = parse(relay(name, extra + R"(,"udp":true)"));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SupportUDP());
    Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().echo->LocalAddr().addrPort.port;
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
    auto pc = p->ListenPacketContext(ctx, m);
    // The context bounds only the setup. The association is used after this cancel, so it must not
    // depend on the context it was opened with.
    cancel();
    ASSERT_TRUE(pc.ok()) << name << ": " << pc.error().Text();
    auto target = net::Addr::Udp({m.DstIP, m.DstPort});
    (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
    // The sizes cover a tiny, a large and an empty datagram, filled with 'b' (1 % 26 = 1) and 'e'
    // (1200 % 26 = 4). All three rounds share the single read deadline set above.
    for (size_t size : {1u, 1200u, 0u}) {
      std::vector<uint8_t> d(size, uint8_t('a' + size % 26));
      auto w = (*pc)->WriteTo(d, target);
      ASSERT_FALSE(w.err) << name << ": " << w.err.Text();
      EXPECT_EQ(w.n, size);
      uint8_t buf[2048];
      auto r = (*pc)->ReadFrom(buf);
      ASSERT_FALSE(r.err) << name << ": " << r.err.Text();
      // The sender must appear as the echo's address, not the relay's.
      EXPECT_EQ(r.addr.String(), target.String());
      // A hard assertion, because the comparison below reads size bytes after the prefix.
      ASSERT_EQ(r.n, size + 5) << name;
      EXPECT_EQ(std::string(buf, buf + 5), "echo:");
      EXPECT_TRUE(std::equal(d.begin(), d.end(), buf + 5)) << name;
    }
    (*pc)->Close();
  }
}

TEST_F(GostTest, ShadowsocksOverTheWebsocketPlugin) {
  // The port is the plug-in server's, which forwards to ss-server, while cipher and password match
  // ss-server's own. The options go inside plugin-opts, hence the two closing braces and the
  // leading comma each caller supplies.
  auto ss = [&](const std::string& name, const std::string& opts) {
    return R"({"type":"ss","name":"s","server":"127.0.0.1","port":)" + std::to_string(P().port[name]) +
           R"(,"cipher":"aes-128-gcm","password":"testpass","plugin":"gost-plugin","plugin-opts":{"mode":"websocket","path":"/gost")" +
           opts + "}}";
  };
  fetchAll("ws", ss("ws", R"(,"host":"localhost")"));
  fetchAll("ws-mux", ss("ws-mux", R"(,"host":"localhost","mux":true)"));
  fetchAll("wss-mux", ss("wss-mux", R"(,"host":"localhost","tls":true,"mux":true)"));
  // A Host header names the TLS server: the certificate has localhost, not
  // the host key's name.
  fetchAll("wss-mux-host", ss("wss-mux", R"(,"host":"cdn.test","tls":true,"mux":true,"headers":{"host":"localhost"})"));
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
