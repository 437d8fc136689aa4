/*
 * Wraps TCP and packet connections so that their payload is XORed with a ChaCha20 keystream. One
 * derivation turns shared material into separate keys per direction and transport. For TCP, an
 * optional 64-byte prelude and then a random nonce go out in the clear, and after that each
 * direction runs as one continuous keystream tracked by its own offset. For UDP, each datagram
 * carries its own nonce and starts its keystream at offset 0, so no position is kept between
 * packets.
 */
#include "transport/kestrav/morph.h"

#include <algorithm>

#include "platform/crypto/hkdf.h"
#include "platform/crypto/keystream.h"
#include "platform/crypto/random.h"

namespace zantor::transport::kestrav {

namespace net = platform::net;
namespace crypto = platform::crypto;
using runtime::Error;

// One HKDF extract feeds five expands that differ only by label. The braced results are matched by
// position, so their order must follow the fields of KestravMorphKeys.
KestravMorphKeys deriveKestravMorphKeys(const KestravMorphLabels& labels, std::span<const uint8_t> material) {
  auto prk = crypto::HkdfExtract(crypto::Hash::Sha256, labels.root, material);
  auto expand = [&](std::span<const uint8_t> label) {
    auto okm = crypto::HkdfExpand(crypto::Hash::Sha256, prk, label, 32);
    std::array<uint8_t, 32> k{};
    std::copy_n(okm->begin(), 32, k.begin());
    return k;
  };
  KestravMorphKeys k{expand(labels.c2s), expand(labels.s2c), expand(labels.udp), expand(labels.udpC2S),
                     expand(labels.udpS2C)};
  // The lambda reads prk by reference, so the wipe has to come after the last expand.
  crypto::Wipe(prk);
  return k;
}

// XOR is its own inverse, so this both encrypts and decrypts. dst must hold at least src.size()
// bytes and may be the same memory as src, as in KestravMorphTCP::Read.
Error kestravMorphXOR(std::span<uint8_t> dst, std::span<const uint8_t> src, std::span<const uint8_t, 12> nonce,
                      uint64_t offset, std::span<const uint8_t, 32> key) {
  // Testing offset first keeps the unsigned subtraction from wrapping.
  if (offset > kKestravMorphKeystreamBound || kKestravMorphKeystreamBound - offset < src.size()) {
    return Error::New("Kestrav Morph TCP keystream exhausted");
  }
  if (src.empty()) return {};
  // A fresh state per call, seeked to the offset: no cipher state outlives
  // a call, so reads and writes never share one.
  auto ks = crypto::NewChaCha20At(key, nonce, uint32_t(offset / 64));
  if (!ks) return ks.error();
  // The cipher can only be seeked to a 64-byte block, so the rest is thrown away: offset 100
  // starts at block 1 and discards 36 bytes.
  if (size_t skip = offset % 64) {
    uint8_t discard[64] = {};
    (*ks)->XorInPlace(std::span<uint8_t>(discard, skip));
  }
  (*ks)->XorKeyStream(dst.first(src.size()), src);
  return {};
}

namespace {

// A value below n from the byte x, drawing fresh bytes while x falls in
// the uneven tail.
uint8_t kestravMorphBelow(uint8_t x, unsigned n) {
  // Largest multiple of n within 256. For n = 95 it is 190, so bytes 190 to 255 are redrawn; a
  // plain modulo would favour the low values. n must be 1 to 256.
  unsigned limit = n * (256 / n);
  while (x >= limit) crypto::RandomBytes(std::span<uint8_t>(&x, 1));
  return uint8_t(x % n);
}

}  // namespace

runtime::Result<std::array<uint8_t, 64>> generateKestravMorphPrelude(std::string_view kind) {
  if (kind != "full8" && kind != "low7" && kind != "fade") return Error::New("invalid Kestrav Morph prelude");
  std::array<uint8_t, 64> b{};
  crypto::RandomBytes(b);
  if (kind == "low7") {
    for (auto& x : b) x &= 0x7F;
  } else if (kind == "fade") {
    uint8_t r[2];
    crypto::RandomBytes(r);
    // a is 0 to 4 and c is 0 to 16. The printable run (32 to 126) is thus 8 to 12 bytes long, the
    // 7-bit run ends at byte 16 to 32, and the rest stays fully random.
    unsigned a = kestravMorphBelow(r[0], 5), c = kestravMorphBelow(r[1], 17);
    for (unsigned i = 0; i < 8 + a; i++) b[i] = uint8_t(32 + kestravMorphBelow(b[i], 95));
    for (unsigned i = 8 + a; i < 16 + c; i++) b[i] &= 0x7F;
  }
  return b;
}

// This is the client's end: it reads with the s2c key and writes with the c2s key. Both directions
// share the nonce, so the keys must differ to keep their keystreams apart.
KestravMorphTCP::KestravMorphTCP(net::ConnPtr inner, const KestravMorphKeys& keys, std::array<uint8_t, 12> nonce)
    : inner_(std::move(inner)), nonce_(nonce), readKey_(keys.s2c), writeKey_(keys.c2s) {}

void KestravMorphTCP::setOffsetsForTesting(uint64_t read, uint64_t write) {
  readOffset_ = read;
  writeOffset_ = write;
}

// Decrypts in place and moves the offset only by the bytes received, so short reads keep the
// keystream aligned. An error that arrives together with data is passed on with it.
runtime::IoResult KestravMorphTCP::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  std::lock_guard lk(readMu_);
  if (readOffset_ >= kKestravMorphKeystreamBound) return {0, Error::New("Kestrav Morph TCP keystream exhausted")};
  uint64_t room = kKestravMorphKeystreamBound - readOffset_;
  if (p.size() > room) p = p.first(size_t(room));
  auto r = inner_->Read(p);
  if (r.n > 0) {
    if (Error e = kestravMorphXOR(p.first(r.n), p.first(r.n), nonce_, readOffset_, readKey_)) return {0, e};
    readOffset_ += r.n;
  }
  return r;
}

