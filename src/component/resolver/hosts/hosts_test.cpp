/*
 * Checks the hosts reader through its public look-up, once with a temporary file that mixes good
 * and ignored lines and once with a path that does not exist.
 */
#include "component/resolver/hosts/hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace zantor::component::resolver::hosts {
namespace {

// The name "one" stands on two lines, so it must return both addresses in file order and still
// carry the first line's canonical name. The mapped address keeps its IPv6 text, as this layer
// does not unmap.
TEST(HostsFile, ParsesNamesAndCanonicalForm) {
  // mkstemp writes the final name into this array, so it cannot be a string constant.
  char path[] = "/tmp/hosts_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream f(path);
    f << "10.0.0.5 Host.Example one # a comment\n"
         "10.0.0.6\n"            // only an address: ignored
         "bogus name.example\n"  // not an address: ignored
         "::ffff:10.0.0.7 one\n"
         "10.0.0.8 last.example";  // last line without a newline
  }
  HostsFile h(path);
  struct Case {
    const char* host;
    std::vector<std::string> addrs;
    const char* canonical;
  } cases[] = {
      {"host.example", {"10.0.0.5"}, "host.example."},
      {"HOST.EXAMPLE.", {"10.0.0.5"}, "host.example."},
      {"one", {"10.0.0.5", "::ffff:10.0.0.7"}, "host.example."},
      {"last.example", {"10.0.0.8"}, "last.example."},
      {"name.example", {}, ""},
  };
  for (const auto& c : cases) {
    StaticHost got = h.Lookup(c.host);
    EXPECT_EQ(got.addrs, c.addrs) << c.host;
    EXPECT_EQ(got.canonical, c.canonical) << c.host;
  }
  // The file can go only after the last look-up, since any of them may read it again.
  std::remove(path);
}

TEST(HostsFile, MissingFileIsEmpty) {
  HostsFile h("/nonexistent/hosts");
  EXPECT_TRUE(h.Lookup("localhost").addrs.empty());
}

}  // namespace
}  // namespace zantor::component::resolver::hosts
