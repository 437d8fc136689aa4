/*
 * Wraps a packet connection so that its datagrams travel masked and, if wanted, split and padded.
 * The Salamander layer puts a fresh 8-byte salt before each datagram and XORs the rest with a key
 * made from password and salt. The Gecko layer sits on a Salamander layer it builds itself: writes
 * cut packets whose first byte has its top bit set into fragments, and reads collect fragments in
 * a table until a message is complete. Gecko reads hold one mutex and take the table's mutex
 * inside it; writes share just an atomic message counter.
 */
#include "protocol/hysteria2/obfs/obfs.h"

#include <cstring>

#include "platform/crypto/random.h"

namespace zantor::protocol::hysteria2::obfs {

namespace {

// n must not be 0, as a remainder by 0 is undefined; the callers pass 7 and a range size of at
// least 1.
uint64_t randomBelow(uint64_t n) { return platform::crypto::FastRandomUint64() % n; }

// dst[i] = src[i] ^ key[i % 32] for i < n, a 32-byte block at a time. dst
// may start below src in the same buffer (decoding in place shifts the
// payload down over the salt): each block is read whole before it is
// written.
void xorKey(uint8_t* dst, const uint8_t* src, size_t n, const std::array<uint8_t, kKeyLen>& key) {
  uint64_t k[4];
  std::memcpy(k, key.data(), kKeyLen);
  size_t i = 0;
  for (; i + kKeyLen <= n; i += kKeyLen) {
    uint64_t w[4];
    // Copied with memcpy because src + i and dst + i need not be aligned for uint64_t.
    std::memcpy(w, src + i, kKeyLen);
    for (int j = 0; j < 4; ++j) w[j] ^= k[j];
    std::memcpy(dst + i, w, kKeyLen);
  }
  // i is a multiple of 32 here, so the tail starts at key[0] again: of 33 bytes, the last is
  // masked with key[0].
  for (; i < n; ++i) dst[i] = src[i] ^ key[i % kKeyLen];
}

}  // namespace

// out needs room for in.size() + 8 bytes and must not be in's own buffer, since the salt is
// written first and would overwrite payload not yet read.
void SalamanderPacketConn::Encode(std::span<const uint8_t> in, std::span<const uint8_t, kSaltLen> salt,
                                  uint8_t* out) const {
  auto key = keyed_.Sum(salt);
  std::memcpy(out, salt.data(), kSaltLen);
  xorKey(out + kSaltLen, in.data(), in.size(), key);
}

void SalamanderPacketConn::DecodeInPlace(std::span<uint8_t> b) const {
  if (b.size() < kSaltLen) return;
  // The key has to be computed before the XOR, which writes the payload over the salt.
  auto key = keyed_.Sum(b.first(kSaltLen));
  xorKey(b.data(), b.data() + kSaltLen, b.size() - kSaltLen, key);
}

net::PacketResult SalamanderPacketConn::ReadFrom(std::span<uint8_t> p) {
  // The salt lands in p as well, so p needs 8 bytes more than the largest payload expected. An
  // 11-byte datagram comes back as 3 bytes.
  auto r = inner_->ReadFrom(p);
  // A datagram with no payload behind the salt goes up as it came; QUIC
  // drops it.
  if (r.err || r.n <= kSaltLen) return r;
  DecodeInPlace(p.first(r.n));
  r.n -= kSaltLen;
  return r;
}

runtime::IoResult SalamanderPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  // QUIC's datagrams fit the stack buffer; anything larger takes the heap.
  uint8_t stack[2048];
  Bytes heap;
  uint8_t* out = stack;
  if (p.size() + kSaltLen > sizeof stack) {
    heap.resize(p.size() + kSaltLen);
    out = heap.data();
  }
  uint8_t salt[kSaltLen];
  platform::crypto::FastRandomBytes(salt);
  Encode(p, salt, out);
  auto w = inner_->WriteTo(std::span<const uint8_t>(out, p.size() + kSaltLen), addr);
  if (w.err) return {0, w.err};
  // The caller gets its own length back, without the salt.
  return {p.size(), {}};
}

// Byte 0 carries the flag bit, byte 1 the message id, byte 2 the index and count in its two halves
// (0x13 is index 1 of 3), bytes 3 and 4 the padding length, high byte first. The chunk is whatever
// follows the padding and may be empty; it points into d. After a false return f may be partly
// filled.
bool DecodeGeckoFragment(std::span<const uint8_t> d, GeckoFragment& f) {
  if (d.size() < 5 || (d[0] & 0x80) == 0) return false;
  f.msgID = d[1];
  f.index = d[2] >> 4;
  f.count = d[2] & 0x0f;
  size_t pad = (size_t(d[3]) << 8) | d[4];
  if (f.count < 2 || f.count > 8 || f.index >= f.count || d.size() < 5 + pad) return false;
  f.chunk = d.subspan(5 + pad);
  return true;
}

GeckoPacketConn::GeckoPacketConn(net::PacketConnPtr inner, std::string password, int minSize, int maxSize)
    : ForwardingPacketConn(std::make_shared<SalamanderPacketConn>(std::move(inner), std::move(password))),
      minPacketSize_(minSize),
      maxPacketSize_(maxSize),
      lastSweep_(runtime::Now()) {}

size_t GeckoPacketConn::RandomPadLen(size_t chunkLen) const {
  // The total counts header and salt. With sizes 512 to 1200, a 600-byte chunk gives lo = 613, so
  // the padding is 0 to 587 bytes.
  size_t lo = std::max<size_t>(size_t(minPacketSize_), chunkLen + kGeckoOverhead);
  if (size_t(maxPacketSize_) < lo) return 0;
  size_t total = lo + size_t(randomBelow(size_t(maxPacketSize_) - lo + 1));
  return total - chunkLen - kGeckoOverhead;
}

