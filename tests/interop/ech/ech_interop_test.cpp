// Encrypted Client Hello of our TLS client against an independent server:
// a small BoringSSL server (tests/peers/echserver) on 127.0.0.1 that makes
// its own ECH key, publishes its ECHConfigList and reports which server name
// it answered and whether it took the inner hello.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers.h"
#include "platform/utls/conn.h"
#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

using namespace std::chrono_literals;

#ifdef ZANTOR_ECHSERVER
const char* const kEchServer = ZANTOR_ECHSERVER;
#else
const char* const kEchServer = nullptr;
#endif

Bytes Unbase64(const std::string& s) {
  Bytes out(s.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(s.data()), int(s.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; i--) pad++;
  out.resize(size_t(n) - pad);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct EchServer {
  uint16_t port = 0;
  std::unique_ptr<peers::Daemon> daemon;
  std::string log;
  Bytes config, otherSameId, otherId;

  bool Start(const peers::ScratchDir& dir, const peers::CertFiles& cert,
             std::vector<std::string> extra = {}) {
    port = peers::FreePort();
    log = dir.File("echserver-" + std::to_string(port) + ".log");
    std::vector<std::string> argv = {kEchServer, "--port", std::to_string(port), "--cert", cert.cert,
                                     "--key",    cert.key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon = std::make_unique<peers::Daemon>(argv, log);
    if (!daemon->WaitLog("READY\n")) return false;
    std::istringstream in(ReadFile(log));
    std::string key, value;
    while (in >> key) {
      if (key == "READY") break;
      in >> value;
      if (key == "CONFIG") config = Unbase64(value);
      if (key == "OTHER_SAME_ID") otherSameId = Unbase64(value);
      if (key == "OTHER_ID") otherId = Unbase64(value);
    }
    return !config.empty() && peers::WaitTcp(port);
  }
  std::string Log() const { return ReadFile(log); }
};

struct Outcome {
  Error err;
  ConnectionState state;
  std::string body;
};

Outcome Fetch(uint16_t port, const std::string& name, const Bytes& echList, const HelloID& id,
              std::shared_ptr<CertificateVerifier> verifier, std::function<void(Config&)> edit = nullptr) {
  Outcome o;
  auto conn = testing::DialLocal(port);
  if (!conn) {
    o.err = Error::New("dial failed");
    return o;
  }
  Config cfg;
  cfg.serverName = name;
  cfg.verifier = std::move(verifier);
  cfg.encryptedClientHelloConfigList = echList;
  if (edit) edit(cfg);
  auto c = UConn::UClient(conn, cfg, id);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
  o.err = c->Handshake(ctx);
  cancel();
  if (o.err) return o;
  o.state = c->State();
  std::string req = "GET / HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
  if (auto w = c->Write(runtime::AsBytes(req)); w.err) {
    o.err = w.err;
    return o;
  }
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c->Read(buf);
    if (r.err) break;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  c->Close();
  auto at = out.find("\r\n\r\n");
  o.body = at == std::string::npos ? out : out.substr(at + 4);
  return o;
}

class EchInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kEchServer)
      GTEST_SKIP() << "no ECH test server: install android-libboringssl-dev and configure again";
    std::ifstream ca(pki.CACert());
    std::stringstream ss;
    ss << ca.rdbuf();
    verifier = CertPoolVerifier::FromPem(ss.str());
    auto leaf = [&](const char* name, std::vector<std::string> dnsNames) {
      peers::LeafRequest certReq;
      certReq.commonName = name;
      certReq.dnsNames = std::move(dnsNames);
      return pki.Leaf(name, certReq);
    };
    both = leaf("both", {"secret.example", "public.example"});
    publicOnly = leaf("pub", {"public.example"});
    secretOnly = leaf("sec", {"secret.example"});
  }
  peers::ScratchDir dir;
  peers::TestPKI pki{dir.Path()};
  std::shared_ptr<CertificateVerifier> verifier;
  peers::CertFiles both, publicOnly, secretOnly;
};

