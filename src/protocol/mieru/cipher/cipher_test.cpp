#include "protocol/mieru/cipher/cipher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/encoding/hex.h"
#include "protocol/mieru/common/panic.h"

namespace zantor::protocol::mieru::cipher {
namespace {

using common::ScopedWallSource;
using common::WallTime;
using namespace std::chrono_literals;

// 2024-01-01 12:00:00 UTC.
constexpr int64_t kNoon = 1704110400;

WallTime at(int64_t unixSeconds, int64_t extraMs = 0) {
  return WallTime(std::chrono::seconds(unixSeconds)) + std::chrono::milliseconds(extraMs);
}

std::string hexOf(ByteView b) {
  return platform::encoding::HexEncode(b);
}

Bytes unhex(std::string_view h) {
  return *platform::encoding::HexDecode(h);
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A password no other test uses, so cache entries of one test never serve
// another.
Bytes freshPassword() {
  static int n = 0;
  return text("cipher-test-" + std::to_string(n++));
}

TEST(MieruKeySchedule, EpochRoundsHalfwayUp) {
  struct {
    WallTime t;
    int64_t want;
  } cases[] = {
      {at(kNoon + 60), kNoon + 120},            // 12:01:00.000 -> 12:02
      {at(kNoon + 59, 999), kNoon},             // 12:00:59.999 -> 12:00
      {at(kNoon - 60), kNoon},                  // 11:59:00.000 -> 12:00
      {at(kNoon - 61), kNoon - 120},            // 11:58:59 -> 11:58
      {at(kNoon), kNoon},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyEpoch(c.t), c.want) << common::UnixMilli(c.t);
}

// SHA-256 of the 8-byte big-endian seconds of 11:58, 12:00 and 12:02.
TEST(MieruKeySchedule, SaltsOfTheThreeEpochs) {
  auto salts = SaltsFromTime(at(kNoon + 59, 999));
  EXPECT_EQ(hexOf(salts[0]), "5bc514275bb0d9397aa372c09abb54875fbdb125c97ae00d44f674839178ce3b");
  EXPECT_EQ(hexOf(salts[1]), "66088a92b076ef7743a598efbc8b6051f54404f74f5fa12792251f96f3441186");
  EXPECT_EQ(hexOf(salts[2]), "ecea032db560f6e1fd548b6ff1f23ddda9844a4847bd6171be382d5c889ad52f");
  auto key = NewKey(text("mieru-test"), salts[1]);
  ASSERT_TRUE(key);
  EXPECT_EQ(hexOf(*key), "7045aec155efcd4df970209fed8d1bb5b2951f538bd741ad6e5bd22b1f5a6b79");
}

TEST(MieruKeySchedule, EmptyPasswordFailsEveryDerivation) {
  EXPECT_EQ(NewKey({}, Bytes(32)).error().Text(), "password is empty");
  auto c = BlockCipherFromPassword({}, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "newBlockCipherList() failed: NewKey() failed: password is empty");
  StatelessDecryptor d("");
  EXPECT_EQ(d.TryDecrypt(Bytes(72)).error().Text(), "newBlockCipherList() failed: NewKey() failed: password is empty");
}

// The ciphertext half of the XChaCha20-Poly1305 draft's example (A.3.1) does
// not depend on its additional data; Mieru seals without any.
TEST(MieruCipher, DraftVectorCiphertext) {
  auto aead = platform::crypto::Aead::New(platform::crypto::AeadKind::XChaCha20Poly1305,
                                          unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  ASSERT_TRUE(aead);
  std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  auto sealed = aead->Seal(unhex("404142434445464748494a4b4c4d4e4f5051525354555657"), text(sunscreen), {});
  ASSERT_TRUE(sealed);
  std::string draft =
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6"
            "708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c9763"
            "7da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49";
  // The draft's output ends in the tag, which its additional data changes.
  EXPECT_EQ(hexOf(ByteView(*sealed).first(sunscreen.size())), draft.substr(0, 2 * sunscreen.size()));
}

TEST(MieruCipher, NonceIncrement) {
  struct {
    const char* from;
    const char* to;
  } cases[] = {
      {"ffffffffffffffffffffffffffffffffffffffffffffffff", "000000000000000000000000000000000000000000000000"},
      {"0000000000000000000000000000000000000000000000ff", "000000000000000000000000000000000000000000000100"},
      {"00000000000000000000000000000000000000000000fffe", "00000000000000000000000000000000000000000000ffff"},
  };
  for (const auto& c : cases) {
    Bytes n = unhex(c.from);
    IncrementNonce(n);
    EXPECT_EQ(hexOf(n), c.to);
  }
}

// Implicit mode: the first output carries the nonce (ending in the user
// hint), the second is sealed under that nonce plus one.
TEST(MieruCipher, ImplicitModeFirstAndSecondMessage) {
  Bytes pw = freshPassword();
  auto tx = BlockCipherFromPassword(pw, false);
  auto rx = BlockCipherFromPassword(pw, false);
  ASSERT_TRUE(tx && rx);
  EXPECT_FALSE((*tx)->IsStateless());
  (*tx)->SetBlockContext({"alice"});
  Bytes msg(10, 0x61), out(100);
  auto n1 = (*tx)->Encrypt(out, msg);
  ASSERT_TRUE(n1);
  EXPECT_EQ(*n1, 24u + 10 + 16);
  Bytes first(out.begin(), out.begin() + long(*n1));
  EXPECT_TRUE(CheckUserFromHint("alice", ByteView(first).first(24)));
  EXPECT_FALSE(CheckUserFromHint("bob", ByteView(first).first(24)));
  auto n2 = (*tx)->Encrypt(out, msg);
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n2, 10u + 16);
  Bytes second(out.begin(), out.begin() + long(*n2));

  // The second message opens under nonce + 1 in explicit form.
  auto plain = BlockCipherFromPassword(pw, true);
  Bytes nonce(first.begin(), first.begin() + 24);
  IncrementNonce(nonce);
  auto opened = (*plain)->DecryptWithNonce(second, nonce);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, msg);

  auto p1 = (*rx)->Decrypt(first);
  auto p2 = (*rx)->Decrypt(second);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, msg);
  EXPECT_EQ(*p2, msg);
}

// Too little room fails before anything changes: the next call with room
// still emits the first nonce (implicit) and uses the unskipped counter.
TEST(MieruCipher, CapacityFailureChangesNothing) {
  Bytes pw = freshPassword();
  auto tx = *BlockCipherFromPassword(pw, false);
  auto rx = *BlockCipherFromPassword(pw, false);
  Bytes msg(5, 1);
  Bytes exact(24 + 5 + 16), shortBuf(24 + 5 + 15);
  auto fail = tx->Encrypt(shortBuf, msg);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Text(), "destination capacity is too small");
  auto first = tx->Encrypt(exact, msg);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, exact.size());
  ASSERT_TRUE(rx->Decrypt(exact));
  Bytes next(5 + 16), tooSmall(5 + 15);
  EXPECT_FALSE(tx->Encrypt(tooSmall, msg));
  ASSERT_TRUE(tx->Encrypt(next, msg));
  auto p = rx->Decrypt(next);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, msg);

  // Explicit mode too: exactly enough works, one byte short does not.
  auto ex = *BlockCipherFromPassword(pw, true);
  EXPECT_TRUE(ex->Encrypt(exact, msg));
  EXPECT_FALSE(ex->Encrypt(shortBuf, msg));
  EXPECT_FALSE(ex->EncryptWithNonce(tooSmall, Bytes(24), msg));
  EXPECT_TRUE(ex->EncryptWithNonce(next, Bytes(24), msg));
}

