/*
 * Checks address picking, table building and the sharing of builds, mostly with hand-written
 * listings in place of the system's. The helpers turn address text into the raw bytes a Lister
 * reports, so the cases go through the same conversion as real data. The sharing test uses threads
 * and a call counter, and only the last test asks the real system, where it needs a running
 * loopback interface named lo.
 */
#include "component/iface/iface.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "platform/net/nettest/wait.h"

namespace zantor::component::iface {
namespace {

IP ip(const char* s) {
  return *IP::Parse(s);
}
std::vector<uint8_t> bytes(const char* s) {
  IP a = ip(s);
  return {a.Bytes().begin(), a.Bytes().end()};
}
RawAddr withMask(const char* a, const char* m) {
  return RawAddr{bytes(a), bytes(m)};
}

TEST(Interface, PickAddress) {
  Interface ifc;
  // The link-local IPv4 prefix stands first on purpose, so that taking simply the first entry
  // would fail the case without a destination.
  ifc.Addresses = {{ip("169.254.1.2"), 16}, {ip("192.168.1.10"), 24}, {ip("fe80::1"), 64}};
  struct Case {
    std::optional<IP> dst;
    const char* want;
  } v4[] = {
      {std::nullopt, "192.168.1.10/24"},
      {ip("169.254.9.9"), "169.254.1.2/16"},  // a containing link-local prefix wins
      {ip("10.0.0.1"), "192.168.1.10/24"},
  };
  for (const auto& c : v4) {
    auto p = ifc.PickIPv4Addr(c.dst);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->String(), c.want);
  }
  // Only a link-local IPv6 address: no fallback without a matching destination.
  EXPECT_TRUE(Is(ifc.PickIPv6Addr(std::nullopt).error(), ErrAddrNotFound));
  // A destination outside fe80::/64 doesn't make the link-local address acceptable either.
  EXPECT_TRUE(Is(ifc.PickIPv6Addr(ip("2001:db8::1")).error(), ErrAddrNotFound));
  // Containing the destination is the one way a link-local prefix gets picked.
  auto in = ifc.PickIPv6Addr(ip("fe80::99"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->String(), "fe80::1/64");
}

TEST(Table, BuildsNamesAddressesAndPrefixes) {
  Lister lister = [] {
    std::vector<RawInterface> v(4);
    v[0] = {1, 65536, "lo", {}, kFlagUp, std::vector<RawAddr>{withMask("127.0.0.1", "255.0.0.0")}};
    v[1] = {2,
            1500,
            "eth0",
            {2, 0, 0, 0, 0, 1},
            kFlagUp,
            std::vector<RawAddr>{
                withMask("10.1.2.3", "255.255.0.255"),            // not contiguous: length 0
                withMask("::ffff:10.9.9.9", "255.255.255.0"),     // mapped, 4-byte mask: IPv4
                RawAddr{bytes("::ffff:10.8.8.8"), std::nullopt},  // plain address
                RawAddr{{1, 2, 3}, std::nullopt},                 // bad length: skipped
            }};
    v[2] = {3, 1500, "down0", {}, 0, std::vector<RawAddr>{withMask("10.7.0.1", "255.255.255.0")}};
    v[3] = {4, 1500, "broken0", {}, kFlagUp, std::nullopt};  // addresses unreadable
    return runtime::Result<std::vector<RawInterface>>(v);
  };
  Table t(lister);
  auto eth = t.ResolveInterface("eth0");
  ASSERT_TRUE(eth);
  // Four addresses went in; the 3-byte one is dropped without losing the rest of the interface.
  ASSERT_EQ((*eth)->Addresses.size(), 3u);
  EXPECT_EQ((*eth)->Addresses[0].String(), "10.1.2.3/0");
  EXPECT_EQ((*eth)->Addresses[1].String(), "10.9.9.9/24");
  // With no mask the mapped address is unmapped first, hence /32 and not /128.
  EXPECT_EQ((*eth)->Addresses[2].String(), "10.8.8.8/32");
  EXPECT_EQ((*eth)->Index, 2);
  EXPECT_EQ((*eth)->MTU, 1500);

  EXPECT_TRUE(*t.IsLocalIp(ip("10.9.9.9")));
  EXPECT_FALSE(*t.IsLocalIp(ip("::ffff:10.9.9.9")));  // compared without conversion
  // An interface that is down: found by name, its addresses are not local.
  EXPECT_TRUE(t.ResolveInterface("down0"));
  EXPECT_FALSE(*t.IsLocalIp(ip("10.7.0.1")));
  EXPECT_TRUE(Is(t.ResolveInterface("broken0").error(), ErrIfaceNotFound));
  EXPECT_TRUE(Is(t.ResolveInterface("nope").error(), ErrIfaceNotFound));
}

TEST(Table, SharesOneBuildAndKeepsAFailure) {
  std::atomic<int> calls{0};
  std::array<std::atomic<pid_t>, 8> askers{};
  Lister failing = [&]() -> runtime::Result<std::vector<RawInterface>> {
    // Only the first listing fails. Later ones succeed with an empty list, so a rebuild shows as
    // ErrIfaceNotFound and can be told from the kept failure.
    if (++calls == 1) {
      // The first build ends only once every other asker waits for it.
      EXPECT_TRUE(platform::net::nettest::OthersBlocked(askers, "the other askers"));
      return runtime::Error::New("listing failed");
    }
    return std::vector<RawInterface>{};
  };
  Table t(failing);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (auto& id : askers) {
    threads.emplace_back([&] {
      // Published before asking, because the first build looks for the other threads by these ids
      // to see that they are blocked.
      id = platform::net::nettest::ThreadId();
      if (!t.ResolveInterface("x")) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  // Eight askers and one listing: seven waited for the build and were given its failure.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(failures.load(), 8);
  // The system has recovered, but the failure is handed out for the period.
  EXPECT_EQ(t.ResolveInterface("x").error().Text(), "listing failed");
  EXPECT_EQ(calls.load(), 1);

  // A reuse period of zero means no outcome is kept. The counter already stands at 1, so this
  // listing takes the succeeding branch and the name is simply unknown.
  Table fresh(failing, runtime::Duration::zero());
  EXPECT_TRUE(Is(fresh.ResolveInterface("x").error(), ErrIfaceNotFound));  // rebuilt at once
}

TEST(SystemTable, FindsLoopback) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_TRUE(*IsLocalIp(ip("127.0.0.1")));
  EXPECT_TRUE(Is(ResolveInterface("no-such-if0").error(), ErrIfaceNotFound));
}

}  // namespace
}  // namespace zantor::component::iface
