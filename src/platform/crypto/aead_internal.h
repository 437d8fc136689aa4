// The AEAD backends beyond a plain libcrypto call sequence: CCM (which needs
// its lengths announced before the data) and ChaCha-Poly1305 on our own
// ChaCha core (for the 8-round rows). Internal to platform/crypto; the
// tests reach the CCM sequence with other tag sizes to run the published
// vectors through it.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zantor::platform::crypto::internal {

using ByteView = std::span<const uint8_t>;

// Sets the nonce and tag lengths and the key on both contexts.
bool CcmInit(EVP_CIPHER_CTX* enc, EVP_CIPHER_CTX* dec, const EVP_CIPHER* cipher, ByteView key,
             size_t nonceLen, size_t tagLen);
// out receives pt.size() bytes and then the tag.
bool CcmSeal(EVP_CIPHER_CTX* c, uint8_t* out, ByteView nonce, ByteView pt, ByteView ad, size_t tagLen);
// ct without the tag; out receives ct.size() bytes.
bool CcmOpen(EVP_CIPHER_CTX* c, uint8_t* out, ByteView nonce, ByteView ct, const uint8_t* tag, ByteView ad,
             size_t tagLen);

// The RFC 8439 construction with the given ChaCha rounds; a 24-byte nonce
// takes the extended-nonce path (HChaCha20 subkey, see keystream.cpp).
// The Poly1305 tag of RFC 8439's AEAD construction under the one-time key
// polyKey: padded AD, padded ciphertext, both lengths little-endian.
void Poly1305AeadTag(uint8_t out[16], const uint8_t polyKey[32], ByteView ad, const uint8_t* ct, size_t ctLen);

// ChaCha20-Poly1305 on libcrypto's ChaCha20 and Poly1305 (each context
// keyed by ChaChaPolyEvpInit: the cipher with the key, the MAC unkeyed),
// or, where the CPU has 512-bit vectors, on our wide ChaCha20 (chacha.h)
// with the key and libcrypto's Poly1305. out and pt (or ct) may be the
// same bytes. Open checks the tag before it writes anything to out.
bool ChaChaPolyEvpInit(EVP_CIPHER_CTX* cipher, const EVP_CIPHER* chacha20, ByteView key);
bool ChaChaPolyEvpSeal(EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, const uint8_t key[32], uint8_t* out,
                       ByteView nonce, ByteView pt, ByteView ad);
bool ChaChaPolyEvpOpen(EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, const uint8_t key[32], uint8_t* out,
                       ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad);

void ChaChaPolySeal(const uint8_t key[32], ByteView nonce, int rounds, uint8_t* out, ByteView pt,
                    ByteView ad);
bool ChaChaPolyOpen(const uint8_t key[32], ByteView nonce, int rounds, uint8_t* out, ByteView ct,
                    const uint8_t tag[16], ByteView ad);

}  // namespace zantor::platform::crypto::internal
