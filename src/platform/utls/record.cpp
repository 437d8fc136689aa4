/*
 * Turns outgoing data into TLS records and received bytes back into typed plaintext. Received
 * bytes gather in one buffer; Next checks each header, lets the hooks see protected records first,
 * then decrypts in place, so the views it returns point into that buffer. Going out, Seal cuts
 * data into chunks and the write cipher lays each one, header included, into a reused buffer. Each
 * cipher counts its own records, and that count feeds the nonce or the MAC, so both ends must
 * handle records in the same order. The count moves on only after a record was sealed or
 * authenticated.
 */
#include "platform/utls/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/crypto/aead.h"
#include "platform/utls/hooks.h"

namespace zantor::platform::utls {

// Frees what a half-built CBC cipher holds too, which is why New12Cbc can simply return nullptr
// midway. The AEAD suites leave both contexts null, and EVP_CIPHER_CTX_free accepts that.
RecordCipher::~RecordCipher() {
  if (!macKey_.empty()) OPENSSL_cleanse(macKey_.data(), macKey_.size());
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

namespace {
// Maps the suite's cipher to the crypto layer's kind. Anything else, such as a CBC cipher, ends as
// nullptr, and New13 and New12 pass that on as their own failure.
std::unique_ptr<crypto::Aead> NewAead(Aead a, ByteView key) {
  crypto::AeadKind kind;
  switch (a) {
    case Aead::Aes128Gcm:
      kind = crypto::AeadKind::Aes128Gcm;
      break;
    case Aead::Aes256Gcm:
      kind = crypto::AeadKind::Aes256Gcm;
      break;
    case Aead::ChaCha20Poly1305:
      kind = crypto::AeadKind::ChaCha20Poly1305;
      break;
    default:
      return nullptr;
  }
  auto r = crypto::Aead::New(kind, key);
  if (!r) return nullptr;
  return std::make_unique<crypto::Aead>(std::move(*r));
}
}  // namespace

std::unique_ptr<RecordCipher> RecordCipher::New13(Aead a, ByteView key, ByteView iv) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<RecordCipher> c(new RecordCipher);
  c->tls13_ = true;
  if (iv.size() != 12 || !(c->aead_ = NewAead(a, key))) return nullptr;
  std::memcpy(c->iv_, iv.data(), 12);
  return c;
}

std::unique_ptr<RecordCipher> RecordCipher::New12(Aead a, ByteView key, ByteView iv) {
  std::unique_ptr<RecordCipher> c(new RecordCipher);
  // This flag decides the iv length here, and later the nonce layout, the record overhead and
  // whether 8 nonce bytes precede the ciphertext.
  c->explicitNonce_ = a != Aead::ChaCha20Poly1305;
  size_t ivLen = c->explicitNonce_ ? 4 : 12;
  if (iv.size() != ivLen || !(c->aead_ = NewAead(a, key))) return nullptr;
  std::memcpy(c->iv_, iv.data(), ivLen);
  return c;
}

// Builds both directions' contexts, though a cipher object serves one direction. The MAC key's
// length doubles as the MAC's output length everywhere below, hence the check for 20, 32 or 48.
std::unique_ptr<RecordCipher> RecordCipher::New12Cbc(Aead a, ByteView key, ByteView macKey) {
  std::unique_ptr<RecordCipher> c(new RecordCipher);
  c->enc_ = EVP_CIPHER_CTX_new();
  c->dec_ = EVP_CIPHER_CTX_new();
  if (key.size() != AeadKeySize(a) || !(macKey.size() == 20 || macKey.size() == 32 || macKey.size() == 48) ||
      !c->enc_ || !c->dec_ || EVP_EncryptInit_ex(c->enc_, AeadCipher(a), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec_, AeadCipher(a), nullptr, key.data(), nullptr) != 1)
    return nullptr;
  // TLS padding is written and checked by hand, since its bytes hold the padding length minus one,
  // unlike the library's own scheme. With library padding on, decryption would also hold back the
  // last block.
  EVP_CIPHER_CTX_set_padding(c->enc_, 0);
  EVP_CIPHER_CTX_set_padding(c->dec_, 0);
  // A non-empty macKey_ is what sends SealTo and Open down the CBC path.
  c->macKey_.assign(macKey.begin(), macKey.end());
  c->mac_ = CbcMac::New(macKey);
  if (!c->mac_) return nullptr;
  return c;
}

// The MAC header: seq || type || version || length.
void RecordCipher::MacHeader(uint8_t type, size_t len, uint8_t hdr[13]) const {
  // The sequence number goes in big-endian: 258 gives hdr[6] = 1 and hdr[7] = 2.
  for (int i = 0; i < 8; i++) hdr[i] = uint8_t(seq_ >> (56 - 8 * i));
  hdr[8] = type;
  hdr[9] = 3;
  hdr[10] = 3;
  hdr[11] = uint8_t(len >> 8);
  hdr[12] = uint8_t(len);
}

// MAC first, then encrypt: the body is IV, then encrypted data, MAC and padding. With 10 bytes of
// data and a 20-byte MAC, inner is 30, padLen is 2 (two bytes of value 1) and bodyLen is 48. When
// inner is already a multiple of 16, a full 16 bytes are added, because the length byte must
// exist.
size_t RecordCipher::SealCbc(uint8_t type, ByteView plaintext, uint8_t* h) {
  size_t macLen = macKey_.size();
  size_t inner = plaintext.size() + macLen;
  size_t padLen = 16 - inner % 16;  // 1..16 bytes, each padLen - 1
  size_t bodyLen = 16 + inner + padLen;
  h[0] = type;
  h[1] = 3;
  h[2] = 3;
  h[3] = uint8_t(bodyLen >> 8);
  h[4] = uint8_t(bodyLen);
  uint8_t* iv = h + kRecordHeader;
  uint8_t* p = iv + 16;
  if (RAND_bytes(iv, 16) != 1) return 0;
  if (!plaintext.empty()) std::memcpy(p, plaintext.data(), plaintext.size());
  uint8_t hdr[13];
  MacHeader(type, plaintext.size(), hdr);
  // The length is no secret to the sender, so the minimum and maximum are simply the real length.
  mac_->Digest(hdr, p, plaintext.size(), plaintext.size(), plaintext.size(), p + plaintext.size());
  std::memset(p + inner, int(padLen - 1), padLen);
  int n = 0;
  // Null cipher and key arguments keep those set by New12Cbc and change just the IV.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(enc_, p, &n, p, int(inner + padLen)) != 1)
    return 0;
  seq_++;
  return kRecordHeader + bodyLen;
}

bool RecordCipher::OpenCbc(ByteView header, std::span<uint8_t> body, std::span<uint8_t>& plain) {
  size_t macLen = macKey_.size();
  // The smallest body is the IV plus the MAC and one padding byte, rounded up to whole blocks: 48
  // bytes for a 20-byte MAC, 64 for a 32-byte one. The subtractions below rely on this to stay
  // above zero.
  if (body.size() < 16 + ((macLen + 1 + 15) / 16) * 16 || body.size() % 16 != 0) return false;
  static_assert(EVP_MAX_MD_SIZE >= 48);
  uint8_t* iv = body.data();
  uint8_t* p = iv + 16;
  size_t len = body.size() - 16;
  int n = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(dec_, p, &n, p, int(len)) != 1)
    return false;
  // Padding check without branches on the secret padding length: every
  // byte of the maximal padding area is examined, masked by whether it
  // belongs to the padding.
  size_t padLen = p[len - 1];
  size_t good = ~size_t(0);
  // good stays all-ones only when padLen + 1 + macLen <= len.
  size_t need = padLen + 1 + macLen;
  // Subtracting a 0 or 1 from zero turns a comparison into an all-zeros or all-ones mask.
  good &= size_t(0) - size_t(need <= len);
  // The length byte is at most 255, so with itself the padding spans at most 256 bytes.
  size_t toCheck = std::min<size_t>(256, len);
  for (size_t i = 1; i <= toCheck; i++) {
    // With padLen 3 the mask covers i = 1 to 4, the three padding bytes and the length byte, each
    // of which must hold 3.
    size_t inPad = size_t(0) - size_t(i <= padLen + 1);
    good &= ~(inPad & size_t(p[len - i] != padLen ? ~size_t(0) : 0));
  }
  // The data length, selected without a branch: with bad padding the MAC
  // is still computed (over an assumed empty padding) and then fails.
  size_t dataLen = (good & (len - macLen - padLen - 1)) | (~good & (len - macLen - 1));
  // The received MAC, copied out of a secret position with a scan over
  // every position it could start at.
  uint8_t recvMac[EVP_MAX_MD_SIZE] = {};
  // The longest padding puts the MAC at len - macLen - 256, so no earlier start is possible.
  size_t scanStart = len > macLen + 256 ? len - macLen - 256 : 0;
  for (size_t i = scanStart; i + macLen <= len; i++) {
    // m is 0xff at the one matching offset and 0 elsewhere, so the OR collects just that copy.
    // With len 64, a 20-byte MAC and padLen 3, the match is at offset 40.
    uint8_t m = uint8_t(0) - uint8_t(i == dataLen);
    for (size_t j = 0; j < macLen; j++) recvMac[j] |= uint8_t(p[i + j] & m);
  }
  // The MAC runs over as many hash blocks whatever the padding said, so
  // its time tells nothing of the padding either.
  uint8_t mac[EVP_MAX_MD_SIZE];
  uint8_t hdr[13];
  MacHeader(header[0], dataLen, hdr);
  // One padding byte is the least possible and 256 the most, which gives these two bounds on the
  // data length.
  size_t maxData = len - macLen - 1;
  size_t minData = maxData > 255 ? maxData - 255 : 0;
  mac_->Digest(hdr, p, dataLen, minData, maxData, mac);
  bool macOk = CRYPTO_memcmp(mac, recvMac, macLen) == 0;
  // The single & evaluates both results, and bad padding and a bad MAC leave by the same return.
  if (!(macOk & (good != 0))) return false;
  seq_++;
  plain = std::span<uint8_t>(p, dataLen);
  return plain.size() <= kMaxPlaintext;
}

