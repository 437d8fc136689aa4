#include "transport/hysteria/obfs/obfs.h"

#include <openssl/sha.h>

#include <cstring>

#include "log/log.h"
#include "platform/crypto/random.h"

namespace zantor::transport::hysteria::obfs {

namespace {

constexpr uint8_t kWeChatTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};

void xplusKey(const std::string& key, const uint8_t* salt, uint8_t out[SHA256_DIGEST_LENGTH]) {
  // key || salt, on the stack for the usual short keys.
  uint8_t small[256];
  std::vector<uint8_t> large;
  size_t n = key.size() + kXPlusSaltLen;
  uint8_t* buf = small;
  // With the 16-byte salt, keys of up to 240 bytes fit the stack buffer; one of 241 goes to the
  // vector.
  if (n > sizeof small) {
    large.resize(n);
    buf = large.data();
  }
  std::memcpy(buf, key.data(), key.size());
  std::memcpy(buf + key.size(), salt, kXPlusSaltLen);
  SHA256(buf, n, out);
}

// out[i] = in[i] ^ key[i % 32], eight bytes at a time (the key's period is
// four words, so every word of a block meets the same key word).
void xplusXor(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[SHA256_DIGEST_LENGTH]) {
  uint64_t k[4];
  std::memcpy(k, key, sizeof k);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int w = 0; w < 4; ++w) {
      uint64_t v;
      // memcpy because in and out need not be aligned for a 64-bit access. Byte order does not
      // matter, as data and key words are loaded and stored alike.
      std::memcpy(&v, in + i + 8 * w, 8);
      v ^= k[w];
      std::memcpy(out + i + 8 * w, &v, 8);
    }
  }
  // i is a multiple of 32 here, so the key starts afresh: of 70 bytes the blocks take 64, and the
  // last 6 meet key[0] to key[5].
  for (; i < n; ++i) out[i] = in[i] ^ key[i % SHA256_DIGEST_LENGTH];
}

Error errTooLarge() { return Error::New("hysteria: datagram too large to obfuscate"); }

}  // namespace

size_t DummyObfuscator::Deobfuscate(ByteView in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(ByteView in, std::span<uint8_t> out) const {
  size_t n = std::min(in.size(), out.size());
  if (n > 0) std::memcpy(out.data(), in.data(), n);
  return n;
}

size_t XPlusObfuscator::ObfuscateWithSalt(ByteView in, std::span<const uint8_t, kXPlusSaltLen> salt,
                                          std::span<uint8_t> out) const {
  if (out.size() < kXPlusSaltLen + in.size()) return 0;
  uint8_t key[SHA256_DIGEST_LENGTH];
  xplusKey(key_, salt.data(), key);
  std::memcpy(out.data(), salt.data(), kXPlusSaltLen);
  xplusXor(out.data() + kXPlusSaltLen, in.data(), in.size(), key);
  return in.size() + kXPlusSaltLen;
}

size_t XPlusObfuscator::Obfuscate(ByteView in, std::span<uint8_t> out) const {
  uint8_t salt[kXPlusSaltLen];
  // A new salt for each datagram gives equal payloads different bytes on the wire.
  platform::crypto::RandomBytes(salt);
  return ObfuscateWithSalt(in, salt, out);
}

size_t XPlusObfuscator::Deobfuscate(ByteView in, std::span<uint8_t> out) const {
  // At least 17 bytes are needed, salt and one of payload. The length test comes first because the
  // unsigned subtraction after it would wrap for a shorter datagram.
  if (in.size() <= kXPlusSaltLen || out.size() < in.size() - kXPlusSaltLen) return 0;
  uint8_t key[SHA256_DIGEST_LENGTH];
  xplusKey(key_, in.data(), key);
  size_t n = in.size() - kXPlusSaltLen;
  xplusXor(out.data(), in.data() + kXPlusSaltLen, n, key);
  return n;
}

ObfsUDPConn::ObfsUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs)
    : ForwardingPacketConn(std::move(orig)), obfs_(std::move(obfs)), readBuf_(kBufferSize), writeBuf_(kBufferSize) {}

net::PacketResult ObfsUDPConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    std::lock_guard lk(readMutex_);
    // Read into the connection's own buffer, since the datagram can be longer than its payload and
    // so than p.
    auto r = inner_->ReadFrom(readBuf_);
    if (r.n == 0) return {0, r.addr, r.err};
    size_t n = obfs_->Deobfuscate(std::span(readBuf_.data(), r.n), p);
    // With XPlus, 0 also means that the payload does not fit p: such a datagram is dropped whole,
    // not cut.
    if (n > 0 || r.err) return {n, r.addr, r.err};
  }
}

runtime::IoResult ObfsUDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::lock_guard lk(writeMutex_);
  size_t n = obfs_->Obfuscate(p, writeBuf_);
  // An empty result for a non-empty payload means it did not fit: with XPlus the limit is 65535 -
  // 16 = 65519 bytes.
  if (n == 0 && !p.empty()) return {0, errTooLarge()};
  auto w = inner_->WriteTo(std::span(writeBuf_.data(), n), addr);
  if (w.err) return {0, w.err};
  // Reports the caller's byte count, not the longer one that went out.
  return {p.size(), {}};
}

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs)
    : ForwardingPacketConn(std::move(orig)),
      obfs_(std::move(obfs)),
      readBuf_(kBufferSize),
      writeBuf_(kBufferSize),
      sn_(uint32_t(platform::crypto::FastRandomUint64() % 65536)) {
  log::Infoln("new wechat");
}

net::PacketResult ObfsWeChatUDPConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    std::lock_guard lk(readMutex_);
    auto r = inner_->ReadFrom(readBuf_);
    if (r.n <= kWeChatHeaderLen) return {0, r.addr, r.err};
    size_t n = obfs_->Deobfuscate(std::span(readBuf_.data() + kWeChatHeaderLen, r.n - kWeChatHeaderLen), p);
    if (n > 0 || r.err) return {n, r.addr, r.err};
  }
}

runtime::IoResult ObfsWeChatUDPConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::lock_guard lk(writeMutex_);
  uint32_t sn = sn_.fetch_add(1);
  uint8_t* h = writeBuf_.data();
  h[0] = 0xa1;
  h[1] = 0x08;
  // Highest byte first: 0x00012345 is written as 00 01 23 45.
  h[2] = uint8_t(sn >> 24);
  h[3] = uint8_t(sn >> 16);
  h[4] = uint8_t(sn >> 8);
  h[5] = uint8_t(sn);
  // Two fixed bytes, four of sequence number and these seven make up the 13 of kWeChatHeaderLen; a
  // change to one must keep that sum.
  std::memcpy(h + 6, kWeChatTail, sizeof kWeChatTail);
  size_t n = obfs_->Obfuscate(p, std::span(writeBuf_).subspan(kWeChatHeaderLen));
  if (n == 0 && !p.empty()) return {0, errTooLarge()};
  // Header and payload lie side by side in writeBuf_, so a single write sends them as one
  // datagram.
  auto w = inner_->WriteTo(std::span(writeBuf_.data(), kWeChatHeaderLen + n), addr);
  if (w.err) return {0, w.err};
  return {p.size(), {}};
}

}  // namespace zantor::transport::hysteria::obfs
