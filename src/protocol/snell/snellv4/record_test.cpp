/*
 * Checks the record layer from both ends over in-memory connections. Writer tests fix the random
 * source, so that the padding length is known, and read record sizes back from the wire with
 * Records, which opens just the headers. Reader tests use the writer's own bytes or records sealed
 * by HandWriter, whose headers may be wrong on purpose. The padding tests count one bits directly.
 */
#include "protocol/snell/snellv4/record.h"

#include <gtest/gtest.h>

#include <bit>

#include "protocol/snell/snelltest.h"
#include "protocol/snell/snellv4/v4test.h"

namespace zantor::protocol::snell::snellv4 {
namespace {

using snelltest::B;
using snelltest::MemConn;
using v4test::FixedRandom;
using v4test::Records;

const Bytes kRecordPsk = B("snell-v4-psk");

std::vector<size_t> payloads(const std::vector<v4test::Record>& rs) {
  std::vector<size_t> out;
  for (const auto& r : rs) out.push_back(r.payload);
  return out;
}

// FixedRandom(44) makes P = 256 + 44 = 300, so the first write is salt 16, sealed header 23,
// padding 300 and 10 + 16 payload bytes, 365 in all. The second has neither salt nor padding: 49
// bytes.
TEST(SnellV4Writer, FirstRecordsCarrySaltAndPadding) {
  auto wire = std::make_shared<MemConn>();
  RecordWriter w(wire, kRecordPsk, FixedRandom(44));  // P = 300
  ASSERT_FALSE(w.Write(Bytes(10, 'a')).err);
  ASSERT_FALSE(w.Write(Bytes(10, 'b')).err);
  ASSERT_EQ(wire->writes.size(), 2u);
  EXPECT_EQ(wire->writes[0].size(), 16 + 23 + 300 + 26u);
  EXPECT_EQ(wire->writes[1].size(), 23 + 26u);

  // A long first write: every record under the first limit, one write each,
  // only the first padded.
  auto wire2 = std::make_shared<MemConn>();
  RecordWriter w2(wire2, kRecordPsk, FixedRandom(44));
  // The limit of 1405 - 300 = 1105 holds for the whole call, not just for the padded record, so
  // 3000 splits into 1105 + 1105 + 790.
  ASSERT_EQ(w2.Write(Bytes(3000, 'c')).n, 3000u);
  auto rs = Records(kRecordPsk, wire2->All());
  EXPECT_EQ(payloads(rs), (std::vector<size_t>{1105, 1105, 790}));
  EXPECT_EQ(rs[0].padding, 300u);
  EXPECT_EQ(rs[1].padding + rs[2].padding, 0u);
  EXPECT_EQ(wire2->writes.size(), 3u);
  EXPECT_EQ(wire2->writes[0].size(), 1460u);
}

// The limit belongs to a write call, so each call sends 20000 bytes, more than the cap of 16383,
// and its first record shows the limit that held.
TEST(SnellV4Writer, LimitGrowsWhileWritesFollowAndShrinksAfterSilence) {
  runtime::ManualClock clock;
  auto wire = std::make_shared<MemConn>();
  RecordWriter w(wire, kRecordPsk, FixedRandom(44));
  auto firstRecordOf = [&](size_t n) {
    size_t before = Records(kRecordPsk, wire->All()).size();
    EXPECT_FALSE(w.Write(Bytes(n, 'x')).err);
    return Records(kRecordPsk, wire->All())[before].payload;
  };
  EXPECT_EQ(firstRecordOf(20000), 1105u);
  // Growth starts from the padded first limit: 1105 + 1421 = 2526.
  EXPECT_EQ(firstRecordOf(20000), 2526u);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(firstRecordOf(20000), 3947u);
  clock.Advance(std::chrono::seconds(31));
  // Exactly 31 s already counts as silence, while the 30 s above still let the limit grow.
  EXPECT_EQ(firstRecordOf(20000), 1421u);
  EXPECT_EQ(firstRecordOf(20000), 2842u);
  // Nine of these writes reach 2842 + 9 * 1421 = 15631; the tenth would be 17052 and is capped.
  for (int i = 0; i < 12; ++i) firstRecordOf(20000);
  EXPECT_EQ(firstRecordOf(20000), 16383u);
}

TEST(SnellV4Writer, PacketOverTheLimitIsRefusedWithoutChange) {
  auto wire = std::make_shared<MemConn>();
  RecordWriter w(wire, kRecordPsk, FixedRandom(44));
  Error e = w.WritePacket(Bytes(1106, 'p'));
  EXPECT_TRUE(runtime::Is(e, ErrPayloadTooLarge));
  EXPECT_EQ(e.Text(), "snell: payload length exceeds maximum");
  EXPECT_TRUE(wire->writes.empty());
  // The source gives its fixed draws once, so padding of 300 here shows that the refusal kept the
  // padding length and left the salt still to be sent.
  ASSERT_FALSE(w.WritePacket(Bytes(1105, 'p')));
  auto rs = Records(kRecordPsk, wire->All());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].padding, 300u);
  EXPECT_EQ(rs[0].payload, 1105u);
}

