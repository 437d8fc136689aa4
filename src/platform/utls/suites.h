// Cipher suites, hashes and AEADs the client can actually negotiate. Presets
// may offer more suites (CBC, RSA key transport) for the sake of looking like
// a browser; a server that picks one of those gets a clean refusal.
#pragma once

// The OpenSSL type names only: <openssl/evp.h> costs every file that
// includes a TLS header a good part of a second to parse.
#include <openssl/types.h>

#include <cstdint>

namespace zantor::platform::utls {

// Record protection. The CBC entries are TLS 1.2 MAC-then-encrypt suites,
// kept for servers (and presets) that still choose them.
enum class Aead { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305, Aes128Cbc, Aes256Cbc };
enum class Hash { Sha256, Sha384 };

struct CipherSuite {
  uint16_t id;
  bool tls13;
  Aead aead;
  Hash hash;
  bool ecdsa;       // TLS 1.2: the server key is ECDSA (else RSA)
  int macSize = 0;  // CBC suites: 20 (HMAC-SHA1), 32 or 48; 0 for AEADs
  bool Cbc() const { return macSize != 0; }
};

// The suite for id, or nullptr when the client cannot run it.
const CipherSuite* FindSuite(uint16_t id);

const EVP_MD* HashMd(Hash h);
size_t HashSize(Hash h);
size_t AeadKeySize(Aead a);
const EVP_CIPHER* AeadCipher(Aead a);
inline constexpr size_t kAeadTagSize = 16;

// Code points used by the client.
namespace code {
inline constexpr uint16_t kVersion10 = 0x0301, kVersion11 = 0x0302, kVersion12 = 0x0303, kVersion13 = 0x0304;
inline constexpr uint16_t kGroupX25519 = 0x001d, kGroupP256 = 0x0017, kGroupP384 = 0x0018,
                          kGroupP521 = 0x0019, kGroupX25519MLKEM768 = 0x11ec,
                          kGroupX25519Kyber768Draft00 = 0x6399;
inline constexpr uint16_t kExtServerName = 0, kExtStatusRequest = 5, kExtSupportedGroups = 10,
                          kExtEcPointFormats = 11, kExtSignatureAlgorithms = 13, kExtAlpn = 16, kExtSct = 18,
                          kExtPadding = 21, kExtExtendedMasterSecret = 23, kExtCompressCertificate = 27,
                          kExtRecordSizeLimit = 28, kExtDelegatedCredentials = 34, kExtSessionTicket = 35,
                          kExtPreSharedKey = 41, kExtEarlyData = 42, kExtSupportedVersions = 43,
                          kExtCookie = 44, kExtPskModes = 45, kExtKeyShare = 51, kExtNpn = 13172,
                          kExtAlpsOld = 17513, kExtAlpsNew = 17613, kExtChannelIdOld = 30031, kExtEch = 65037,
                          kExtRenegotiationInfo = 65281;
inline constexpr uint16_t kCertCompressZlib = 1, kCertCompressBrotli = 2, kCertCompressZstd = 3;
}  // namespace code

inline bool IsGrease(uint16_t v) {
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

}  // namespace zantor::platform::utls
