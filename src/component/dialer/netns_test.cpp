// Tests that need more than 127.0.0.0/8 (IPv6 loopback, an address that is
// global unicast) run in a network namespace of their own: gtest's
// "threadsafe" death-test style re-runs this binary for the one test in a
// child process, which leaves the host's namespace before it makes any
// thread or socket, so no packet reaches another namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "component/dialer/dialer.h"
#include "component/dialer/dialer_testutil.h"
#include "component/iface/iface.h"

namespace zantor::component::dialer {
namespace {

using namespace testing;

int fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

bool enterOwnNamespace(std::string& why) {
  if (unshare(CLONE_NEWNET) < 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &req) == 0;
  if (s >= 0) ::close(s);
  if (!ok) why = std::string("lo up: ") + std::strerror(errno);
  return ok;
}

// IPv6 is preferred but its listener never answers; IPv4 answers at once
// and is held back until the 300 ms tick. The IPv6 racer goes on, and when
// its SYN is finally answered it closes the connection it got.
int familyRace() {
  std::string why;
  if (!enterOwnNamespace(why)) return fail(why);
  resolver::SetDisableIPv6(false);
  auto stub = std::make_shared<StubResolver>();
  resolver::SetSystemResolver(stub);

  FullListener silent("[::1]:0");
  std::string port = std::to_string(silent.ln->Addr().port);
  auto good = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:" + port));
  if (!good) return fail("listen 127.0.0.1: " + good.error().Text());
  stub->v4["race.example"] = {ip("127.0.0.1")};
  stub->v6["race.example"] = {ip("::1")};

  auto start = runtime::Now();
  auto c = DialContext(Context{}, "tcp", "race.example:" + port, {WithPreferIPv6()});
  auto took = runtime::Now() - start;
  if (!c) return fail("race: " + c.error().Text());
  if ((*c)->RemoteAddr().addrPort.ip.String() != "127.0.0.1") return fail("race won by the wrong family");
  if (took < std::chrono::milliseconds(250)) return fail("the IPv4 fallback was not held back to the tick");

  silent.Drain();
  silent.ln->SetDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  auto late = silent.ln->Accept();
  if (!late) return fail("late connection never came: " + late.error().Text());
  (*late)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(10)));  // left open: fails, not hangs
  uint8_t b;
  auto r = (*late)->Read({&b, 1});
  if (!Is(r.err, runtime::ErrEOF) && r.err.Text().find("reset") == std::string::npos)
    return fail("late connection left open: " + r.err.Text());
  return 0;
}

// A destination that is global unicast (an address of this namespace's
// loopback) gets its socket bound to the named interface.
int bindGlobal() {
  std::string why;
  if (!enterOwnNamespace(why)) return fail(why);
  // A second address on lo, added as the alias "lo:1".
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.0.1", &sin->sin_addr);
  bool added = s >= 0 && ioctl(s, SIOCSIFADDR, &req) == 0;
  if (s >= 0) ::close(s);
  if (!added) return fail(std::string("add address: ") + std::strerror(errno));
  // The interface table lists the alias's address under lo.
  auto lo = iface::ResolveInterface("lo");
  if (!lo) return fail("lo: " + lo.error().Text());
  bool listed = false;
  for (const auto& p : (*lo)->Addresses) listed = listed || p.Addr.String() == "198.18.0.1";
  if (!listed) return fail("198.18.0.1 not listed under lo");
  auto ln = net::ListenTcp(*net::AddrPort::Parse("198.18.0.1:0"));
  if (!ln) return fail("listen: " + ln.error().Text());
  auto c = DialContext(Context{}, "tcp", (*ln)->Addr().String(), {WithInterface("lo")});
  if (!c) return fail("dial: " + c.error().Text());
  if (boundDevice(fdOf(*c)) != "lo") return fail("not bound: [" + boundDevice(fdOf(*c)) + "]");
  auto plain = DialContext(Context{}, "tcp", (*ln)->Addr().String());
  if (!plain || boundDevice(fdOf(*plain)) != "") return fail("bound without a name");
  return 0;
}

class OwnNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(OwnNamespace, FamilyRaceFallsBackAfterTheTickAndClosesTheLateConnection) {
  EXPECT_EXIT(std::_Exit(familyRace()), ::testing::ExitedWithCode(0), "");
}

TEST_F(OwnNamespace, BindsGlobalDestinationsToTheInterface) {
  EXPECT_EXIT(std::_Exit(bindGlobal()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zantor::component::dialer
