/*
 * Exercises the two stream codecs, Conn and PackedConn, without a network where possible and over
 * TCP pairs at the end. A writer encodes into an in-memory connection, and the recorded bytes are
 * cut into chunks and replayed to a separate reader that shares the same table. Other tests check
 * the raw bytes directly: how many padding bytes appear and where, when the marker is sent, and
 * how malformed or truncated input ends. Tables come from a cache, so the many parameter
 * combinations don't rebuild them.
 */
#include "transport/sudoku/obfs/sudoku/conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/net/nettest/contract.h"

namespace zantor::transport::sudoku::obfs::sudoku {
namespace {

namespace nettest = platform::net::nettest;
using runtime::AsBytes;

TablePtr table(const char* mode = "prefer_entropy", const char* pattern = "") {
  // Keyed by mode and pattern, so a writer and a reader asking for the same pair get the same
  // table. The lock covers both lookup and construction.
  static std::map<std::string, TablePtr> cache;
  static std::mutex mu;
  std::lock_guard lk(mu);
  auto& t = cache[std::string(mode) + "/" + pattern];
  if (!t) t = *NewTableWithCustom("stream-test-key", mode, pattern);
  return t;
}

// An in-memory connection: what is written is recorded, reads come from
// a script of chunks (then end of stream).
class ScriptConn final : public platform::net::Conn {
 public:
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<uint8_t> written;
  // Index of the current chunk, not a count of calls: it advances only once a chunk is used up, so
  // a small read buffer loses nothing.
  size_t reads = 0;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (reads >= chunks.size()) return {0, runtime::ErrEOF};
    auto& c = chunks[reads];
    size_t n = std::min(p.size(), c.size());
    std::copy_n(c.begin(), n, p.begin());
    c.erase(c.begin(), c.begin() + ptrdiff_t(n));
    if (c.empty()) reads++;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    written.insert(written.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  runtime::Error Close() override { return {}; }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  runtime::Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  runtime::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// Everything written through w, replayed to a reader in chunks of `chunk`
// raw bytes and read with a buffer of `buf` bytes.
template <class C>
std::string roundTrip(const std::string& data, TablePtr t, int pmin, int pmax, size_t chunk, size_t buf,
                      int writes = 1) {
  auto sink = std::make_shared<ScriptConn>();
  C w(sink, t, pmin, pmax);
  // Rounded up so that at most `writes` writes cover the data: 3000 bytes in 7 writes gives six of
  // 429 and a last one of 426.
  size_t per = (data.size() + writes - 1) / writes;
  for (size_t off = 0; off < data.size(); off += per) {
    EXPECT_FALSE(w.Write(AsBytes(std::string_view(data).substr(off, per))).err);
  }
  auto src = std::make_shared<ScriptConn>();
  for (size_t off = 0; off < sink->written.size(); off += chunk) {
    src->chunks.emplace_back(sink->written.begin() + ptrdiff_t(off),
                             sink->written.begin() + ptrdiff_t(std::min(off + chunk, sink->written.size())));
  }
  // The padding settings affect only what a connection writes; reading needs just the table.
  C r(src, t, pmin, pmax);
  std::string got;
  std::vector<uint8_t> b(buf);
  for (;;) {
    auto res = r.Read(b);
    // Both readers return decoded bytes before they report an error, so the text is complete here.
    // This relies on ScriptConn repeating end of stream on every later call.
    if (res.err) {
      EXPECT_TRUE(runtime::Is(res.err, runtime::ErrEOF)) << res.err.Text();
      break;
    }
    EXPECT_GT(res.n, 0u);
    got.append(b.begin(), b.begin() + ptrdiff_t(res.n));
  }
  return got;
}

TEST(SudokuStream, RoundTripsAcrossLayoutsReadSizesAndPadding) {
  std::string data;
  // Since 7 is odd, each run of 256 indexes yields every byte value once, and i / 256 shifts the
  // sequence from one run to the next.
  for (int i = 0; i < 3000; i++) data.push_back(char(i * 7 + i / 256));
  for (auto [mode, pattern] : {std::pair{"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "vxvpvxpv"}}) {
    for (auto [pmin, pmax] : {std::pair{0, 0}, {10, 30}, {100, 100}}) {
      // One-byte chunks split every group across reads, while 100000 exceeds the longest encoding
      // here (9 * 3000 + 1 bytes). With a one-byte buffer and no padding, Conn asks for 69 raw
      // bytes: 17 groups, of which one is returned and 16 wait in pending_, plus one hint carried
      // over.
      for (size_t chunk : {size_t(1), size_t(7), size_t(100000)}) {
        for (size_t buf : {size_t(1), size_t(2), size_t(5000)}) {
          SCOPED_TRACE(testing::Message() << mode << pattern << " " << pmin << "-" << pmax << " chunk " << chunk
                                          << " buf " << buf);
          EXPECT_EQ(roundTrip<Conn>(data, table(mode, pattern), pmin, pmax, chunk, buf), data);
          EXPECT_EQ(roundTrip<PackedConn>(data, table(mode, pattern), pmin, pmax, chunk, buf, 7), data);
        }
      }
    }
  }
}

TEST(SudokuStream, PaddingRates) {
  auto t = table();
  auto sink = std::make_shared<ScriptConn>();
  std::vector<uint8_t> out;
  Conn none(sink, t, 0, 0);
  none.encodeForTest(AsBytes("x"), out);
  EXPECT_EQ(out.size(), 4u);
  Conn all(sink, t, 100, 100);
  EXPECT_EQ(all.paddingThreshold(), uint64_t(1) << 32);
  all.encodeForTest(AsBytes("x"), out);
  // One slot before the group, one before each of four hints and one at the end make six padding
  // bytes; the hints sit at 2, 4, 6 and 8.
  ASSERT_EQ(out.size(), 10u);
  for (int i : {0, 1, 3, 5, 7, 9}) EXPECT_FALSE(t->layout.hintTable[out[i]]) << i;
  // Minimum above maximum takes the minimum; negatives count as 0, above
  // 100 as 100.
  struct Case {
    int lo, hi;
    uint64_t want;
  } cases[] = {{50, 10, uint64_t(1) << 31}, {-5, -1, 0}, {150, 300, uint64_t(1) << 32}};
  for (auto c : cases) EXPECT_EQ(Conn(sink, t, c.lo, c.hi).paddingThreshold(), c.want) << c.lo << " " << c.hi;
}

TEST(SudokuStream, PackedMarkerOnlyForLeftoverBits) {
  auto t = table("prefer_ascii");
  for (auto [len, marker] : {std::pair{3, false}, {1, true}, {2, true}, {6, false}}) {
    auto sink = std::make_shared<ScriptConn>();
    PackedConn w(sink, t, 0, 0);
    ASSERT_FALSE(w.Write(std::vector<uint8_t>(size_t(len), 0xFF)).err);
    size_t groups = 0, markers = 0;
    // PackedConn forces some padding even at threshold 0, so the groups are counted by the hint
    // test and not by length.
    for (uint8_t b : sink->written) {
      groups += t->layout.hintTable[b];
      markers += b == t->layout.padMarker;
    }
    // Rounded up to whole groups: one byte is 8 bits, so a full group plus 2 leftover bits that
    // closeBits shifts into a second group, followed by the marker. Three bytes fill four groups
    // exactly and need none.
    EXPECT_EQ(groups, size_t((len * 8 + 5) / 6)) << len;
    EXPECT_EQ(markers, marker ? 1u : 0u) << len;
    // Group 63 travels as 0x0A in the ascii layout.
    EXPECT_NE(std::find(sink->written.begin(), sink->written.end(), 0x0A), sink->written.end());
  }
}

TEST(SudokuStream, HostileInput) {
  auto t = table();
  // Four hint bytes that form no group, in one chunk and split.
  for (size_t chunk : {size_t(4), size_t(1)}) {
    auto src = std::make_shared<ScriptConn>();
    // Split into single bytes, the hints gather in hintBuf_ and the miss surfaces only on the
    // fourth read.
    for (size_t i = 0; i < 4; i += chunk) src->chunks.push_back(std::vector<uint8_t>(chunk, 0x00));
    Conn c(src, t, 0, 0);
    uint8_t b[8];
    auto r = c.Read(b);
    EXPECT_TRUE(runtime::Is(r.err, ErrMapMiss)) << r.err.Text();
  }
  // Padding alone gives nothing, then end of stream.
  auto src = std::make_shared<ScriptConn>();
  src->chunks.push_back(std::vector<uint8_t>(100, 0x80));
  Conn c(src, t, 0, 0);
  uint8_t b[8];
  EXPECT_TRUE(runtime::Is(c.Read(b).err, runtime::ErrEOF));
  // A packed stream ending between groups drops the partial bits.
  auto p = std::make_shared<ScriptConn>();
  // One group holds 6 bits, too few for a byte.
  p->chunks.push_back({t->layout.encodeGroup[1]});
  PackedConn pc(p, t, 0, 0);
  EXPECT_TRUE(runtime::Is(pc.Read(b).err, runtime::ErrEOF));
}

// Both ends share one table, and here each connection reads as well as writes, unlike in the
// scripted tests.
template <class C>
runtime::Result<nettest::ConnPair> wrappedPair() {
  auto p = nettest::TcpPair();
  if (!p) return p.error();
  auto t = table();
  return nettest::ConnPair{std::make_shared<C>(p->a, t, 10, 30), std::make_shared<C>(p->b, t, 10, 30), p->keep};
}

ZANTOR_CONN_CONTRACT(SudokuHintStream, wrappedPair<Conn>);
ZANTOR_CONN_CONTRACT(SudokuPackedStream, wrappedPair<PackedConn>);

}  // namespace
}  // namespace zantor::transport::sudoku::obfs::sudoku
