/*
 * Tests encoding and reading of capsules over a reader that returns short pieces, so values and
 * headers arrive split. The cases cover a round trip with a clean end, the length limit on both
 * sides, and input cut at different points.
 */
#include <gtest/gtest.h>

#include "platform/h3/client.h"
#include "platform/quic/test_util.h"

namespace zantor::platform::h3 {
namespace {

using platform::quic::quictest::Unhex;

// Hands out its bytes a few at a time, as a stream would.
class Trickle : public runtime::Reader {
 public:
  explicit Trickle(Bytes b) : b_(std::move(b)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ == b_.size()) return {0, runtime::ErrEOF};
    // At most 3 bytes a call, so a reader that took one Read for a whole value would fail here.
    size_t n = std::min<size_t>({p.size(), 3, b_.size() - pos_});
    std::copy_n(b_.begin() + ptrdiff_t(pos_), n, p.begin());
    pos_ += n;
    return {n, {}};
  }
  size_t Pos() const { return pos_; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

TEST(Capsule, RoundTripsAndEndsCleanly) {
  Bytes wire = EncodeCapsule(0x00, Unhex("00aabbcc"));  // a DATAGRAM capsule
  // Type 0x1234 and length 70 are both above 63, so each needs a two-byte integer; the first
  // capsule covers the one-byte form.
  Bytes second = EncodeCapsule(0x1234, Bytes(70, 'x'));
  wire.insert(wire.end(), second.begin(), second.end());
  Trickle t(wire);
  auto a = ReadCapsuleFrom(t);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first, 0u);
  EXPECT_EQ(a->second, Unhex("00aabbcc"));
  auto b = ReadCapsuleFrom(t);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first, 0x1234u);
  EXPECT_EQ(b->second.size(), 70u);
  // The input ends between capsules, which must give plain ErrEOF and not ErrUnexpectedEOF.
  auto end = ReadCapsuleFrom(t);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(runtime::Is(end.error(), runtime::ErrEOF));
}

TEST(Capsule, CapsLengthBeforeAllocatingAndFlagsTruncation) {
  // A length of 2^62-1 is refused from its header alone: nothing past the
  // header is read.
  Trickle huge(Unhex("00ffffffffffffffff"));
  auto r = ReadCapsuleFrom(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "http3: capsule of 4611686018427387903 bytes exceeds the limit");
  EXPECT_TRUE(runtime::Is(r.error(), ErrCapsuleTooLarge));
  // One byte of type and eight of length.
  EXPECT_EQ(huge.Pos(), 9u);
  // 64 KiB is the largest taken.
  Bytes atCap = EncodeCapsule(1, Bytes(kMaxCapsuleLength, 1));
  Trickle ok(atCap);
  EXPECT_TRUE(ReadCapsuleFrom(ok).ok());
  Bytes over = EncodeCapsule(1, Bytes(kMaxCapsuleLength + 1, 1));
  Trickle no(over);
  auto over1 = ReadCapsuleFrom(no);
  ASSERT_FALSE(over1.ok());
  EXPECT_TRUE(runtime::Is(over1.error(), ErrCapsuleTooLarge));
  // The cuts fall inside a two-byte type, right after a header that promises 5 bytes, and after 2
  // of those 5.
  for (const char* cut : {"40", "0005", "0005aabb"}) {
    Trickle t(Unhex(cut));
    auto c = ReadCapsuleFrom(t);
    ASSERT_FALSE(c.ok()) << cut;
    EXPECT_TRUE(runtime::Is(c.error(), runtime::ErrUnexpectedEOF)) << cut << ": " << c.error().Text();
  }
}

}  // namespace
}  // namespace zantor::platform::h3
