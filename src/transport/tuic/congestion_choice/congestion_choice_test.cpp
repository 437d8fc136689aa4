/*
 * Checks which sender class a name yields and which byte values reach it. KindOf turns the
 * returned pointer into an enum by dynamic_cast, so one table can cover matches, near misses and
 * the empty name. A second test reads limits, profile and datagram size through the concrete
 * types.
 */
#include "transport/tuic/congestion_choice/congestion_choice.h"

#include <gtest/gtest.h>

#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace zantor::transport::tuic::congestion_choice {
namespace {

enum class Kind { None, Cubic, Reno, BBRv1, BBRv2 };

// CubicSender serves both cubic and new_reno, so its Reno() flag has to tell them apart; a null
// pointer and an unlisted class both give None.
Kind KindOf(const platform::quic::SendAlgorithm* s) {
  if (!s) return Kind::None;
  if (auto* c = dynamic_cast<const congestion::CubicSender*>(s)) return c->Reno() ? Kind::Reno : Kind::Cubic;
  if (dynamic_cast<const congestion::BBRSender*>(s)) return Kind::BBRv1;
  if (dynamic_cast<const congestion_v2::BBRSender*>(s)) return Kind::BBRv2;
  return Kind::None;
}

TEST(NewCongestionController, NameTable) {
  struct Case {
    const char* name;
    int64_t cwnd;
    int64_t packetSize;
    Kind kind;
    // Expected starting window in bytes; rows of kind None hold 0, which is not compared.
    uint64_t window;
  } cases[] = {
      {"cubic", 0, 1280, Kind::Cubic, 32 * 1280},
      {"cubic", 10, 1400, Kind::Cubic, 32 * 1400},  // the count is not used
      {"new_reno", 100, 1280, Kind::Reno, 32 * 1280},
      {"zad_ezed_o1", 0, 1280, Kind::BBRv1, 40960},
      {"zad_ezed_o1", 10, 1400, Kind::BBRv1, 12800},  // 1,280-byte units whatever the size
      {"bbr", 0, 1400, Kind::BBRv2, 32 * 1400},
      {"bbr", 10, 1280, Kind::BBRv2, 10 * 1280},
      {"ved_odor_o2", 16, 1252, Kind::BBRv2, 16 * 1252},
      {"BBR", 0, 1280, Kind::None, 0},
      {"Cubic", 0, 1280, Kind::None, 0},
      {"", 0, 1280, Kind::None, 0},
      {"reno", 0, 1280, Kind::None, 0},
  };
  for (const auto& c : cases) {
    auto s = NewCongestionController(c.name, c.cwnd, "standard", c.packetSize);
    // Fatal, because the window check below means nothing for the wrong class.
    ASSERT_EQ(KindOf(s.get()), c.kind) << c.name;
    if (s) {
      EXPECT_EQ(s->GetCongestionWindow(), c.window) << c.name << " " << c.cwnd;
    }
  }
}

TEST(NewCongestionController, LimitsAndProfile) {
  auto bbr = NewCongestionController("ved_odor_o2", 0, "Conservative ", 1400);
  auto* v2 = dynamic_cast<congestion_v2::BBRSender*>(bbr.get());
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->GetProfile(), "Conservative ");  // kept as given; standard values
  EXPECT_DOUBLE_EQ(v2->HighGain(), 2.885);
  // With 1,400-byte packets the two limits are 28,000,000 and 5,600 bytes.
  EXPECT_EQ(v2->MaxCongestionWindow(), 20000 * 1400);
  EXPECT_EQ(v2->MinCongestionWindow(), 4 * 1400);

  auto v1 = NewCongestionController("zad_ezed_o1", 0, "", 1280);
  EXPECT_EQ(dynamic_cast<congestion::BBRSender*>(v1.get())->WindowFloor(), 4 * 1280);
  auto cubic = NewCongestionController("cubic", 0, "", 1452);
  EXPECT_EQ(dynamic_cast<congestion::CubicSender*>(cubic.get())->MaxDatagramSize(), 1452);
}

}  // namespace
}  // namespace zantor::transport::tuic::congestion_choice
