// The TLS record layer: framing, the AEAD protection of TLS 1.3 and of the
// TLS 1.2 AEAD suites, sequence numbers, and size limits. It does no I/O:
// the connection feeds it received bytes and writes what it seals, and the
// handshake state machine uses it the same way. Separate from the handshake
// so that protocols that reshape records can reuse it.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>

#include "platform/utls/cbc_mac.h"
#include "platform/utls/key_schedule.h"
#include "platform/utls/suites.h"
#include "platform/utls/wire.h"
#include "runtime/result.h"

namespace zantor::platform::crypto {
class Aead;
}

namespace zantor::platform::utls {

class Hooks;
using runtime::Error;
using runtime::Result;

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// Alert descriptions (RFC 8446 section 6) the client sends or names.
enum AlertCode : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMac = 20,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertCertificateExpired = 45,
  kAlertCertificateUnknown = 46,
  kAlertIllegalParameter = 47,
  kAlertUnknownCa = 48,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertNoRenegotiation = 100,
  kAlertUnsupportedExtension = 110,
};

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kRecordHeader = 5;

// AEAD protection of one direction. Not thread-safe: each direction is
// driven under its own lock.
class RecordCipher {
 public:
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // TLS 1.3: nonce = iv XOR seq, the content type inside the ciphertext.
  static std::unique_ptr<RecordCipher> New13(Aead a, ByteView key, ByteView iv);
  // TLS 1.2 AEAD suites: AES-GCM with a 4-byte salt and an explicit 8-byte
  // nonce; ChaCha20-Poly1305 with a 12-byte iv as in TLS 1.3.
  static std::unique_ptr<RecordCipher> New12(Aead a, ByteView key, ByteView iv);
  // TLS 1.2 CBC suites: HMAC (SHA-1/256/384 by the key size) then AES-CBC
  // with a random explicit IV per record.
  static std::unique_ptr<RecordCipher> New12Cbc(Aead a, ByteView key, ByteView macKey);

  // Appends one protected record (header included) carrying plaintext.
  bool Seal(uint8_t type, ByteView plaintext, Bytes& out);
  // Writes one protected record to dst, which has room for
  // SealedSize(plaintext.size()) bytes; returns the bytes written, 0 on failure.
  size_t SealTo(uint8_t type, ByteView plaintext, uint8_t* dst);
  size_t SealedSize(size_t plaintext) const { return kRecordHeader + plaintext + Overhead(); }
  // Opens a record in place. header is the 5-byte header; on success type
  // and plain (a view into body) are set. Fails on a bad tag or layout.
  bool Open(ByteView header, std::span<uint8_t> body, uint8_t& type, std::span<uint8_t>& plain);

  bool Tls13() const { return tls13_; }
  uint64_t Seq() const { return seq_; }
  size_t Overhead() const {
    if (!macKey_.empty()) return 16 + macKey_.size() + 16;  // IV, MAC, padding
    return tls13_ ? 1 + kAeadTagSize : (explicitNonce_ ? 8 : 0) + kAeadTagSize;
  }

 private:
  RecordCipher() = default;
  void Nonce(uint8_t out[12]) const;
  size_t SealCbc(uint8_t type, ByteView plaintext, uint8_t* dst);
  bool OpenCbc(ByteView header, std::span<uint8_t> body, std::span<uint8_t>& plain);
  void MacHeader(uint8_t type, size_t len, uint8_t out[13]) const;
  std::unique_ptr<crypto::Aead> aead_;  // the AEAD suites
  Bytes macKey_;
  std::unique_ptr<CbcMac> mac_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  uint8_t iv_[12] = {};
  bool tls13_ = false;
  bool explicitNonce_ = false;
  uint64_t seq_ = 0;
};

// The alert a record-layer error calls for: record errors carry it, so the
// connection answers with the right alert without looking at texts.
struct AlertDetail : runtime::ErrorDetail {
  explicit AlertDetail(uint8_t a) : alert(a) {}
  uint8_t alert;
};
// The alert err carries (0: none).
uint8_t AlertOf(const Error& err);
// The error for a fatal alert the peer sent ("remote error: tls: ...").
Error RemoteAlert(uint8_t desc);

// The record layer of one connection, without I/O: received bytes go in
// (ReadSpace and Commit, or Push), whole records come out of Next; records to
// send are sealed into a buffer the caller writes. The read side (receive
// buffer, read cipher) and the write side (write cipher, write buffer) are
// independent, so one reader and one writer may use them at the same time.
class RecordLayer {
 public:
  RecordLayer() = default;

  struct Record {
    uint8_t type = 0;
    std::span<uint8_t> data;  // valid until the next call on the read side
  };

  // ---- Read side ----

  // Room for at least min received bytes after those buffered (a whole
  // record's worth at least); fill some of it and Commit the count.
  std::span<uint8_t> ReadSpace(size_t min);
  void Commit(size_t n) { rend_ += n; }
  // Copies received bytes in.
  void Push(ByteView b);
  // Bytes still missing before the next record is whole (1 when nothing of
  // it has arrived yet).
  size_t Missing() const;
  // Opens the next whole record into rec: false when more bytes are needed.
  // A record with a bad tag, a length over the limits or an unknown type is
  // an error carrying its alert; the caller sends it.
  Result<bool> Next(Record& rec);
  // True when bytes of a following record are already buffered.
  bool Buffered() const { return rpos_ < rend_; }
  // Moves out the received bytes not yet opened as records (the start of
  // the next record, or bytes the peer sent unprotected after its last
  // record). The layer keeps nothing afterwards.
  Bytes TakeBuffered();

  void SetReadCipher(std::unique_ptr<RecordCipher> c) { rc_ = std::move(c); }
  bool ReadProtected() const { return rc_ != nullptr; }
  // While set, one plaintext ChangeCipherSpec record is skipped (TLS 1.3
  // middlebox compatibility); a second one is an error. Unset, such records
  // are returned like any other.
  void SetSkipChangeCipherSpec(bool on) { skipCcs_ = on; }
  size_t SkippedChangeCipherSpecs() const { return ccsSkipped_; }
  // Protected records go to the hooks before they are opened (hooks.h).
  void SetHooks(Hooks* h) { hooks_ = h; }

  // ---- Write side ----

  // Seals data as records of type, fragmenting at 16 KiB, into the layer's
  // write buffer; the view is valid until the next Seal.
  Result<ByteView> Seal(uint8_t type, ByteView data);
  void SetWriteCipher(std::unique_ptr<RecordCipher> c) { wc_ = std::move(c); }
  bool WriteProtected() const { return wc_ != nullptr; }
  // Record version written on plaintext records (0x0301 for the first hello).
  void SetWriteVersion(uint16_t v) { writeVersion_ = v; }

  // Record errors the caller answers with their own alerts.
  static const Error& ErrBadRecordMac();
  static const Error& ErrRecordOverflow();
  static const Error& ErrUnexpectedChangeCipherSpec();
  // The cause of every error for a record that breaks the framing.
  static const Error& ErrMalformedRecord();

 private:
  std::unique_ptr<RecordCipher> rc_, wc_;
  Bytes rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  Bytes wbuf_;
  uint16_t writeVersion_ = 0x0303;
  bool skipCcs_ = false;
  size_t ccsSkipped_ = 0;
  Hooks* hooks_ = nullptr;
};

}  // namespace zantor::platform::utls