TEST(SnellV4, RoundTripWithEndOfStreamBetweenMessages) {
  auto wire = std::make_shared<MemConn>();
  RecordWriter w(wire, kRecordPsk);
  ASSERT_FALSE(w.Write(B("first")).err);
  EXPECT_EQ(w.Write({}).n, 0u);  // an empty write ends the direction
  // Nonces run on across this point, so the second part can be opened just by a reader that has
  // read the first.
  const size_t firstPart = wire->All().size();
  ASSERT_FALSE(w.Write(Bytes(40000, 's')).err);
  ASSERT_FALSE(w.WriteZeroChunk());
  const Bytes all = wire->All();

  // The peer sends the next message only after the end was read (as a
  // reused session's server does).
  auto in = std::make_shared<MemConn>();
  in->input.assign(all.begin(), all.begin() + firstPart);
  RecordReader r(in, kRecordPsk);
  uint8_t buf[3];
  auto x = r.Read(buf);
  EXPECT_EQ(x.n, 3u);
  x = r.Read(buf);
  EXPECT_EQ(std::string(buf, buf + x.n), "st");
  EXPECT_TRUE(runtime::Is(r.Read(buf).err, runtime::ErrEOF));
  // The reader goes on after the end-of-stream record.
  in->input.insert(in->input.end(), all.begin() + firstPart, all.end());
  Bytes big(40000);
  size_t got = 0;
  while (got < big.size()) {
    auto n = r.Read(std::span(big).subspan(got));
    ASSERT_FALSE(n.err) << n.err.Text();
    got += n.n;
  }
  EXPECT_EQ(big, Bytes(40000, 's'));
  EXPECT_TRUE(runtime::Is(r.Read(buf).err, runtime::ErrEOF));

  // Bytes already behind an end-of-stream record are a fault.
  auto eager = std::make_shared<MemConn>();
  eager->input = all;
  RecordReader e(eager, kRecordPsk);
  uint8_t five[5];
  // The first record reads normally; the fault shows when the next Read meets the end record with
  // the second message already buffered.
  ASSERT_FALSE(runtime::ReadFull(e, five).err);
  EXPECT_EQ(e.Read(buf).err.Text(), "snell: zero chunk has trailing data");
}

// Seals records by hand, to make the ones our writer never makes.
struct HandWriter {
  Bytes out;
  std::optional<platform::crypto::Aead> a;
  uint8_t nonce[12] = {};
  HandWriter() {
    Bytes salt(16, 9);
    a.emplace(*DirectionAEAD(kRecordPsk, salt));
    out = salt;
  }
  // The header is sealed as given, so its lengths must be made to match pad and payload by hand. A
  // non-empty payload uses two nonces, an empty one a single nonce. After sealing, flip damages
  // the header (0) or the payload (1, which needs a non-empty one), so that its tag fails.
  void record(Bytes header, ByteView payload, size_t pad = 0, int flip = -1) {
    Bytes sh(23), sp(payload.size() + 16);
    (void)a->Seal(sh, nonce, header, {});
    IncrementNonce(nonce);
    if (!payload.empty()) {
      (void)a->Seal(sp, nonce, payload, {});
      IncrementNonce(nonce);
    } else {
      sp.clear();
    }
    if (flip == 0) sh[5] ^= 1;
    if (flip == 1) sp[3] ^= 1;
    Bytes padding(pad, 0xAB);
    // With pad 40 and a 7-byte payload the bound is min(40, 23), so the 12 bytes at even offsets 0
    // to 22 change places.
    ExchangeEven(padding, sp);
    out.insert(out.end(), sh.begin(), sh.end());
    out.insert(out.end(), padding.begin(), padding.end());
    out.insert(out.end(), sp.begin(), sp.end());
  }
};

