/*
 * Runs a caller-supplied TLS handshake over a connection, then returns a connection for the data
 * that follows. Version 1 returns the connection as it is. Version 2 hashes what the handshake
 * reads through HashReadConn and lets V2ClientConn send the result with its first record. Version
 * 3 puts a tag in the session id, checks the server's records in StreamWrapper, and passes the
 * server random and running HMAC to VerifiedConn, which tags and checks each data record. The
 * wrappers' results are taken only once the handshake has returned.
 */
#include "protocol/shadowtls/client.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/compare.h"
#include "runtime/errorf.h"

namespace zantor::protocol::shadowtls {

namespace {

constexpr uint8_t kHandshake = 0x16, kApplicationData = 0x17, kAlert = 0x15;
constexpr size_t kSessionIdLen = 32;
constexpr size_t kTLSHmacHeaderSize = kTLSHeaderSize + kHmacSize;

ByteView bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Writes the five header bytes: type, version 0x0303 and big-endian length, so a length of 300
// becomes 0x01 0x2C. len must fit in 16 bits.
void header(uint8_t* h, uint8_t type, size_t len) {
  h[0] = type;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = uint8_t(len >> 8);
  h[4] = uint8_t(len);
}

// offset must not exceed buf.size(), or the subtraction wraps. Advancing it is what lets later
// reads continue in the same record.
IoResult copyOut(std::span<uint8_t> b, const std::vector<uint8_t>& buf, size_t& offset) {
  size_t n = std::min(b.size(), buf.size() - offset);
  std::memcpy(b.data(), buf.data() + offset, n);
  offset += n;
  return {n, {}};
}

// The password is the key; a and b only start off the hashed data, so both ends must feed them in
// the same order.
Hmac seeded(const std::string& password, ByteView a, ByteView b = {}) {
  Hmac h(bytes(password));
  h.Update(a);
  h.Update(b);
  return h;
}

// During the version 2 handshake: every byte the TLS client reads from the
// server also goes into the HMAC that the first data record proves.
class HashReadConn final : public platform::bufio::ForwardingConn<> {
 public:
  HashReadConn(platform::net::ConnPtr conn, const std::string& password)
      : ForwardingConn(std::move(conn)), hmac_(bytes(password)) {}
  IoResult Read(std::span<uint8_t> b) override {
    auto r = inner_->Read(b);
    if (!r.err) hmac_.Update(b.first(r.n));
    return r;
  }
  std::array<uint8_t, kV2HmacSize> Proof() const {
    auto sum = hmac_.Sum();
    std::array<uint8_t, kV2HmacSize> p;
    std::copy_n(sum.begin(), kV2HmacSize, p.begin());
    return p;
  }

