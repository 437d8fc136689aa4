// Point decoding is written here on libcrypto's big numbers: libsodium's
// point check also refuses small-order and non-canonical encodings, and a
// refused public key would silently turn into a different seed than the
// server's. Not on a hot path: it runs once per adapter.
#include "transport/sudoku/crypto/keys.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <memory>

#include "platform/encoding/hex.h"
#include "runtime/errorf.h"

namespace zantor::transport::sudoku::crypto {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }
Bn fromLe(const uint8_t* p, size_t n) { return Bn(BN_lebin2bn(p, int(n), nullptr)); }

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool canonicalScalar(const uint8_t* s) {
  for (int i = 31; i >= 0; i--) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

const runtime::Error& errNonCanonical() {
  static const runtime::Error e = runtime::Error::New("non-canonical scalar encoding");
  return e;
}

Point baseMult(const uint8_t* s) {
  Point out{};
  // Zero times the base point is the identity, which the library refuses
  // to return; its encoding is y = 1, x = 0.
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s) != 0) {
    out.fill(0);
    out[0] = 1;
  }
  return out;
}

}  // namespace

std::optional<Point> DecodePoint(std::span<const uint8_t> enc) {
  if (enc.size() != 32) return std::nullopt;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  BN_CTX* c = ctx.get();
  uint8_t yb[32];
  std::copy(enc.begin(), enc.end(), yb);
  int sign = yb[31] >> 7;
  yb[31] &= 0x7F;

  Bn p = bn(), tmp = bn();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  Bn y = fromLe(yb, 32);
  BN_nnmod(y.get(), y.get(), p.get(), c);

  // d = -121665 / 121666
  Bn d = bn(), den = bn();
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), c);
  BN_set_word(d.get(), 121665);
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_mul(d.get(), d.get(), den.get(), p.get(), c);

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn y2 = bn(), u = bn(), v = bn(), w = bn(), x = bn(), one = bn();
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), c);
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), c);
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c);
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), c);
  if (!BN_mod_inverse(tmp.get(), v.get(), p.get(), c)) return std::nullopt;
  BN_mod_mul(w.get(), u.get(), tmp.get(), p.get(), c);

  // A square root by (p + 3) / 8, corrected by sqrt(-1) when needed.
  Bn e = bn();
  BN_copy(e.get(), p.get());
  BN_add_word(e.get(), 3);
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(x.get(), w.get(), e.get(), p.get(), c);
  BN_mod_sqr(tmp.get(), x.get(), p.get(), c);
  if (BN_cmp(tmp.get(), w.get()) != 0) {
    Bn i = bn(), two = bn();
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 1);
    BN_rshift(e.get(), e.get(), 2);
    BN_set_word(two.get(), 2);
    BN_mod_exp(i.get(), two.get(), e.get(), p.get(), c);
    BN_mod_mul(x.get(), x.get(), i.get(), p.get(), c);
    BN_mod_sqr(tmp.get(), x.get(), p.get(), c);
    if (BN_cmp(tmp.get(), w.get()) != 0) return std::nullopt;
  }
  if (BN_is_odd(x.get()) != sign) BN_mod_sub(x.get(), p.get(), x.get(), p.get(), c);

  Point out{};
  BN_bn2lebinpad(y.get(), out.data(), 32);
  if (BN_is_odd(x.get())) out[31] |= 0x80;
  return out;
}

runtime::Result<Point> RecoverPublicKey(std::string_view hexText) {
  auto raw = platform::encoding::HexDecode(hexText);
  if (!raw) return runtime::Wrapf(raw.error(), "invalid hex");
  const auto& b = *raw;
  if (b.size() == 32) {
    if (!canonicalScalar(b.data())) return runtime::Wrapf(errNonCanonical(), "invalid scalar");
    return baseMult(b.data());
  }
  if (b.size() == 64) {
    if (!canonicalScalar(b.data())) return runtime::Wrapf(errNonCanonical(), "invalid scalar r");
    if (!canonicalScalar(b.data() + 32)) return runtime::Wrapf(errNonCanonical(), "invalid scalar k");
    uint8_t sum[32];
    crypto_core_ed25519_scalar_add(sum, b.data(), b.data() + 32);
    return baseMult(sum);
  }
  return runtime::Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

std::string EncodePoint(const Point& p) { return platform::encoding::HexEncode(p); }

}  // namespace zantor::transport::sudoku::crypto
