/*
 * Checks the record layer and the key helpers from the outside, through their public calls and the
 * bytes they put on a wire. The record tests run over an in-memory queue that keeps what was
 * written, so a test can read the record headers directly, feed records sealed by hand, or let a
 * second RecordConn with swapped keys open them. The key tests compare point encodings with fixed
 * strings and with the output of a separate program. A last group runs the connection contract
 * over a TCP pair.
 */
#include "transport/sudoku/crypto/record.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fstream>

#include "platform/crypto/crypto_test_util.h"
#include "platform/crypto/hkdf.h"
#include "platform/net/nettest/contract.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/crypto/keys.h"

namespace zantor::transport::sudoku::crypto {
namespace {

namespace nettest = platform::net::nettest;
namespace cryptotest = platform::crypto::cryptotest;
using runtime::AsBytes;

// The two directions use different keys, so a mix-up of send and receive keys shows as a failed
// open. 32 bytes is the shortest base key that New accepts.
const std::vector<uint8_t> kA(32, 0xA1), kB(32, 0xB2);

// An in-memory byte queue as a connection: what is written can be read.
class Loop final : public platform::net::Conn {
 public:
  // Reading moves off and erases nothing, so records() can parse from the first byte even after a
  // reader has consumed the data.
  std::vector<uint8_t> buf;
  size_t off = 0;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // An empty queue gives end of file instead of waiting, so each write must come before the read
    // that needs it. A later write makes the queue readable again.
    if (off >= buf.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), buf.size() - off);
    std::copy_n(buf.begin() + ptrdiff_t(off), n, p.begin());
    off += n;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    buf.insert(buf.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  runtime::Error Close() override { return {}; }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  runtime::Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  runtime::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

  // The records written so far: (epoch, seq, plaintext length).
  std::vector<std::tuple<uint32_t, uint64_t, size_t>> records(size_t tag = 16) const {
    std::vector<std::tuple<uint32_t, uint64_t, size_t>> out;
    // The buffer must start at a record and hold whole records, since nothing here checks that l
    // fits in what is left.
    for (size_t i = 0; i + 2 <= buf.size();) {
      size_t l = connutil::Be16(&buf[i]);
      // The length field covers the 12-byte header, the ciphertext and the tag, so a field of
      // 65535 means 65535 - 12 - 16 = 65507 bytes of plaintext.
      out.emplace_back(connutil::Be32(&buf[i + 2]), connutil::Be64(&buf[i + 6]), l - 12 - tag);
      i += 2 + l;
    }
    return out;
  }
};

// Both ends share one queue and swap the keys, so what the first seals the second can open. Only
// one end should write in a test, as each would otherwise read its own records back.
std::pair<RecordConnPtr, RecordConnPtr> pair(std::shared_ptr<Loop> wire, const std::string& method) {
  return {*RecordConn::New(wire, method, kA, kB), *RecordConn::New(wire, method, kB, kA)};
}

// Stops at an error and returns what came so far, so a failed open shows up in the caller as a
// short or different string.
std::string readAll(RecordConn& r, size_t want) {
  std::string got;
  uint8_t b[70000];
  while (got.size() < want) {
    auto res = r.Read(b);
    if (res.err) break;
    got.append(b, b + res.n);
  }
  return got;
}

TEST(SudokuRecord, SplitsSealsAndOpens) {
  for (const char* method : {"chacha20-poly1305", "aes-128-gcm", ""}) {
    auto wire = std::make_shared<Loop>();
    auto [w, r] = pair(wire, method);
    std::string data(100000, 'd');
    // 31 is odd, so the pattern runs through all 256 byte values before it repeats. The split at
    // 65507 is no multiple of 256, so swapped or shifted records would change the result.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 31);
    ASSERT_FALSE(w->Write(AsBytes(data)).err);
    auto recs = wire->records();
    ASSERT_EQ(recs.size(), 2u) << method;
    // The first record is filled to the 16-bit length limit, 65507 bytes, and the second takes the
    // remaining 100000 - 65507 = 34493.
    EXPECT_EQ(std::get<2>(recs[0]), 65507u);
    EXPECT_EQ(std::get<2>(recs[1]), 34493u);
    EXPECT_EQ(std::get<0>(recs[0]), std::get<0>(recs[1]));
    EXPECT_EQ(std::get<1>(recs[0]) + 1, std::get<1>(recs[1]));
    EXPECT_EQ(readAll(*r, data.size()), data) << method;
  }
}

TEST(SudokuRecord, EpochMovesOnAfterTheLimit) {
  // The limit is shared by connections rather than set on one, so it is lowered before the writes
  // and put back to 32 MiB after them.
  setRekeyLimitForTest(1000);
  auto wire = std::make_shared<Loop>();
  auto [w, r] = pair(wire, "chacha20-poly1305");
  std::string chunk(600, 'x');
  for (int i = 0; i < 5; i++) ASSERT_FALSE(w->Write(AsBytes(chunk)).err);
  setRekeyLimitForTest(int64_t(32) << 20);
  auto recs = wire->records();
  // 600, 1200 (crosses 1000: still the old epoch), then epoch + 1 with a
  // fresh sequence number, moving again at 2000.
  uint32_t e0 = std::get<0>(recs[0]);
  EXPECT_EQ(std::get<0>(recs[1]), e0);
  EXPECT_EQ(std::get<0>(recs[2]), e0 + 1);
  EXPECT_EQ(std::get<0>(recs[3]), e0 + 1);
  EXPECT_EQ(std::get<0>(recs[4]), e0 + 2);
  // A new epoch does not continue the old count, so the reader has to take the sequence number
  // from the first record of that epoch.
  EXPECT_NE(std::get<1>(recs[2]), std::get<1>(recs[1]) + 1);
  // The reader follows both epoch changes while the limit is back at 32 MiB, so it goes by the
  // epochs in the headers and not by its own byte count.
  EXPECT_EQ(readAll(*r, 3000).size(), 3000u);
}

// A record sealed by hand at any position.
std::vector<uint8_t> sealAt(uint32_t epoch, uint64_t seq, std::string_view pt, const std::vector<uint8_t>& base = kA) {
  std::vector<uint8_t> msg(AsBytes("sudoku-record:chacha20-poly1305").begin(),
                           AsBytes("sudoku-record:chacha20-poly1305").end());
  uint8_t e[4];
  connutil::PutBe32(e, epoch);
  msg.insert(msg.end(), e, e + 4);
  // The epoch key is HMAC-SHA256 under the base key over the label followed by the big-endian
  // epoch. Its 32 bytes are the key size ChaCha20-Poly1305 needs.
  auto key = platform::crypto::Hmac(platform::crypto::Hash::Sha256, base, msg);
  auto aead = platform::crypto::Aead::New(platform::crypto::AeadKind::ChaCha20Poly1305, key);
  uint8_t hdr[12];
  connutil::PutBe32(hdr, epoch);
  connutil::PutBe64(hdr + 4, seq);
  // The 12 header bytes serve both as nonce and as additional data, so a changed epoch or sequence
  // number makes the open fail.
  auto ct = aead->Seal(hdr, AsBytes(pt), hdr);
  std::vector<uint8_t> out(2);
  // For "hello" the ciphertext is 5 + 16 = 21 bytes, the length field is 33 and the whole record
  // takes 35.
  connutil::PutBe16(out.data(), uint16_t(12 + ct->size()));
  out.insert(out.end(), hdr, hdr + 12);
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

TEST(SudokuRecord, ReceivePositionsAndTampering) {
  struct Step {
    // Steps of one case run in order on one connection, so each result depends on the position the
    // accepted steps before it left behind.
    uint32_t epoch;
    uint64_t seq;
    bool flip;
    const char* err;  // nullptr: accepted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"any first position, then in order", {{77, 5, false, nullptr}, {77, 6, false, nullptr}}},
      {"out of order", {{77, 5, false, nullptr}, {77, 9, false, "out of order: epoch=77 got=9 want=6"}}},
      {"jump of 8 then 9",
       {{10, 1, false, nullptr}, {18, 400, false, nullptr}, {27, 1, false, "epoch jump too large: got=9 want<=8"}}},
      {"replayed epoch", {{10, 1, false, nullptr}, {9, 2, false, "replayed epoch: got 9 want >=10"}}},
      {"flipped bit keeps the position",
       {{3, 1, false, nullptr}, {3, 2, true, "decryption failed: epoch=3 seq=2: "}, {3, 2, false, nullptr}}},
  };
  for (const auto& c : cases) {
    auto wire = std::make_shared<Loop>();
    // The receive key is kA, the default base of sealAt.
    auto r = *RecordConn::New(wire, "chacha20-poly1305", kB, kA);
    for (const auto& s : c.steps) {
      auto rec = sealAt(s.epoch, s.seq, "hello");
      // The last byte belongs to the tag, so the header still parses and the failure comes from
      // the open itself. The next step sends the same position intact and must pass, which shows
      // that a failed open does not advance the expected sequence number.
      if (s.flip) rec.back() ^= 1;
      wire->Write(rec);
      uint8_t b[16];
      auto res = r->Read(b);
      if (!s.err) {
        EXPECT_FALSE(res.err) << c.name << ": " << res.err.Text();
        EXPECT_EQ(res.n, 5u) << c.name;
      } else {
        ASSERT_TRUE(res.err) << c.name;
        // Only the start is compared, because the decryption error goes on with a cause after the
        // position.
        EXPECT_EQ(res.err.Text().substr(0, strlen(s.err)), s.err) << c.name;
      }
    }
  }
  // Length fields of 11 and 12, and an empty record (end of stream, the
  // stream goes on).
  auto wire = std::make_shared<Loop>();
  auto r = *RecordConn::New(wire, "chacha20-poly1305", kB, kA);
  uint8_t b[16];
  // 11 is less than the 12-byte header, so the length alone is refused and no body needs to
  // follow.
  wire->Write(std::vector<uint8_t>{0, 11});
  EXPECT_EQ(r->Read(b).err.Text(), "frame too short");
  // 12 has room for the header but leaves no tag, so it passes the length check and fails in the
  // open, with the position read from the zero header.
  std::vector<uint8_t> twelve = {0, 12};
  twelve.resize(14, 0);
  wire->Write(twelve);
  EXPECT_EQ(r->Read(b).err.Text().rfind("decryption failed: epoch=0 seq=0", 0), 0u);
  wire->Write(sealAt(5, 5, ""));
  wire->Write(sealAt(5, 6, "after"));
  EXPECT_TRUE(runtime::Is(r->Read(b).err, runtime::ErrEOF));
  EXPECT_EQ(r->Read(b).n, 5u);
}

TEST(SudokuRecord, SettingsAndRekey) {
  auto wire = std::make_shared<Loop>();
  std::vector<uint8_t> short31(31, 1);
  auto bad = RecordConn::New(wire, "chacha20-poly1305", short31, kA);
  EXPECT_EQ(bad.error().Text(), "invalid send base key: need at least 32 bytes, got 31");
  bad = RecordConn::New(wire, "chacha20-poly1305", kA, short31);
  EXPECT_EQ(bad.error().Text(), "invalid recv base key: need at least 32 bytes, got 31");
  // The method name is case-sensitive, and a wrong one is reported by the first Write, not by New.
  auto caps = RecordConn::New(wire, "AES-128-GCM", kA, kB);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ((*caps)->Write(AsBytes("x")).err.Text(), "unsupported cipher: AES-128-GCM");
  // "none" passes bytes unchanged and takes any key.
  auto none = RecordConn::New(wire, "none", {}, {});
  ASSERT_TRUE(none.ok());
  ASSERT_FALSE((*none)->Write(AsBytes("plain")).err);
  EXPECT_EQ(std::string(wire->buf.begin(), wire->buf.end()), "plain");
  // Rekey: both sides switch at the same point.
  auto w2 = std::make_shared<Loop>();
  auto [w, r] = pair(w2, "aes-128-gcm");
  ASSERT_FALSE(w->Write(AsBytes("before")).err);
  // The old records must be read before the reader switches keys, or they would be opened with the
  // new ones.
  EXPECT_EQ(readAll(*r, 6), "before");
  std::vector<uint8_t> c(32, 7), s(32, 8);
  // Rekey takes the send base first, so the two ends pass the same pair in opposite order.
  ASSERT_FALSE(w->Rekey(c, s));
  ASSERT_FALSE(r->Rekey(s, c));
  ASSERT_FALSE(w->Write(AsBytes("after")).err);
  EXPECT_EQ(readAll(*r, 5), "after");
}

TEST(SudokuKeys, ScalarForms) {
  // Scalars are little-endian hex, lowest byte first. This one is the group order itself, the
  // smallest value that is not a reduced scalar.
  std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  auto r = RecoverPublicKey(order);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("invalid scalar: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(RecoverPublicKey("abcd").error().Text(),
            "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  // Hex is decoded before the length is checked, so a short string of bad digits gives the hex
  // error.
  EXPECT_EQ(RecoverPublicKey("zz").error().Text().rfind("invalid hex: ", 0), 0u);
  // 0 gives the identity; L - 1 plus 1 is 0 again.
  std::string zero(64, '0');
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(zero)), "01" + std::string(62, '0'));
  std::string lMinus1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  std::string one = "01" + std::string(62, '0');
  // 128 digits are two scalars whose sum is used. The identity has y = 1, which encodes as 01 and
  // then zeros.
  EXPECT_EQ(EncodePoint(*RecoverPublicKey(lMinus1 + one)), "01" + std::string(62, '0'));
}

// Agreement with an independent Ed25519 implementation: permissive point
// decoding with canonical re-encoding over random strings (plus the
// non-canonical y values), s·B and (r + k)·B.
TEST(SudokuKeys, AgreeWithIndependentImplementation) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  if (std::string why = cryptotest::OracleMissing(dir, "@noble/curves"); !why.empty()) {
    if (cryptotest::OraclesRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  std::string input, want;
  // Adds one request line and one expected answer line together, so the two texts stay in step and
  // can be compared whole.
  auto addPoint = [&](const std::vector<uint8_t>& b) {
    input += "p " + cryptotest::Hex(b) + "\n";
    auto p = DecodePoint(b);
    want += (p ? EncodePoint(*p) : std::string("invalid")) + "\n";
  };
  for (int i = 0; i < 10000; i++) {
    std::vector<uint8_t> b(32);
    RAND_bytes(b.data(), 32);
    addPoint(b);
  }
  // y = p + small (non-canonical), both signs; y = 1 with the sign bit.
  for (int k = 0; k < 19; k++) {
    for (uint8_t sign : {0x00, 0x80}) {
      std::vector<uint8_t> b(32, 0xFF);
      // The lowest byte runs from 0xED to 0xFF without a carry, which covers the 19 values from p
      // to 2^255 - 1.
      b[0] = uint8_t(0xED + k);
      b[31] = uint8_t(0x7F | sign);
      addPoint(b);
    }
  }
  std::vector<uint8_t> one(32, 0);
  one[0] = 1;
  one[31] = 0x80;
  addPoint(one);
  for (int i = 0; i < 50; i++) {
    std::vector<uint8_t> s(64);
    RAND_bytes(s.data(), 64);
    // Clearing the top four bits of each half keeps both scalars below 2^252 and so below the
    // group order, and RecoverPublicKey accepts them.
    s[31] &= 0x0F;
    s[63] &= 0x0F;
    std::string h = cryptotest::Hex(s);
    input += "s " + h.substr(0, 64) + "\n";
    want += EncodePoint(*RecoverPublicKey(h.substr(0, 64))) + "\n";
    input += "r " + h + "\n";
    want += EncodePoint(*RecoverPublicKey(h)) + "\n";
  }
  std::string path = testing::TempDir() + "/ed25519_points.in";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(path) << input;
  bool ok = false;
  std::string out = cryptotest::RunOracle("cd " + dir.string() + " && node ed25519_points.mjs < " + path, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_TRUE(out == want) << "outputs differ";
  // Agreement alone could hide a decoder that refuses or accepts nearly everything, so the share
  // of refused points is bounded too.
  size_t invalid = 0;
  for (size_t at = want.find("invalid"); at != std::string::npos; at = want.find("invalid", at + 1)) invalid++;
  EXPECT_GT(invalid, 4000u);  // about half of random strings decode
  EXPECT_LT(invalid, 6000u);
}

// Needs a real connection pair, because Loop has one queue for both directions, never waits and
// ignores deadlines.
runtime::Result<nettest::ConnPair> recordPair() {
  auto p = nettest::TcpPair();
  if (!p) return p.error();
  auto a = RecordConn::New(p->a, "chacha20-poly1305", kA, kB);
  auto b = RecordConn::New(p->b, "chacha20-poly1305", kB, kA);
  return nettest::ConnPair{*a, *b, p->keep};
}

ZANTOR_CONN_CONTRACT(SudokuRecord, recordPair);

}  // namespace
}  // namespace zantor::transport::sudoku::crypto