TEST(SnellV4Reader, DamagedAndForeignRecords) {
  const Bytes p = B("payload");
  const Bytes good = {4, 0, 0, 0, 0, 0, uint8_t(p.size())};
  struct Case {
    std::string name;
    std::function<void(HandWriter&)> make;
    std::string want;  // empty: reads "payload"
  } cases[] = {
      {"reserved bytes are not checked", [&](HandWriter& h) { h.record({4, 7, 9, 0, 0, 0, 7}, p); }, ""},
      {"padding is exchanged back", [&](HandWriter& h) { h.record({4, 0, 0, 0, 40, 0, 7}, p, 40); }, ""},
      {"long padding", [&](HandWriter& h) { h.record({4, 0, 0, 1, 0, 0, 7}, p, 256); }, ""},
      {"version 5", [&](HandWriter& h) { h.record({5, 0, 0, 0, 0, 0, 7}, p); }, "snell: bad header version: 5"},
      {"flipped header", [&](HandWriter& h) { h.record(good, p, 0, 0); }, "open record header: "},
      {"flipped payload", [&](HandWriter& h) { h.record(good, p, 0, 1); }, "open record payload: "},
      {"zero chunk with more behind it",
       [&](HandWriter& h) {
         h.record({4, 0, 0, 0, 0, 0, 0}, {});
         h.out.push_back(1);
       },
       "snell: zero chunk has trailing data"},
      {"cut record", [&](HandWriter& h) { h.record(good, p), h.out.resize(h.out.size() - 1); }, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    HandWriter h;
    c.make(h);
    auto in = std::make_shared<MemConn>();
    in->input = h.out;
    RecordReader r(in, kRecordPsk);
    auto rec = r.ReadRecord();
    if (c.want.empty()) {
      ASSERT_TRUE(rec.ok()) << c.name << ": " << rec.error().Text();
      EXPECT_EQ(Bytes(rec->begin(), rec->end()), p) << c.name;
    } else {
      ASSERT_FALSE(rec.ok()) << c.name;
      EXPECT_EQ(rec.error().Text().substr(0, c.want.size()), c.want) << c.name;
    }
  }
}

TEST(SnellV4Padding, OneBitsMoveTheRatioIntoItsBands) {
  int banded = 0;
  for (int i = 0; i < 200; ++i) {
    auto wire = std::make_shared<MemConn>();
    // Padding runs from 256 to 455 bytes and the payload from 100 to 296, below the smallest limit
    // of 950, so each write is one record.
    RecordWriter w(wire, kRecordPsk, FixedRandom(uint8_t(i), uint32_t(i + 1)));
    Bytes payload(100 + 4 * (i % 50));
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = uint8_t(k * 131 + i);
    ASSERT_FALSE(w.Write(payload).err);
    // The exchange moves bytes between the two parts but keeps their sum of one bits, so it need
    // not be undone.
    ByteView rec = ByteView(wire->writes[0]).subspan(16 + 23);  // padding and sealed payload
    int64_t ones = 0;
    for (uint8_t b : rec) ones += std::popcount(b);
    // For i = 0, 256 + 116 bytes are 2976 bits; a ratio of 0.4 asks for 850.28 ones, and 850 gives
    // 850 / 2126 = 0.3998.
    double ratio = double(ones) / double(8 * rec.size() - ones);
    // The count is cut to a whole bit: a hair below a band's lower edge.
    bool inBand = (ratio >= 0.399 && ratio < 0.5) || (ratio >= 1.599 && ratio < 1.7);
    EXPECT_TRUE(inBand) << i << ": " << ratio;
    banded += inBand;
  }
  // Payloads this short always leave the padding enough bits to reach a
  // band (a long one may not, and then gets random padding).
  EXPECT_EQ(banded, 200);
}

TEST(SnellV4Padding, ExactBitCounts) {
  auto rnd = FixedRandom(0);
  for (int64_t d : {0, 1, 7, 100, 8 * 50}) {
    // The bytes start with bits set, so a fill that did not clear them would miss counts such as
    // 0.
    Bytes pad(50, 0x55);
    ASSERT_FALSE(FillPaddingBits(pad, d, rnd));
    int64_t ones = 0;
    for (uint8_t b : pad) ones += std::popcount(b);
    EXPECT_EQ(ones, d);
  }
  // Two bytes hold 16 bits, so both 17 and -1 must be refused.
  Bytes pad(2);
  EXPECT_TRUE(FillPaddingBits(pad, 17, rnd));
  EXPECT_TRUE(FillPaddingBits(pad, -1, rnd));
}

}  // namespace
}  // namespace zantor::protocol::snell::snellv4