runtime::IoResult KestravMorphTCP::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(writeMu_);
  // Checked for the whole buffer up front, so a write that would not fit sends nothing.
  if (kKestravMorphKeystreamBound - writeOffset_ < p.size()) {
    return {0, Error::New("Kestrav Morph TCP keystream exhausted")};
  }
  size_t total = 0;
  while (total < p.size()) {
    // Bounds the scratch copy, which is needed because p is const: 70000 bytes go out as 32768,
    // 32768 and 4464.
    size_t chunk = std::min<size_t>(p.size() - total, 32768);
    scratch_.resize(chunk);
    if (Error e = kestravMorphXOR(scratch_, p.subspan(total, chunk), nonce_, writeOffset_, writeKey_)) {
      return {total, e};
    }
    auto r = inner_->Write(scratch_);
    // A larger count would move the offset past bytes that were really encrypted, and total past
    // p.
    if (r.n > chunk) return {total, Error::New("invalid Kestrav Morph transport write count")};
    // The keystream follows what left, not what was encrypted: the rest
    // is encrypted again at the advanced offset.
    writeOffset_ += r.n;
    total += r.n;
    if (r.err) return {total, r.err};
    if (r.n == 0) return {total, runtime::ErrShortWrite};
  }
  return {total, {}};
}

