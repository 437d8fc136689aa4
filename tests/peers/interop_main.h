// The main of an interop test binary: a peer that closes early must not kill
// the test with SIGPIPE, GoogleTest takes its own flags, and every argument
// "<prefix><value>" whose prefix a test names (say "--fetch=") sets the
// string that goes with it. Later arguments win.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace peers {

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

}  // namespace peers
