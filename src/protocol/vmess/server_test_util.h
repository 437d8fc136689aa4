// The server side of the AEAD request header and response, for tests and
// the test server: reads and checks a request, answers it, and gives the
// body reader and writer of the server's directions. Header-only so that
// only test binaries carry it.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "protocol/vmess/vmess.h"
#include "runtime/io.h"

namespace zantor::protocol::vmess::testing {

struct ServerRequest {
  HeaderFields fields;
  size_t headerLen = 0;  // plain header with checksum (L + 4)
  int64_t time = 0;
  std::vector<uint8_t> plain;  // the decrypted header
  // The first 16 bytes of SHA-256 over the request key and nonce, as Conn::ReadResponse derives
  // them.
  Key16 responseKey{}, responseIV{};
};

namespace detail {
inline std::array<uint8_t, 16> first16(std::span<const uint8_t> p) {
  std::array<uint8_t, 16> k;
  std::memcpy(k.data(), p.data(), 16);
  return k;
}
// Works in place on io, which holds the plaintext plus 16 bytes for the tag. Sealing reads the
// first plainLen bytes; opening ignores plainLen. The KDF gives 32 bytes, so the key is cut to 16
// and the nonce to 12.
inline runtime::Error gcm(bool seal, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                          std::span<uint8_t> io, size_t plainLen, std::span<const uint8_t> ad) {
  auto a = platform::crypto::Aead::New(platform::crypto::AeadKind::Aes128Gcm, key.first(16));
  if (seal) return a->Seal(io, nonce.first(12), io.first(plainLen), ad);
  return a->Open(io, nonce.first(12), io, ad);
}
struct spanReader final : runtime::Reader {
  std::span<const uint8_t> b;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (b.empty()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), b.size());
    std::memcpy(p.data(), b.data(), n);
    b = b.subspan(n);
    return {n, {}};
  }
};
}  // namespace detail