// Sends the handshake bytes before wrapping conn. Version 1 sends the nonce alone and ignores
// preludeKind; later versions put the prelude first.
runtime::Result<net::ConnPtr> newKestravMorphTCPVersion(net::ConnPtr conn, const KestravMorphKeys& keys, int version,
                                                        std::string_view preludeKind) {
  auto writeWhole = [&](std::span<const uint8_t> b) -> Error {
    while (!b.empty()) {
      auto r = conn->Write(b);
      // The clamp keeps subspan in range if the connection reports more than it was given.
      b = b.subspan(std::min(r.n, b.size()));
      if (r.err) return r.err;
      if (r.n == 0) return runtime::ErrUnexpectedEOF;
    }
    return {};
  };
  if (version > 1) {
    std::string_view kind = preludeKind.empty() ? (version == 3 ? "fade" : "low7") : preludeKind;
    auto prelude = generateKestravMorphPrelude(kind);
    if (!prelude) return prelude.error();
    if (Error e = writeWhole(*prelude)) return e;
  }
  std::array<uint8_t, 12> nonce{};
  crypto::RandomBytes(nonce);
  if (Error e = writeWhole(nonce)) return e;
  // writeWhole uses conn by reference, so conn may be moved only after the last handshake write.
  return net::ConnPtr(std::make_shared<KestravMorphTCP>(std::move(conn), keys, nonce));
}

KestravMorphUDP::KestravMorphUDP(net::PacketConnPtr inner, std::array<uint8_t, 32> readKey,
                                 std::array<uint8_t, 32> writeKey)
    : inner_(std::move(inner)), readKey_(readKey), writeKey_(writeKey), buffer_(65535) {}

// readMu_ also guards buffer_, which holds the datagram until it is decrypted into p.
net::PacketResult KestravMorphUDP::ReadFrom(std::span<uint8_t> p) {
  std::lock_guard lk(readMu_);
  for (;;) {
    auto r = inner_->ReadFrom(buffer_);
    if (r.n <= 12) {
      if (r.err) return {0, r.addr, r.err};
      continue;  // too short to hold a nonce and a byte: not ours
    }
    // As with a plain datagram socket, whatever does not fit in p is lost: a 112-byte datagram
    // read into 60 bytes yields 60 and drops 40.
    size_t m = std::min(r.n - 12, p.size());
    std::span<const uint8_t, 12> nonce(buffer_.data(), 12);
    if (Error e = kestravMorphXOR(p.first(m), std::span<const uint8_t>(buffer_.data() + 12, m), nonce, 0, readKey_)) {
      return {0, r.addr, e};
    }
    return {m, r.addr, r.err};
  }
}

runtime::IoResult KestravMorphUDP::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (p.size() > kKestravMorphMaxUDPPayload) return {0, Error::New("Kestrav Morph UDP packet too large")};
  std::vector<uint8_t> d(12 + p.size());
  // Every packet uses the same key from offset 0, so only a fresh nonce stops two packets from
  // sharing a keystream.
  crypto::RandomBytes(std::span<uint8_t>(d.data(), 12));
  std::span<const uint8_t, 12> nonce(d.data(), 12);
  if (Error e = kestravMorphXOR(std::span<uint8_t>(d.data() + 12, p.size()), p, nonce, 0, writeKey_)) return {0, e};
  auto r = inner_->WriteTo(d, addr);
  // Callers see payload bytes only: 100 bytes go out as 112 and are reported as 100. A partial
  // send counts as 0.
  if (r.n == d.size()) return {p.size(), r.err};
  return {0, r.err ? r.err : runtime::ErrShortWrite};
}

runtime::Result<net::PacketConnPtr> KestravMorphPacketDialer::ListenPacket(const runtime::Context& ctx,
                                                                         std::string_view network,
                                                                         std::string_view address,
                                                                         const net::AddrPort& remote) {
  auto pc = dialer_->ListenPacket(ctx, network, address, remote);
  if (!pc) return pc.error();
  // Version 2 reads with the S2C key and writes with the C2S key; any other version uses the one
  // udp key both ways.
  bool directional = version_ == 2;
  return net::PacketConnPtr(std::make_shared<KestravMorphUDP>(*pc, directional ? keys_.udpS2C : keys_.udp,
                                                              directional ? keys_.udpC2S : keys_.udp));
}

}  // namespace zantor::transport::kestrav
