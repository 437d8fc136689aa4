/*
 * Turns a byte stream into sealed chunks and back again. Writer cuts the payload into pieces of at
 * most max_ bytes and seals each with two nonces; Write sends them through inner_, while
 * AppendChunks leaves them in the caller's buffer, and both draw on one nonce sequence under
 * access_. Chunks must therefore reach the peer in the order they were sealed. Reader opens one
 * chunk at a time into buf_ and hands it out over as many reads as the caller needs.
 */
#include "protocol/shadowsocks/shadowio.h"

#include <algorithm>
#include <cstring>

namespace zantor::protocol::shadowsocks::shadowio {

Writer::Writer(runtime::Writer* inner, Aead aead, size_t maxPacketSize)
    : inner_(inner), aead_(std::move(aead)), max_(maxPacketSize), nonce_(aead_.NonceSize(), 0) {}

// Callers hold access_ and give out room for piece.size() + 34 bytes. The piece must be at most
// 65535 bytes, as only 16 bits of its length are kept: 7234 goes out as 0x1C 0x42.
Error Writer::sealChunk(uint8_t* out, ByteView piece) {
  uint8_t len[2] = {uint8_t(piece.size() >> 8), uint8_t(piece.size())};
  if (Error e = aead_.Seal(std::span<uint8_t>(out, kLenSealed), nonce_, len, {})) return e;
  IncrementNonce(nonce_);
  if (Error e = aead_.Seal(std::span<uint8_t>(out + kLenSealed, piece.size() + kOverhead), nonce_, piece, {}))
    return e;
  IncrementNonce(nonce_);
  return {};
}

Error Writer::AppendChunks(Bytes& out, ByteView p) {
  std::lock_guard lock(access_);
  for (size_t off = 0; off < p.size();) {
    size_t n = std::min(max_, p.size() - off);
    size_t at = out.size();
    out.resize(at + n + kLenSealed + kOverhead);
    if (Error e = sealChunk(out.data() + at, p.subspan(off, n))) return e;
    off += n;
  }
  return {};
}

IoResult Writer::Write(ByteView p) {
  if (p.empty()) return {};
  std::lock_guard lock(access_);
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min(max_, p.size() - done);
    buf_.resize(n + kLenSealed + kOverhead);
    if (Error e = sealChunk(buf_.data(), p.subspan(done, n))) return {done, e};
    // done counts payload only, so a chunk whose write fails adds nothing although its nonces are
    // spent.
    if (IoResult w = inner_->Write(buf_); w.err) return {done, w.err};
    done += n;
  }
  return {done, {}};
}

Reader::Reader(runtime::Reader* inner, Aead aead)
    : inner_(inner), aead_(std::move(aead)), nonce_(aead_.NonceSize(), 0) {}

Error Reader::readChunk() {
  uint8_t hdr[kLenSealed];
  IoResult r = runtime::ReadFull(*inner_, hdr);
  if (r.err) {
    // Nothing of the chunk read yet: the stream is still in step (a
    // deadline, or the clean end between chunks).
    if (r.n != 0) broken_ = r.err;
    return r.err;
  }
  uint8_t len[2];
  if (Error e = aead_.Open(len, nonce_, hdr, {})) return broken_ = e;
  IncrementNonce(nonce_);
  size_t n = size_t(len[0]) << 8 | len[1];
  buf_.resize(n + kOverhead);
  r = runtime::ReadFull(*inner_, buf_);
  if (r.err) return broken_ = (r.err == runtime::ErrEOF ? runtime::ErrUnexpectedEOF : r.err);
  // Opened in place: the first n bytes become plaintext, and end_ = n keeps the tag's bytes from
  // the caller.
  if (Error e = aead_.Open(buf_, nonce_, buf_, {})) return broken_ = e;
  IncrementNonce(nonce_);
  off_ = 0;
  end_ = n;
  return {};
}

IoResult Reader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (broken_) return {0, broken_};
  while (off_ == end_)
    if (Error e = readChunk()) return {0, e};
  size_t n = std::min(p.size(), end_ - off_);
  std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  return {n, {}};
}

}  // namespace zantor::protocol::shadowsocks::shadowio
