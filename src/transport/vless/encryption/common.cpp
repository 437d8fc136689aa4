// The record layer of the VLESS encryption: the counting AEAD, the key
// derivations, the protected connection and the header mask.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/crypto/blake3.h"
#include "platform/crypto/compare.h"
#include "platform/pool/pool.h"
#include "runtime/errorf.h"
#include "transport/vless/encryption/encryption.h"

namespace zantor::transport::vless::encryption {

namespace crypto = platform::crypto;

const Error& ErrInvalidHeader() {
  static const Error e = Error::New("invalid header");
  return e;
}

const Error& ErrNewHandshakeNeeded() {
  static const Error e = Error::New("new handshake needed");
  return e;
}

bool HasAESGCM() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#elif defined(__aarch64__)
  // Every 64-bit ARM core we build for has the crypto extension's AES.
  return true;
#else
  return false;
#endif
}

// Counts the 12-byte nonce up as one big-endian number: the carry moves left while a byte wraps to
// 0, so an ending of 00 FF becomes 01 00. All FF wraps to all zero, the point at which CommonConn
// changes keys.
void AEAD::next() {
  for (int i = 11; i >= 0; --i) {
    if (++nonce_[size_t(i)] != 0) break;
  }
}

// The counter moves before use, so nonce_ holds the last counted nonce, and it moves even if the
// cipher then fails. An explicit nonce leaves it alone. The peer has to open in the order of
// sealing to stay in step.
Error AEAD::Seal(std::span<uint8_t> out, ByteView plain, ByteView ad, const Nonce* explicitNonce) {
  if (!explicitNonce) {
    next();
    explicitNonce = &nonce_;
  }
  return cipher_.Seal(out, *explicitNonce, plain, ad);
}

Error AEAD::Open(std::span<uint8_t> out, ByteView sealed, ByteView ad, const Nonce* explicitNonce) {
  if (!explicitNonce) {
    next();
    explicitNonce = &nonce_;
  }
  return cipher_.Open(out, *explicitNonce, sealed, ad);
}

Result<Bytes> AEAD::Seal(ByteView plain, const Nonce* explicitNonce) {
  Bytes out(plain.size() + Overhead());
  if (Error e = Seal(out, plain, {}, explicitNonce)) return e;
  return out;
}

Result<Bytes> AEAD::Open(ByteView sealed, const Nonce* explicitNonce) {
  // Without this test the subtraction below would wrap for input shorter than a tag. The counter
  // has not moved when it refuses.
  if (sealed.size() < Overhead()) return crypto::Aead::ErrOpen();
  Bytes out(sealed.size() - Overhead());
  if (Error e = Open(out, sealed, {}, explicitNonce)) return e;
  return out;
}

// The context is raw bytes, not text: a public key, a sealed ticket or a whole record. Both ends
// must feed in identical bytes to arrive at the same key.
AEAD NewAEAD(ByteView context, ByteView key, bool useAES) {
  std::array<uint8_t, 32> k;
  crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), key, k);
  // A 32-byte key always fits both rows.
  auto a = crypto::Aead::New(useAES ? crypto::AeadKind::Aes256Gcm : crypto::AeadKind::ChaCha20Poly1305, k);
  return AEAD(std::move(a).value());
}

// CTR mode XORs the same stream either way, so Encrypt serves for masking and unmasking alike.
// Each call starts a new stream, so a caller that wants to continue one must keep the object.
crypto::KeystreamPtr NewCTR(ByteView key, ByteView iv) {
  std::array<uint8_t, 32> k;
  crypto::Blake3DeriveKey("VLESS", key, k);
  auto s = crypto::NewKeystream(crypto::StreamKind::Aes256Ctr, k, iv, crypto::Direction::Encrypt);
  return std::move(s).value();
}

Header DecodeHeader(ByteView h) {
  Header r;
  // When the first three bytes fit, a length out of range is refused but still reported, and walk
  // goes by it. Both ends see the same header and so skip alike.
  if (h.size() >= 5 && h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) r.length = size_t(h[3]) << 8 | h[4];
  if (r.length < MinRecordBody || r.length > MaxRecordBody) {
    std::string text = "invalid header: [";
    for (size_t i = 0; i < 5 && i < h.size(); ++i) {
      if (i) text += ' ';
      text += std::to_string(h[i]);
    }
    text += ']';
    r.err = Error::WithCause(std::move(text), ErrInvalidHeader());
  }
  return r;
}

// ---- XorConn ----