// Reads one AEAD request envelope for userKey from r.
inline runtime::Result<ServerRequest> ReadAEADRequest(runtime::Reader& r, const Key16& userKey) {
  // 16 bytes of auth id, 18 of sealed length (2 plus a 16-byte tag) and 8 of nonce: the nonce
  // starts at 34 and the sealed header follows at 42.
  uint8_t head[42];
  if (auto x = runtime::ReadFull(r, head); x.err) return x.err;
  std::span<const uint8_t> authID(head, 16), nonce(head + 34, 8);
  // The auth id: time, random, CRC under AES.
  auto k = KDF(userKey, "AES Auth ID Encryption");
  uint8_t plainID[16];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.data(), nullptr);
  // With padding on, the update call would hold back the only block and plainID would stay
  // unfilled.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, plainID, &n, head, 16);
  EVP_CIPHER_CTX_free(ctx);
  ServerRequest req;
  for (int i = 0; i < 8; ++i) req.time = req.time << 8 | plainID[i];
  std::array<uint8_t, 4> rnd;
  std::memcpy(rnd.data(), plainID + 8, 4);
  // Rebuilding the id from its time and random bytes checks the CRC along with everything else.
  if (AuthIDWith(req.time, userKey, rnd) != detail::first16({head, 16}))
    return runtime::Error::New("bad auth id");
  auto kl = KDF(userKey, "VMess Header AEAD Key_Length", {authID, nonce});
  auto nl = KDF(userKey, "VMess Header AEAD Nonce_Length", {authID, nonce});
  // Opens in place: afterwards head[16] and head[17] hold the plain length.
  if (auto e = detail::gcm(false, kl, nl, {head + 16, 18}, 0, authID)) return e;
  req.headerLen = size_t(head[16]) << 8 | head[17];
  req.plain.resize(req.headerLen + 16);
  if (auto x = runtime::ReadFull(r, req.plain); x.err) return x.err;
  auto kh = KDF(userKey, "VMess Header AEAD Key", {authID, nonce});
  auto nh = KDF(userKey, "VMess Header AEAD Nonce", {authID, nonce});
  if (auto e = detail::gcm(false, kh, nh, req.plain, 0, authID)) return e;
  // Drops the tag, so the checksum is the last four bytes of plain.
  req.plain.resize(req.headerLen);
  const auto& p = req.plain;
  // 42 is the smallest header: 38 fixed bytes up to the command, no address or padding, and 4 of
  // checksum. The fixed indexes below depend on it.
  if (p.size() < 42 || p[0] != 1) return runtime::Error::New("bad header");
  auto& f = req.fields;
  std::memcpy(f.requestNonce.data(), &p[1], 16);
  std::memcpy(f.requestKey.data(), &p[17], 16);
  f.responseHeader = p[33];
  f.option = p[34];
  // The high four bits hold the padding length.
  f.security = p[35] & 0x0f;
  f.command = p[37];
  uint32_t sum = 2166136261u;
  // Padding is summed too. Writing i + 4 on the left keeps the unsigned test from wrapping.
  for (size_t i = 0; i + 4 < p.size(); ++i) sum = (sum ^ p[i]) * 16777619u;
  size_t e = p.size() - 4;
  if (sum != (uint32_t(p[e]) << 24 | uint32_t(p[e + 1]) << 16 | uint32_t(p[e + 2]) << 8 | p[e + 3]))
    return runtime::Error::New("bad header checksum");
  if (f.command != CommandMux) {
    detail::spanReader sr;
    sr.b = std::span<const uint8_t>(p).subspan(38);
    auto d = platform::socksaddr::VMessSerializer.Read(sr);
    if (!d) return d.error();
    f.destination = *d;
  }
  uint8_t d[32];
  EVP_Digest(f.requestKey.data(), 16, d, nullptr, EVP_sha256(), nullptr);
  req.responseKey = detail::first16(d);
  EVP_Digest(f.requestNonce.data(), 16, d, nullptr, EVP_sha256(), nullptr);
  req.responseIV = detail::first16(d);
  return req;
}

// The sealed AEAD response for req (V echoed, no command).
inline std::vector<uint8_t> AEADResponse(const ServerRequest& req) {
  // 18 bytes of sealed length, then 4 header bytes with their 16-byte tag. The three header bytes
  // after the echoed one stay zero.
  std::vector<uint8_t> out(18 + 4 + 16);
  out[0] = 0;
  out[1] = 4;
  auto kl = KDF(req.responseKey, "AEAD Resp Header Len Key");
  auto nl = KDF(req.responseIV, "AEAD Resp Header Len IV");
  detail::gcm(true, kl, nl, {out.data(), 18}, 2, {});
  uint8_t* h = out.data() + 18;
  h[0] = req.fields.responseHeader;
  auto kh = KDF(req.responseKey, "AEAD Resp Header Key");
  auto nh = KDF(req.responseIV, "AEAD Resp Header IV");
  detail::gcm(true, kh, nh, {h, 20}, 4, {});
  return out;
}

// Requests use one key and nonce for lengths and bodies alike. A null CFB lets the reader start
// its own.
inline std::unique_ptr<BodyReader> ServerBodyReader(runtime::Reader& r, const ServerRequest& req) {
  const auto& f = req.fields;
  return std::make_unique<BodyReader>(r, nullptr, f.requestKey, f.requestNonce, f.requestKey, f.requestNonce,
                                      f.security, f.option);
}

// Responses keep the request key and nonce for lengths but use the response ones for bodies,
// matching the reader Conn::ReadResponse builds.
inline std::unique_ptr<BodyWriter> ServerBodyWriter(const ServerRequest& req) {
  const auto& f = req.fields;
  return std::make_unique<BodyWriter>(f.requestKey, f.requestNonce, req.responseKey, req.responseIV,
                                      f.security, f.option);
}

}  // namespace zantor::protocol::vmess::testing
