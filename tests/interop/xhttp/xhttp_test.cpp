// End-to-end proof of VLESS over XHTTP: the binary fetches through the
// XHTTP test server in stream-one, stream-up and packet-up, over cleartext
// HTTP/2, HTTP/2 on TLS and HTTP/1.1 (nginx in front of the server), and
// with the download side on a second port. The server runs on python3-h2,
// an HTTP/2 stack of its own, and logs every request it sees.
//
// Over HTTP/3, VLESS and VMess fetch through the XHTTP peer of tests/peers
// (Go, on Debian's quic-go and its http3 package), which hands the carried
// stream to v2ray's VLESS and VMess servers on plain TCP.
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <tuple>

#include "adapter/parser.h"
#include "interop.h"
#include "log/log.h"
#include "peers.h"
#include "platform/json/reader.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
using namespace std::chrono_literals;

std::string gFetch;
std::string gOriginScript;
std::string gServer;
std::string gH3Peer;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

struct Peers : pp::SuitePeers {
  uint16_t h2c = 0, h2cDown = 0, h2tls = 0, h1 = 0, nginxPort = 0;
  uint16_t vlessTcp = 0, vmessTcp = 0, h3Vless = 0, h3Vmess = 0;  // v2ray; the HTTP/3 peers (UDP)
  std::unique_ptr<peers::Nginx> nginx;

  void Start() {
    StartOrigin(gOriginScript);
    h2c = pp::FreePort();
    h2cDown = pp::FreePort();
    h2tls = pp::FreePort();
    h1 = pp::FreePort();
    start("xhttp",
          {"/usr/bin/python3", gServer, dir.File("requests.log"), kUUID, "/xh/", std::to_string(h2c) + ":h2c",
           std::to_string(h2cDown) + ":h2c", std::to_string(h2tls) + ":h2tls:" + pki.cert + ":" + pki.key,
           std::to_string(h1) + ":h1"},
          h2c);
    if (failure.empty() && !(pp::WaitTcp(h2cDown) && pp::WaitTcp(h2tls) && pp::WaitTcp(h1)))
      failure = "xhttp server ports did not open";
    // nginx speaks HTTP/1.1 to the client and streams both ways to the
    // server: no request or response buffering.
    nginxPort = pp::FreePort();
    std::string block = "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) +
                        ";\n    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(h1) +
                        ";\n      proxy_http_version 1.1;\n      proxy_request_buffering off;\n"
                        "      proxy_buffering off;\n      proxy_read_timeout 60s;\n    }\n  }\n";
    if (failure.empty()) {
      nginx = std::make_unique<peers::Nginx>(dir, block, std::vector<uint16_t>{nginxPort});
      if (!nginx->Ready()) failure = "nginx did not start: " + nginx->Log();
    }
    startH3();
  }

  // v2ray serves VLESS and VMess on plain TCP; one HTTP/3 XHTTP peer in
  // front of each.
  void startH3() {
    if (!failure.empty()) return;
    vlessTcp = pp::FreePort();
    vmessTcp = pp::FreePort();
    auto inbound = [](uint16_t port, const std::string& protocol, const std::string& settings) {
      return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"protocol\":\"" + protocol +
             "\",\"settings\":" + settings + ",\"streamSettings\":{\"network\":\"tcp\"}}";
    };
    dir.Write(
        "v2ray.json",
        "{\"log\":{\"loglevel\":\"warning\"},\"outbounds\":[{\"protocol\":\"freedom\"}],\"inbounds\":[" +
            inbound(vlessTcp, "vless",
                    std::string("{\"clients\":[{\"id\":\"") + kUUID + "\"}],\"decryption\":\"none\"}") +
            "," +
            inbound(vmessTcp, "vmess",
                    std::string("{\"clients\":[{\"id\":\"") + kUUID + "\",\"alterId\":0}]}") +
            "]}");
    start("v2ray", {"v2ray", "-config", dir.File("v2ray.json")}, vlessTcp);
    if (failure.empty() && !pp::WaitTcp(vmessTcp)) failure = "v2ray ports did not open";
    for (auto [port, backend, name] :
         {std::tuple{&h3Vless, vlessTcp, "h3-vless"}, std::tuple{&h3Vmess, vmessTcp, "h3-vmess"}}) {
      *port = pp::FreePort(true);
      start(name,
            {gH3Peer, "-listen", "127.0.0.1:" + std::to_string(*port), "-cert", pki.cert, "-key", pki.key,
             "-base", "/xh/", "-backend", "127.0.0.1:" + std::to_string(backend), "-log",
             dir.File("h3-requests.log")},
            *port, true);
    }
  }
};