namespace {

// Walks a stretch of the stream: bodies pass, header bytes are masked (out:
// collected plain, then masked; in: unmasked, then collected). With a whole
// header collected, its length says how many bytes pass next.
Error walk(uint8_t* b, size_t n, size_t& skip, std::array<uint8_t, 5>& hdr, size_t& hdrLen, crypto::Keystream* ks,
           bool outgoing) {
  size_t i = 0;
  while (i < n) {
    if (skip > 0) {
      size_t k = std::min(skip, n - i);
      i += k;
      skip -= k;
      continue;
    }
    if (!ks) return Error::New("vless encryption: header mask not ready");
    // A header may be split over calls, which is why hdr and hdrLen belong to the caller: after 3
    // bytes in one call, the next takes 5 - 3 = 2 and then decodes the length.
    size_t k = std::min(5 - hdrLen, n - i);
    std::span<uint8_t> s(b + i, k);
    if (outgoing) {
      std::memcpy(hdr.data() + hdrLen, s.data(), k);
      ks->XorInPlace(s);
    } else {
      ks->XorInPlace(s);
      std::memcpy(hdr.data() + hdrLen, s.data(), k);
    }
    hdrLen += k;
    i += k;
    if (hdrLen == 5) {
      skip = DecodeHeader(hdr).length;  // 0 for a non-record: the next 5 bytes are a header again
      hdrLen = 0;
    }
  }
  return {};
}

}  // namespace

XorConn::XorConn(platform::net::ConnPtr c, crypto::KeystreamPtr ctr, crypto::KeystreamPtr peerCTR, size_t outSkip,
                 size_t inSkip)
    : ForwardingConn(std::move(c)),
      ctr_(std::move(ctr)),
      peerCTR_(std::move(peerCTR)),
      outSkip_(outSkip),
      inSkip_(inSkip) {}

void XorConn::SetPeerCTR(crypto::KeystreamPtr ctr) {
  std::lock_guard lk(rmu_);
  peerCTR_ = std::move(ctr);
}

IoResult XorConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  // Held over both the masking and the write, so bytes leave in the order in which the keystream
  // was used on them.
  std::lock_guard lk(wmu_);
  // Masked in a copy: the caller's bytes stay as they were.
  wbuf_.assign(p.begin(), p.end());
  if (Error e = walk(wbuf_.data(), wbuf_.size(), outSkip_, outHeader_, outHeaderLen_, ctr_.get(), true)) {
    return {0, e};
  }
  auto w = inner_->Write(wbuf_);
  if (w.err) return {0, w.err};
  return {p.size(), {}};
}

IoResult XorConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  auto r = inner_->Read(p);
  if (r.n > 0) {
    std::lock_guard lk(rmu_);
    if (Error e = walk(p.data(), r.n, inSkip_, inHeader_, inHeaderLen_, peerCTR_.get(), false)) return {0, e};
  }
  return r;
}

// ---- CommonConn ----

CommonConn::CommonConn(platform::net::ConnPtr c, bool useAES) : ForwardingConn(std::move(c)), useAES_(useAES) {}

IoResult CommonConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard lk(wmu_);
  if (!aead_) return {0, Error::New("vless encryption: connection not ready")};
  constexpr size_t kScratch = 5 + MaxRecordPlain + TagSize;
  platform::pool::Slice s = platform::pool::Get(kScratch);
  struct Back {
    platform::pool::Slice& s;
    ~Back() { platform::pool::Put(s); }
  } back{s};
  uint8_t* rec = s.ptr;
  for (size_t off = 0; off < p.size();) {
    size_t n = std::min(MaxRecordPlain, p.size() - off);
    size_t body = n + TagSize;
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = uint8_t(body >> 8);
    rec[4] = uint8_t(body);
    // Read before Seal moves the counter: at MaxNonce the coming seal wraps. The reading side
    // makes the same test, so both ends change keys at the same record.
    bool renew = aead_->Counter() == MaxNonce;
    if (Error e = aead_->Seal({rec + 5, body}, p.subspan(off, n), {rec, 5})) return {0, e};
    ByteView record(rec, 5 + body);
    // The record sealed with the wrapped nonce is the last one under this
    // key; the next key is bound to it.
    if (renew) aead_.emplace(NewAEAD(record, unitedKey_, useAES_));
    IoResult w;
    // After a ticket handshake this holds the hello, which leaves in one write with the first
    // record and is not sent again.
    if (!preWrite_.empty()) {
      Bytes all = std::move(preWrite_);
      preWrite_.clear();
      all.insert(all.end(), record.begin(), record.end());
      w = inner_->Write(all);
    } else {
      w = inner_->Write(record);
    }
    if (w.err) return {0, w.err};
    off += n;
  }
  return {p.size(), {}};
}

