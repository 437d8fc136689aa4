// Ascon-128 and Ascon-128a as specified in "Ascon v1.2", the version
// submitted to the CAESAR competition and to the NIST lightweight
// cryptography process (final round). The later standardised variant
// (Ascon-AEAD128) changed the initial value, the byte order and the
// padding, so its outputs differ; the proxy methods "ascon128" and
// "ascon128a" use v1.2.
//
// Parameters (key 128, nonce 128, tag 128 bits):
//   Ascon-128:  rate 64 bits,  12 initial/final rounds, 6 data rounds
//   Ascon-128a: rate 128 bits, 12 initial/final rounds, 8 data rounds
// The state is five 64-bit words read big-endian from the byte strings.
// The permutation uses only rotations, XOR, AND and NOT, so it runs in
// constant time; the tag is compared with CRYPTO_memcmp.
#include <openssl/crypto.h>

#include <cstring>

#include "platform/crypto/aead_keyed.h"

namespace zantor::platform::crypto::internal {
namespace {

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

void store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

// The first n < 8 bytes of p, left-aligned, with the padding bit after them.
uint64_t loadPadded(const uint8_t* p, size_t n) {
  uint8_t b[8] = {};
  if (n > 0) std::memcpy(b, p, n);
  b[n] = 0x80;
  return load64(b);
}

void storePart(uint8_t* p, uint64_t v, size_t n) {
  uint8_t b[8];
  store64(b, v);
  if (n > 0) std::memcpy(p, b, n);
}

// Clears the first n bytes of a word (the bytes a partial block replaces).
uint64_t keepAfter(uint64_t v, size_t n) {
  return n == 0 ? v : (n >= 8 ? 0 : v & (~uint64_t(0) >> (8 * n)));
}

uint64_t ror64(uint64_t x, int n) {
  return (x >> n) | (x << (64 - n));
}

struct State {
  uint64_t x[5];

  void permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
    for (int r = 12 - rounds; r < 12; r++) {
      x2 ^= uint64_t(((0xf - r) << 4) | r);
      // The 5-bit S-box, bitsliced.
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      // The linear layer.
      x0 ^= ror64(x0, 19) ^ ror64(x0, 28);
      x1 ^= ror64(x1, 61) ^ ror64(x1, 39);
      x2 ^= ror64(x2, 1) ^ ror64(x2, 6);
      x3 ^= ror64(x3, 10) ^ ror64(x3, 17);
      x4 ^= ror64(x4, 7) ^ ror64(x4, 41);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4;
  }
};

class Ascon final : public AeadCore {
 public:
  Ascon(ByteView key, bool a) : rate_(a ? 16 : 8), dataRounds_(a ? 8 : 6) {
    k0_ = load64(key.data());
    k1_ = load64(key.data() + 8);
    // k || r || a || b, each in one byte, then zeros.
    iv_ = (uint64_t(128) << 56) | (uint64_t(rate_ * 8) << 48) | (uint64_t(12) << 40) |
          (uint64_t(dataRounds_) << 32);
  }
  ~Ascon() override {
    OPENSSL_cleanse(&k0_, sizeof k0_);
    OPENSSL_cleanse(&k1_, sizeof k1_);
  }

  bool Seal(uint8_t* out, ByteView nonce, ByteView pt, ByteView ad) override {
    State s = start(nonce, ad);
    const uint8_t* in = pt.data();
    size_t n = pt.size();
    while (n >= rate_) {
      s.x[0] ^= load64(in);
      store64(out, s.x[0]);
      if (rate_ == 16) {
        s.x[1] ^= load64(in + 8);
        store64(out + 8, s.x[1]);
      }
      s.permute(dataRounds_);
      in += rate_, out += rate_, n -= rate_;
    }
    // The last block, 0 to rate-1 bytes, padded.
    if (n >= 8) {
      s.x[0] ^= load64(in);
      store64(out, s.x[0]);
      s.x[1] ^= loadPadded(in + 8, n - 8);
      storePart(out + 8, s.x[1], n - 8);
    } else {
      s.x[0] ^= loadPadded(in, n);
      storePart(out, s.x[0], n);
    }
    finish(s, out + n);
    return true;
  }

  bool Open(uint8_t* out, ByteView nonce, ByteView ct, const uint8_t tag[16], ByteView ad) override {
    State s = start(nonce, ad);
    const uint8_t* in = ct.data();
    uint8_t* o = out;
    size_t n = ct.size();
    while (n >= rate_) {
      uint64_t c0 = load64(in);
      store64(o, s.x[0] ^ c0);
      s.x[0] = c0;
      if (rate_ == 16) {
        uint64_t c1 = load64(in + 8);
        store64(o + 8, s.x[1] ^ c1);
        s.x[1] = c1;
      }
      s.permute(dataRounds_);
      in += rate_, o += rate_, n -= rate_;
    }
    uint64_t* w = &s.x[0];
    if (n >= 8) {
      uint64_t c0 = load64(in);
      store64(o, s.x[0] ^ c0);
      s.x[0] = c0;
      in += 8, o += 8, n -= 8;
      w = &s.x[1];
    }
    // The partial word: its ciphertext bytes replace the state's, and the
    // padding bit goes in after them.
    uint64_t c = loadPadded(in, n) & ~(uint64_t(0x80) << (56 - 8 * n));
    storePart(o, *w ^ c, n);
    *w = keepAfter(*w, n) ^ c ^ (uint64_t(0x80) << (56 - 8 * n));
    uint8_t got[16];
    finish(s, got);
    bool ok = CRYPTO_memcmp(got, tag, 16) == 0;
    if (!ok) OPENSSL_cleanse(out, ct.size());
    return ok;
  }

 private:
  State start(ByteView nonce, ByteView ad) const {
    State s{{iv_, k0_, k1_, load64(nonce.data()), load64(nonce.data() + 8)}};
    s.permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    if (!ad.empty()) {
      const uint8_t* a = ad.data();
      size_t n = ad.size();
      while (n >= rate_) {
        s.x[0] ^= load64(a);
        if (rate_ == 16) s.x[1] ^= load64(a + 8);
        s.permute(dataRounds_);
        a += rate_, n -= rate_;
      }
      if (n >= 8) {
        s.x[0] ^= load64(a);
        s.x[1] ^= loadPadded(a + 8, n - 8);
      } else {
        s.x[0] ^= loadPadded(a, n);
      }
      s.permute(dataRounds_);
    }
    s.x[4] ^= 1;  // domain separation of the message from the data
    return s;
  }

  void finish(State& s, uint8_t tag[16]) const {
    const int at = rate_ / 8;  // the key goes in right behind the rate
    s.x[at] ^= k0_;
    s.x[at + 1] ^= k1_;
    s.permute(12);
    store64(tag, s.x[3] ^ k0_);
    store64(tag + 8, s.x[4] ^ k1_);
  }

  size_t rate_;
  int dataRounds_;
  uint64_t iv_, k0_, k1_;
};

}  // namespace

std::unique_ptr<AeadCore> NewAscon128(ByteView key, bool variantA) {
  return std::make_unique<Ascon>(key, variantA);
}

}  // namespace zantor::platform::crypto::internal