runtime::IoResult GeckoPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (p.empty()) return {0, {}};
  if ((p[0] & 0x80) == 0) return inner_->WriteTo(p, addr);
  // Gives 2 to 8, the counts the decoder accepts.
  size_t n = 2 + size_t(randomBelow(7));
  // The id is one byte and wraps from 255 to 0.
  uint8_t msgID = uint8_t(msgIDCounter_.fetch_add(1) + 1);
  // The last chunk takes the remainder: 1200 bytes in 7 fragments are six of 171 and one of 174.
  // With fewer bytes than fragments step is 0, and all but the last chunk are empty.
  size_t step = p.size() / n;
  Bytes frag;
  for (size_t i = 0; i < n; ++i) {
    auto chunk = p.subspan(i * step, i + 1 == n ? p.size() - i * step : step);
    size_t pad = RandomPadLen(chunk.size());
    frag.resize(5 + pad + chunk.size());
    frag[0] = 0x80;
    frag[1] = msgID;
    frag[2] = uint8_t((i << 4) | n);
    frag[3] = uint8_t(pad >> 8);
    frag[4] = uint8_t(pad);
    platform::crypto::RandomBytes(std::span(frag).subspan(5, pad));
    if (!chunk.empty()) std::memcpy(frag.data() + 5 + pad, chunk.data(), chunk.size());
    if (auto w = inner_->WriteTo(frag, addr); w.err) return {0, w.err};
  }
  return {p.size(), {}};
}

// The caller holds reassemblyAccess_. The source's count must be lowered before the erase, because
// it->first.addr dies with the entry; a count that reaches 0 is dropped so perSource_ holds just
// sources with pending messages.
void GeckoPacketConn::removeLocked(std::map<Key, Entry>::iterator it) {
  auto src = perSource_.find(it->first.addr);
  if (src != perSource_.end() && --src->second < 1) perSource_.erase(src);
  reassembly_.erase(it);
}

std::optional<Bytes> GeckoPacketConn::AcceptChunk(const std::string& source, const GeckoFragment& f) {
  std::lock_guard lk(reassemblyAccess_);
  runtime::TimePoint now = runtime::Now();
  if (now - lastSweep_ >= kGeckoSweepInterval) {
    for (auto it = reassembly_.begin(); it != reassembly_.end();) {
      // The successor is taken first, as removeLocked invalidates it.
      auto next = std::next(it);
      if (it->second.deadline < now) removeLocked(it);
      it = next;
    }
    lastSweep_ = now;
  }
  Key key{source, f.msgID};
  auto it = reassembly_.find(key);
  if (it != reassembly_.end() && it->second.total != f.count) return std::nullopt;
  if (it == reassembly_.end()) {
    // Checked before the eviction below, so a source at its own limit cannot push out another's
    // message.
    if (auto src = perSource_.find(source); src != perSource_.end() && src->second >= kGeckoMaxPerSource)
      return std::nullopt;
    if (reassembly_.size() >= kGeckoMaxEntries) {
      auto oldest = reassembly_.begin();
      for (auto j = reassembly_.begin(); j != reassembly_.end(); ++j)
        if (j->second.deadline < oldest->second.deadline) oldest = j;
      removeLocked(oldest);
    }
    Entry e;
    e.chunks.resize(f.count);
    e.have.assign(f.count, false);
    e.total = f.count;
    e.deadline = now + kGeckoEntryLifetime;
    it = reassembly_.emplace(key, std::move(e)).first;
    ++perSource_[source];
  }
  Entry& e = it->second;
  if (f.index >= e.chunks.size() || e.have[f.index]) return std::nullopt;
  // The chunk is copied because f points into the read buffer, which the next datagram overwrites.
  e.chunks[f.index].assign(f.chunk.begin(), f.chunk.end());
  e.have[f.index] = true;
  if (++e.received < e.total) return std::nullopt;
  Bytes whole;
  for (const auto& c : e.chunks) whole.insert(whole.end(), c.begin(), c.end());
  removeLocked(it);
  return whole;
}

size_t GeckoPacketConn::Pending() const {
  std::lock_guard lk(reassemblyAccess_);
  return reassembly_.size();
}

net::PacketResult GeckoPacketConn::ReadFrom(std::span<uint8_t> p) {
  std::lock_guard lk(readAccess_);
  for (;;) {
    auto r = inner_->ReadFrom(p);
    if (r.err) return r;
    // Must come before the look at p[0], which an empty datagram does not set.
    if (r.n == 0) continue;
    if ((p[0] & 0x80) == 0) return r;
    GeckoFragment f;
    if (!DecodeGeckoFragment(p.first(r.n), f)) continue;
    auto whole = AcceptChunk(r.addr.String(), f);
    if (!whole) continue;
    // A packet larger than p is cut to p's size.
    size_t n = std::min(p.size(), whole->size());
    if (n > 0) std::memcpy(p.data(), whole->data(), n);
    // A packet that joined to nothing is no datagram.
    if (n == 0) continue;
    return {n, r.addr, {}};
  }
}

net::PacketConnPtr Wrap(net::PacketConnPtr conn, const std::string& salamanderPassword,
                        const std::string& geckoPassword, int geckoMin, int geckoMax) {
  if (!geckoPassword.empty()) return std::make_shared<GeckoPacketConn>(std::move(conn), geckoPassword, geckoMin, geckoMax);
  if (!salamanderPassword.empty()) return std::make_shared<SalamanderPacketConn>(std::move(conn), salamanderPassword);
  return conn;
}

}  // namespace zantor::protocol::hysteria2::obfs
