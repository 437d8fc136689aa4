// The UDP side: one session per packet connection, packets protected by an
// AES header block and a per-session body AEAD (AES methods) or sealed whole
// with XChaCha under the key (chacha methods).
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "platform/bufio/forward.h"
#include "platform/crypto/blake3.h"
#include "platform/pool/owned.h"
#include "protocol/shadowsocks/shadowaead_2022/internal.h"
#include "protocol/shadowsocks/shadowaead_2022/shadowaead_2022.h"
#include "runtime/errorf.h"

namespace zantor::protocol::shadowsocks::shadowaead_2022 {

namespace net = platform::net;
namespace crypto = platform::crypto;
using platform::socksaddr::DefaultSerializer;

// True when x may still be accepted: newer than last_, or at most 8128 behind it with its bit
// clear. The ring spans 128 words of 64 bits and 8128 is 127 words, so an id within reach never
// shares a slot with a newer one. With last_ at 10000 (word 156, slot 28), 1872 is the oldest id
// looked up (word 29, slot 29) and 1871 is refused.
bool SlidingWindow::Check(uint64_t x) const {
  if (x > last_) return true;
  if (last_ - x > 8128) return false;
  return (ring_[(x / 64) % 128] >> (x % 64) & 1) == 0;
}

// Records x, which must have passed Check: an id out of reach would set a bit in a slot that now
// serves a newer word.
void SlidingWindow::Add(uint64_t x) {
  if (x > last_) {
    uint64_t from = last_ / 64, to = x / 64;
    // Slots passed over still hold bits from 128 words earlier, so they are cleared first. Going
    // from 10 to 200 clears slots 1 to 3 and keeps slot 0; a jump of 128 words or more clears the
    // whole ring once.
    uint64_t n = std::min<uint64_t>(to - from, 128);
    for (uint64_t i = 1; i <= n; i++) ring_[(from + i) % 128] = 0;
    last_ = x;
  }
  ring_[(x / 64) % 128] |= uint64_t(1) << (x % 64);
}

namespace {

constexpr size_t kPacketTag = 16;
constexpr size_t kNonceX = 24;

// A bounded cursor over a packet's plaintext.
struct cursor {
  ByteView b;
  size_t off = 0;
  bool take(size_t n, ByteView& out) {
    if (b.size() - off < n) return false;
    out = b.subspan(off, n);
    off += n;
    return true;
  }
};

// One session of this client with one server. Sealing in WriteTo is serialised by writeMu_, but
// ReadFrom changes the remote session fields without a lock, so calls to it must not overlap.
class clientPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  clientPacketConn(net::PacketConnPtr inner, std::shared_ptr<const Method> m, net::Addr server)
      : ForwardingPacketConn(std::move(inner)), m_(std::move(m)), server_(std::move(server)) {
    uint8_t id[8];
    if (m_->IsAes()) {
      internal::RandomBytes(id);
    } else {
      uint8_t key[32];
      internal::RandomBytes(key);
      rng_.emplace(crypto::Blake3::Keyed(std::span<const uint8_t, 32>(key, 32)).Reader());
      OPENSSL_cleanse(key, sizeof key);
      rng_->Read(id);
      udpWrite_.emplace(std::move(crypto::Aead::New(*m_->UdpCipherKind(), m_->UserKey())).value());
      udpRead_.emplace(std::move(crypto::Aead::New(*m_->UdpCipherKind(), m_->UserKey())).value());
    }
    sessionId_ = internal::GetU64(id);
    if (m_->IsAes()) {
      // The session id takes the place of a salt, so all packets of this session share one body
      // key.
      Bytes key = SessionKey(m_->UserKey(), ByteView(id, 8), m_->KeySaltLength());
      cipher_.emplace(std::move(m_->Constructor(key)).value());
      OPENSSL_cleanse(key.data(), key.size());
    }
  }