void RecordCipher::Nonce(uint8_t out[12]) const {
  // TLS 1.2 AES-GCM: the 4-byte salt, then the sequence number as the explicit part.
  if (explicitNonce_) {
    std::memcpy(out, iv_, 4);
    for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(seq_ >> (56 - 8 * i));
    return;
  }
  std::memcpy(out, iv_, 12);
  // The sequence number is XORed into the last 8 bytes, so the first 4 bytes of the iv stay as
  // they are.
  for (int i = 0; i < 8; i++) out[4 + i] ^= uint8_t(seq_ >> (56 - 8 * i));
}

// Reserves the worst case, then trims to what was written. A CBC record of 10 bytes with a 20-byte
// MAC reserves 67 and uses 53. On failure n is 0, so out returns to its old length.
bool RecordCipher::Seal(uint8_t type, ByteView plaintext, Bytes& out) {
  size_t start = out.size();
  out.resize(start + SealedSize(plaintext.size()));
  size_t n = SealTo(type, plaintext, out.data() + start);
  out.resize(start + n);
  return n != 0;
}

size_t RecordCipher::SealTo(uint8_t type, ByteView plaintext, uint8_t* h) {
  if (!macKey_.empty()) return SealCbc(type, plaintext, h);
  uint8_t nonce[12];
  Nonce(nonce);
  size_t inner = plaintext.size() + (tls13_ ? 1 : 0);
  size_t bodyLen = inner + kAeadTagSize + (explicitNonce_ ? 8 : 0);
  // TLS 1.3 shows every protected record as application data; the real type travels encrypted
  // after the plaintext.
  h[0] = tls13_ ? uint8_t(kApplicationData) : type;
  h[1] = 3;
  h[2] = 3;
  h[3] = uint8_t(bodyLen >> 8);
  h[4] = uint8_t(bodyLen);
  uint8_t* p = h + kRecordHeader;
  uint8_t aad[13];
  size_t aadLen;
  if (tls13_) {
    // The header itself is authenticated, so its length field must be final before this copy.
    std::memcpy(aad, h, 5);
    aadLen = 5;
  } else {
    for (int i = 0; i < 8; i++) aad[i] = uint8_t(seq_ >> (56 - 8 * i));
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    // TLS 1.2 authenticates the plaintext length, not the body length in the header.
    aad[11] = uint8_t(plaintext.size() >> 8);
    aad[12] = uint8_t(plaintext.size());
    aadLen = 13;
  }
  if (explicitNonce_) {
    // The receiver reads these 8 bytes to rebuild the nonce, so they go out unencrypted ahead of
    // the ciphertext.
    std::memcpy(p, nonce + 4, 8);
    p += 8;
  }
  // The record body is sealed in place: plaintext (and the TLS 1.3 inner
  // type) is laid out where the ciphertext goes.
  if (!plaintext.empty()) std::memmove(p, plaintext.data(), plaintext.size());
  if (tls13_) p[plaintext.size()] = type;
  if (aead_->Seal(std::span<uint8_t>(p, inner + kAeadTagSize), ByteView(nonce, sizeof nonce),
                  ByteView(p, inner), ByteView(aad, aadLen)))
    return 0;
  seq_++;
  return kRecordHeader + bodyLen;
}