 private:
  Hmac hmac_;
};

}  // namespace

// ---- client ----

Client::Client(int version, std::string password, TLSHandshakeFunc handshake, bool strictMode)
    : version_(version), password_(std::move(password)), handshake_(std::move(handshake)), strictMode_(strictMode) {}

Result<std::shared_ptr<Client>> NewClient(int version, std::string password, TLSHandshakeFunc handshake,
                                          bool strictMode) {
  // DialContextConn relies on this range: its default case treats whatever is not 1 or 2 as
  // version 3.
  if (version < 1 || version > 3) return runtime::Errorf("unknown protocol version: {}", version);
  return std::make_shared<Client>(version, std::move(password), std::move(handshake), strictMode);
}

Result<platform::net::ConnPtr> Client::DialContextConn(const Context& ctx, platform::net::ConnPtr conn) {
  if (!handshake_) return Error::New("invalid argument");
  switch (version_) {
    case 1:
      if (Error e = handshake_(ctx, conn, nullptr)) return e;
      return conn;
    case 2: {
      auto hashConn = std::make_shared<HashReadConn>(conn, password_);
      if (Error e = handshake_(ctx, hashConn, nullptr)) return e;
      // The new connection wraps conn and not hashConn, so the proof covers the handshake's reads
      // and nothing after them.
      return platform::net::ConnPtr(std::make_shared<V2ClientConn>(conn, hashConn->Proof()));
    }
    default: {
      auto wrapper = std::make_shared<StreamWrapper>(conn, password_);
      // The generator holds its own copy of the password and so does not depend on this Client's
      // lifetime.
      std::string password = password_;
      auto gen = [password](ByteView hello, std::span<uint8_t> sid) {
        return GenerateSessionID(password, hello, sid);
      };
      if (Error e = handshake_(ctx, wrapper, gen)) return e;
      // Without strictMode_ a server that did not choose TLS 1.3 can still pass, because
      // StreamWrapper sets authorized_ on seeing its ServerHello.
      if (strictMode_ && !wrapper->IsTLS13()) return Error::New("TLS1.3 is not supported");
      // The ServerHello is required as well because VerifiedConn seeds both its HMACs with the
      // server random.
      if (!wrapper->Authorized() || !wrapper->SawServerHello()) return Error::New("traffic hijacked");
      return platform::net::ConnPtr(
          std::make_shared<VerifiedConn>(conn, password_, wrapper->ServerRandom(), wrapper->ReadHmac()));
    }
  }
}

// ---- version 2 ----

IoResult ShadowConn::Read(std::span<uint8_t> b) {
  // readRemaining_ is the payload still unread in the current record. Reads are capped to it so
  // that they never run into the next header: a 1000-byte record read with a 400-byte buffer can
  // come as 400, 400 and 200.
  if (readRemaining_ > 0) {
    auto r = inner_->Read(b.first(std::min(b.size(), readRemaining_)));
    if (!r.err) readRemaining_ -= r.n;
    return r;
  }
  size_t length = 0;
  while (length == 0) {  // an empty record gives the caller nothing: read on
    uint8_t h[kTLSHeaderSize];
    if (auto r = runtime::ReadFull(*inner_, h); r.err) return {0, r.err};
    if (h[0] != kApplicationData) return {0, runtime::Errorf("unexpected TLS record type: {}", h[0])};
    length = size_t(h[3]) << 8 | h[4];
  }
  auto r = inner_->Read(b.first(std::min(b.size(), length)));
  if (!r.err) readRemaining_ = length - r.n;
  return r;
}

// Header, a and b go out in a single inner write. Together a and b must fit the 16-bit length
// field.
IoResult ShadowConn::writeRecord(ByteView a, ByteView b) {
  std::vector<uint8_t> rec(kTLSHeaderSize + a.size() + b.size());
  header(rec.data(), kApplicationData, a.size() + b.size());
  if (!a.empty()) std::memcpy(rec.data() + kTLSHeaderSize, a.data(), a.size());
  if (!b.empty()) std::memcpy(rec.data() + kTLSHeaderSize + a.size(), b.data(), b.size());
  return inner_->Write(rec);
}

IoResult ShadowConn::Write(std::span<const uint8_t> p) {
  // An empty write still sends a header with length 0, which the Read above skips when it meets
  // one.
  if (p.empty()) {
    auto r = writeRecord({}, {});
    return {0, r.err};
  }
  size_t sent = 0;
  while (sent < p.size()) {
    size_t n = std::min(kMaxRecordPayload, p.size() - sent);
    if (auto r = writeRecord(p.subspan(sent, n), {}); r.err) return {sent, r.err};
    sent += n;
  }
  return {sent, {}};
}

V2ClientConn::V2ClientConn(platform::net::ConnPtr conn, std::array<uint8_t, kV2HmacSize> proof)
    : ShadowConn(std::move(conn)), proof_(proof) {}

// The first record carries the proof and as much of p as fits in one
// record; the rest follows in records of their own, so no write is too
// long for the 16-bit length field.
IoResult V2ClientConn::Write(std::span<const uint8_t> p) {
  if (!proof_) return ShadowConn::Write(p);
  auto proof = *proof_;
  // Cleared before the write, so the proof is sent at most once even if that write fails.
  proof_.reset();
  size_t n = std::min(p.size(), kMaxRecordPayload - kV2HmacSize);
  if (auto r = writeRecord(proof, p.first(n)); r.err) return {0, r.err};
  if (n == p.size()) return {n, {}};
  auto r = ShadowConn::Write(p.subspan(n));
  // Both counts are payload only; the proof is left out.
  return {n + r.n, r.err};
}

// ---- version 3 ----

Error GenerateSessionID(const std::string& password, ByteView hello, std::span<uint8_t> sessionId) {
  // Offset of the session id in a ClientHello without record header: type 1, length 3, version 2,
  // random 32 and the id's own length byte make 39. The hello must therefore hold at least 39 + 32
  // = 71 bytes.
  constexpr size_t kSessionIdStart = 39;
  if (hello.size() <= kSessionIdStart + kSessionIdLen - 1 || sessionId.size() != kSessionIdLen)
    return Error::New("unexpected client hello length");
  if (RAND_bytes(sessionId.data(), int(kSessionIdLen - kHmacSize)) != 1)
    return Error::New("shadow-tls: random source failed");
  // The tag's place is zero while the HMAC runs, so a verifier can zero the same bytes and get the
  // same sum. The hello's own session id bytes are skipped and sessionId is hashed in their place.
  std::fill(sessionId.end() - kHmacSize, sessionId.end(), 0);
  Hmac h(bytes(password));
  h.Update(hello.first(kSessionIdStart));
  h.Update(sessionId);
  h.Update(hello.subspan(kSessionIdStart + kSessionIdLen));
  auto sum = h.Sum();
  std::copy_n(sum.begin(), kHmacSize, sessionId.end() - kHmacSize);
  return {};
}

bool IsServerHelloSupportTLS13(ByteView r) {
  if (r.size() <= 42) return false;
  // Here r includes the record header: 5 bytes, then type 1, length 3, version 2 and random 32 put
  // the session id's length byte at 43.
  size_t at = 43;
  auto need = [&](size_t n) { return at + n <= r.size(); };
  if (!need(1)) return false;
  at += 1 + r[at];
  // Skips the cipher suite (2 bytes) and compression method (1), which leaves at on the length of
  // the extensions.
  at += 3;
  if (!need(2)) return false;
  size_t end = at + 2 + (size_t(r[at]) << 8 | r[at + 1]);
  at += 2;
  while (at < end) {
    if (!need(4)) return false;
    size_t type = size_t(r[at]) << 8 | r[at + 1];
    size_t len = size_t(r[at + 2]) << 8 | r[at + 3];
    at += 4;
    // Extension 43 is supported_versions; in a ServerHello it holds the one chosen version, 0x0304
    // for TLS 1.3. A hello without it counts as an older version.
    if (type == 43) {
      if (len != 2 || !need(2)) return false;
      return r[at] == 0x03 && r[at + 1] == 0x04;
    }
    at += len;
  }
  return false;
}

StreamWrapper::StreamWrapper(platform::net::ConnPtr conn, std::string password)
    : ForwardingConn(std::move(conn)), password_(std::move(password)) {}

// Takes one whole record from inner_ at a time, since a tag can only be checked and removed with
// the full record at hand. The TLS client may then read it in pieces through buffer_ and offset_.
IoResult StreamWrapper::Read(std::span<uint8_t> b) {
  if (offset_ < buffer_.size()) return copyOut(b, buffer_, offset_);
  std::vector<uint8_t> rec(kTLSHeaderSize);
  if (auto r = runtime::ReadFull(*inner_, rec); r.err) return {0, r.err};
  rec.resize(kTLSHeaderSize + (size_t(rec[3]) << 8 | rec[4]));
  if (auto r = runtime::ReadFull(*inner_, std::span(rec).subspan(kTLSHeaderSize)); r.err) return {0, r.err};
  if (rec[0] == kHandshake) {
    // Type 2 is ServerHello. The size check guarantees that the random, at bytes 11 to 42, is
    // present, and only the first such record sets the keys.
    if (rec.size() > 43 && rec[5] == 2 && !serverRandom_) {
      std::array<uint8_t, 32> sr;
      std::copy_n(rec.begin() + 11, 32, sr.begin());
      serverRandom_ = sr;
      readHmac_.emplace(seeded(password_, sr));
      std::vector<uint8_t> k(password_.begin(), password_.end());
      k.insert(k.end(), sr.begin(), sr.end());
      // The mask is SHA-256 of password and server random; its 32 bytes repeat along each payload
      // below.
      SHA256(k.data(), k.size(), readHmacKey_.data());
      isTLS13_ = IsServerHelloSupportTLS13(rec);
      if (!isTLS13_) authorized_ = true;
    }
  } else if (rec[0] == kApplicationData) {
    // Cleared before the check, so the latest application-data record decides: one that is too
    // short to hold a tag and payload, or whose tag fails, leaves this false.
    authorized_ = false;
    if (rec.size() > kTLSHmacHeaderSize && serverRandom_) {
      auto payload = std::span(rec).subspan(kTLSHmacHeaderSize);
      // The HMAC covers the payload as received, so it must be updated before the XOR. It is never
      // reset, so each tag also depends on the payloads of the tagged records before it.
      readHmac_->Update(payload);
      auto sum = readHmac_->Sum();
      if (!platform::crypto::ConstantTimeEqual(std::span(sum).first(kHmacSize),
                                               std::span(rec).subspan(kTLSHeaderSize, kHmacSize)))
        return {0, Error::New("shadow-tls v3: hmac mismatch, possible data corruption")};
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= readHmacKey_[i % 32];
      size_t len = rec.size() - kTLSHmacHeaderSize;
      // Moves the header up over the tag so that erasing the front leaves an ordinary record:
      // length 104 with a 4-byte tag becomes 100. The literal 4 must equal kHmacSize. len comes
      // from rec.size() because the first assignment overwrites the old length's low byte.
      rec[4 + 0] = rec[0];
      rec[4 + 1] = rec[1];
      rec[4 + 2] = rec[2];
      rec[4 + 3] = uint8_t(len >> 8);
      rec[4 + 4] = uint8_t(len);
      rec.erase(rec.begin(), rec.begin() + kHmacSize);
      authorized_ = true;
    }
  }
  buffer_ = std::move(rec);
  offset_ = 0;
  return copyOut(b, buffer_, offset_);
}

// The letters give each direction its own chain, so a record sent one way does not verify when
// returned the other way. server swaps them, so one end's add chain is the other end's verify
// chain.
VerifiedConn::VerifiedConn(platform::net::ConnPtr conn, const std::string& password,
                           const std::array<uint8_t, 32>& serverRandom, std::optional<Hmac> hmacIgnore, bool server)
    : ForwardingConn(std::move(conn)),
      hmacAdd_(seeded(password, serverRandom, server ? bytes("S") : bytes("C"))),
      hmacVerify_(seeded(password, serverRandom, server ? bytes("C") : bytes("S"))),
      hmacIgnore_(std::move(hmacIgnore)) {}

namespace {

// h takes in the payload even when the check then fails. With chain set the tag is fed back too,
// as writeRecord does; without it the sum follows the way StreamWrapper::Read computes its tags.
bool verifyApplicationData(ByteView rec, Hmac& h, bool chain) {
  if (rec.size() < kTLSHmacHeaderSize || rec[1] != 3 || rec[2] != 3) return false;
  h.Update(rec.subspan(kTLSHmacHeaderSize));
  auto sum = h.Sum();
  if (chain) h.Update(ByteView(sum.data(), kHmacSize));
  return platform::crypto::ConstantTimeEqual(std::span(sum).first(kHmacSize), rec.subspan(kTLSHeaderSize, kHmacSize));
}

}  // namespace

void VerifiedConn::sendAlert() {
  // 0x1A is 26, the number of random bytes after the five header bytes. If no random bytes can be
  // had, nothing is sent.
  uint8_t alert[31] = {kAlert, 0x03, 0x03, 0x00, 0x1A};
  if (RAND_bytes(alert + 5, 26) == 1) inner_->Write(alert);
}

IoResult VerifiedConn::Read(std::span<uint8_t> b) {
  if (offset_ < buffer_.size()) return copyOut(b, buffer_, offset_);
  for (;;) {
    std::vector<uint8_t> rec(kTLSHeaderSize);
    if (auto r = runtime::ReadFull(*inner_, rec); r.err) {
      sendAlert();
      return {0, r.err};
    }
    rec.resize(kTLSHeaderSize + (size_t(rec[3]) << 8 | rec[4]));
    if (auto r = runtime::ReadFull(*inner_, std::span(rec).subspan(kTLSHeaderSize)); r.err) return {0, r.err};
    if (rec[0] == kAlert) return {0, runtime::Wrapf(runtime::ErrClosed, "remote alert")};
    if (rec[0] != kApplicationData) {
      sendAlert();
      return {0, runtime::Errorf("unexpected TLS record type: {}", rec[0])};
    }
    // Records that still carry the handshake's tags may arrive after it has ended, and they are
    // dropped here. The first one that does not match ends this for good and is checked as data
    // below, so it is not lost.
    if (hmacIgnore_) {
      if (verifyApplicationData(rec, *hmacIgnore_, false)) continue;
      hmacIgnore_.reset();
    }
    if (!verifyApplicationData(rec, hmacVerify_, true)) {
      sendAlert();
      return {0, Error::New("application data verification failed")};
    }
    // A record with a valid tag and no payload marks the end of the stream.
    if (rec.size() == kTLSHmacHeaderSize) return {0, runtime::ErrEOF};
    buffer_.assign(rec.begin() + kTLSHmacHeaderSize, rec.end());
    offset_ = 0;
    return copyOut(b, buffer_, offset_);
  }
}

// The tag is taken and the record written under one lock: two writers
// cannot put records on the wire in an order other than their tags' chain.
IoResult VerifiedConn::writeRecord(ByteView p) {
  std::vector<uint8_t> rec(kTLSHmacHeaderSize + p.size());
  std::lock_guard lock(access_);
  hmacAdd_.Update(p);
  auto sum = hmacAdd_.Sum();
  // Feeding the tag back makes each tag depend on every earlier payload and tag, so a dropped,
  // repeated or reordered record fails the peer's check.
  hmacAdd_.Update(ByteView(sum.data(), kHmacSize));
  header(rec.data(), kApplicationData, p.size() + kHmacSize);
  std::copy_n(sum.begin(), kHmacSize, rec.begin() + kTLSHeaderSize);
  if (!p.empty()) std::memcpy(rec.data() + kTLSHmacHeaderSize, p.data(), p.size());
  auto r = inner_->Write(rec);
  if (r.err) return {0, r.err};
  return {p.size(), {}};
}

// The lock is taken per record, so two long writes at once may alternate at record borders. An
// empty p sends nothing, because a record without payload would read as the end of the stream.
IoResult VerifiedConn::Write(std::span<const uint8_t> p) {
  for (size_t off = 0; off < p.size(); off += kMaxRecordPayload) {
    if (auto r = writeRecord(p.subspan(off, std::min(kMaxRecordPayload, p.size() - off))); r.err) return {0, r.err};
  }
  return {p.size(), {}};
}

}  // namespace zantor::protocol::shadowtls
