// End-to-end proof of the Shadowsocks methods aez-384, deoxys-ii-256-128,
// ascon128 and ascon128a: the binary fetches through the test server in
// tests/peers, whose ciphers are independent npm implementations (ascon-js,
// @oasisprotocol/deoxysii, aez), to http and https origins by IP and by
// name, with a request body and an answer both long enough to be cut into
// many chunks; a wrong password fails the fetch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "interop.h"
#include "proxy_peers.h"

namespace {

namespace pp = proxy_peers;
using namespace std::chrono_literals;

// Runs one origin and one Node server per cipher, then drives the fetch binary through them with
// JSON requests and judges its JSON answer together with the servers' logs. These strings hold the
// program paths: main hands their addresses to InteropMain with the matching flags, and
// Peers::Start reads them to build its command lines. Start records a port and a log position
// under each method name, and the fixture's helpers look both up by that name, so Start has to
// finish before a test uses them.
std::string gFetch, gOrigin, gServer, gOracles;

const char* const kMethods[] = {"aez-384", "deoxys-ii-256-128", "ascon128", "ascon128a"};

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;
  // Position of each method's server in daemons, which log() uses to reach the right output.
  std::map<std::string, size_t> daemon;

  // Returns before launching anything when a prerequisite is missing, which leaves both maps
  // empty.
  void Start() {
    std::string node = pp::FindProgram("node");
    if (node.empty()) {
      skip = "node is not installed";
    } else {
      // Each missing package overwrites skip, so with several absent the message names the last
      // one in this list.
      for (const char* m : {"ascon-js", "@oasisprotocol/deoxysii", "aez"})
        if (!std::filesystem::exists(std::filesystem::path(gOracles) / "node_modules" / m))
          skip = std::string(m) + " is not installed (scripts/test runs npm ci in tests/oracles)";
    }
    // Only the exact value "required" turns the skip into a failure; unset or any other value
    // keeps it a skip.
    if (!skip.empty()) {
      const char* req = std::getenv("ZANTOR_ORACLES");
      if (req && std::string(req) == "required") failure = skip;
      return;
    }
    StartOrigin(gOrigin);
    for (const char* m : kMethods) {
      port[m] = pp::FreePort();
      start(m, {node, gServer, std::to_string(port[m]), m, "testpass"}, port[m]);
      // Read straight after start, while the newest entry is this method's server; another start
      // in between would shift the index.
      daemon[m] = daemons.size() - 1;
    }
  }
};

Peers* gPeers = nullptr;

class SsAeadOraclesTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  // The arguments are pasted into the JSON unescaped, so they must not hold quotes or backslashes
  // that would break it. A non-empty extra must begin with a comma, because it follows the
  // timeoutMs number directly.
  pp::RunResult fetch(const std::string& method, const std::string& url, const std::string& extra = "",
                      const std::string& password = "testpass", int timeoutMs = 15000) {
    std::string proxy = "{\"type\":\"ss\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":" +
                        std::to_string(P().port.at(method)) + ",\"cipher\":\"" + method +
                        "\",\"password\":\"" + password + "\"}";
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":" + std::to_string(timeoutMs) + extra +
                      ",\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }
  std::string origin(const char* scheme, const char* host) {
    return std::string(scheme) + "://" + host + ":" +
           std::to_string(std::string(scheme) == "http" ? P().originHttp : P().originHttps);
  }
  std::string log(const std::string& method) { return P().daemons[P().daemon.at(method)]->Log(); }
};

TEST_F(SsAeadOraclesTest, FetchesWithEveryMethod) {
  for (const char* m : kMethods) {
    // Two pairs are enough to cover both schemes and both ways of naming the host.
    for (auto [scheme, host] : {std::pair{"http", "127.0.0.1"}, std::pair{"https", "localhost"}}) {
      std::string url = origin(scheme, host) + "/ss-" + m;
      auto r = fetch(m, url);
      EXPECT_EQ(r.exitCode, 0) << m << " " << url;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << m << " " << url << ": " << r.out;
      EXPECT_NE(r.out.find(std::string("/ss-") + m), std::string::npos) << m << " " << url << ": " << r.out;
    }
    // A good answer is not enough: the log must also lack "bad", the word the wrong-password test
    // looks for.
    EXPECT_EQ(log(m).find("bad"), std::string::npos) << log(m);
  }
}

// A 40000-byte body leaves as several chunks (the first write carries the
// address too), and a 100000-byte answer comes back as several.
TEST_F(SsAeadOraclesTest, LongBodiesBothWays) {
  const std::string body(40000, 'q');
  for (const char* m : kMethods) {
    auto up =
        fetch(m, origin("https", "localhost") + "/post", ",\"method\":\"POST\",\"body\":\"" + body + "\"");
    // The origin's JSON arrives as a string inside the binary's own JSON, so its quotes are
    // searched for with a backslash before them.
    EXPECT_NE(up.out.find("\\\"received\\\": 40000"), std::string::npos)
        << m << ": " << up.out.substr(0, 300);
    // The limit of 200000 is twice the answer's size, so it does not get in the way.
    auto down = fetch(m, origin("http", "127.0.0.1") + "/big?n=100000", ",\"maxBodyBytes\":200000");
    EXPECT_NE(down.out.find("\"ok\":true"), std::string::npos) << m << ": " << down.out.substr(0, 300);
    EXPECT_NE(down.out.find(std::string(1000, 'x')), std::string::npos) << m;
  }
}

TEST_F(SsAeadOraclesTest, WrongPasswordIsANetworkFailure) {
  // A 3000 ms timeout replaces the 15000 ms default, so an expected failure does not hold up the
  // suite.
  auto r = fetch("deoxys-ii-256-128", origin("http", "127.0.0.1") + "/x", "", "wrong", 3000);
  EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << r.out;
  EXPECT_NE(log("deoxys-ii-256-128").find("bad"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv,
                            {{"--fetch=", &gFetch},
                             {"--origin=", &gOrigin},
                             {"--server=", &gServer},
                             {"--oracles=", &gOracles}});
}