bool RecordCipher::Open(ByteView header, std::span<uint8_t> body, uint8_t& type, std::span<uint8_t>& plain) {
  if (!macKey_.empty()) {
    type = header[0];
    return OpenCbc(header, body, plain);
  }
  size_t pre = explicitNonce_ ? 8 : 0;
  if (body.size() < pre + kAeadTagSize) return false;
  uint8_t nonce[12];
  Nonce(nonce);
  // The nonce comes from the record here, but the local sequence number still enters the
  // additional data below, so a replayed or reordered record fails the tag.
  if (explicitNonce_) std::memcpy(nonce + 4, body.data(), 8);
  uint8_t* ct = body.data() + pre;
  size_t ctLen = body.size() - pre - kAeadTagSize;
  uint8_t aad[13];
  size_t aadLen;
  if (tls13_) {
    std::memcpy(aad, header.data(), 5);
    aadLen = 5;
  } else {
    for (int i = 0; i < 8; i++) aad[i] = uint8_t(seq_ >> (56 - 8 * i));
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = uint8_t(ctLen >> 8);
    aad[12] = uint8_t(ctLen);
    aadLen = 13;
  }
  // The tag is checked in constant time by the AEAD.
  bool ok = !aead_->Open(std::span<uint8_t>(ct, ctLen), ByteView(nonce, sizeof nonce),
                         ByteView(ct, ctLen + kAeadTagSize), ByteView(aad, aadLen));
  if (!ok) return false;
  seq_++;
  if (tls13_) {
    // Strip the zero padding; the last non-zero byte is the real type.
    size_t i = ctLen;
    while (i > 0 && ct[i - 1] == 0) i--;
    // All zeros means there is no type byte, so the record is rejected. Otherwise, content of 2
    // data bytes, 23 and two zeros yields type 23 and a 2-byte plain.
    if (i == 0) return false;
    type = ct[i - 1];
    plain = std::span<uint8_t>(ct, i - 1);
    if (plain.size() > kMaxPlaintext) return false;
  } else {
    type = header[0];
    plain = std::span<uint8_t>(ct, ctLen);
  }
  return true;
}

