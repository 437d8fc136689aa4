#include "component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zantor::component::process {
namespace {

using platform::net::IP;

// A socket of the given type bound to addr on a free port; the port is
// returned, the descriptor closed by the holder.
struct boundSocket {
  int fd = -1;
  uint16_t port = 0;
  boundSocket(int type, const char* addr) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (type == SOCK_STREAM) ::listen(fd, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~boundSocket() { ::close(fd); }
};

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(Process, FindsTheOwnerOfALocalSocket) {
  const IP loopback = IP::V4(127, 0, 0, 1);
  {
    boundSocket s(SOCK_STREAM, "127.0.0.1");
    auto owner = FindProcessName("tcp", loopback, s.port);
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    EXPECT_EQ(owner->path, selfExe());
    EXPECT_EQ(owner->uid, ::getuid());
    // The mapped form of the same address is the same query.
    auto mapped = FindProcessName("tcp", *IP::Parse("::ffff:127.0.0.1"), s.port);
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ(mapped->path, selfExe());
  }
  {
    // A TCP socket bound to every address is not the owner of one address.
    boundSocket s(SOCK_STREAM, "0.0.0.0");
    auto owner = FindProcessName("tcp", loopback, s.port);
    ASSERT_FALSE(owner.ok());
    EXPECT_TRUE(Is(owner.error(), ErrNotFound));
  }
  {
    // A UDP socket bound to every address receives for any of them.
    boundSocket s(SOCK_DGRAM, "0.0.0.0");
    auto owner = FindProcessName("udp", IP::V4(127, 1, 2, 3), s.port);
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    EXPECT_EQ(owner->path, selfExe());
  }
}

TEST(Process, Failures) {
  auto all = FindProcessName("all", IP::V4(127, 0, 0, 1), 1);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Text(), "invalid network");

  auto pkg = FindPackageName(constant::Metadata{});
  ASSERT_FALSE(pkg.ok());
  EXPECT_EQ(pkg.error().Text(), "not support on this platform");
}

TEST(Process, ModeNames) {
  for (auto m : {FindProcessMode::Strict, FindProcessMode::Always, FindProcessMode::Off}) {
    EXPECT_EQ(ParseFindProcessMode(String(m)), m);
  }
  EXPECT_EQ(static_cast<int>(*ParseFindProcessMode("off")), 2);
  EXPECT_FALSE(ParseFindProcessMode("sometimes"));
}

}  // namespace
}  // namespace zantor::component::process