// The server takes the inner hello: it answers for the hidden name, and
// our client says ECH was accepted. Several hello shapes, and a server
// that asks for another key share first (its HelloRetryRequest carries the
// acceptance signal of its own).
TEST_F(EchInterop, Accepted) {
  EchServer plain, hrr;
  ASSERT_TRUE(plain.Start(dir, both)) << plain.Log();
  ASSERT_TRUE(hrr.Start(dir, both, {"--groups", "P-256"})) << hrr.Log();
  struct Case {
    const char* name;
    EchServer* server;
    HelloID id;
  } cases[] = {
      {"chrome", &plain, HelloChrome133()},
      {"firefox", &plain, HelloFirefox120()},
      {"plain client", &plain, HelloID{}},
      {"retry request, chrome", &hrr, HelloChrome133()},
      {"retry request, firefox", &hrr, HelloFirefox120()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Fetch(c.server->port, "secret.example", c.server->config, c.id, verifier);
    ASSERT_FALSE(o.err) << o.err.Text() << "\n" << c.server->Log();
    EXPECT_TRUE(o.state.echAccepted);
    EXPECT_EQ(o.state.serverName, "secret.example");
    EXPECT_EQ(o.body, "sni=secret.example ech=1\n");
  }
}

// Accepted, the certificate must be good for the hidden name: one that
// only covers the public name fails the handshake.
TEST_F(EchInterop, AcceptedChecksInnerName) {
  EchServer s;
  ASSERT_TRUE(s.Start(dir, publicOnly)) << s.Log();
  Outcome o = Fetch(s.port, "secret.example", s.config, HelloChrome133(), verifier);
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err.HasKind(runtime::ErrorKind::Certificate)) << o.err.Text();
  EXPECT_FALSE(runtime::As<ECHRejectionError>(o.err));
}

// A configuration the server cannot open (another key, with its config id
// or another): the handshake runs under the public name, and the client
// fails with the server's retry configurations, after telling the server
// with the alert it expects.
TEST_F(EchInterop, RejectedGivesRetryConfigs) {
  EchServer plain, hrr;
  ASSERT_TRUE(plain.Start(dir, both)) << plain.Log();
  ASSERT_TRUE(hrr.Start(dir, both, {"--groups", "P-256"})) << hrr.Log();
  struct Case {
    const char* name;
    EchServer* server;
    Bytes list;
  } cases[] = {
      {"same config id", &plain, plain.otherSameId},
      {"other config id", &plain, plain.otherId},
      {"retry request", &hrr, hrr.otherSameId},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Fetch(c.server->port, "secret.example", c.list, HelloChrome133(), verifier);
    ASSERT_TRUE(o.err);
    const auto* rej = runtime::As<ECHRejectionError>(o.err);
    ASSERT_NE(rej, nullptr) << o.err.Text();
    EXPECT_EQ(o.err.Text(), "tls: server rejected ECH");
    EXPECT_EQ(rej->RetryConfigList, c.server->config);
    // The retry configuration works.
    Outcome again = Fetch(c.server->port, "secret.example", rej->RetryConfigList, HelloChrome133(), verifier);
    ASSERT_FALSE(again.err) << again.err.Text();
    EXPECT_TRUE(again.state.echAccepted);
  }
  // The server logs the alert once it has read it.
  EXPECT_TRUE(plain.daemon->WaitLog("alert=121")) << plain.Log();
}

// Rejected, the certificate must be good for the public name; otherwise
// the retry configurations are not to be trusted and the error is a
// certificate error.
TEST_F(EchInterop, RejectedChecksPublicName) {
  EchServer s;
  ASSERT_TRUE(s.Start(dir, secretOnly)) << s.Log();
  Outcome o = Fetch(s.port, "secret.example", s.otherId, HelloChrome133(), verifier);
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err.HasKind(runtime::ErrorKind::Certificate)) << o.err.Text();
  EXPECT_FALSE(runtime::As<ECHRejectionError>(o.err));
}

// The caller's own check in place of the public-name check: it sees the
// rejected handshake, its error ends it, and when it passes the retry
// configurations count as authenticated. With verification skipped they do
// not, and the list stays empty.
TEST_F(EchInterop, RejectionVerifyAndSkippedVerification) {
  EchServer s;
  ASSERT_TRUE(s.Start(dir, secretOnly)) << s.Log();
  const Error refused = Error::New("not our server");
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    bool wantRetry;
    Error wantErr;  // empty: an ECHRejectionError
  } cases[] = {
      {"callback passes",
       [](Config& c) {
         c.encryptedClientHelloRejectionVerify = [](const ConnectionState& st) {
           return st.serverName == "public.example" && !st.echAccepted && !st.peerCertificates.empty()
                      ? Error()
                      : Error::New("unexpected state");
         };
       },
       true,
       {}},
      {"callback refuses",
       [&](Config& c) {
         c.encryptedClientHelloRejectionVerify = [&](const ConnectionState&) { return refused; };
       },
       false, refused},
      {"verification skipped", [](Config& c) { c.insecureSkipVerify = true; }, false, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Fetch(s.port, "secret.example", s.otherId, HelloChrome133(), verifier, c.edit);
    ASSERT_TRUE(o.err);
    if (c.wantErr) {
      EXPECT_TRUE(runtime::Is(o.err, c.wantErr)) << o.err.Text();
      continue;
    }
    const auto* rej = runtime::As<ECHRejectionError>(o.err);
    ASSERT_NE(rej, nullptr) << o.err.Text();
    EXPECT_EQ(rej->RetryConfigList, c.wantRetry ? s.config : Bytes{});
  }
}

}  // namespace
}  // namespace zantor::platform::utls
