/*
 * Pins down the smux wire encoding, the limits that config validation enforces, and the order in
 * which the shaper queue releases frames. The codec test compares exact bytes before decoding them
 * again, so an encoder and decoder that are wrong in the same way still fail. The config test runs
 * a table of single edits to a default config. The shaper tests push tagged requests and compare
 * the whole drained sequence, so a lost, repeated or reordered request shows up.
 */
#include <gtest/gtest.h>

#include "protocol/smux/frame.h"
#include "protocol/smux/shaper.h"

namespace zantor::protocol::smux {
namespace {

using namespace std::chrono_literals;

TEST(SmuxFrame, HeaderAndUpdBytes) {
  std::array<uint8_t, headerSize> h{};
  EncodeHeader(h, 2, cmdPSH, 0x1234, 0xA1B2C3D4);
  // Multi-byte fields are little-endian: version, command, two length bytes (0x1234 as 34 12),
  // then four stream id bytes.
  EXPECT_EQ(h, (std::array<uint8_t, 8>{0x02, 0x02, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
  Header d = DecodeHeader(h);
  EXPECT_EQ(d.ver, 2);
  EXPECT_EQ(d.cmd, cmdPSH);
  EXPECT_EQ(d.length, 0x1234);
  EXPECT_EQ(d.sid, 0xA1B2C3D4u);

  auto u = EncodeUpd(1000, 65536);
  // Consumed comes first, then window: 1000 is 0x03E8, giving E8 03 00 00, and 65536 is
  // 0x00010000, giving 00 00 01 00.
  EXPECT_EQ(u, (std::array<uint8_t, 8>{0xE8, 0x03, 0, 0, 0, 0, 1, 0}));
  uint32_t consumed = 0, window = 0;
  DecodeUpd(u, consumed, window);
  EXPECT_EQ(consumed, 1000u);
  EXPECT_EQ(window, 65536u);
}

TEST(SmuxConfig, VerifyConfig) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* want;  // nullptr: passes
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"version 3", [](Config& c) { c.Version = 3; }, "unsupported protocol version"},
      {"keep-alive off ignores durations",
       [](Config& c) {
         // The zero interval set here is rejected in the next case, where keep-alive stays on.
         c.KeepAliveDisabled = true;
         c.KeepAliveInterval = 0s;
         c.KeepAliveTimeout = 0s;
       },
       nullptr},
      {"interval 0", [](Config& c) { c.KeepAliveInterval = 0s; }, "keep-alive interval must be positive"},
      {"timeout equal interval", [](Config& c) { c.KeepAliveTimeout = c.KeepAliveInterval; },
       "keep-alive timeout must be larger than keep-alive interval"},
      {"timeout one ns longer", [](Config& c) { c.KeepAliveTimeout = c.KeepAliveInterval + 1ns; }, nullptr},
      {"frame 0", [](Config& c) { c.MaxFrameSize = 0; }, "max frame size must be positive"},
      {"frame 65535", [](Config& c) { c.MaxFrameSize = 65535; }, nullptr},
      {"frame 65536", [](Config& c) { c.MaxFrameSize = 65536; }, "max frame size must not be larger than 65535"},
      {"receive 0", [](Config& c) { c.MaxReceiveBuffer = 0; }, "max receive buffer must be positive"},
      {"receive 2^31", [](Config& c) { c.MaxReceiveBuffer = 2147483648; },
       "max receive buffer cannot be larger than 2147483647"},
      {"stream 0", [](Config& c) { c.MaxStreamBuffer = 0; }, "max stream buffer must be positive"},
      {"stream equal receive", [](Config& c) { c.MaxStreamBuffer = c.MaxReceiveBuffer; }, nullptr},
      {"stream above receive", [](Config& c) { c.MaxStreamBuffer = c.MaxReceiveBuffer + 1; },
       "max stream buffer must not be larger than max receive buffer"},
  };
  for (const auto& tc : cases) {
    // A fresh config for each case keeps one edit from leaking into the next.
    Config c;
    tc.edit(c);
    Error e = VerifyConfig(c);
    if (tc.want) {
      // A missing error becomes empty text, which matches none of the expected messages, so a
      // wrongly accepted config fails here.
      EXPECT_EQ(e ? e.Text() : "", tc.want) << tc.name;
    } else {
      EXPECT_FALSE(e) << tc.name << ": " << (e ? e.Text() : "");
    }
  }
}

// Frame and result keep their defaults; the order checks need only id, class and sequence number.
writeRequest req(uint32_t sid, WriteClass cls, uint32_t seq) {
  writeRequest r;
  r.sid = sid;
  r.cls = cls;
  r.seq = seq;
  return r;
}

std::vector<std::pair<uint32_t, uint32_t>> drain(shaperQueue& q) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  writeRequest r;
  while (q.Pop(r)) out.emplace_back(r.sid, r.seq);
  return out;
}

TEST(SmuxShaper, RoundRobinByJoinOrderWithNopTurn) {
  shaperQueue q;
  q.Push(req(5, classDATA, 1));
  q.Push(req(5, classDATA, 2));
  q.Push(req(3, classDATA, 3));
  q.Push(req(0, classCTRL, 4));  // NOP
  q.Push(req(3, classDATA, 5));
  q.Push(req(5, classDATA, 6));
  EXPECT_EQ(q.Len(), 6u);
  using P = std::pair<uint32_t, uint32_t>;
  // Ids joined as 5, 3, 0, and each turn releases one request: 5, 3, 0, then 5, 3, then 5 alone.
  // The control request of id 0 still waits for its turn, since class does not rank one id above
  // another.
  EXPECT_EQ(drain(q), (std::vector<P>{{5, 1}, {3, 3}, {0, 4}, {5, 2}, {3, 5}, {5, 6}}));
  EXPECT_TRUE(q.IsEmpty());
  // An id that left the ring joins again at its end.
  q.Push(req(3, classDATA, 7));
  q.Push(req(9, classDATA, 8));
  q.Push(req(3, classDATA, 9));
  EXPECT_EQ(drain(q), (std::vector<P>{{3, 7}, {9, 8}, {3, 9}}));
}

TEST(SmuxShaper, ControlBeforeDataAndWrapAroundOrder) {
  shaperQueue q;
  q.Push(req(3, classDATA, 10));                // PSH
  q.Push(req(3, classDATA, 11));                // FIN after it
  q.Push(req(3, classCTRL, 12));                // UPD overtakes the data
  q.Push(req(7, classDATA, 0xFFFFFFFF));        // before the wrap
  q.Push(req(7, classDATA, 0));                 // after the wrap
  auto got = drain(q);
  using P = std::pair<uint32_t, uint32_t>;
  // The turns alternate between 3 and 7. Within id 3, control 12 passes data 10 and 11; within id
  // 7, 0xFFFFFFFF precedes 0, which a plain numeric comparison would reverse.
  EXPECT_EQ(got, (std::vector<P>{{3, 12}, {7, 0xFFFFFFFF}, {3, 10}, {7, 0}, {3, 11}}));
}

}  // namespace
}  // namespace zantor::protocol::smux
