#include "adapter/outbound/tuic.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

TEST(TuicAdapter, SizeArithmetic) {
  struct Case {
    int frame, packet, streams;
    int wantFrame, wantPacket;
    size_t wantV5;
    uint64_t wantIncoming;
    int64_t wantLimit;
  } cases[] = {
      {0, 0, 0, 1279, 1252, 1170, 110, 90},      // the defaults
      {2000, 0, 0, 1400, 1373, 1170, 110, 90},   // lowered to 1,400
      {1000, 0, 0, 1000, 973, 973, 110, 90},     // below the version 5 limit
      {0, 100, 10, 127, 100, 100, 11, 10},       // max-open-streams 10
      {0, 0, -5, 1279, 1252, 1170, 1, 1},        // a negative limit
      {28, 0, 101, 28, 1, 1, 112, 101},          // one byte of room; 101 + ceil(10.1)
  };
  for (const auto& c : cases) {
    TuicOption o;
    o.MaxDatagramFrameSize = c.frame;
    o.MaxUdpRelayPacketSize = c.packet;
    o.MaxOpenStreams = c.streams;
    auto s = TuicSizesOf(o);
    ASSERT_TRUE(s) << c.frame << " " << c.packet;
    EXPECT_EQ(s->MaxDatagramFrameSize, c.wantFrame) << c.frame;
    EXPECT_EQ(s->MaxUdpRelayPacketSize, c.wantPacket) << c.frame;
    EXPECT_EQ(s->V5PacketSize, c.wantV5) << c.frame;
    EXPECT_EQ(s->IncomingStreams, c.wantIncoming) << c.streams;
    EXPECT_EQ(s->ClientStreamLimit, c.wantLimit) << c.streams;
  }
  TuicOption d;
  auto s = TuicSizesOf(d);
  EXPECT_EQ(s->KeepAlive, std::chrono::seconds(10));
  EXPECT_EQ(s->RequestTimeout, std::chrono::seconds(8));
  EXPECT_EQ(s->CWND, 32);
}

Result<ProxyAdapterPtr> parseTuic(const std::string& extra) {
  auto v = platform::json::ReadValue(
      R"({"type":"tuic","name":"t","server":"127.0.0.1","port":443,"uuid":"0b4e5c36-3a43-4d2b-9d6a-8a1c2e3f4a5b","password":"p")" +
      extra + "}");
  return ParseTuic(*v->AsMap(), BasicOption{});
}

TEST(TuicAdapter, ConstructionRefusals) {
  struct Case {
    const char* extra;
    const char* want;  // empty: built
  } cases[] = {
      {"", ""},
      {R"(,"uuid":"not-a-uuid")", "invalid uuid"},
      {R"(,"max-datagram-frame-size":27)", "leaves no room"},
      {R"(,"max-udp-relay-packet-size":-30)", "leaves no room"},
      {R"(,"udp-over-stream-version":3)", "unknown udp over stream protocol version: 3"},
      {R"(,"udp-over-stream-version":2)", ""},
      {R"(,"token":"t","uuid":"")", ""},  // version 4 needs no uuid
  };
  for (const auto& c : cases) {
    auto p = parseTuic(c.extra);
    if (*c.want == 0) {
      EXPECT_TRUE(p) << c.extra << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p) << c.extra;
      EXPECT_NE(p.error().Text().find(c.want), std::string::npos) << p.error().Text();
    }
  }
}

TEST(TuicAdapter, QuicSettings) {
  TuicOption o;
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.UUID = "0b4e5c36-3a43-4d2b-9d6a-8a1c2e3f4a5b";
  o.HeartbeatInterval = -1;
  auto a = NewTuic(o);
  ASSERT_TRUE(a) << a.error().Text();
  const auto& q = (*a)->QuicConfig();
  EXPECT_EQ(q.keepAlive, std::chrono::seconds(10));
  EXPECT_EQ(q.maxIncomingStreams, 0u);
  EXPECT_EQ(q.maxIncomingUniStreams, 110u);
  EXPECT_EQ(q.streamReceiveWindow, 1572864u);
  EXPECT_EQ(q.connectionReceiveWindow, 6710886u);
  EXPECT_TRUE(q.enableDatagrams);
  EXPECT_EQ(q.maxDatagramFrameSize, 1279u);
  EXPECT_EQ((*a)->Version(), 5);
  o.Token = "t";
  EXPECT_EQ((*NewTuic(o))->Version(), 4);
}

}  // namespace
}  // namespace zantor::adapter::outbound
