/*
 * Seals written bytes into length-prefixed records and opens them again on reading, with a cipher
 * derived per epoch from a base key. Each direction has its own mutex, base key, cached cipher and
 * position, so a read and a write can run at once; replacing the keys takes both mutexes. A frame
 * is a 2-byte length, a 12-byte header and the sealed body. The method "none" bypasses all of this
 * and passes bytes straight to the inner connection.
 */
#include "transport/sudoku/crypto/record.h"

#include <cstring>

#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"

namespace zantor::transport::sudoku::crypto {

using runtime::Error;
using runtime::IoResult;
namespace pc = platform::crypto;

namespace {

constexpr size_t kHeader = 12;          // epoch + sequence number
constexpr size_t kMaxBody = 65535;      // the length field
constexpr size_t kMaxSealed = 65523;    // kMaxBody - kHeader
constexpr uint32_t kMaxEpochJump = 8;

std::atomic<int64_t> gRekeyLimit{int64_t(32) << 20};

Error checkKey(std::span<const uint8_t> k, const char* which) {
  if (k.size() >= 32) return {};
  return runtime::Wrapf(runtime::Errorf("need at least 32 bytes, got {}", k.size()), "invalid {} base key", which);
}

template <class T>
runtime::Result<T> randomCounter() {
  for (;;) {
    uint8_t b[sizeof(T)];
    pc::RandomBytes(b);
    T v = 0;
    for (uint8_t x : b) v = T(v << 8 | x);
    // Zero and the all-ones value are redrawn, so a fresh counter can be raised once without
    // wrapping to zero.
    if (v != 0 && v != T(~T(0))) return v;
  }
}

}  // namespace

int64_t rekeyLimit() { return gRekeyLimit.load(std::memory_order_relaxed); }
void setRekeyLimitForTest(int64_t limit) { gRekeyLimit.store(limit, std::memory_order_relaxed); }

RecordConn::RecordConn(platform::net::ConnPtr c, std::string method)
    : ForwardingConn(std::move(c)), method_(std::move(method)) {}

runtime::Result<RecordConnPtr> RecordConn::New(platform::net::ConnPtr c, std::string method,
                                               std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey) {
  if (!c) return Error::New("nil conn");
  if (method.empty()) method = "chacha20-poly1305";
  // With "none" the base keys are unused, so their length does not matter.
  if (method != "none") {
    if (Error e = checkKey(sendKey, "send")) return e;
    if (Error e = checkKey(recvKey, "recv")) return e;
  }
  auto rc = std::make_shared<RecordConn>(std::move(c), std::move(method));
  rc->baseSend_.assign(sendKey.begin(), sendKey.end());
  rc->baseRecv_.assign(recvKey.begin(), recvKey.end());
  if (Error e = rc->resetTrafficState()) return e;
  return rc;
}

Error RecordConn::resetTrafficState() {
  // The send side starts at a random position, and the receive side forgets its own, so the peer's
  // next record may carry any epoch and sequence number.
  auto epoch = randomCounter<uint32_t>();
  auto seq = randomCounter<uint64_t>();
  sendEpoch_ = *epoch;
  sendSeq_ = *seq;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  recvInitialized_ = false;
  return {};
}

// The key is HMAC-SHA256 under the base key over the label, the method name and the big-endian
// epoch, so a change in any of them gives another key. AES-128 takes the first 16 of the 32 bytes.
runtime::Result<pc::Aead> RecordConn::newAEADFor(const std::vector<uint8_t>& base, uint32_t epoch) {
  std::vector<uint8_t> msg;
  msg.reserve(14 + method_.size() + 4);
  const std::string_view label = "sudoku-record:";
  msg.insert(msg.end(), label.begin(), label.end());
  msg.insert(msg.end(), method_.begin(), method_.end());
  uint8_t e[4];
  connutil::PutBe32(e, epoch);
  msg.insert(msg.end(), e, e + 4);
  auto key = pc::Hmac(pc::Hash::Sha256, base, msg);
  runtime::Result<pc::Aead> a = Error::New("");
  if (method_ == "aes-128-gcm") {
    a = pc::Aead::New(pc::AeadKind::Aes128Gcm, std::span(key).first(16));
  } else if (method_ == "chacha20-poly1305") {
    a = pc::Aead::New(pc::AeadKind::ChaCha20Poly1305, key);
  } else {
    a = runtime::Errorf("unsupported cipher: {}", method_);
  }
  pc::Wipe(key);
  return a;
}

std::pair<uint32_t, uint64_t> RecordConn::sendPositionForTest() {
  std::lock_guard lk(writeMu_);
  return {sendEpoch_, sendSeq_};
}

IoResult RecordConn::Write(std::span<const uint8_t> p) {
  if (!inner_) return {0, runtime::ErrClosed};
  if (method_ == "none") return inner_->Write(p);
  std::lock_guard lk(writeMu_);
  size_t done = 0;
  while (done < p.size()) {
    // The cipher is kept while the epoch stands still and derived again on the first record after
    // it moves.
    if (!sendAEAD_ || sendAEADEpoch_ != sendEpoch_) {
      auto a = newAEADFor(baseSend_, sendEpoch_);
      if (!a) return {done, a.error()};
      sendAEAD_.emplace(std::move(a).value());
      sendAEADEpoch_ = sendEpoch_;
    }
    // The length field must cover header, plaintext and tag. With a 16-byte tag a chunk holds at
    // most 65523 - 16 = 65507 bytes, and 12 + 65507 + 16 = 65535 just fits.
    size_t limit = kMaxSealed - sendAEAD_->Overhead();
    size_t chunk = std::min(limit, p.size() - done);
    writeFrame_.resize(2 + kHeader + chunk + sendAEAD_->Overhead());
    uint8_t* f = writeFrame_.data();
    connutil::PutBe16(f, uint16_t(kHeader + chunk + sendAEAD_->Overhead()));
    connutil::PutBe32(f + 2, sendEpoch_);
    connutil::PutBe64(f + 6, sendSeq_);
    // The header already holds the old number. Advancing before sealing means a failed seal or
    // write still uses the number up, so its nonce is not repeated under this key.
    sendSeq_++;
    std::span<const uint8_t> hdr(f + 2, kHeader);
    if (Error e = sendAEAD_->Seal(std::span(f + 14, chunk + sendAEAD_->Overhead()), hdr, p.subspan(done, chunk), hdr)) {
      return {done, e};
    }
    if (auto w = inner_->Write(writeFrame_); w.err) return {done, w.err};
    done += chunk;
    sendBytes_ += int64_t(chunk);
    // sendBytes_ is a running total that an epoch change does not reset, hence the growing
    // threshold: at the default limit the epoch moves at 32 MiB, then at 64 MiB. The sequence
    // number is redrawn, as the new epoch has a new key.
    if (sendBytes_ >= rekeyLimit() * int64_t(sendEpochUpdates_ + 1)) {
      sendEpoch_++;
      sendEpochUpdates_++;
      sendSeq_ = *randomCounter<uint64_t>();
    }
  }
  return {done, {}};
}

// Within an epoch the sequence number must match exactly; a later epoch may start at any number,
// since the sender redraws it. With recvEpoch_ at 5, epoch 4 is refused, 13 passes as a jump of 8,
// and 14 is refused.
Error RecordConn::validateRecvPosition(uint32_t e, uint64_t s) const {
  if (!recvInitialized_) return {};
  if (e < recvEpoch_) return runtime::Errorf("replayed epoch: got {} want >={}", e, recvEpoch_);
  if (e == recvEpoch_ && s != recvSeq_) return runtime::Errorf("out of order: epoch={} got={} want={}", e, s, recvSeq_);
  if (e > recvEpoch_ && e - recvEpoch_ > kMaxEpochJump) {
    return runtime::Errorf("epoch jump too large: got={} want<={}", e - recvEpoch_, kMaxEpochJump);
  }
  return {};
}

IoResult RecordConn::Read(std::span<uint8_t> p) {
  if (!inner_) return {0, runtime::ErrClosed};
  if (method_ == "none") return inner_->Read(p);
  if (p.empty()) return {};
  std::lock_guard lk(readMu_);
  // Plaintext left from the last record is served first, without touching the connection, so one
  // call does not join two records.
  if (readOff_ < readEnd_) {
    size_t n = std::min(p.size(), readEnd_ - readOff_);
    std::memcpy(p.data(), readBuf_.data() + readOff_, n);
    readOff_ += n;
    return {n, {}};
  }
  uint8_t lenBuf[2];
  if (auto r = runtime::ReadFull(*inner_, lenBuf); r.err) return {0, r.err};
  size_t len = connutil::Be16(lenBuf);
  if (len < kHeader) {
    return {0, Error::New("frame too short")};
  }
  // The buffer grows but does not shrink, so len and readEnd_, not its size, bound the current
  // record.
  readBuf_.resize(std::max(readBuf_.size(), len));
  if (auto r = runtime::ReadFull(*inner_, std::span(readBuf_.data(), len)); r.err) {
    readOff_ = readEnd_ = 0;
    // The length was already read, so an end here cuts a record short and must not look like a
    // normal end of stream.
    return {0, runtime::Is(r.err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : r.err};
  }
  uint32_t e = connutil::Be32(readBuf_.data());
  uint64_t s = connutil::Be64(readBuf_.data() + 4);
  readOff_ = readEnd_ = 0;
  if (Error err = validateRecvPosition(e, s)) return {0, err};
  if (!recvAEAD_ || recvAEADEpoch_ != e) {
    auto a = newAEADFor(baseRecv_, e);
    if (!a) return {0, a.error()};
    recvAEAD_.emplace(std::move(a).value());
    recvAEADEpoch_ = e;
  }
  std::span<const uint8_t> hdr(readBuf_.data(), kHeader);
  std::span<const uint8_t> ct(readBuf_.data() + kHeader, len - kHeader);
  if (ct.size() < recvAEAD_->Overhead()) {
    return {0, runtime::Wrapf(pc::Aead::ErrOpen(), "decryption failed: epoch={} seq={}", e, s)};
  }
  size_t ptLen = ct.size() - recvAEAD_->Overhead();
  // Decryption is in place: the plaintext overwrites the ciphertext right after the header, which
  // stays intact as nonce and additional data.
  if (Error err = recvAEAD_->Open(std::span(readBuf_.data() + kHeader, ptLen), hdr, ct, hdr)) {
    return {0, runtime::Wrapf(err, "decryption failed: epoch={} seq={}", e, s)};
  }
  // The position moves only after the record has opened, so a header that fails authentication
  // cannot shift what is expected next.
  recvEpoch_ = e;
  recvSeq_ = s + 1;
  recvInitialized_ = true;
  // An authentic record without plaintext reads as end of stream. Write does not produce one,
  // since empty input skips its loop.
  if (ptLen == 0) return {0, runtime::ErrEOF};
  readOff_ = kHeader;
  readEnd_ = kHeader + ptLen;
  size_t n = std::min(p.size(), ptLen);
  std::memcpy(p.data(), readBuf_.data() + readOff_, n);
  readOff_ += n;
  return {n, {}};
}

Error RecordConn::Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey) {
  if (!inner_) return Error::New("nil conn");
  if (method_ != "none") {
    if (Error e = checkKey(sendKey, "send")) return e;
    if (Error e = checkKey(recvKey, "recv")) return e;
  }
  // Read holds readMu_ while it waits for data, so this call blocks until a pending Read returns.
  // Unread plaintext is dropped below.
  std::lock_guard w(writeMu_);
  std::lock_guard r(readMu_);
  baseSend_.assign(sendKey.begin(), sendKey.end());
  baseRecv_.assign(recvKey.begin(), recvKey.end());
  Error e = resetTrafficState();
  readOff_ = readEnd_ = 0;
  // The cached ciphers are matched by epoch number alone, so one kept from the old base keys could
  // be reused if the same epoch came up again.
  sendAEAD_.reset();
  recvAEAD_.reset();
  sendAEADEpoch_ = recvAEADEpoch_ = 0;
  return e;
}

// A null connection counts as success. Only ErrNoHalfClose leads to a full close; other errors are
// returned with the connection left open.
Error TryCloseWrite(const platform::net::ConnPtr& c) {
  if (!c) return {};
  Error e = platform::bufio::ChainCloseWrite(platform::bufio::Layer(c));
  if (runtime::Is(e, platform::bufio::ErrNoHalfClose)) return c->Close();
  return e;
}

}  // namespace zantor::transport::sudoku::crypto