namespace {
Error WithAlert(std::string text, uint8_t alert) {
  return Error::WithDetail(std::move(text), std::make_shared<AlertDetail>(alert));
}

// A record that breaks the framing: decode_error.
Error Malformed(std::string text) {
  return Error::WithDetail(std::move(text), std::make_shared<AlertDetail>(kAlertDecodeError),
                           RecordLayer::ErrMalformedRecord());
}

// Codes without a case fall through to their number, so 45 reads "alert(45)".
std::string AlertText(uint8_t d) {
  switch (d) {
    case kAlertCloseNotify:
      return "close notify";
    case kAlertUnexpectedMessage:
      return "unexpected message";
    case kAlertBadRecordMac:
      return "bad record MAC";
    case kAlertRecordOverflow:
      return "record overflow";
    case kAlertHandshakeFailure:
      return "handshake failure";
    case kAlertBadCertificate:
      return "bad certificate";
    case kAlertIllegalParameter:
      return "illegal parameter";
    case kAlertUnknownCa:
      return "unknown certificate authority";
    case kAlertDecodeError:
      return "error decoding message";
    case kAlertDecryptError:
      return "error decrypting message";
    case kAlertProtocolVersion:
      return "protocol version not supported";
    case kAlertInternalError:
      return "internal error";
    case 109:
      return "missing extension";
    case 112:
      return "unrecognized name";
    case 120:
      return "no application protocol";
    case 121:
      return "ECH required";
  }
  return "alert(" + std::to_string(d) + ")";
}

}  // namespace