// Hands over the plaintext that was opened but not yet returned by Read, and empties the range so
// that it is not delivered twice.
Bytes CommonConn::TakeInput() {
  std::lock_guard lk(rmu_);
  Bytes out(rawInput_.begin() + long(inputPos_), rawInput_.begin() + long(inputEnd_));
  inputPos_ = inputEnd_ = 0;
  return out;
}

IoResult CommonConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard lk(rmu_);
  if (failed_) return {0, failed_};
  return read(p);
}

IoResult CommonConn::read(std::span<uint8_t> p) {
  // A failure part way through a record leaves the stream out of step; one
  // before its first byte (a deadline, say) does not.
  auto fail = [&](Error e) -> IoResult {
    failed_ = e;
    return {0, e};
  };
  // Unset after a ticket handshake: the server's answer then begins with 16 random bytes, the
  // context of the receiving key. Exactly 16 bytes are read, so the XorConn has its inbound mask
  // before the first header byte passes through it.
  if (!peerAead_) {
    std::array<uint8_t, 16> random;
    auto r = runtime::ReadFull(*inner_, random);
    if (r.err) return r.n ? fail(r.err) : IoResult{0, r.err};
    peerAead_.emplace(NewAEAD(random, unitedKey_, useAES_));
    if (auto* x = dynamic_cast<XorConn*>(inner_.get())) x->SetPeerCTR(NewCTR(unitedKey_, random));
  }
  if (peerPadding_) {
    size_t n = *peerPadding_;
    Bytes pad(n);
    auto r = runtime::ReadFull(*inner_, pad);
    if (r.err) return fail(r.err);
    // The content is dropped, but it has to be opened: that checks it and moves the counter on, so
    // the first record meets the right nonce.
    if (auto o = peerAead_->Open(pad); !o) return fail(o.error());
    peerPadding_.reset();
  }
  if (inputPos_ < inputEnd_) {
    size_t n = std::min(p.size(), inputEnd_ - inputPos_);
    std::memcpy(p.data(), rawInput_.data() + inputPos_, n);
    inputPos_ += n;
    return {n, {}};
  }
  std::array<uint8_t, 5> hdr;
  auto r = runtime::ReadFull(*inner_, hdr);
  if (r.err) return r.n ? fail(r.err) : IoResult{0, r.err};
  Header h = DecodeHeader(hdr);
  if (h.err) {
    // Handshake sets client_ when it uses a ticket, and the first valid header clears it. Until
    // then a header that is no record is taken as the ticket being refused. The stored ticket is
    // expired only if unitedKey_ still begins with pfsKey_; otherwise another handshake has
    // replaced it, and the newer one stays usable.
    if (client_ && runtime::Is(h.err, ErrInvalidHeader())) {
      {
        std::unique_lock cl(client_->mu_);
        const Bytes& pfs = client_->pfsKey_;
        if (!pfs.empty() && unitedKey_.size() >= pfs.size() &&
            platform::crypto::ConstantTimeEqual(pfs, std::span(unitedKey_).first(pfs.size()))) {
          client_->expire_ = std::chrono::system_clock::now();
        }
      }
      return fail(ErrNewHandshakeNeeded());
    }
    return fail(h.err);
  }
  client_.reset();
  // rawInput_ only grows and is reused; a plaintext opened in place stays
  // there until it has been handed out.
  if (rawInput_.size() < h.length) rawInput_.resize(h.length);
  std::span<uint8_t> body(rawInput_.data(), h.length);
  r = runtime::ReadFull(*inner_, body);
  if (r.err) return fail(r.err);
  size_t plain = h.length - TagSize;
  std::optional<AEAD> nextPeer;
  // The next key is derived from the sealed bytes, so this must come before Open, which may write
  // the plaintext over body. It takes over only after Open, as this record is still under the old
  // key.
  if (peerAead_->Counter() == MaxNonce) {
    Bytes rec(hdr.begin(), hdr.end());
    rec.insert(rec.end(), body.begin(), body.end());
    nextPeer.emplace(NewAEAD(rec, unitedKey_, useAES_));
  }
  // A record that fits is opened straight into p. Otherwise it is opened in rawInput_ and handed
  // out in parts: with 1000 plain bytes and a p of 300, this call returns 300 and sets inputPos_
  // to 300 and inputEnd_ to 1000, and later calls return 300, 300 and 100.
  bool direct = plain <= p.size();
  Error e = peerAead_->Open(direct ? p.first(plain) : body.first(plain), body, hdr);
  if (nextPeer) peerAead_.emplace(std::move(*nextPeer));
  if (e) return fail(e);
  if (direct) return {plain, {}};
  std::memcpy(p.data(), body.data(), p.size());
  inputPos_ = p.size();
  inputEnd_ = plain;
  return {p.size(), {}};
}

}  // namespace zantor::transport::vless::encryption
