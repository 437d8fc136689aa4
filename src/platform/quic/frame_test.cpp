/*
 * Checks the frame parser against the frame writers, then against hand-built bytes, and does the
 * same for the packet header parser. The round-trip test writes one frame at a time into a shared
 * buffer and parses it back. The table tests feed hex strings that break one rule or another and
 * look only at how parsing fails. Parsed frames hold views into the buffer they came from, so a
 * buffer has to stay alive and unchanged until the last check on its frame.
 */
#include "platform/quic/frame.h"

#include <gtest/gtest.h>

#include "platform/quic/test_util.h"

namespace zantor::platform::quic {
namespace {

using quictest::Unhex;

// Parses b as exactly one frame. The reader is local but the frame's views point into b, so
// callers pass a named buffer, not a temporary. The leftover check is an EXPECT because gtest's
// ASSERT macros need a function returning void.
runtime::Result<Frame> ParseOne(const Bytes& b, PacketType pt = PacketType::OneRTT) {
  Reader r(b);
  auto f = ParseFrame(r, pt);
  if (f.ok()) {
    EXPECT_TRUE(r.Empty()) << "frame left bytes behind";
  }
  return f;
}

// An error without a TransportErrorDetail maps to NoError, which no row of the malformed-input
// table expects, so a plain error fails the comparison there.
TransportErrorCode CodeOf(const runtime::Error& err) {
  auto* d = runtime::As<TransportErrorDetail>(err);
  return d ? d->code : TransportErrorCode::NoError;
}

// Every writer's output parses back to what was written.
TEST(Frame, WritersRoundTrip) {
  Bytes b;
  // Ranges run from the largest down with real holes between them: 98 and 99 are missing after the
  // first, 11 to 49 after the second. The last one reaches packet 0, the lowest number the parser
  // may arrive at.
  std::vector<AckRange> ranges = {{100, 120}, {50, 97}, {0, 10}};
  ASSERT_TRUE(AppendAck(b, ranges, 25));
  auto f = ParseOne(b);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->ackRanges, ranges);
  EXPECT_EQ(f->ackDelay, 25u);
  EXPECT_FALSE(f->AckEliciting());

  // Reusing b invalidates the views in the previous f, so each block finishes its checks before
  // the next clear.
  b.clear();
  Bytes data = Unhex("0102030405");
  // Offset 70000 is above 16383, so it needs a four-byte varint. With one byte each for type,
  // stream ID and length, the header is 7 bytes and the frame 12.
  AppendStream(b, 4, 70000, data, true);
  f = ParseOne(b);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->type, FrameType::Stream);
  EXPECT_EQ(f->streamId, 4u);
  EXPECT_EQ(f->offset, 70000u);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(Bytes(f->data.begin(), f->data.end()), data);
  EXPECT_EQ(b.size(), StreamFrameHeaderLen(4, 70000, data.size()) + data.size());

  b.clear();
  // Without a length the data is whatever remains in the packet, so such a frame can only be the
  // last one.
  AppendStream(b, 8, 0, data, false, false);  // no length: runs to the end
  f = ParseOne(b);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->data.size(), 5u);
  EXPECT_EQ(f->offset, 0u);

  b.clear();
  AppendConnectionClose(b, false, 0x0a, 0x08, "bad");
  f = ParseOne(b);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->errorCode, 0x0au);
  EXPECT_EQ(f->frameType, 0x08u);
  // The close reason comes back through the shared data field.
  EXPECT_EQ(std::string(f->data.begin(), f->data.end()), "bad");

  b.clear();
  Bytes cid = Unhex("0a0b0c0d"), token(16, 0x77);
  AppendNewConnectionId(b, 3, 1, cid, token);
  f = ParseOne(b);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->sequence, 3u);
  EXPECT_EQ(f->retirePriorTo, 1u);
  EXPECT_EQ(Bytes(f->connectionId.begin(), f->connectionId.end()), cid);

  b.clear();
  AppendDatagram(b, data);
  f = ParseOne(b);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->type, FrameType::DatagramWithLength);
  EXPECT_EQ(f->data.size(), 5u);

  b.clear();
  AppendPadding(b, 40);
  f = ParseOne(b);  // the whole run is one frame
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->type, FrameType::Padding);
}

