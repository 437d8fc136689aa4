/*
 * Checks how PickCipher turns a name and a key or password into a cipher object, and how Kdf
 * stretches a password into a key. The first test runs a table of inputs and tells the results
 * apart by their dynamic type; the second rebuilds the expected keys from Md5 by hand.
 */
#include "transport/shadowsocks/core/core.h"

#include <gtest/gtest.h>

#include "platform/crypto/keystream.h"

namespace zantor::transport::shadowsocks::core {
namespace {

TEST(PickCipher, NamesKeysAndKinds) {
  enum Kind { Aead, Stream, Dummy, Fails };
  struct Case {
    std::string name;
    Bytes key;
    std::string password;
    // Selects the checks made on the row: err is read for Fails, keyLen for Aead and Stream, and
    // neither for Dummy.
    Kind kind;
    size_t keyLen;
    std::string err;
  } cases[] = {
      {"aes-128-gcm", {}, "pw", Aead, 16, ""},
      {"AES-128-GCM", {}, "pw", Aead, 16, ""},
      {"aead_AES_128_gcm", {}, "pw", Aead, 16, ""},
      {"chacha20-ietf-poly1305", {}, "pw", Aead, 32, ""},
      {"xchacha8-ietf-poly1305", {}, "pw", Aead, 32, ""},
      {"aes-192-ccm", {}, "", Aead, 24, ""},  // an empty password still derives a key
      {"chacha20-ietf", {}, "pw", Stream, 32, ""},
      {"rc4-md5", {}, "pw", Stream, 16, ""},
      {"dummy", {}, "", Dummy, 0, ""},
      {"DuMmY", {}, "", Dummy, 0, ""},
      {"none", {}, "pw", Fails, 0, "cipher not supported"},
      {"", {}, "pw", Fails, 0, "cipher not supported"},
      {"chacha20-poly1305", {}, "pw", Fails, 0, "cipher not supported"},
      {"AES-128-CTR", Bytes(32), "", Fails, 0, "key size error: need 16 bytes"},
      {"AES-128-CTR", Bytes(16, 9), "", Stream, 16, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PickCipher(c.name, c.key, c.password);
    // A refused name or key ends the row here, because r then holds no cipher to cast.
    if (c.kind == Fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const Cipher* p = r->get();
    if (c.kind == Aead) {
      auto a = dynamic_cast<const AeadCipher*>(p);
      ASSERT_TRUE(a);
      // A key given by the caller must be kept as it is; an empty one must become the password key
      // of the row's length.
      EXPECT_EQ(a->Key, c.key.empty() ? Kdf(c.password, c.keyLen) : c.key);
    } else if (c.kind == Stream) {
      auto s = dynamic_cast<const StreamCipher*>(p);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Key.size(), c.keyLen);
    } else {
      EXPECT_TRUE(dynamic_cast<const DummyCipher*>(p));
    }
  }
  auto s = PickCipher("chacha20-ietf", {}, "pw");
  EXPECT_EQ(dynamic_cast<const StreamCipher*>(s->get())->IVSize(), 12u);
}

TEST(PickCipher, KdfIsThePasswordKey) {
  auto pw = runtime::AsBytes("password");
  auto d1 = platform::crypto::Md5({pw});
  // The second block hashes the first digest followed by the password. Two 16-byte digests give
  // the 32-byte key, and a 24-byte key is the first digest plus 8 bytes of the second.
  auto d2 = platform::crypto::Md5({d1, pw});
  Bytes k32(d1.begin(), d1.end());
  k32.insert(k32.end(), d2.begin(), d2.end());
  EXPECT_EQ(Kdf("password", 16), Bytes(d1.begin(), d1.end()));
  EXPECT_EQ(Kdf("password", 32), k32);
  EXPECT_EQ(Kdf("password", 24), Bytes(k32.begin(), k32.begin() + 24));
  EXPECT_TRUE(Kdf("password", 0).empty());
}

}  // namespace
}  // namespace zantor::transport::shadowsocks::core