Peers* gPeers = nullptr;

class XhttpTest : public peers::PeersTest<Peers, &gPeers> {
 protected:

  std::string proxy(uint16_t port, const std::string& mode, const std::string& extra = "",
                    const std::string& opts = "") {
    return std::string("{\"type\":\"vless\",\"name\":\"x\",\"server\":\"127.0.0.1\",\"port\":") +
           std::to_string(port) + ",\"uuid\":\"" + kUUID + "\",\"network\":\"xhttp\"" + extra +
           ",\"xhttp-opts\":{\"path\":\"/xh\",\"mode\":\"" + mode + "\"" + opts + "}}";
  }

  // Fetches the plain and the TLS origin through the proxy; the answer must
  // carry the path, and the POST body must arrive whole.
  void fetchBoth(const std::string& name, const std::string& proxy) {
    SCOPED_TRACE(name);
    for (const auto& [scheme, port] :
         {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/via-xhttp";
      std::string req = "{\"url\":\"" + url +
                        "\",\"allowHttpSubscription\":true,\"timeoutMs\":15000,\"proxy\":" + proxy + "}";
      auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
      EXPECT_EQ(r.exitCode, 0) << scheme;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << scheme << ": " << r.out;
      EXPECT_NE(r.out.find("via-xhttp"), std::string::npos) << scheme << ": " << r.out;
    }
    std::string req = "{\"url\":\"https://127.0.0.1:" + std::to_string(P().originHttps) +
                      "/\",\"method\":\"POST\",\"body\":\"" + std::string(300000, 'b') +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":15000,\"proxy\":" + proxy + "}";
    auto r = pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
    EXPECT_NE(r.out.find("received\\\": 300000"), std::string::npos) << r.out.substr(0, 300);
  }

  std::string log() { return readFile(P().dir.File("requests.log")); }
  void clearLog() { truncate(P().dir.File("requests.log").c_str(), 0); }
  std::string h3Log() { return readFile(P().dir.File("h3-requests.log")); }
  void clearH3Log() { truncate(P().dir.File("h3-requests.log").c_str(), 0); }

  // VLESS or VMess over XHTTP on HTTP/3 to port; extra goes into the proxy,
  // opts into xhttp-opts.
  std::string h3Proxy(const std::string& type, uint16_t port, const std::string& mode,
                      const std::string& extra = ",\"tls\":true", const std::string& opts = "") {
    std::string p = "{\"type\":\"" + type +
                    "\",\"name\":\"x\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                    ",\"uuid\":\"" + kUUID + "\",\"network\":\"xhttp\"," +
                    "\"servername\":\"localhost\",\"alpn\":[\"h3\"]" + extra;
    if (type == "vmess") p += ",\"alterId\":0,\"cipher\":\"auto\"";
    return p + ",\"xhttp-opts\":{\"path\":\"/xh\",\"mode\":\"" + mode + "\"" + opts + "}}";
  }
};

// One exchange through the adapter in this process: the engine's own error
// shows when a fetch fails.
std::string exchange(const std::string& proxyText, uint16_t originPort) {
  namespace json = zantor::platform::json;
  auto v = json::ReadValue(proxyText);
  if (!v.ok()) return "bad json";
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  if (!p.ok()) return "parse: " + p.error().Text();
  zantor::constant::Metadata m;
  m.NetWork = zantor::constant::NetWork::TCP;
  m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
  m.DstPort = originPort;
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 10s);
  auto c = (*p)->DialContext(ctx, m);
  cancel();
  if (!c.ok()) return "dial: " + c.error().Text();
  std::string req = "GET /in-process HTTP/1.0\r\n\r\n";
  auto w = (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.err) return "write: " + w.err.Text();
  (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) break;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  (*c)->Close();
  (*p)->Close();
  return out;
}

const std::string kTLS = ",\"tls\":true,\"servername\":\"localhost\"";
const std::string kH1 = ",\"alpn\":[\"http/1.1\"]";