TEST(MieruCipher, DecryptErrors) {
  Bytes pw = freshPassword();
  auto ex = *BlockCipherFromPassword(pw, true);
  auto im = *BlockCipherFromPassword(pw, false);
  EXPECT_EQ(ex->Decrypt(Bytes(23)).error().Text(), "ciphertext is smaller than nonce size");
  EXPECT_EQ(im->Decrypt(Bytes(23)).error().Text(), "ciphertext is smaller than nonce size");
  Bytes sink;
  EXPECT_EQ(ex->DecryptStatelessTo(Bytes(23), sink).Text(), "ciphertext is smaller than nonce size");
  for (size_t n : {24, 39, 40}) {
    auto r = ex->Decrypt(Bytes(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind("cipher.AEAD.Open() failed: ", 0), 0u) << r.error().Text();
  }
  Bytes room(64);
  EXPECT_FALSE(im->EncryptWithNonce(room, Bytes(24), Bytes(1)));
  EXPECT_EQ(im->DecryptWithNonce(Bytes(32), Bytes(24)).error().Text(),
            "DecryptWithNonce() is not supported when implicit nonce is enabled");
  EXPECT_EQ(ex->DecryptWithNonce(Bytes(32), Bytes(12)).error().Text(), "want nonce size 24, got 12");
  EXPECT_EQ(ex->EncryptWithNonce(room, Bytes(12), Bytes(1)).error().Text(), "want nonce size 24, got 12");
}

// The receiver's implicit nonce moves on even when a message fails, so one
// bad message breaks the direction (the stream underlay then closes).
TEST(MieruCipher, FailedOpenStillAdvancesImplicitNonce) {
  Bytes pw = freshPassword();
  auto tx = *BlockCipherFromPassword(pw, false);
  auto rx = *BlockCipherFromPassword(pw, false);
  Bytes a(40 + 1), b(17), c(17);
  ASSERT_TRUE(tx->Encrypt(a, Bytes(1, 1)));
  ASSERT_TRUE(tx->Encrypt(b, Bytes(1, 2)));
  ASSERT_TRUE(tx->Encrypt(c, Bytes(1, 3)));
  ASSERT_TRUE(rx->Decrypt(a));
  b[0] ^= 1;
  EXPECT_FALSE(rx->Decrypt(b));
  EXPECT_TRUE(rx->Decrypt(c));
}

TEST(MieruCipher, ModeSwitchForgetsNonceAndCloneCopiesIt) {
  Bytes pw = freshPassword();
  auto tx = *BlockCipherFromPassword(pw, false);
  Bytes out(64);
  ASSERT_EQ(*tx->Encrypt(out, Bytes(1)), 41u);
  auto clone = tx->Clone();
  EXPECT_EQ(*clone->Encrypt(out, Bytes(1)), 17u);  // the clone carries the current nonce
  tx->SetImplicitNonceMode(false);
  EXPECT_TRUE(tx->IsStateless());
  tx->SetImplicitNonceMode(true);
  EXPECT_EQ(*tx->Encrypt(out, Bytes(1)), 41u);  // a fresh nonce again
}

Bytes firstNonce(BlockCipher& c) {
  Bytes out(24 + 16);
  auto n = c.Encrypt(out, {});
  EXPECT_TRUE(n);
  return Bytes(out.begin(), out.begin() + 24);
}

bool printable(ByteView b) {
  for (uint8_t c : b) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

TEST(MieruCipher, NoncePatterns) {
  Bytes pw = freshPassword();
  // Printable with minLen 6 and maxLen 12: between 6 and 12 leading bytes
  // are rewritten; over many nonces the rewritten run is never shorter.
  appctl::NoncePattern printablePattern;
  printablePattern.type = appctl::NonceType::NONCE_TYPE_PRINTABLE;
  printablePattern.minLen = 6;
  printablePattern.maxLen = 12;
  size_t longestSeen = 0;
  for (int i = 0; i < 200; i++) {
    auto c = *BlockCipherFromPassword(pw, false);
    c->SetNoncePattern(&printablePattern);
    Bytes n = firstNonce(*c);
    EXPECT_TRUE(printable(ByteView(n).first(6))) << hexOf(n);
    size_t run = 0;
    while (run < 24 && printable(ByteView(n).subspan(run, 1))) run++;
    longestSeen = std::max(longestSeen, run);
  }
  EXPECT_GE(longestSeen, 12u);

  // Printable subset: letters and digits only.
  appctl::NoncePattern subset;
  subset.type = appctl::NonceType::NONCE_TYPE_PRINTABLE_SUBSET;
  subset.minLen = 12;
  subset.maxLen = 12;
  for (int i = 0; i < 20; i++) {
    auto c = *BlockCipherFromPassword(pw, false);
    c->SetNoncePattern(&subset);
    Bytes n = firstNonce(*c);
    for (size_t j = 0; j < 12; j++) EXPECT_TRUE(std::isalnum(n[j])) << hexOf(n);
  }

  // A printable type without maxLen changes nothing: over many nonces the
  // first byte is sometimes not printable.
  appctl::NoncePattern noMax;
  noMax.type = appctl::NonceType::NONCE_TYPE_PRINTABLE;
  bool sawRaw = false;
  for (int i = 0; i < 64 && !sawRaw; i++) {
    auto c = *BlockCipherFromPassword(pw, false);
    c->SetNoncePattern(&noMax);
    sawRaw = !printable(ByteView(firstNonce(*c)).first(1));
  }
  EXPECT_TRUE(sawRaw);

  // Fixed: the custom bytes lead, the hint ends the nonce.
  appctl::NoncePattern fixed;
  fixed.type = appctl::NonceType::NONCE_TYPE_FIXED;
  fixed.customHexStrings = {"0102"};
  auto c = *BlockCipherFromPassword(pw, true);
  c->SetNoncePattern(&fixed);
  c->SetBlockContext({"carol"});
  Bytes n = firstNonce(*c);
  EXPECT_EQ(n[0], 1);
  EXPECT_EQ(n[1], 2);
  EXPECT_TRUE(CheckUserFromHint("carol", n));
  // A later change of the caller's pattern has no effect on the cipher.
  fixed.customHexStrings = {"zz"};
  ASSERT_TRUE(c->NoncePattern());
  EXPECT_EQ(c->NoncePattern()->customHexStrings[0], "0102");
}

// Explicit mode shapes only the first nonce unless applyToAllUDPPacket; a
// Clone shapes its own first nonce again.
TEST(MieruCipher, PacketCipherShapesFirstNonceOnly) {
  Bytes pw = freshPassword();
  appctl::NoncePattern fixed;
  fixed.type = appctl::NonceType::NONCE_TYPE_FIXED;
  fixed.customHexStrings = {"a1b2c3d4e5f6"};
  auto startsFixed = [](const Bytes& n) { return hexOf(ByteView(n).first(6)) == "a1b2c3d4e5f6"; };
  for (bool all : {false, true}) {
    fixed.applyToAllUDPPacket = all;
    auto c = *BlockCipherFromPassword(pw, true);
    c->SetNoncePattern(&fixed);
    EXPECT_TRUE(startsFixed(firstNonce(*c)));
    bool laterShaped = true;
    for (int i = 0; i < 4; i++) laterShaped = laterShaped && startsFixed(firstNonce(*c));
    EXPECT_EQ(laterShaped, all);
    auto clone = c->Clone();
    EXPECT_TRUE(startsFixed(firstNonce(*clone)));
  }
}

TEST(MieruCipher, NoHintWithoutUserName) {
  auto c = *BlockCipherFromPassword(freshPassword(), true);
  int hits = 0;
  for (int i = 0; i < 16; i++) hits += CheckUserFromHint("dave", firstNonce(*c));
  EXPECT_EQ(hits, 0);
  EXPECT_THROW(CheckUserFromHint("", Bytes(24)), common::ProgrammingError);
  EXPECT_THROW(CheckUserFromHint(std::string(65, 'u'), Bytes(24)), common::ProgrammingError);
  EXPECT_THROW(CheckUserFromHint("dave", Bytes(19)), common::ProgrammingError);
}

// The server opens a message sealed one epoch away through the neighbouring
// cipher, and refuses one sealed two epochs away.
TEST(MieruCipher, TryDecryptOverThreeEpochs) {
  Bytes pw = freshPassword();
  std::string pwText(pw.begin(), pw.end());
  Bytes msg = text("first segment");
  auto sealAt = [&](WallTime t) {
    ScopedWallSource clock(t);
    auto c = *BlockCipherFromPassword(pw, true);
    Bytes out(24 + msg.size() + 16);
    EXPECT_TRUE(c->Encrypt(out, msg));
    return out;
  };
  StatelessDecryptor server(pwText);
  ScopedWallSource serverClock(at(kNoon));
  for (int64_t shift : {-120, 0, 120}) {
    auto r = server.TryDecrypt(sealAt(at(kNoon + shift)));
    ASSERT_TRUE(r) << shift << ": " << r.error().Text();
    EXPECT_EQ(r->second, msg);
    EXPECT_TRUE(r->first->IsStateless());
    EXPECT_EQ(r->first->BlockContext().UserName, "");
  }
  for (int64_t shift : {-240, 240}) {
    auto r = server.TryDecrypt(sealAt(at(kNoon + shift)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unable to decrypt from supplied cipher blocks");
  }
}

// An entry serves at most 30 s (less a random 0 to 5 s) and is replaced at
// once when the epoch turns.
TEST(MieruCipher, CacheLifetime) {
  Bytes pw = freshPassword();
  auto derivedAt = [&](WallTime t) {
    ScopedWallSource clock(t);
    uint64_t before = DerivationCount();
    EXPECT_TRUE(BlockCipherFromPassword(pw, true));
    return DerivationCount() - before;
  };
  EXPECT_EQ(derivedAt(at(kNoon)), 1u);
  EXPECT_EQ(derivedAt(at(kNoon, 24'999)), 0u);
  EXPECT_EQ(derivedAt(at(kNoon, 30'001)), 1u);
  EXPECT_EQ(derivedAt(at(kNoon + 60)), 1u);       // the epoch turned
}

}  // namespace
}  // namespace zantor::protocol::mieru::cipher
