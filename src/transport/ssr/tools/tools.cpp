/*
 * Implements the hashes, checksums, random numbers and seeded generator used by the protocols.
 * Digests come back as fixed-size arrays. Random bytes come from OpenSSL, while quick integers
 * come from a generator kept per thread, so callers share no generator state and need no lock.
 * XorShift128Plus is separate and fully determined by its seed.
 */
#include "transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

#include "platform/crypto/hkdf.h"

namespace zantor::transport::ssr::tools {

namespace crypto = platform::crypto;

namespace {

uint64_t loadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::array<uint8_t, 16> block(std::span<const uint8_t> bin) {
  std::array<uint8_t, 16> b{};
  std::copy_n(bin.begin(), std::min<size_t>(bin.size(), 16), b.begin());
  return b;
}

template <size_t N>
std::array<uint8_t, N> hmac(crypto::Hash h, ByteView key, ByteView data) {
  std::array<uint8_t, N> out{};
  auto mac = crypto::Hmac(h, key, data);
  std::copy_n(mac.begin(), std::min(N, mac.size()), out.begin());
  return out;
}

// EVP_Digest writes the full digest whatever N is, so N must be at least the digest size of md.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Divides one bit at a time, lowest bit first, which is why the polynomial appears in its
    // reflected form.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

}  // namespace

std::array<uint8_t, 16> HmacMD5(ByteView key, ByteView data) { return hmac<16>(crypto::Hash::Md5, key, data); }
std::array<uint8_t, 20> HmacSHA1(ByteView key, ByteView data) { return hmac<20>(crypto::Hash::Sha1, key, data); }
std::array<uint8_t, 16> MD5Sum(ByteView data) { return digest<16>(EVP_md5(), data); }
std::array<uint8_t, 20> SHA1Sum(ByteView data) { return digest<20>(EVP_sha1(), data); }

uint32_t Crc32(ByteView data) {
  static const auto kTable = crcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Adler32(ByteView data) {
  uint32_t a = 1, b = 0;
  for (uint8_t x : data) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

void AppendRandBytes(Bytes& b, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  // Only the newly added tail is filled; bytes already in b are kept.
  if (n) RAND_bytes(b.data() + at, static_cast<int>(n));
}

namespace {

std::mt19937_64& fast() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

IntnFunc gIntnForTest = nullptr;

}  // namespace

uint64_t RandUint64() { return fast()(); }

uint64_t RandIntn(uint64_t n) {
  // Has to come first, since n - 1 would wrap to the largest value. It also means a test hook is
  // never called with 0.
  if (n == 0) return 0;
  if (gIntnForTest) return gIntnForTest(n);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(fast());
}

void SetRandIntnForTest(IntnFunc f) { gIntnForTest = f; }

// From the state {1, 0}, x becomes 0x800001 after the left shift and 0x800041 after the right
// shifts; the new state is {0, 0x800041} and the result is 0x800041.
uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s[1] = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  auto b = block(bin);
  s[0] = loadLE(b.data());
  s[1] = loadLE(b.data() + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> bin, int length) {
  auto b = block(bin);
  // Only the low 16 bits of the length are used: 1500 is 0x05DC, so byte 0 becomes 0xDC and byte 1
  // becomes 0x05.
  b[0] = static_cast<uint8_t>(length);
  b[1] = static_cast<uint8_t>(length >> 8);
  s[0] = loadLE(b.data());
  s[1] = loadLE(b.data() + 8);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace zantor::transport::ssr::tools
