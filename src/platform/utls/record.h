// The TLS record layer: framing, the AEAD protection of TLS 1.3 and of the
// TLS 1.2 AEAD suites, sequence numbers, and size limits. It reads and writes
// whole records on a Conn; the handshake and the application data path sit
// on top. Separate from the handshake so that protocols that reshape records
// (and a QUIC transport, which only needs the AEAD part) can reuse it.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/net/conn.h"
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

// Handshake transport of a QUIC connection: handshake bytes travel in its
// CRYPTO frames per encryption level, with no TLS records and no TLS
// encryption (the QUIC transport protects them with the secrets the
// handshake reports).
struct QuicTransport {
  // Blocks until handshake bytes of the level arrive; never returns empty.
  std::function<runtime::Result<Bytes>(Level)> readHandshake;
  std::function<Error(Level, ByteView)> writeHandshake;
};

// Record I/O over a Conn (or, in QUIC mode, handshake bytes per level).
class RecordLayer {
 public:
  explicit RecordLayer(net::ConnPtr conn) : conn_(std::move(conn)) {}

  void SetQuic(QuicTransport q) { quic_ = std::make_unique<QuicTransport>(std::move(q)); }
  bool IsQuic() const { return quic_ != nullptr; }
  void SetReadLevel(Level l) { readLevel_ = l; }
  void SetWriteLevel(Level l) { writeLevel_ = l; }

  struct Record {
    uint8_t type = 0;
    std::span<uint8_t> data;  // valid until the next ReadRecord
  };
  // Reads and opens the next record. A record with a bad tag, a length over
  // the limits or an unknown type is an error; the caller sends the alert.
  Result<Record> ReadRecord();
  // True when bytes of a following record are already buffered.
  bool Buffered() const { return rpos_ < rend_; }
  // Moves out the received bytes not yet opened as records (the start of
  // the next record, or bytes the peer sent unprotected after its last
  // record). The layer keeps nothing afterwards.
  Bytes TakeBuffered();

  // Writes data as records of type, fragmenting at 16 KiB.
  Error WriteRecords(uint8_t type, ByteView data);
  // Writes bytes as they are (a prepared record).
  Error WriteRaw(ByteView data);

  void SetReadCipher(std::unique_ptr<RecordCipher> c) { rc_ = std::move(c); }
  void SetWriteCipher(std::unique_ptr<RecordCipher> c) { wc_ = std::move(c); }
  bool ReadProtected() const { return rc_ != nullptr; }
  bool WriteProtected() const { return wc_ != nullptr; }
  // Record version written on plaintext records (0x0301 for the first hello).
  void SetWriteVersion(uint16_t v) { writeVersion_ = v; }
  // While set, one plaintext ChangeCipherSpec record is skipped (TLS 1.3
  // middlebox compatibility); a second one is an error. Unset, such records
  // are returned like any other.
  void SetSkipChangeCipherSpec(bool on) { skipCcs_ = on; }
  size_t SkippedChangeCipherSpecs() const { return ccsSkipped_; }

  // Protected records go to the hooks before they are opened (hooks.h).
  void SetHooks(Hooks* h) { hooks_ = h; }
  // The bytes of the next WriteRecords call, as sent, are also copied to out.
  void CaptureNextWrite(Bytes* out) { capture_ = out; }

  // Record errors the caller answers with their own alerts.
  static const Error& ErrBadRecordMac();
  static const Error& ErrRecordOverflow();
  static const Error& ErrUnexpectedChangeCipherSpec();
  // The cause of every record that breaks the framing rules (a decode
  // error): found with runtime::Is, whatever the record's own text.
  static const Error& ErrMalformedRecord();

 private:
  Error Fill(size_t need);
  net::ConnPtr conn_;
  std::unique_ptr<QuicTransport> quic_;
  Level readLevel_ = Level::Initial, writeLevel_ = Level::Initial;
  Bytes quicBuf_;
  std::unique_ptr<RecordCipher> rc_, wc_;
  Bytes rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  Bytes wbuf_;
  uint16_t writeVersion_ = 0x0303;
  bool skipCcs_ = false;
  size_t ccsSkipped_ = 0;
  Hooks* hooks_ = nullptr;
  Bytes* capture_ = nullptr;
};

}  // namespace zantor::platform::utls
