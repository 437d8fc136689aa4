// End-to-end proof of the Shadowsocks plug-ins: the binary fetches through
// ss-server running Debian's plug-in servers (obfs-server of simple-obfs in
// its http and tls modes; ss-v2ray-plugin over websocket and websocket with
// TLS), and through the small ShadowTLS relay of tests/peers (versions 1 to
// 3) in front of openssl s_server and ss-server, to http and https origins
// by IP and by host name.
// Everything listens on 127.0.0.1, on free ports.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "interop.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gRelay;

struct Peers : pp::SuitePeers {
  uint16_t obfsHttp = 0, obfsTls = 0, v2ws = 0, v2wss = 0, ss = 0, tls12 = 0, tls13 = 0;
  std::map<std::string, uint16_t> relay;  // ShadowTLS relays by name

  // ss-server starts the plug-in on the public port and relays to itself.
  void ssWithPlugin(const std::string& name, uint16_t port, const std::string& method, const std::string& plugin,
                    const std::string& opts) {
    if (pp::FindProgram(plugin).empty()) {
      failure = "program " + plugin + " not found (install its Debian package)";
      return;
    }
    start(name, {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "testpass", "-m", method,
                 "--plugin", plugin, "--plugin-opts", opts},
          port);
  }

  void Start() {
    StartOrigin(gOrigin);
    obfsHttp = pp::FreePort();
    ssWithPlugin("obfs-http", obfsHttp, "chacha20-ietf-poly1305", "obfs-server", "obfs=http");
    obfsTls = pp::FreePort();
    ssWithPlugin("obfs-tls", obfsTls, "chacha20-ietf-poly1305", "obfs-server", "obfs=tls");
    v2ws = pp::FreePort();
    ssWithPlugin("v2ray-ws", v2ws, "aes-128-gcm", "ss-v2ray-plugin", "server;path=/ws");
    v2wss = pp::FreePort();
    ssWithPlugin("v2ray-wss", v2wss, "aes-128-gcm", "ss-v2ray-plugin",
                 "server;tls;host=localhost;path=/ws;cert=" + pki.cert + ";key=" + pki.key);
    ss = pp::FreePort();
    start("ss", {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "testpass", "-m", "aes-128-gcm"},
          ss);
    tls12 = pp::FreePort();
    start("tls12",
          {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls12), "-cert", pki.cert, "-key", pki.key,
           "-www", "-tls1_2"},
          tls12);
    tls13 = pp::FreePort();
    start("tls13",
          {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls13), "-cert", pki.cert, "-key", pki.key,
           "-www", "-tls1_3"},
          tls13);
    struct R {
      const char* name;
      uint16_t tls;
      const char* version;
      const char* mode;
    } relays[] = {{"v1", tls12, "1", ""},   {"v2", tls12, "2", ""},          {"v3", tls13, "3", ""},
                  {"v3-on-tls12", tls12, "3", ""}, {"v3-forged", tls13, "3", "forge"}};
    for (const R& r : relays) {
      uint16_t port = pp::FreePort();
      relay[r.name] = port;
      std::vector<std::string> argv = {"/usr/bin/python3", gRelay,          std::to_string(port), std::to_string(r.tls),
                                       std::to_string(ss),  r.version,       "stpass"};
      if (*r.mode) argv.push_back(r.mode);
      start(std::string("relay-") + r.name, argv, port);
    }
  }
};

Peers* gPeers = nullptr;

class SsPluginsTest : public peers::PeersTest<Peers, &gPeers> {
 protected:

  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000) {
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":" + std::to_string(timeoutMs) +
                      ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }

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
};

std::string ssProxy(uint16_t port, const std::string& method, const std::string& plugin,
                    const std::string& opts) {
  return "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"cipher\":\"" + method + "\",\"password\":\"testpass\",\"plugin\":\"" + plugin +
         "\",\"plugin-opts\":" + opts + "}";
}

TEST_F(SsPluginsTest, SimpleObfsHttpAndTls) {
  for (const auto& [mode, port] : {std::pair{"http", P().obfsHttp}, std::pair{"tls", P().obfsTls}}) {
    fetchAll(std::string("obfs-") + mode,
             ssProxy(port, "chacha20-ietf-poly1305", "obfs",
                     std::string("{\"mode\":\"") + mode + "\",\"host\":\"www.example.com\"}"));
  }
}

// The server's plug-in refuses what the client does not dress: a mode that
// does not match fails the fetch as a network error.
TEST_F(SsPluginsTest, SimpleObfsModeMismatchFails) {
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 ssProxy(P().obfsTls, "chacha20-ietf-poly1305", "obfs", "{\"mode\":\"http\"}"), 3000);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

TEST_F(SsPluginsTest, V2rayPluginWebsocketAndTls) {
  fetchAll("v2ray-ws", ssProxy(P().v2ws, "aes-128-gcm", "v2ray-plugin",
                               R"({"mode":"websocket","host":"example.test","path":"/ws"})"));
  fetchAll("v2ray-wss", ssProxy(P().v2wss, "aes-128-gcm", "v2ray-plugin",
                                R"({"mode":"websocket","tls":true,"host":"localhost","path":"/ws"})"));
}

// The plug-in's server reads mux frames on every websocket: without them
// the fetch fails, which shows the frames above are what it accepts.
TEST_F(SsPluginsTest, V2rayPluginServerNeedsMux) {
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 ssProxy(P().v2ws, "aes-128-gcm", "v2ray-plugin",
                         R"({"mode":"websocket","host":"example.test","path":"/ws","mux":false})"),
                 3000);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
}

std::string shadowTls(uint16_t port, int version, const std::string& extra = "") {
  return "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"cipher\":\"aes-128-gcm\",\"password\":\"testpass\",\"plugin\":\"shadow-tls\"" + extra +
         ",\"plugin-opts\":{\"host\":\"localhost\",\"password\":\"stpass\",\"version\":" +
         std::to_string(version) + "}}";
}

TEST_F(SsPluginsTest, ShadowTLSVersions) {
  fetchAll("shadowtls-v1", shadowTls(P().relay["v1"], 1));
  fetchAll("shadowtls-v2", shadowTls(P().relay["v2"], 2));
  fetchAll("shadowtls-v3", shadowTls(P().relay["v3"], 3));
  // a browser preset drives the hello and its session id
  fetchAll("shadowtls-v3-chrome", shadowTls(P().relay["v3"], 3, ",\"client-fingerprint\":\"chrome\""));
  fetchAll("shadowtls-v2-chrome", shadowTls(P().relay["v2"], 2, ",\"client-fingerprint\":\"chrome\""));
}

// Version 3 only takes a server that proves itself: relayed records that
// are not tagged with the password, or a disguise server without TLS 1.3
// (whose records could not be tagged), fail the fetch.
TEST_F(SsPluginsTest, ShadowTLSV3RefusesUnprovenServers) {
  for (const char* name : {"v3-forged", "v3-on-tls12"}) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x", shadowTls(P().relay[name], 3), 3000);
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << name << ": " << r.out;
  }
  // the same relays serve a well-behaved fetch path: the refusal is the client's
  fetchAll("shadowtls-v3-again", shadowTls(P().relay["v3"], 3));
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOrigin},
                             {"--relay=", &gRelay}});
}
