/*
 * Checks the shared Mieru helpers: making bytes printable, replacing the wall clock, setting a
 * read deadline and opening a UDP socket. Clock sources and manual clocks live inside a scope, so
 * what one case installs does not reach the next. The dialer case opens a real socket, then drives
 * the failure paths and matches their error texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/net/udp.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/common/net.h"
#include "protocol/mieru/common/panic.h"
#include "protocol/mieru/common/printable.h"
#include "runtime/clock.h"

namespace zantor::protocol::mieru::common {
namespace {

using namespace std::chrono_literals;

TEST(MieruPrintable, KeepsPrintableDropsTopBitReplacesTheRest) {
  for (int round = 0; round < 50; round++) {
    // 0x41 is printable and stays; 0xC1 loses its top bit and becomes 0x41. 0x00 and 0x7F are
    // replaced at random, so the rounds repeat to cover many draws.
    uint8_t b[] = {0x41, 0xC1, 0x00, 0x7F};
    ToPrintableChar(b, 0, 4);
    EXPECT_EQ(b[0], 0x41);
    EXPECT_EQ(b[1], 0x41);
    for (uint8_t c : b) EXPECT_TRUE(c >= 32 && c <= 126) << int(c);
  }
  uint8_t same[] = {0, 1, 2};
  // An empty range changes nothing, not even the unprintable 1 at its start.
  ToPrintableChar(same, 1, 1);
  EXPECT_EQ(same[1], 1);
  ToPrintableChar(same, 1, 2);
  EXPECT_EQ(same[0], 0);  // outside the range
  EXPECT_EQ(same[2], 2);
  EXPECT_THROW(ToPrintableChar(same, 2, 1), ProgrammingError);
  EXPECT_THROW(ToPrintableChar(same, 0, 4), ProgrammingError);
}

// Over many draws every printable character turns up.
TEST(MieruPrintable, ReplacementsCoverThePrintableRange) {
  // 20000 zero bytes give about 210 draws for each of the 95 characters, so one missing by chance
  // is practically impossible.
  std::vector<uint8_t> b(20000, 0);
  ToPrintableChar(b, 0, b.size());
  bool seen[128] = {};
  for (uint8_t c : b) seen[c] = true;
  for (int c = 32; c <= 126; c++) EXPECT_TRUE(seen[c]) << c;
}

TEST(MieruWallClock, SourceCanStandAndFollowTheRuntimeClock) {
  WallTime noon(std::chrono::seconds(1704110400));
  {
    ScopedWallSource s(noon);
    EXPECT_EQ(Now(), noon);
  }
  // The scope has ended, so the system clock is back, and it is past this 2024 instant.
  EXPECT_GT(Now(), noon);
  {
    runtime::ManualClock clock;
    ScopedWallSource s(FollowRuntimeClock(noon));
    clock.Advance(90s);
    EXPECT_EQ(Now(), noon + 90s);
  }
}

struct recordingConn {
  runtime::TimePoint deadline{};
  runtime::Error SetReadDeadline(runtime::TimePoint t) {
    deadline = t;
    return {};
  }
};

TEST(MieruReadTimeout, ZeroClearsPositiveSets) {
  runtime::ManualClock clock;
  recordingConn c;
  SetReadTimeout(c, 5s);
  // The manual clock stands still between the two calls, so the deadline can be compared exactly.
  EXPECT_EQ(c.deadline, runtime::Now() + 5s);
  SetReadTimeout(c, 0s);
  EXPECT_EQ(c.deadline, runtime::kNoDeadline);
}

TEST(MieruUDPDialer, ListensAndAppliesItsControl) {
  UDPDialer d;
  int calls = 0;
  d.Control = [&](std::string_view network, std::string_view, int fd) {
    calls++;
    EXPECT_EQ(network, "udp");
    return sockopts::DefaultDialerControl(network, "", fd);
  };
  setenv("MIERU_PROTECT_PATH", "", 1);  // present and empty: the protect step runs, doing nothing here
  // An empty local address leaves the port at 0, so the system picks one; the remote address is
  // ignored.
  auto pc = d.ListenPacket(runtime::Background(), "udp", "", "127.0.0.1:9");
  unsetenv("MIERU_PROTECT_PATH");
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_NE((*pc)->LocalAddr().addrPort.port, 0);
  (*pc)->Close();
  EXPECT_EQ(d.ListenPacket(runtime::Background(), "tcp", "", "").error().Text(), "unknown network tcp");
  auto bad = d.ListenPacket(runtime::Background(), "udp", "nonsense", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("net.ResolveUDPAddr() failed: ", 0), 0u);
  d.Control = [](std::string_view, std::string_view, int) { return runtime::Error::New("no"); };
  EXPECT_EQ(d.ListenPacket(runtime::Background(), "udp4", "127.0.0.1:0", "").error().Text(),
            "ApplyUDPControl() failed: no");
}

TEST(MieruNetAddr, Nil) {
  NetAddr empty, some{"tcp", "1.2.3.4:5"};
  EXPECT_TRUE(IsNilNetAddr(nullptr));
  EXPECT_TRUE(IsNilNetAddr(&empty));
  EXPECT_FALSE(IsNilNetAddr(&some));
}

}  // namespace
}  // namespace zantor::protocol::mieru::common