TEST_F(XhttpTest, InProcess) {
  zantor::log::SetOutput(nullptr);
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    std::string out = exchange(proxy(P().h2c, mode), P().originHttp);
    EXPECT_NE(out.find("in-process"), std::string::npos) << mode << ": " << out;
  }
}

TEST_F(XhttpTest, StreamOne) {
  clearLog();
  fetchBoth("h2c", proxy(P().h2c, "stream-one"));
  fetchBoth("h2 on tls", proxy(P().h2tls, "stream-one", kTLS));
  fetchBoth("http/1.1 via nginx", proxy(P().nginxPort, "stream-one", kH1));
  std::string l = log();
  // One POST to the base path, padded in the Referer, with the gRPC type.
  EXPECT_NE(l.find("\"method\": \"POST\", \"path\": \"/xh/\""), std::string::npos) << l.substr(0, 2000);
  EXPECT_NE(l.find("application/grpc"), std::string::npos);
  EXPECT_NE(l.find("/xh/?x_padding=XXXXXXXXXX"), std::string::npos);
}

TEST_F(XhttpTest, StreamUp) {
  clearLog();
  fetchBoth("h2c", proxy(P().h2c, "stream-up"));
  fetchBoth("h2 on tls", proxy(P().h2tls, "stream-up", kTLS));
  fetchBoth("http/1.1 via nginx", proxy(P().nginxPort, "stream-up", kH1));
  std::string l = log();
  EXPECT_NE(l.find("\"method\": \"GET\", \"path\": \"/xh/"), std::string::npos) << l.substr(0, 2000);
}

TEST_F(XhttpTest, PacketUp) {
  clearLog();
  fetchBoth("h2c", proxy(P().h2c, "packet-up"));
  fetchBoth("h2 on tls", proxy(P().h2tls, "packet-up", kTLS));
  fetchBoth("http/1.1 via nginx", proxy(P().nginxPort, "packet-up", kH1));
  // Small posts: the 300000-byte body takes several numbered requests.
  fetchBoth("h2c, small posts", proxy(P().h2c, "packet-up", "", ",\"sc-max-each-post-bytes\":\"20000-30000\""));
  std::string l = log();
  EXPECT_NE(l.find("/0\", \"headers\""), std::string::npos) << l.substr(0, 2000);
  EXPECT_NE(l.find("/10\", \"headers\""), std::string::npos);
}

// Session and sequence in the query and headers, data in cookies and
// headers, tokenish padding: the server finds the pieces where the
// configuration put them.
TEST_F(XhttpTest, PacketUpPlacements) {
  clearLog();
  fetchBoth("query, data in cookies",
            proxy(P().h2c, "packet-up", "",
                  ",\"session-placement\":\"query\",\"seq-placement\":\"query\",\"uplink-data-placement\":"
                  "\"cookie\",\"uplink-data-key\":\"d\",\"sc-max-each-post-bytes\":\"6000\""));
  fetchBoth("headers, data in headers",
            proxy(P().h2tls, "packet-up", kTLS,
                  ",\"session-placement\":\"header\",\"seq-placement\":\"header\",\"uplink-data-placement\":"
                  "\"header\",\"uplink-data-key\":\"x-data\",\"sc-max-each-post-bytes\":\"6000\","
                  "\"x-padding-obfs-mode\":true,\"x-padding-method\":\"tokenish\",\"x-padding-placement\":"
                  "\"header\",\"x-padding-header\":\"x-pad\""));
  std::string l = log();
  EXPECT_NE(l.find("x_seq=3&x_session="), std::string::npos) << l.substr(0, 3000);
  EXPECT_NE(l.find("[\"x-seq\", \"3\"]"), std::string::npos);
  EXPECT_NE(l.find("[\"x-pad\", \""), std::string::npos);
}

TEST_F(XhttpTest, DownloadOnASecondServer) {
  clearLog();
  std::string down = ",\"download-settings\":{\"port\":" + std::to_string(P().h2cDown) + "}";
  fetchBoth("packet-up", proxy(P().h2c, "packet-up", "", down));
  fetchBoth("stream-up", proxy(P().h2c, "stream-up", "", down));
}