  uint64_t SessionId() const { return sessionId_; }

  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    auto dest = DestinationOf(addr);
    if (!dest) return {0, dest.error()};
    auto a = DefaultSerializer.Encode(*dest);
    if (!a) return {0, a.error()};
    // Only datagrams to port 53 shorter than 900 bytes are padded, and padding plus payload stays
    // within 900: a 40-byte query gets 1 to 860 bytes.
    size_t pad = dest->port == 53 && p.size() < 900 ? internal::Uniform(1, 900 - p.size()) : 0;
    const bool aes = m_->IsAes();
    const size_t head = aes ? 16 + 16 * m_->IdentityCount() : kNonceX + 16;
    platform::pool::Owned pooled(head + 11 + pad + a->size() + p.size() + kPacketTag);
    std::span<uint8_t> out = pooled.Span();
    uint8_t* h = aes ? out.data() : out.data() + kNonceX;
    // The counter starts at the largest value, so the first fetch_add wraps and the first packet
    // has id 0. A send that fails later still uses its id up.
    uint64_t pid = packetId_.fetch_add(1) + 1;
    // One writer at a time draws a nonce and seals: the nonce stream and
    // the AEADs are not shared safely otherwise.
    std::lock_guard lock(writeMu_);
    if (!aes) rng_->Read(std::span(out.data(), kNonceX));
    internal::PutU64(h, sessionId_);
    internal::PutU64(h + 8, pid);
    uint8_t* body = out.data() + head;
    if (aes) {
      for (size_t i = 0; i < m_->IdentityCount(); i++) {
        std::span<uint8_t, 16> eih(out.data() + 16 + 16 * i, 16);
        // The block mixes in the plain header, so it must be built before the header is encrypted
        // below.
        for (int j = 0; j < 16; j++) eih[j] = m_->PskHash(i)[j] ^ h[j];
        m_->IdentityBlock(i).Encrypt(eih);
      }
    }
    body[0] = 0;
    internal::PutU64(body + 1, uint64_t(m_->Now()));
    body[9] = uint8_t(pad >> 8);
    body[10] = uint8_t(pad);
    std::memset(body + 11, 0, pad);  // the content is undefined: zeros carry nothing out
    std::memcpy(body + 11 + pad, a->data(), a->size());
    if (!p.empty()) std::memcpy(body + 11 + pad + a->size(), p.data(), p.size());
    size_t bodyLen = 11 + pad + a->size() + p.size();
    if (aes) {
      uint8_t nonce[12];
      // The nonce is the last 4 bytes of the session id and the 8-byte packet id, taken while the
      // header is still plain. The receiver takes it from the decrypted header, so encrypting the
      // header before this copy would make the two sides disagree.
      std::memcpy(nonce, h + 4, 12);
      if (Error e = cipher_->Seal(std::span(body, bodyLen + kPacketTag), nonce, ByteView(body, bodyLen), {}))
        return {0, e};
      m_->UdpBlockEncrypt().Encrypt(std::span<uint8_t, 16>(h, 16));
    } else {
      std::span<uint8_t> sealed(h, 16 + bodyLen + kPacketTag);
      if (Error e = udpWrite_->Seal(sealed, ByteView(out.data(), kNonceX), ByteView(h, 16 + bodyLen), {})) return {0, e};
    }
    // The datagram goes to server_ whatever addr is; addr travels inside the sealed body. The
    // count returned is the payload's, not the larger datagram's.
    if (IoResult w = inner_->WriteTo(out, server_); w.err) return {0, w.err};
    return {p.size(), {}};
  }

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    platform::pool::Owned pooled(65536);
    std::span<uint8_t> buf = pooled.Span();
    auto r = ReadFromServer(*inner_, buf, server_);
    if (r.err) return {0, {}, r.err};
    ByteView payload;
    auto src = readPacket(std::span(buf).first(r.n), payload);
    if (!src) return {0, {}, src.error()};
    // A payload longer than p is cut to fit, without an error. It points into the pooled buffer,
    // so it has to be copied out before returning.
    size_t n = std::min(p.size(), payload.size());
    std::memmove(p.data(), payload.data(), n);
    return {n, AddrOf(*src), {}};
  }

 private:
  // Decrypts and checks one server packet in place. The session state
  // changes only once the whole packet has passed every check, so a packet
  // that fails anywhere leaves the windows and sessions as they were.
  Result<Destination> readPacket(std::span<uint8_t> pkt, ByteView& payload) {
    const bool aes = m_->IsAes();
    if (pkt.size() < (aes ? 30u : 54u)) return ErrPacketTooShort;
    std::span<uint8_t> plain;
    uint8_t* h;
    if (aes) {
      h = pkt.data();
      m_->UdpBlockDecrypt().Decrypt(std::span<uint8_t, 16>(h, 16));
    } else {
      std::span<uint8_t> sealed = pkt.subspan(kNonceX);
      if (Error e = udpRead_->Open(sealed, pkt.first(kNonceX), sealed, {})) return Error::Wrap(e, "decrypt packet");
      // The size check above leaves room for a sealed body shorter than
      // the 16 header bytes it must hold.
      if (sealed.size() < 16 + kPacketTag) return ErrPacketTooShort;
      h = sealed.data();
      plain = sealed.subspan(16, sealed.size() - 16 - kPacketTag);
    }
    uint64_t sid = internal::GetU64(h), pid = internal::GetU64(h + 8);
    // 0 stands for "no session" in the bookkeeping; a server never draws
    // it, and for the AES methods it would leave no body AEAD to open with.
    if (sid == 0) return ErrBadServerSessionId;
    // Late packets of the session before the current one are still accepted, against their own
    // window. For AES the header is not yet authenticated here, so ids are only looked up and not
    // recorded.
    const bool current = sid == remoteSessionId_, previous = !current && sid == lastRemoteSessionId_;
    if (current && !window_.Check(pid)) return ErrPacketIdNotUnique;
    if (previous && !lastWindow_.Check(pid)) return ErrPacketIdNotUnique;
    std::optional<crypto::Aead> fresh;
    if (aes) {
      crypto::Aead* body = current ? &*remoteCipher_ : previous ? &*lastRemoteCipher_ : nullptr;
      // An unknown session's cipher stays in fresh until the packet has passed, so a rejected
      // packet cannot displace a working one.
      if (!body) {
        Bytes key = SessionKey(m_->UserKey(), ByteView(h, 8), m_->KeySaltLength());
        auto a = m_->Constructor(key);
        OPENSSL_cleanse(key.data(), key.size());
        if (!a) return a.error();
        fresh.emplace(std::move(a).value());
        body = &*fresh;
      }
      uint8_t nonce[12];
      std::memcpy(nonce, h + 4, 12);
      std::span<uint8_t> sealed = pkt.subspan(16);
      if (Error e = body->Open(sealed, nonce, sealed, {})) return Error::Wrap(e, "decrypt packet");
      plain = sealed.first(sealed.size() - kPacketTag);
    }
    cursor c{plain};
    ByteView f;
    if (!c.take(1, f)) return runtime::ErrEOF;
    if (f[0] != 1) return Error::WithCause(fmt::format("bad header type: expected 1, got {}", f[0]), ErrBadHeaderType);
    if (!c.take(8, f)) return runtime::ErrUnexpectedEOF;
    const int64_t now = m_->Now();
    if (Error e = internal::CheckTimestamp(internal::GetU64(f.data()), now)) return e;
    const bool change = !current && !previous;
    // lastRemoteSeen_ is set by a session change and by each later accepted packet of the previous
    // session, so that session must have been quiet for 60 seconds before another change pushes it
    // out. It starts at 0, which lets the first change through.
    if (change && remoteSessionId_ != 0 && now - lastRemoteSeen_ < 60) return ErrSessionChangedTwice;
    if (!c.take(8, f)) return runtime::ErrUnexpectedEOF;
    if (internal::GetU64(f.data()) != sessionId_) return ErrBadClientSessionId;
    if (!c.take(2, f)) return Error::Wrap(runtime::ErrUnexpectedEOF, "read padding length");
    size_t pad = size_t(f[0]) << 8 | f[1];
    // Padding said to run past the packet is clamped to its end, which leaves the address read
    // below with no bytes.
    c.off = std::min(c.b.size(), c.off + pad);
    SpanReader sr(plain.subspan(c.off));
    auto src = DefaultSerializer.Read(sr);
    if (!src) return src.error();
    payload = ByteView(plain).subspan(c.off + sr.Consumed());

    // Every check passed: record the packet.
    if (current) {
      window_.Add(pid);
    } else if (previous) {
      lastWindow_.Add(pid);
      lastRemoteSeen_ = now;
    } else {
      // The current session becomes the previous one together with its window and cipher, so the
      // window is copied before the reset. The session that was previous is forgotten; its id
      // would then count as new.
      if (remoteSessionId_ != 0) {
        lastRemoteSessionId_ = remoteSessionId_;
        lastWindow_ = window_;
        lastRemoteSeen_ = now;
        lastRemoteCipher_ = std::move(remoteCipher_);
        window_.Reset();
      }
      remoteSessionId_ = sid;
      if (aes) remoteCipher_ = std::move(fresh);
      window_.Add(pid);
    }
    if (src->ip.IsValid()) src->ip = src->ip.Unmap();
    return src;
  }

  std::shared_ptr<const Method> m_;
  net::Addr server_;
  uint64_t sessionId_ = 0;
  std::atomic<uint64_t> packetId_{~uint64_t(0)};
  std::optional<crypto::Aead> cipher_;  // AES: our own session's body AEAD
  // chacha: the packet AEAD under the key, one for each direction.
  std::optional<crypto::Aead> udpWrite_, udpRead_;
  std::optional<crypto::Blake3::OutputReader> rng_;  // chacha: session id and nonces
  std::mutex writeMu_;
  uint64_t remoteSessionId_ = 0, lastRemoteSessionId_ = 0;
  int64_t lastRemoteSeen_ = 0;
  std::optional<crypto::Aead> remoteCipher_, lastRemoteCipher_;
  SlidingWindow window_, lastWindow_;
};

}  // namespace

// The connection shares ownership of the method, so the Method must already be held by a
// shared_ptr, as NewMethod makes it.
net::PacketConnPtr Method::DialPacketConn(net::PacketConnPtr pc, net::Addr server) {
  return std::make_shared<clientPacketConn>(std::move(pc), shared_from_this(), std::move(server));
}

}  // namespace zantor::protocol::shadowsocks::shadowaead_2022
