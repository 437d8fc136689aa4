/*
 * Runs the record writers against an in-memory MemConn and feeds what they sent to fresh readers,
 * checking payloads, record sizes and the number of upstream writes in each mode. For headers that
 * the writers never produce, helpers build and seal a first record by hand with the same key
 * derivation and nonce order. Writers, readers and helpers share one pre-shared key and one
 * profile, without which the shaped layouts would not match.
 */
#include "protocol/snell/snellv6/record.h"

#include <gtest/gtest.h>

#include "protocol/snell/snelltest.h"
#include "runtime/clock.h"

namespace zantor::protocol::snell::snellv6 {
namespace {

using snelltest::B;
using snelltest::MemConn;

const Bytes kPsk = B("snell-v6-record-psk");

// Built on first use and then shared by the tests, so both ends work from the same layout.
std::shared_ptr<const Profile> profile() {
  static auto p = std::make_shared<const Profile>(NewProfile(kPsk));
  return p;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  // The second term breaks the 256-byte period of i * 7: b[0] is 0 but b[256] is 1. A chunk that
  // is lost, repeated or moved by 256 bytes therefore shows up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// A reader over what a writer sent.
std::unique_ptr<reuse::RecordReader> readerOf(Mode m, const MemConn& wire, std::shared_ptr<const Profile> p = profile()) {
  auto in = std::make_shared<MemConn>();
  // Input from the very first byte sent, since a new reader looks for the salt there.
  in->input = wire.All();
  return NewRecordReader(m, in, kPsk, std::move(p));
}

// Every record's payload size until the end of the input.
std::vector<size_t> recordSizes(reuse::RecordReader& r) {
  std::vector<size_t> out;
  for (;;) {
    auto rec = r.ReadRecord();
    // Stops at any error, not just at the end of the input. A damaged record only makes the list
    // shorter, so callers have to check the sizes or their total.
    if (!rec) break;
    out.push_back(rec->size());
  }
  return out;
}

TEST(SnellV6Records, RoundTripInEveryMode) {
  for (Mode m : {Mode::UnsafeRaw, Mode::Unshaped, Mode::Default}) {
    SCOPED_TRACE(ModeName(m));
    auto wire = std::make_shared<MemConn>();
    auto w = NewRecordWriter(m, wire, kPsk, profile());
    // More than one record can carry, so every mode has to cut it and the reader has to join the
    // pieces.
    Bytes big = pattern(70000);
    ASSERT_EQ(w->Write(B("first")).n, 5u);
    ASSERT_EQ(w->Write(big).n, big.size());
    ASSERT_FALSE(w->WritePacketBuffer(B("packet")));
    ASSERT_FALSE(w->WriteZeroChunk());
    // Goes out behind the end record under the same key and running nonces, with no new salt.
    ASSERT_EQ(w->Write(B("after the end")).n, 13u);
    auto r = readerOf(m, *wire);
    Bytes got;
    uint8_t buf[100000];
    for (;;) {
      auto n = r->Read(buf);
      // The end record surfaces as ErrEOF, which leaves the loop with "after the end" still
      // unread.
      if (n.err) {
        EXPECT_EQ(n.err, runtime::ErrEOF);
        break;
      }
      got.insert(got.end(), buf, buf + n.n);
    }
    Bytes want = B("first");
    want.insert(want.end(), big.begin(), big.end());
    for (uint8_t c : B("packet")) want.push_back(c);
    EXPECT_EQ(got, want);
    // The end record is only this direction's end: more follows.
    auto more = r->ReadRecord();
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(Bytes(more->begin(), more->end()), B("after the end"));
    EXPECT_EQ(r->ReadRecord().error(), runtime::ErrEOF);  // the input ends
  }
}

TEST(SnellV6Records, WriteCutsAndUpstreamWrites) {
  // Unshaped: records of at most 65535 bytes, one upstream write each,
  // the salt in front of the first.
  auto wire = std::make_shared<MemConn>();
  // The profile may be null here, as only mode default uses it.
  auto w = NewRecordWriter(Mode::Unshaped, wire, kPsk, nullptr);
  ASSERT_EQ(w->Write(pattern(70000)).n, 70000u);
  ASSERT_EQ(wire->writes.size(), 2u);
  // Salt, sealed header, payload and tag: 65590 bytes. The second write has no salt and comes to
  // 4504.
  EXPECT_EQ(wire->writes[0].size(), 16 + 23 + 65535 + 16u);
  EXPECT_EQ(wire->writes[1].size(), 23 + 4465 + 16u);
  EXPECT_EQ(recordSizes(*readerOf(Mode::Unshaped, *wire)), (std::vector<size_t>{65535, 4465}));

  // Shaped: one upstream write however many records, each within its
  // chunk limit, the first within firstRecordCap.
  const Profile& p = *profile();
  auto swire = std::make_shared<MemConn>();
  auto sw = NewRecordWriter(Mode::Default, swire, kPsk, profile());
  ASSERT_EQ(sw->Write(pattern(70000)).n, 70000u);
  EXPECT_EQ(swire->writes.size(), 1u);
  auto sizes = recordSizes(*readerOf(Mode::Default, *swire));
  // Guards the checks below: recordSizes() stops silently on an error, and sizes[0] needs at least
  // one entry.
  ASSERT_GT(sizes.size(), 4u);
  EXPECT_LE(sizes[0], size_t(p.firstRecordCap));
  size_t total = 0;
  for (size_t s : sizes) {
    EXPECT_LE(s, size_t(p.chunkMax));
    total += s;
  }
  EXPECT_EQ(total, 70000u);
}

TEST(SnellV6Records, ShapedFirstRecordCoverAndHeadroom) {
  const Profile& p = *profile();
  // Stops at firstRecordCap because the sums below assume that the write is a single record.
  for (size_t n : {size_t(1), size_t(100), size_t(p.firstRecordCap)}) {
    auto wire = std::make_shared<MemConn>();
    auto w = NewRecordWriter(Mode::Default, wire, kPsk, profile());
    EXPECT_EQ(w->FrontHeadroom(), size_t(p.recordPrefixMax + p.padMaxHeadroom + 23 + p.saltBlockLen));
    ASSERT_FALSE(w->Write(pattern(n)).err);
    // The salt block went out with the first record, so the headroom shrinks by exactly its
    // length.
    EXPECT_EQ(w->FrontHeadroom(), size_t(p.recordPrefixMax + p.padMaxHeadroom + 23));
    ASSERT_EQ(wire->writes.size(), 1u);
    // Salt-block filler + prefix + padding: everything but the salt, the
    // sealed header and the sealed payload.
    const int64_t cover = int64_t(wire->writes[0].size()) - 16 - 23 - int64_t(n + 16);
    // The 55 bytes are salt 16, sealed header 23 and payload tag 16, so the cover is held against
    // a third of everything else, rounded up, and at least 192. For n = 100 the third is 52 and
    // 192 applies; for n = 1000 it would be 352.
    const int64_t need = std::max<int64_t>(192, (int64_t(n) + 55 + 2) / 3);
    // What remains of the cover after the salt block's filler and the prefix of record 0.
    const int64_t padding = cover - (p.saltBlockLen - 16) - p.recordPrefixLen(0);
    // Cover below the target is accepted only when the padding is exactly padMax + 730.
    EXPECT_TRUE(cover >= need || padding == p.padMax + 730) << n << " " << cover;
  }
}

TEST(SnellV6Records, ChunkSizeRestartsAfterIdleTime) {
  runtime::ManualClock clock;
  // Also keeps the time away from 0, which the writer takes for "no write yet" and which would
  // restart the chunk size without any pause.
  clock.Advance(std::chrono::hours(24 * 365 * 50));  // a wall-clock-like start
  const Profile& p = *profile();
  auto wire = std::make_shared<MemConn>();
  auto w = NewRecordWriter(Mode::Default, wire, kPsk, profile());
  // Records 0 to 9 grow the chunk size step by step.
  ASSERT_FALSE(w->Write(pattern(60000)).err);
  // The count of records so far is also the index of the first one after the pause.
  size_t before = recordSizes(*readerOf(Mode::Default, *wire)).size();
  ASSERT_LT(before, 40u);
  // One second more than idleResetSec, because the writer restarts only when the pause is strictly
  // longer.
  clock.Advance(std::chrono::seconds(p.idleResetSec + 1));
  ASSERT_FALSE(w->Write(pattern(20000)).err);
  auto sizes = recordSizes(*readerOf(Mode::Default, *wire));
  // Only the chunk size starts over. The record number runs on, so the expected limit is that of
  // record number before, worked out from chunkInitial.
  EXPECT_EQ(int64_t(sizes[before]), p.chunkPayloadLimit(uint32_t(before), p.chunkInitial));
}

TEST(SnellV6Records, PacketsAreOneRecordUpToTheLargest) {
  for (Mode m : {Mode::UnsafeRaw, Mode::Unshaped, Mode::Default}) {
    auto wire = std::make_shared<MemConn>();
    auto w = NewRecordWriter(m, wire, kPsk, profile());
    // One byte above the largest payload: refused, with nothing sent.
    EXPECT_EQ(w->WritePacketBuffer(Bytes(65536, 1)), ErrPayloadTooLarge);
    EXPECT_TRUE(wire->writes.empty());
    // An empty packet succeeds without a write, as a record of length 0 would end the stream.
    EXPECT_FALSE(w->WritePacketBuffer({}));
    EXPECT_TRUE(wire->writes.empty());
    EXPECT_FALSE(w->WritePacketBuffer(Bytes(65535, 2)));
    EXPECT_EQ(wire->writes.size(), 1u);
    // One record in mode default as well, although Write() would have cut the same bytes by the
    // chunk limit.
    EXPECT_EQ(recordSizes(*readerOf(m, *wire)), std::vector<size_t>{65535});
  }
}

// Hand-made first records with chosen header octets and a 3-byte payload.
Bytes rawRecord(std::array<uint8_t, 5> front) {
  Bytes b(front.begin(), front.end());
  // The payload length 3, big-endian, and then the payload "abc".
  for (int c : {0, 3, int('a'), int('b'), int('c')}) b.push_back(uint8_t(c));
  return b;
}

// Lays out what an unshaped writer sends first: 16 bytes of salt, the sealed header of 7 + 16 and
// the sealed payload of 3 + 16, 58 in all.
Bytes unshapedRecord(std::array<uint8_t, 5> front) {
  const Bytes salt(16, 0x42);
  auto a = DirectionAEAD(kPsk, salt);
  uint8_t nonce[12] = {};
  Bytes out = salt, h(front.begin(), front.end());
  h.push_back(0);
  h.push_back(3);
  Bytes sealed(23), body(19);
  EXPECT_FALSE(a->Seal(sealed, nonce, h, {}));
  // The header is sealed with nonce 0 and the payload with nonce 1, the order in which the reader
  // opens them.
  IncrementNonce(nonce);
  EXPECT_FALSE(a->Seal(body, nonce, B("abc"), {}));
  out.insert(out.end(), sealed.begin(), sealed.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A shaped first record without padding: salt block over zeros, prefix of
// zeros.
Bytes shapedRecord(std::array<uint8_t, 5> front) {
  const Profile& p = *profile();
  const uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  Bytes out(size_t(p.saltBlockLen));
  // Zeros can stand in for the filler, since the reader only extracts the salt from the block.
  p.writeSaltBlock(salt, out);
  auto a = DirectionAEAD(kPsk, salt);
  uint8_t nonce[12] = {};
  // Zeros will do for the prefix too: the reader takes whatever bytes arrive as additional data,
  // so they only have to be the ones the header is sealed with.
  Bytes prefix(size_t(p.recordPrefixLen(0))), h(front.begin(), front.end());
  // No padding bytes follow, so the header must announce none, whatever front says.
  h[3] = h[4] = 0;
  h.push_back(0);
  h.push_back(3);
  Bytes sealed(23), body(19);
  EXPECT_FALSE(a->Seal(sealed, nonce, h, prefix));
  IncrementNonce(nonce);
  // With empty padding the additional data is empty and there is nothing to exchange with the
  // payload.
  EXPECT_FALSE(a->Seal(body, nonce, B("abc"), {}));
  for (const Bytes* part : {&prefix, &sealed, &body}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// The sealed cases carry valid tags over their odd headers, so a refusal comes from the header
// check and not from decryption. Texts are compared in full, which also pins the offending version
// number at the end.
TEST(SnellV6Records, HeaderChecksPerMode) {
  struct Case {
    Mode mode;
    std::array<uint8_t, 5> front;
    std::string want;  // empty: "abc" comes out
  } cases[] = {
      {Mode::UnsafeRaw, {4, 0, 0, 0, 0}, ""},
      {Mode::UnsafeRaw, {4, 0, 1, 0, 0}, "snell: reserved header octet is non-zero"},
      {Mode::UnsafeRaw, {4, 1, 0, 0, 0}, "snell: reserved header octet is non-zero"},
      {Mode::UnsafeRaw, {5, 0, 0, 0, 0}, "snell: bad header version: 5"},
      {Mode::UnsafeRaw, {4, 0, 0, 0, 1}, "snell: unexpected padding in non-default record"},
      {Mode::Unshaped, {4, 0, 0, 0, 0}, ""},
      {Mode::Unshaped, {4, 0, 0, 0, 1}, "snell: unexpected padding in non-default record"},
      {Mode::Unshaped, {4, 0, 1, 0, 0}, "snell: reserved header octet is non-zero"},
      {Mode::Unshaped, {5, 0, 0, 0, 0}, "snell: bad header version: 5"},
      {Mode::Default, {4, 0, 0, 0, 0}, ""},
      {Mode::Default, {4, 0, 1, 0, 0}, ""},  // the shaped layer leaves them alone
      {Mode::Default, {4, 7, 9, 0, 0}, ""},
      {Mode::Default, {5, 0, 0, 0, 0}, "snell: bad header version: 5"},
  };
  for (const auto& c : cases) {
    auto in = std::make_shared<MemConn>();
    in->input = c.mode == Mode::UnsafeRaw  ? rawRecord(c.front)
                : c.mode == Mode::Unshaped ? unshapedRecord(c.front)
                                           : shapedRecord(c.front);
    auto r = NewRecordReader(c.mode, in, kPsk, profile());
    auto rec = r->ReadRecord();
    SCOPED_TRACE(std::string(ModeName(c.mode)) + " " + std::to_string(c.front[0]) + std::to_string(c.front[1]) +
                 std::to_string(c.front[2]) + std::to_string(c.front[4]));
    if (c.want.empty()) {
      ASSERT_TRUE(rec.ok()) << rec.error().Text();
      EXPECT_EQ(Bytes(rec->begin(), rec->end()), B("abc"));
    } else {
      ASSERT_FALSE(rec.ok());
      EXPECT_EQ(rec.error().Text(), c.want);
    }
  }
}

TEST(SnellV6Records, TamperedOrCutRecordsFail) {
  for (Mode m : {Mode::Unshaped, Mode::Default}) {
    auto wire = std::make_shared<MemConn>();
    auto w = NewRecordWriter(m, wire, kPsk, profile());
    ASSERT_FALSE(w->Write(pattern(300)).err);
    Bytes all = wire->All();
    Bytes bad = all;
    // Flips a bit in the last byte and leaves the header intact, so the failure has to come from
    // the payload. In mode default the exchange may carry that byte into the padding, but the
    // padding is the payload's additional data and opening fails all the same.
    bad.back() ^= 1;
    auto in = std::make_shared<MemConn>();
    in->input = bad;
    auto r = NewRecordReader(m, in, kPsk, profile());
    auto rec = r->ReadRecord();
    ASSERT_FALSE(rec.ok());
    EXPECT_TRUE(rec.error().Text().starts_with(m == Mode::Default ? "open shaped payload" : "open record payload"))
        << rec.error().Text();
    in = std::make_shared<MemConn>();
    // Five bytes short, the input ends inside the sealed payload, so the read fails before any
    // decryption is tried.
    in->input.assign(all.begin(), all.end() - 5);
    auto cut = NewRecordReader(m, in, kPsk, profile())->ReadRecord();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), runtime::ErrUnexpectedEOF);
  }
}

TEST(SnellV6Modes, ParseAndName) {
  EXPECT_EQ(*ParseMode(""), Mode::Default);
  EXPECT_EQ(*ParseMode("default"), Mode::Default);
  EXPECT_EQ(*ParseMode("unshaped"), Mode::Unshaped);
  EXPECT_EQ(*ParseMode("unsafe-raw"), Mode::UnsafeRaw);
  // Names are matched with case, and the rejected text is appended to the error.
  EXPECT_EQ(ParseMode("Default").error().Text(), "snell: unknown v6 mode: Default");
  EXPECT_EQ(ModeName(Mode::Unshaped), "unshaped");
}

}  // namespace
}  // namespace zantor::protocol::snell::snellv6