TEST_F(XhttpTest, ClearFailures) {
  auto run = [&](const std::string& proxy) {
    std::string req = "{\"url\":\"http://127.0.0.1:" + std::to_string(P().originHttp) +
                      "/\",\"allowHttpSubscription\":true,\"timeoutMs\":5000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {}, 30s);
  };
  // A path the server does not serve: the download is refused.
  std::string p = proxy(P().h2c, "packet-up");
  p.replace(p.find("/xh"), 3, "/nope");
  auto r = run(p);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  // VLESS over HTTP/3 without TLS, and HTTP/3 with Reality, can never
  // work: the maps are refused when they are built, before anything is
  // sent.
  const std::string invalid = R"("code":"INPUT","message":"Proxy configuration is invalid")";
  r = run(proxy(P().h2c, "packet-up", ",\"alpn\":[\"h3\"]"));
  EXPECT_NE(r.out.find(invalid), std::string::npos) << r.out;
  zantor::log::SetOutput(nullptr);
  EXPECT_EQ(exchange(proxy(P().h2c, "packet-up", ",\"alpn\":[\"h3\"]"), P().originHttp),
            "parse: xhttp HTTP/3 requires TLS");
  std::string reality =
      ",\"client-fingerprint\":\"chrome\",\"reality-opts\":{\"public-key\":\"" + std::string(43, 'A') + "\"}";
  // const: with a modifiable string, std::exchange (found by its argument's
  // namespace) would take the call.
  const std::string h3Reality = h3Proxy("vmess", P().h3Vmess, "stream-one", ",\"tls\":true" + reality);
  EXPECT_EQ(exchange(h3Reality, P().originHttp), "parse: xhttp HTTP/3 does not support reality");
  r = run(h3Reality);
  EXPECT_NE(r.out.find(invalid), std::string::npos) << r.out;
  // No HTTP/3 server there: the QUIC dial fails, the fetch ends in time.
  r = run(h3Proxy("vless", pp::FreePort(true), "stream-one"));
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

// VLESS and VMess over XHTTP on HTTP/3 in every mode; VMess also with `tls`
// off (QUIC always runs TLS); packet-up also with small posts and with the
// session, sequence and data in the query, headers and cookies.
TEST_F(XhttpTest, OverHTTP3) {
  clearH3Log();
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    fetchBoth(std::string("vless ") + mode, h3Proxy("vless", P().h3Vless, mode));
    fetchBoth(std::string("vmess ") + mode, h3Proxy("vmess", P().h3Vmess, mode));
  }
  fetchBoth("vmess without tls", h3Proxy("vmess", P().h3Vmess, "stream-up", ""));
  fetchBoth("vless, small posts", h3Proxy("vless", P().h3Vless, "packet-up", ",\"tls\":true",
                                          ",\"sc-max-each-post-bytes\":\"20000-30000\""));
  fetchBoth("vmess, placements",
            h3Proxy("vmess", P().h3Vmess, "packet-up", ",\"tls\":true",
                    ",\"session-placement\":\"query\",\"seq-placement\":\"header\",\"uplink-data-placement\":"
                    "\"cookie\",\"uplink-data-key\":\"x_data\",\"sc-max-each-post-bytes\":\"6000\""));
  std::string l = h3Log();
  // Every request came over HTTP/3: stream-one's POST to the base path,
  // downloads, and numbered packet-up posts.
  EXPECT_EQ(l.find("\"proto\":\"HTTP/2"), std::string::npos) << l.substr(0, 2000);
  EXPECT_NE(l.find("\"method\":\"POST\",\"path\":\"/xh/\",\"proto\":\"HTTP/3.0\""), std::string::npos)
      << l.substr(0, 2000);
  EXPECT_NE(l.find("\"method\":\"GET\""), std::string::npos);
  EXPECT_NE(l.find("/10\",\"proto\":\"HTTP/3.0\""), std::string::npos);
  EXPECT_NE(l.find("x_session="), std::string::npos);
  EXPECT_NE(l.find("\"X-Seq\":\"3\""), std::string::npos);
  EXPECT_NE(l.find("x_data_0="), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--fetch=")) gFetch = a.substr(8);
    if (a.starts_with("--origin=")) gOriginScript = a.substr(9);
    if (a.starts_with("--server=")) gServer = a.substr(9);
    if (a.starts_with("--h3peer=")) gH3Peer = a.substr(9);
  }
  return RUN_ALL_TESTS();
}
