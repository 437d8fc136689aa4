// End-to-end proof of the rendezvous client: coturn (Debian's STUN server)
// tells each side its address, the Go control server of tests/peers pairs
// the two registrations of a realm over HTTPS, and the Go peer punches
// from its side with packets written from the protocol description. Our
// side then exchanges datagrams with it over the punched socket.
#include <gtest/gtest.h>

#include "interop.h"
#include "protocol/hysteria2/realm/rendezvous.h"
#include "realm_peers.h"

namespace {

namespace realm = zantor::protocol::hysteria2::realm;
namespace net = zantor::platform::net;
using namespace std::chrono_literals;

std::string gPeer, gHy2Peer, gFetch, gOrigin;

struct Peers : realm_peers::RealmPeers {
  void Start() {
    StartOrigin(gOrigin);  // makes the PKI the control server uses too
    realm_peers::RealmPeers::Start(gPeer);
  }
};
Peers* gPeers = nullptr;

class RealmInterop : public peers::PeersTest<Peers, &gPeers> {
 protected:
  zantor::runtime::Result<realm::PunchedPath> rendezvous(const std::string& realmID) {
    auto opts = P().Options(realmID);
    auto control = realm::NewClientControl(opts, false);
    if (!control) return control.error();
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 60s);
    auto r = realm::Rendezvous(ctx, opts, **control, Peers::Listen);
    cancel();
    return r;
  }
};

TEST_F(RealmInterop, PunchesThroughCoturnAndCarriesDatagrams) {
  auto peer = P().StartPeer("home net/1");
  auto path = rendezvous("home net/1");
  ASSERT_TRUE(path.ok()) << path.error().Text() << "\npeer: " << peer->Log();
  EXPECT_EQ(path->Family, "v4");
  EXPECT_TRUE(path->PeerAddr.ip.IsLoopback()) << path->PeerAddr.String();

  // The peer saw us at the address our socket has.
  std::string ours = path->Conn->LocalAddr().addrPort.String();
  peers::WaitUntil([&] { return peer->Log().find("punched") != std::string::npos; }, 30s);
  EXPECT_NE(peer->Log().find("punched 127.0.0.1:" + std::to_string(path->Conn->LocalAddr().addrPort.port)),
            std::string::npos)
      << ours << "\n" << peer->Log();

  // Datagrams both ways over the punched socket; late punch packets of the
  // peer are no answer.
  std::vector<uint8_t> buf(2048);
  for (const std::string& msg : std::vector<std::string>{"first", "second datagram", std::string(1200, 'x')}) {
    ASSERT_FALSE(path->Conn->WriteTo(zantor::runtime::AsBytes(msg), net::Addr::Udp(path->PeerAddr)).err);
    (void)path->Conn->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    std::string got;
    for (;;) {
      auto r = path->Conn->ReadFrom(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      got.assign(reinterpret_cast<char*>(buf.data()), r.n);
      if (got.starts_with("echo:")) break;
    }
    EXPECT_EQ(got, "echo:" + msg);
  }
  path->Conn->Close();
}

TEST_F(RealmInterop, ControlServerFailuresAreClear) {
  struct Case {
    std::string realmID;
    std::string token;
    std::string want;
  } cases[] = {
      {"missing", P().token, "realm connect: connect: control 404/not_found: no such realm"},
      {"any", "wrong", "realm connect: connect: control 401/unauthorized: bad token"},
      // 16 MiB of answer: refused after 64 KiB.
      {"huge", P().token, "realm connect: connect: response body over 65536 bytes: http: response body too large"},
  };
  for (const auto& c : cases) {
    auto opts = P().Options(c.realmID);
    opts.Token = c.token;
    auto control = realm::NewClientControl(opts, false);
    ASSERT_TRUE(control.ok());
    auto started = std::chrono::steady_clock::now();
    auto r = realm::Rendezvous(zantor::runtime::Background(), opts, **control, Peers::Listen);
    ASSERT_FALSE(r.ok()) << c.realmID;
    EXPECT_EQ(r.error().Text(), c.want);
    // No answer body is read to its end: well within the 16 MiB's time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.realmID;
  }
}

TEST_F(RealmInterop, NoSTUNAnswerAndNoSocket) {
  auto opts = P().Options("r");
  // A port where nothing answers: three rounds, then the joined reasons.
  opts.STUNServers = {"127.0.0.1:" + std::to_string(proxy_peers::FreePort(true))};
  auto control = realm::NewClientControl(opts, false);
  ASSERT_TRUE(control.ok());
  auto r = realm::Rendezvous(zantor::runtime::Background(), opts, **control, Peers::Listen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "realm STUN discovery: v4: no STUN responses received | v6: no STUN servers");

  auto refuse = [](const zantor::runtime::Context&, std::string_view, std::string_view,
                   const net::AddrPort& remote) -> zantor::runtime::Result<net::PacketConnPtr> {
    return zantor::runtime::Error::New(remote.ip.Is4() ? "no v4" : "no v6");
  };
  auto none = realm::Rendezvous(zantor::runtime::Background(), opts, **control, refuse);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "listen UDP for realm: v4: no v4 | v6: no v6");
}

TEST_F(RealmInterop, Hysteria2FetchOverThePunchedSocket) {
  // The server behind its "NAT": it registers in the realm and punches
  // instead of listening; the adapter's first dial meets it there.
  std::vector<std::string> argv{gHy2Peer, "-cert", P().pki.cert, "-key", P().pki.key, "-password", "s3cret",
                                "-realm-id", "hy2 home", "-realm-control", P().ControlURL(), "-realm-ca",
                                P().pki.caCert, "-realm-stun", P().STUNServer(), "-realm-token", P().token};
  proxy_peers::Daemon server(argv, P().dir.File("hy2peer.log"));
  std::string proxy = R"({"type":"hysteria2","name":"h","server":"127.0.0.1","port":1,"sni":"localhost",)"
                      R"("password":"s3cret","realm-opts":{"enable":true,"server-url":")" +
                      P().ControlURL() + R"(","token":")" + P().token +
                      R"(","realm-id":"hy2 home","stun-servers":[")" + P().STUNServer() + R"("]}})";
  std::string url = "https://127.0.0.1:" + std::to_string(P().originHttps) + "/through-the-realm";
  std::string req = R"({"url":")" + url + R"(","timeoutMs":20000,"proxy":)" + proxy + "}";
  auto r = proxy_peers::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 60s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out << "\nserver: " << server.Log();
  EXPECT_NE(r.out.find("/through-the-realm"), std::string::npos) << r.out;
  EXPECT_NE(server.Log().find("punched 127.0.0.1:"), std::string::npos) << server.Log();
  EXPECT_NE(server.Log().find("authenticated"), std::string::npos) << server.Log();
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--peer=", &gPeer}, {"--hy2peer=", &gHy2Peer}, {"--fetch=", &gFetch}, {"--origin=", &gOrigin}});
}