// Inputs a peer could send that must fail with the right code, never read
// past the buffer or allocate by a claimed count.
TEST(Frame, RejectsMalformedInput) {
  // Rows are raw frames. In "0205000006" the largest acknowledged is 5 and the first range 6,
  // which would end below packet 0. In "12d000000000000001" the eight-byte varint is 2^60 + 1, one
  // above the limit. The four ProtocolViolation rows are complete frames, so only the packet type
  // can be the reason to refuse them.
  struct Case {
    const char* name;
    const char* hex;
    PacketType pt;
    TransportErrorCode code;
  } cases[] = {
      {"unknown type", "21", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"ack first range below zero", "0205000006", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"ack gap below zero", "020a00010200", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"ack huge range count", "020a00bfffffff00", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"ack truncated", "020a", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"ack ecn counts missing", "030a000000", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"crypto length past the packet", "060010aabb", PacketType::Initial, TransportErrorCode::FrameEncodingError},
      {"crypto huge length", "0600bfffffff", PacketType::Initial, TransportErrorCode::FrameEncodingError},
      {"stream offset past 2^62", "0c00ffffffffffffffffaa", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"stream length past the packet", "0a0005aa", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"max streams above 2^60", "12d000000000000001", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"new cid zero length", "180100" "00", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"new cid too long", "180100" "15", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"new cid retire above seq", "180102" "04aabbccdd", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"new cid no reset token", "180100" "04aabbccdd0011", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"empty new token", "0700", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"path challenge short", "1a01020304", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"close reason past the packet", "1c000009ab", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"datagram length past the packet", "3109aa", PacketType::OneRTT, TransportErrorCode::FrameEncodingError},
      {"stream in an Initial", "0800", PacketType::Initial, TransportErrorCode::ProtocolViolation},
      {"app close in a Handshake", "1d0000", PacketType::Handshake, TransportErrorCode::ProtocolViolation},
      {"handshake done in 0-RTT", "1e", PacketType::ZeroRTT, TransportErrorCode::ProtocolViolation},
      {"datagram in an Initial", "3000", PacketType::Initial, TransportErrorCode::ProtocolViolation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = Unhex(c.hex);
    Reader r(b);
    auto f = ParseFrame(r, c.pt);
    // An ASSERT, because error() is read on the next line and has a meaning only for a failed
    // result.
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(CodeOf(f.error()), c.code) << f.error().Text();
  }
}

TEST(Frame, AckWriterRefusesBadRanges) {
  Bytes b;
  std::vector<AckRange> adjacent = {{10, 12}, {0, 9}};  // no packet between: must be one range
  EXPECT_FALSE(AppendAck(b, adjacent, 0));
  std::vector<AckRange> inverted = {{12, 10}};
  EXPECT_FALSE(AppendAck(b, inverted, 0));
  EXPECT_FALSE(AppendAck(b, {}, 0));
  // All three refusals share b, so this also proves that a refused call leaves no partial frame
  // behind.
  EXPECT_TRUE(b.empty());
  // Packets 8 and 9 are missing between the ranges, which the wire format stores as a gap of 10 -
  // 7 - 2 = 1. Adjacent ranges would need -1.
  std::vector<AckRange> ok = {{10, 12}, {0, 7}};
  EXPECT_TRUE(AppendAck(b, ok, 0));
}

TEST(Header, RejectsTruncatedAndForeignPackets) {
  // Each row gets past the earlier checks and stops at the named one. In the "4400" row the length
  // varint is 1024 with one byte left; the ragged list has three bytes where versions take four
  // each.
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"fixed bit unset (short)", "00"},
      {"short header shorter than the connection ID", "40aabb"},
      {"version truncated", "c00000"},
      {"dcid longer than 20", "c00000000115"},
      {"dcid past the end", "c00000000108aabb"},
      {"length past the datagram", "c0000000010000" "00" "4400" "00"},
      {"token past the datagram", "c0000000010000" "05aa"},
      {"retry without a tag", "f0000000010000aabb"},
      {"unknown version", "c0ff00001d0000"},
      {"version negotiation without versions", "80000000000000"},
      {"version negotiation ragged list", "80000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = Unhex(c.hex);
    // Only failure is checked, not a code: an unsupported version returns a plain error instead of
    // a transport error. The 8 is the connection ID length assumed for short headers.
    EXPECT_FALSE(ParseHeader(b, 8).ok());
  }
  // A four-byte destination ID, an empty source ID and two versions. The first byte 0x80 has no
  // fixed bit, which is accepted for version 0 only.
  Bytes vn = Unhex("8000000000" "04aabbccdd" "00" "ff00001d" "00000001");
  auto h = ParseHeader(vn, 8);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->type, PacketType::VersionNegotiation);
  EXPECT_EQ(h->versions, (std::vector<uint32_t>{0xff00001d, 1}));
}

}  // namespace
}  // namespace zantor::platform::quic
