// What the interop test binaries share: their main, the fixture that
// starts a suite's peers once, and the one that also fetches through the
// binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "platform/json/reader.h"
#include "proxy_peers.h"

namespace peers {

// The main of an interop test binary: a peer that closes early must not kill
// the test with SIGPIPE, GoogleTest takes its own flags, and every argument
// "<prefix><value>" whose prefix a test names (say "--fetch=") sets the
// string that goes with it. Later arguments win. The process ends once the
// engine's tasks have (WaitForTasks).
// The elapsedMs of an answer line, or -1. A bound on the request's own
// time holds where the wall time of a sanitized binary would not: starting
// one on a busy machine takes seconds of its own.
inline int AnswerElapsedMs(const std::string& answer) {
  auto v = zantor::platform::json::ReadValue(answer);
  if (!v || !v->AsMap()) return -1;
  auto it = v->AsMap()->find("elapsedMs");
  if (it == v->AsMap()->end() || !it->second.AsNumber()) return -1;
  return static_cast<int>(*it->second.AsNumber());
}

using InteropFlags = std::initializer_list<std::pair<std::string_view, std::string*>>;

inline int InteropMain(int argc, char** argv, InteropFlags flags) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    for (const auto& [prefix, value] : flags) {
      if (a.starts_with(prefix)) *value = std::string(a.substr(prefix.size()));
    }
  }
  int rc = RUN_ALL_TESTS();
  WaitForTasks();
  return rc;
}

// A suite's fixture over its peers: Peers (with Start() and a failure
// text) is made and started once for the suite, in *Global, and destroyed
// after it. A missing package or a peer that does not start fails every
// test. A Peers that has a skip text (a suite that needs root, say) skips
// every test when Start set it; a failure still fails them. The engine's
// log stays quiet.
template <class Peers, Peers** Global>
class PeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    *Global = new Peers();
    (*Global)->Start();
  }
  static void TearDownTestSuite() {
    delete *Global;
    *Global = nullptr;
  }
  void SetUp() override {
    zantor::log::SetOutput(nullptr);
    ASSERT_TRUE((*Global)->failure.empty()) << (*Global)->failure;
    if constexpr (requires(Peers & p) { p.skip; }) {
      if (!(*Global)->skip.empty()) GTEST_SKIP() << (*Global)->skip;
    }
  }
  Peers& P() { return **Global; }
};

// The same over a Peers derived from proxy_peers::SuitePeers, for suites
// that drive the binary at *Fetch. fetch() sends it one request for url
// through the proxy map, trusting the suite's test authority; fetchBoth()
// fetches /<name> from the HTTP and the HTTPS origin and expects a
// successful answer that carries the path.
template <class Peers, Peers** Global, const std::string* Fetch>
class FetchPeersTest : public PeersTest<Peers, Global> {
 protected:
  proxy_peers::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 15000) {
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":" + std::to_string(timeoutMs) +
                      ",\"proxy\":" + proxy + "}";
    return proxy_peers::Run({*Fetch}, req, {{"SSL_CERT_FILE", this->P().pki.caCert}},
                            std::chrono::seconds(60));
  }
  void fetchBoth(const std::string& name, const std::string& proxy) {
    for (const auto& [scheme, port] :
         {std::pair{"http", this->P().originHttp}, std::pair{"https", this->P().originHttps}}) {
      std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + name;
      auto r = fetch(url, proxy);
      EXPECT_EQ(r.exitCode, 0) << name << " " << url;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << name << " " << url << ": " << r.out;
      EXPECT_NE(r.out.find("/" + name), std::string::npos) << name << " " << url << ": " << r.out;
    }
  }
};

}  // namespace peers