Error RemoteAlert(uint8_t d) {
  return Error::New("remote error: tls: " + AlertText(d));
}


// 0 is also the value of close_notify, so a result of 0 cannot tell that alert from none.
uint8_t AlertOf(const Error& err) {
  const auto* d = runtime::As<AlertDetail>(err);
  return d ? d->alert : 0;
}

const Error& RecordLayer::ErrBadRecordMac() {
  static const Error e = WithAlert("local error: tls: bad record MAC", kAlertBadRecordMac);
  return e;
}

const Error& RecordLayer::ErrRecordOverflow() {
  static const Error e = WithAlert("local error: tls: record overflow", kAlertRecordOverflow);
  return e;
}

const Error& RecordLayer::ErrMalformedRecord() {
  static const Error e = Error::New("tls: malformed record");
  return e;
}

const Error& RecordLayer::ErrUnexpectedChangeCipherSpec() {
  static const Error e = WithAlert("tls: unexpected ChangeCipherSpec message", kAlertUnexpectedMessage);
  return e;
}

// Resetting both positions leaves the buffer's memory in place for reuse.
Bytes RecordLayer::TakeBuffered() {
  Bytes out(rbuf_.begin() + long(rpos_), rbuf_.begin() + long(rend_));
  rpos_ = rend_ = 0;
  return out;
}

std::span<uint8_t> RecordLayer::ReadSpace(size_t min) {
  // Moves the unread bytes to the front only when nothing is unread or the tail is too short for
  // min. This, like the resize below, invalidates views from an earlier Next.
  if (rpos_ > 0 && (rpos_ == rend_ || rbuf_.size() - rend_ < min)) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  // Room for a whole record of the largest size at least, so one read
  // usually brings a record in.
  size_t want = rend_ + std::max<size_t>(min, kRecordHeader + kMaxPlaintext + 2048 + 256);
  if (rbuf_.size() < want) rbuf_.resize(want);
  return std::span<uint8_t>(rbuf_.data() + rend_, rbuf_.size() - rend_);
}

void RecordLayer::Push(ByteView b) {
  auto space = ReadSpace(b.size());
  if (!b.empty()) std::memcpy(space.data(), b.data(), b.size());
  Commit(b.size());
}

// Works in two stages, as the length is unknown until the header is whole. With 3 bytes buffered
// it returns 2; with 25 bytes of a record whose body is 100, it returns 80.
size_t RecordLayer::Missing() const {
  size_t have = rend_ - rpos_;
  if (have < kRecordHeader) return kRecordHeader - have;
  const uint8_t* h = rbuf_.data() + rpos_;
  size_t len = size_t(h[3]) << 8 | h[4];
  return have >= kRecordHeader + len ? 0 : kRecordHeader + len - have;
}

