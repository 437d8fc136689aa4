/*
 * Tests the HPKE setup functions and contexts in three ways: against the RFC's vectors, by round
 * trips between a sender and a receiver context, and against a separate implementation run under
 * node. The vectors need a repeatable ephemeral key and so use BaseSDeterministic, while the other
 * tests draw fresh keys. Several checks depend on the order of calls, since a successful Open
 * moves the receiver to the next sequence number and a failed one does not.
 */
#include "platform/crypto/hpke.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/crypto/crypto_test_util.h"

namespace zantor::platform::crypto::hpke {
namespace {

using cryptotest::Hex;
using cryptotest::Unhex;

// RFC 9180 appendix A.1.1 (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, base mode) and A.2.1 (the same with ChaCha20-Poly1305).
struct HpkeVector {
  const char* name;
  uint16_t aead;
  // ikmE and ikmR are seeds, not private keys; DeriveKeyPairX25519 turns them into the ephemeral
  // and recipient pairs.
  const char* ikmE;
  const char* ikmR;
  const char* pkRm;
  const char* enc;
  const char* sharedSecret;
  // Key, base nonce and exporter secret are compared one by one, so a mismatch shows which step of
  // the key schedule went wrong.
  const char* key;
  const char* baseNonce;
  const char* exporterSecret;
  const char* ct0;      // sequence 0, aad "Count-0"
  const char* export0;  // empty context, 32 bytes
};

const HpkeVector kHpkeVectors[] = {
    {"A.1.1", kAeadAes128Gcm, "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc", "4531685d41d65f03dc48f6b8302c05b0",
     "56d890e5accaaf011cff4b7d", "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
     "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
    {"A.2.1", kAeadChaCha20Poly1305, "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91", "5c4d98150661b848853b547f",
     "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28",
     "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
};

const Bytes kInfo = Unhex("4f6465206f6e2061204772656369616e2055726e");  // "Ode on a Grecian Urn"
// 29 bytes, so ct0 in the table is 45 bytes long with the 16-byte tag.
const std::string kPt = "Beauty is truth, truth beauty";

TEST(Hpke, KnownAnswers) {
  for (const auto& v : kHpkeVectors) {
    SCOPED_TRACE(v.name);
    // Deriving the recipient pair from its seed also checks DeriveKeyPair itself, before anything
    // is built on the key.
    auto [skR, pkR] = DeriveKeyPairX25519(Unhex(v.ikmR));
    EXPECT_EQ(Hex(pkR), v.pkRm);
    Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, v.aead};
    auto s = Setup::BaseSDeterministic(suite, pkR, kInfo, Unhex(v.ikmE));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(Hex(s->enc), v.enc);
    EXPECT_EQ(Hex(s->sharedSecret), v.sharedSecret);
    EXPECT_EQ(Hex(s->context.Key()), v.key);
    EXPECT_EQ(Hex(s->context.BaseNonce()), v.baseNonce);
    EXPECT_EQ(Hex(s->context.ExporterSecret()), v.exporterSecret);
    std::string aad0 = "Count-0";
    // Must be the first Seal on this context, as ct0 was made at sequence 0.
    auto ct = s->context.Seal(Bytes(aad0.begin(), aad0.end()), Bytes(kPt.begin(), kPt.end()));
    ASSERT_TRUE(ct);
    EXPECT_EQ(Hex(*ct), v.ct0);
    // Follows a Seal on purpose or not, the order has no effect: an export does not depend on the
    // sequence number.
    auto ex = s->context.Export({}, 32);
    ASSERT_TRUE(ex);
    EXPECT_EQ(Hex(*ex), v.export0);

    // The receiver opens it, and only under the same aad and sequence.
    auto r = Setup::BaseR(suite, s->enc, skR, kInfo);
    ASSERT_TRUE(r);
    Bytes aad1 = {'C', 'o', 'u', 'n', 't', '-', '1'};
    // The wrong aad fails the tag check and leaves the receiver at sequence 0, which is why the
    // next Open, with the right aad, can succeed.
    EXPECT_FALSE(r->Open(aad1, *ct));
    auto pt = r->Open(Bytes(aad0.begin(), aad0.end()), *ct);
    ASSERT_TRUE(pt) << pt.error().Text();
    EXPECT_EQ(std::string(pt->begin(), pt->end()), kPt);
    EXPECT_FALSE(r->Open(Bytes(aad0.begin(), aad0.end()), *ct));  // sequence 1 now
  }
}

// The nonce moves with the sequence number: two seals of the same input
// differ, and a receiver opens them only in order.
TEST(Hpke, SequenceAndTampering) {
  // AES-256-GCM has no row in the vector table, so this loop covers its key size and cipher
  // choice.
  for (uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, aead};
    auto [skR, pkR] = GenerateKeyPairX25519();
    auto s = Setup::BaseS(suite, pkR, kInfo);
    ASSERT_TRUE(s);
    Bytes pt = {1, 2, 3};
    auto c0 = s->context.Seal({}, pt);
    // Same plaintext and aad as c0, but sealed at sequence 1.
    auto c1 = s->context.Seal({}, pt);
    ASSERT_TRUE(c0 && c1);
    EXPECT_NE(*c0, *c1);
    auto r = Setup::BaseR(suite, s->enc, skR, kInfo);
    ASSERT_TRUE(r);
    Bytes bad = *c0;
    bad[0] ^= 1;
    EXPECT_FALSE(r->Open({}, bad));
    // 15 bytes cannot even hold a tag; Open refuses them on length alone.
    EXPECT_FALSE(r->Open({}, ByteView(c0->data(), 15)));
    // Succeeds only if both failures above left the sequence at 0. c1 then needs sequence 1, so
    // swapping these two lines would fail.
    EXPECT_TRUE(r->Open({}, *c0));
    EXPECT_TRUE(r->Open({}, *c1));
    // Another info gives another context.
    auto other = Setup::BaseR(suite, s->enc, skR, Bytes{1});
    // A differing info is no setup error for the receiver. It shows up as other keys, and so as
    // messages that do not open.
    ASSERT_TRUE(other);
    EXPECT_NE(other->Key(), r->Key());
  }
}

TEST(Hpke, RefusesBadInput) {
  auto [skR, pkR] = GenerateKeyPairX25519();
  // The default suite is a supported one, so the next three refusals come from the keys.
  Suite suite;
  EXPECT_FALSE(Setup::BaseS(suite, ByteView(pkR.data(), 31), {}));
  // A small-order point gives an all-zero shared secret.
  EXPECT_FALSE(Setup::BaseS(suite, Bytes(32, 0), {}));
  EXPECT_FALSE(Setup::BaseR(suite, Bytes(31, 1), skR, {}));
  // This and the next two lines each change one id, KDF, KEM and AEAD in turn, and keep the other
  // two valid, so each check in CheckSuite is hit by itself.
  EXPECT_FALSE(Setup::BaseS(Suite{kKemX25519HkdfSha256, 0x0002, kAeadAes128Gcm}, pkR, {}));
  EXPECT_FALSE(Setup::BaseS(Suite{0x0010, kKdfHkdfSha256, kAeadAes128Gcm}, pkR, {}));
  EXPECT_FALSE(Setup::BaseS(Suite{kKemX25519HkdfSha256, kKdfHkdfSha256, 0xffff}, pkR, {}));
}

// Agreement with an independent implementation for each AEAD: it derives
// the same recipient key, opens what we sealed and exports the same secret.
// Skipped when node or the packages are not installed, unless scripts/test
// installed them.
TEST(Hpke, AgreesWithIndependentImplementation) {
  std::filesystem::path dir = ZANTOR_ORACLE_DIR;
  if (std::string why = cryptotest::OracleMissing(dir, "@hpke/core"); !why.empty()) {
    if (cryptotest::OraclesRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  for (uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    // 77 is not a multiple of 16, so the last cipher block is a partial one.
    Bytes ikmR(32), info(20), aad(40), pt(77);
    RAND_bytes(ikmR.data(), 32);
    RAND_bytes(info.data(), int(info.size()));
    RAND_bytes(aad.data(), int(aad.size()));
    RAND_bytes(pt.data(), int(pt.size()));
    auto [skR, pkR] = DeriveKeyPairX25519(ikmR);
    // The ephemeral key is random here, so there is no fixed ciphertext to compare; the other side
    // has to open the message.
    auto s = Setup::BaseS(Suite{kKemX25519HkdfSha256, kKdfHkdfSha256, aead}, pkR, info);
    ASSERT_TRUE(s);
    auto ct = s->context.Seal(aad, pt);
    ASSERT_TRUE(ct);
    std::string label = "ech-test";
    auto ex = s->context.Export(Bytes(label.begin(), label.end()), 32);
    ASSERT_TRUE(ex);
    // The script takes its arguments by position, with the byte strings in hex. Its error output
    // is merged into the pipe, so a failure message lands in out, and a stray warning would break
    // the comparison below.
    std::string cmd = "cd " + dir.string() + " && node hpke.mjs " + std::to_string(aead) + " " + Hex(ikmR) +
                      " " + Hex(s->enc) + " " + Hex(info) + " " + Hex(aad) + " " + Hex(*ct) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Called after the pipe has been read to its end, so the child cannot block on a full pipe
    // while pclose waits for it.
    ASSERT_EQ(pclose(p), 0) << out;
    // Three lines: the recipient's public key, the opened plaintext and the exported secret.
    EXPECT_EQ(out, Hex(pkR) + "\n" + Hex(pt) + "\n" + Hex(*ex) + "\n");
  }
}

}  // namespace
}  // namespace zantor::platform::crypto::hpke
