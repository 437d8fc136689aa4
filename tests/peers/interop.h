// What the interop test binaries share: their main and the fixture that
// starts a suite's peers once.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace peers {

// The main of an interop test binary: a peer that closes early must not kill
// the test with SIGPIPE, GoogleTest takes its own flags, and every argument
// "<prefix><value>" whose prefix a test names (say "--fetch=") sets the
// string that goes with it. Later arguments win.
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
  return RUN_ALL_TESTS();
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

}  // namespace peers