Result<bool> RecordLayer::Next(Record& rec) {
  for (;;) {
    size_t have = rend_ - rpos_;
    if (have < kRecordHeader) return false;
    uint8_t* h = rbuf_.data() + rpos_;
    uint8_t type = h[0];
    size_t len = size_t(h[3]) << 8 | h[4];
    if (type < kChangeCipherSpec || type > kApplicationData)
      return Malformed("tls: first record does not look like a TLS handshake");
    if (h[1] != 3) return Malformed("tls: received record with unsupported version");
    // RFC 8446 5.2 and RFC 5246 6.2.3: 2^14 + 256 (1.3) and + 2048 (1.2).
    size_t limit = kMaxPlaintext + (rc_ ? (rc_->Tls13() ? 256 : 2048) : 0);
    // Checked before the body is complete, so a bad length fails at once instead of after
    // buffering. The limit is 16384 unprotected, 16640 for TLS 1.3 and 18432 for TLS 1.2.
    if (len > limit) return Malformed("tls: oversized record received");
    if (len == 0 && type != kApplicationData) return Malformed("tls: received empty record");
    if (have < kRecordHeader + len) return false;
    std::span<uint8_t> body(h + kRecordHeader, len);
    rpos_ += kRecordHeader + len;
    // In TLS 1.3 a ChangeCipherSpec arrives unencrypted even when a read cipher is set, so it
    // takes the plaintext branch and uses no sequence number.
    if (rc_ && !(type == kChangeCipherSpec && rc_->Tls13())) {
      if (hooks_) {
        auto taken = hooks_->OnRecord(std::span<uint8_t>(h, kRecordHeader + len), *rc_, rec.type, rec.data);
        if (!taken) return taken.error();
        // The hook has taken the record and rec holds what it left there; on false the record is
        // opened normally.
        if (*taken) return true;
      }
      if (!rc_->Open(ByteView(h, kRecordHeader), body, rec.type, rec.data)) return ErrBadRecordMac();
      // RFC 5246 6.2.3 and RFC 8446 5.2: never more than 2^14 bytes of
      // plaintext, whatever the cipher allowed.
      if (rec.data.size() > kMaxPlaintext) return ErrRecordOverflow();
    } else {
      if (type == kChangeCipherSpec && skipCcs_) {
        if (len != 1 || body[0] != 1) return Malformed("tls: invalid ChangeCipherSpec message");
        // A server sends one, after its first hello (RFC 8446 D.4).
        if (ccsSkipped_++ > 0) return ErrUnexpectedChangeCipherSpec();
        // Goes on to the next buffered record, so a skipped one is not reported; if nothing
        // follows, the result is false.
        continue;
      }
      // Otherwise (TLS 1.2, or TLS 1.3 after the handshake) the caller
      // sees the record and decides.
      rec.type = type;
      rec.data = body;
    }
    return true;
  }
}

Result<ByteView> RecordLayer::Seal(uint8_t type, ByteView data) {
  // The buffer only grows, so steady writes do not clear memory each time.
  size_t records = data.empty() ? 1 : (data.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  // An upper bound for all the fragments: 40000 bytes make three records of 16384, 16384 and 7232.
  // Empty data still makes one record, as the loop body runs once.
  size_t need = data.size() + records * (kRecordHeader + (wc_ ? wc_->Overhead() : 0));
  if (wbuf_.size() < need) wbuf_.resize(need);
  size_t len = 0;
  do {
    size_t n = std::min(data.size(), kMaxPlaintext);
    ByteView chunk = data.subspan(0, n);
    if (wc_) {
      // SealTo reports failure as 0, which no real record can be, since the header alone takes 5
      // bytes.
      size_t w = wc_->SealTo(type, chunk, wbuf_.data() + len);
      if (w == 0) return Error::New("tls: encryption failed");
      len += w;
    } else {
      uint8_t* h = wbuf_.data() + len;
      h[0] = type;
      h[1] = uint8_t(writeVersion_ >> 8);
      h[2] = uint8_t(writeVersion_);
      h[3] = uint8_t(n >> 8);
      h[4] = uint8_t(n);
      if (n) std::memcpy(h + kRecordHeader, chunk.data(), n);
      len += kRecordHeader + n;
    }
    data = data.subspan(n);
  } while (!data.empty());
  return ByteView(wbuf_.data(), len);
}

}  // namespace zantor::platform::utls
