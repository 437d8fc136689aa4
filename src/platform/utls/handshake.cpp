/*
 * Drives the client side of a TLS 1.2 or 1.3 handshake as a state machine, over a record layer or,
 * without one, over QUIC callbacks. Start sends the hello. ReadRecords or AddQuicData then put
 * bytes into hsBuf_, Drain cuts whole messages from it, and OnMessage calls the handler for step_,
 * which checks the message, adds it to the transcript and moves step_ on. OnServerHello splits the
 * flow by version. Secrets end up in record ciphers or go to onSecret. Errors end in Fail and
 * success in Complete, after which tickets, key updates and exports work from the secrets that are
 * kept.
 */
#include "platform/utls/handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>

#include "platform/utls/compress.h"
#include "runtime/errorf.h"

namespace zantor::platform::utls {

using runtime::Errorf;
namespace c = code;

namespace {

// Handshake message types, the first byte of a message. Handlers compare them with msg[0], and
// HsMessage writes them into outgoing headers.
enum HsType : uint8_t {
  kHelloRequest = 0,
  kClientHelloMsg = 1,
  kServerHelloMsg = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
};

// OnServerHello compares the 32-byte random of a TLS 1.3 ServerHello with this value. On a match
// the message is a HelloRetryRequest, which shares the ServerHello's type and layout and can be
// told apart in no other way.
constexpr uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// One shared error for messages whose fields do not fit their lengths, built on first use. Callers
// pair it with kAlertDecodeError through Fatal.
const Error& ErrDecode() {
  static const Error e = Error::New("tls: malformed handshake message");
  return e;
}

// Puts the 4-byte header (type, 24-bit length) before the body. A 12-byte Finished becomes 14 00
// 00 0c plus the body, 16 bytes in all. PopMessage leaves the same header on incoming messages, so
// both directions enter the transcript in one form.
Bytes HsMessage(uint8_t type, ByteView body) {
  Builder b;
  b.U8(type);
  b.U24(uint32_t(body.size()));
  b.Append(body);
  return std::move(b.Out());
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Extensions this client knows that RFC 8446 places in other messages than
// EncryptedExtensions (ClientHello, ServerHello, Certificate, ...) or that
// belong to TLS 1.2 only.
bool ForeignToEncryptedExtensions(uint16_t t) {
  switch (t) {
    case c::kExtStatusRequest:
    case c::kExtEcPointFormats:
    case c::kExtSignatureAlgorithms:
    case c::kExtSct:
    case c::kExtPadding:
    case c::kExtExtendedMasterSecret:
    case c::kExtCompressCertificate:
    case c::kExtSessionTicket:
    case c::kExtPreSharedKey:
    case c::kExtSupportedVersions:
    case c::kExtCookie:
    case c::kExtPskModes:
    case 47:  // certificate_authorities
    case 49:  // post_handshake_auth
    case 50:  // signature_algorithms_cert
    case c::kExtKeyShare:
    case c::kExtRenegotiationInfo:
      return true;
  }
  // Other types pass this check. The caller has already refused those that were not offered, so
  // this function only sorts out offered ones that stand in the wrong message.
  return false;
}

// Parses a Certificate message body (TLS 1.3 layout when tls13).
bool ParseCertificates(ByteView body, bool tls13, std::vector<Bytes>& out, Bytes* ocsp) {
  // Certificates are appended to out, which must come in empty, since the staple test below takes
  // out.size() == 1 to mean the server's own certificate. On false, out may hold the entries read
  // so far. An empty list gives true with nothing added, so callers also test for an empty chain.
  ByteReader r(body);
  if (tls13) {
    ByteReader ctx;
    if (!r.Block(1, ctx)) return false;
  }
  ByteReader list;
  if (!r.Block(3, list) || !r.Empty()) return false;
  while (!list.Empty()) {
    ByteReader cert;
    if (!list.Block(3, cert) || cert.Left() == 0) return false;
    out.emplace_back(cert.Rest().begin(), cert.Rest().end());
    if (tls13) {
      ByteReader exts;
      if (!list.Block(2, exts)) return false;
      while (!exts.Empty()) {
        uint16_t t;
        ByteReader d;
        if (!exts.U16(t) || !exts.Block(2, d)) return false;
        // Only the staple of the first certificate is kept. One with another status type or a
        // broken length is passed over without failing the handshake, because the staple is only
        // reported in the state and not needed for the chain.
        if (t == c::kExtStatusRequest && out.size() == 1 && ocsp) {
          uint8_t st;
          ByteReader resp;
          if (d.U8(st) && st == 1 && d.Block(3, resp)) ocsp->assign(resp.Rest().begin(), resp.Rest().end());
        }
      }
    }
  }
  return true;
}

// Signs with the client certificate's key (defined with the certificate
// code below).
runtime::Result<Bytes> SignWithClientKey(const tls::KeyPair& cc, const std::vector<uint16_t>& schemes,
                                         ByteView data, bool tls13);

// A ticket cache with a bound on its entries. order_ lists the keys from the latest used to the
// oldest, and each map_ entry holds an iterator to its own place there, so both must change
// together under mu_. A capacity of 0 counts as 1. With capacity 2, Put a, Put b, Get a, Put c
// drops b.
class LruCache : public ClientSessionCache {
 public:
  explicit LruCache(size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  std::shared_ptr<ClientSessionState> Get(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    // splice moves the list node without copying it, so the iterator stored in the map entry stays
    // valid and needs no update.
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
  }
  void Put(const std::string& key, std::shared_ptr<ClientSessionState> s) override {
    std::lock_guard lk(mu_);
    // An old entry is removed first in any case. That makes a null s a plain delete, which
    // BuildLocked uses for sessions whose chain no longer passes, and keeps a key from appearing
    // twice in order_.
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.erase(it->second.second);
      map_.erase(it);
    }
    if (!s) return;
    order_.push_front(key);
    map_[key] = {std::move(s), order_.begin()};
    while (map_.size() > cap_) {
      // The map entry goes first because its key is read from order_.back(), which pop_back
      // destroys.
      map_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  size_t cap_;
  std::list<std::string> order_;
  std::map<std::string, std::pair<std::shared_ptr<ClientSessionState>, std::list<std::string>::iterator>>
      map_;
};

}  // namespace

std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<LruCache>(capacity);
}


// State that lives only during the handshake.
struct ClientHandshake::Hs {
  // Holds the outer hello's messages until an accepted ECH swaps in the inner transcript. Handlers
  // check signatures and Finished values before they add the message that carries them, as those
  // values cover only what came earlier.
  Transcript transcript;
  Bytes serverRandom;
  uint16_t version = 0;
  const CipherSuite* suite = nullptr;
  uint16_t selectedGroup = 0;
  bool helloRetried = false;
  bool pskAccepted = false;
  bool certRequested = false;
  bool certStatusSeen = false;
  std::vector<Bytes> chain;
  Bytes ocsp;
  std::string alpn;
  // Set when the TLS 1.2 server echoed extended_master_secret. It chooses the master secret
  // derivation, is stored with the ticket, and must be the same again when that ticket is resumed.
  bool ems = false;
  // Set by a session_ticket extension in the TLS 1.2 ServerHello. Without it a NewSessionTicket
  // before the ChangeCipherSpec is refused.
  bool ticketExpected = false;
  Bytes newTicket;  // TLS 1.2 NewSessionTicket
  uint32_t newTicketLifetime = 0;
  Bytes certRequestContext;
  CertificateRequestInfo certRequest;
  // TLS 1.2: the server's key exchange, kept until its hello is done.
  uint16_t group12 = 0;
  Bytes serverPoint;
  // TLS 1.2 after the client's flight (or, resumed, after the server's
  // hello): the master secret and the server's read cipher, installed at its
  // ChangeCipherSpec.
  bool resumed = false;
  Bytes master;
  // In a full handshake only pendingRead is used, as the write cipher goes in at once with the
  // client's flight. In a resumed one both wait here, because the server finishes first.
  std::unique_ptr<RecordCipher> pendingRead, pendingWrite;
  // ECH: the transcript of the inner hellos, kept beside the outer one
  // until the server shows which it took.
  std::unique_ptr<Transcript> echInner;
  bool echHrrAccepted = false;
  Bytes echRetryConfigs;
  // Both Complete and Fail destroy this object, so the wipe covers either end. OnFinished12 moves
  // the master secret out before it calls Complete, so the copy needed for exports survives.
  ~Hs() { Wipe(master); }
};

// A ServerHello (or HelloRetryRequest) as parsed before any decision.
struct ClientHandshake::ServerHelloMsg {
  uint16_t version = 0;
  uint16_t suiteId = 0;
  // These views, like those in exts, point into the message being handled. They are good only
  // until the handler returns, so whatever must last, such as the server random, is copied into
  // Hs.
  ByteView random, sid;
  std::vector<std::pair<uint16_t, ByteView>> exts;
  // The pointer returned leads into exts and would dangle after another emplace_back.
  // OnServerHello refuses duplicates while filling the list, so a hit is the only entry of its
  // type.
  const ByteView* Find(uint16_t t) const {
    for (auto& x : exts)
      if (x.first == t) return &x.second;
    return nullptr;
  }
};

// A null records chooses QUIC mode: messages go out through config_.quic and keys through
// onSecret. SendFirstHello refuses to run if both are missing.
ClientHandshake::ClientHandshake(Config config, HelloID id, RecordLayer* records, std::string peerName)
    : config_(std::move(config)), id_(std::move(id)), records_(records), peerName_(std::move(peerName)) {}

// These secrets outlive the handshake, since key updates and exports need them, so they are wiped
// here and not in Complete.
ClientHandshake::~ClientHandshake() {
  peerCerts_.clear();
  Wipe(clientAppSecret_);
  Wipe(serverAppSecret_);
  Wipe(masterSecret12_);
}

std::chrono::system_clock::time_point ClientHandshake::Now() const {
  return config_.time ? config_.time() : std::chrono::system_clock::now();
}

// Names the cache entry by server name or, without one, by peer name. TLS 1.2 and 1.3 tickets
// share the entry, so a newer ticket of either version replaces the older, and BuildLocked tests
// the stored suite before it uses one.
std::string ClientHandshake::CacheKey() const {
  if (!config_.serverName.empty()) return config_.serverName;
  return peerName_;
}

// Lines are keyed by the client random. After an accepted ECH, hello_.random has been replaced by
// the inner hello's, so the log names the hello that the secrets really belong to.
void ClientHandshake::KeyLog(std::string_view label, ByteView secret) {
  if (config_.keyLogWriter) config_.keyLogWriter(label, hello_.random, secret);
}

// Returns a copy under stateMu_, so it may be called while the handshake still writes state_. Code
// that already holds the lock must release it before calling this.
ConnectionState ClientHandshake::State() const {
  std::lock_guard lk(stateMu_);
  return state_;
}

uint16_t ClientHandshake::ServerSelectedGroup() const {
  std::lock_guard lk(stateMu_);
  return state_.serverSelectedGroup;
}

// Builds the hello without sending it, so that a caller can look at it or change it before Start.
// It may be repeated: BuildLocked keeps the hello and brings the keys and bytes up to date.
Error ClientHandshake::BuildHandshakeState() {
  if (step_ != Step::Idle) return Error::New("tls: handshake already started");
  return BuildLocked();
}

// Puts the caller's key in place of the one generated for the same group. The key must not be
// null, and the hello must already have a share for its group. The closing BuildLocked finds the
// key again because the share's data equals its public part, and then writes the new bytes.
Error ClientHandshake::UseKeyShareKey(std::unique_ptr<KeyShareKey> key) {
  if (step_ != Step::Idle) return Error::New("tls: handshake already started");
  if (!built_) {
    if (Error e = BuildLocked()) return e;
  }
  Extension* ks = hello_.Find(c::kExtKeyShare);
  KeyShareEntry* share = nullptr;
  if (ks)
    for (auto& s : ks->shares)
      if (s.group == key->Group()) share = &s;
  if (!share) return Error::New("tls: the hello has no key share of that group");
  std::erase_if(keys_, [&](const auto& k) { return k->Group() == key->Group(); });
  share->data = key->Public();
  keys_.push_back(std::move(key));
  return BuildLocked();
}

// ---- Input and output ----

Error ClientHandshake::Fatal(uint8_t alert, Error err) {
  // Only notes which alert belongs to the error and hands the error back. Sending it and ending
  // the handshake is the work of Fail, which the entry points call on whatever a handler returns.
  alert_ = alert;
  return err;
}

// Ends the handshake once. A second call returns the first error, so later failures cannot hide
// the cause. Handlers hold references into *hs_, which is freed here, so Fail is called by the
// entry points after the handler has returned.
Error ClientHandshake::Fail(Error err) {
  if (step_ == Step::Failed) return err_;
  err_ = std::move(err);
  step_ = Step::Failed;
  failureAlert_ = alert_;
  // In record mode the alert goes out under whatever write key is in
  // place, as a server at this point expects it; QUIC carries it in its
  // close frame.
  if (alert_ && records_) {
    // An alert is two bytes, level 2 (fatal) and the code. If sealing fails, the alert is dropped
    // and the original error still stands.
    uint8_t a[2] = {2, alert_};
    if (auto sealed = records_->Seal(kAlert, a)) out_.insert(out_.end(), sealed->begin(), sealed->end());
    alert_ = 0;
  }
  // No key of a failed handshake is used again.
  keys_.clear();
  schedule_.reset();
  pskSchedule_.reset();
  ech_.reset();
  hs_.reset();
  return err_;
}

// Seals data under the current write cipher and queues the record in out_. A caller that needs the
// finished record, as the OnClientFinished hook does, passes sealed to get a copy.
Error ClientHandshake::Emit(uint8_t type, ByteView data, Bytes* sealed) {
  if (!records_) {
    // QUIC carries no ChangeCipherSpec and reports alerts in its own
    // CONNECTION_CLOSE; only handshake bytes go through.
    if (type == kHandshake) return config_.quic->writeHandshake(writeLevel_, data);
    if (type == kApplicationData) return Error::New("tls: no application data records in QUIC mode");
    return {};
  }
  auto r = records_->Seal(type, data);
  if (!r) return r.error();
  if (sealed) sealed->assign(r->begin(), r->end());
  out_.insert(out_.end(), r->begin(), r->end());
  return {};
}

Error ClientHandshake::EmitHandshake(ByteView msg, Transcript* t, Bytes* sealed) {
  // The transcript takes the plain message, header included, never the sealed record. Anything
  // that must not cover this message has to be computed before the call.
  if (t) t->Add(msg);
  return Emit(kHandshake, msg, sealed);
}

// Takes one whole handshake message (header included) out of hsBuf_:
// false while it is incomplete.
Result<bool> ClientHandshake::PopMessage(Bytes& msg) {
  // Type and length need four bytes. With fewer, the answer is to wait for more input, not to
  // fail.
  if (hsBuf_.size() < 4) return false;
  // The length is a 24-bit big-endian number: the header 0b 00 01 02 announces a body of 258
  // bytes, so 262 bytes must be buffered before the message is taken out.
  size_t len = size_t(hsBuf_[1]) << 16 | size_t(hsBuf_[2]) << 8 | hsBuf_[3];
  // Tested before the body has arrived, so a length over the limit fails at once and hsBuf_ is not
  // filled up to it.
  if (len > kMaxCertificateMessage) return Fatal(kAlertIllegalParameter, Error::New("tls: handshake message too large"));
  if (hsBuf_.size() < 4 + len) return false;
  msg.assign(hsBuf_.begin(), hsBuf_.begin() + long(4 + len));
  hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + long(4 + len));
  return true;
}

Error ClientHandshake::Start() {
  if (step_ != Step::Idle) return Error::New("tls: handshake already started");
  step_ = Step::ServerHello;
  if (Error e = SendFirstHello()) return Fail(e);
  return {};
}

// Handles the whole messages hsBuf_ holds while the handshake runs.
Error ClientHandshake::Drain() {
  Bytes msg;
  // Handlers change step_, so it is read again after each message. Once Finished completes the
  // handshake the loop stops, and bytes still in hsBuf_ are not given to a handshake handler.
  while (step_ != Step::Done && step_ != Step::Failed) {
    auto m = PopMessage(msg);
    if (!m) return Fail(m.error());
    if (!*m) break;
    if (Error e = OnMessage(msg)) return Fail(e);
  }
  return err_;
}

// Needs a record layer. Buffered messages are handled before the next record is read, because a
// message may install a new read cipher under which that record must be opened. It returns without
// error both when the handshake is done and when no further record is at hand.
Error ClientHandshake::ReadRecords() {
  if (step_ == Step::Idle) return Error::New("tls: handshake not started");
  for (;;) {
    if (Error e = Drain()) return e;
    if (step_ == Step::Done) return {};
    RecordLayer::Record rec;
    auto r = records_->Next(rec);
    if (!r) {
      // AlertOf names the alert that fits a record error. With 0 the error goes to Fail as it is,
      // without noting one.
      uint8_t a = AlertOf(r.error());
      return Fail(a ? Fatal(a, r.error()) : r.error());
    }
    if (!*r) return {};
    if (Error e = OnRecord(rec)) return Fail(e);
  }
}

// The QUIC counterpart of ReadRecords. CRYPTO bytes may be cut anywhere, so they are appended to
// hsBuf_ and only whole messages are handled. After a failure each call returns the stored error
// again.
Error ClientHandshake::AddQuicData(ByteView data) {
  if (records_) return Error::New("tls: not in QUIC mode");
  if (step_ == Step::Idle) return Error::New("tls: handshake not started");
  if (step_ == Step::Failed) return err_;
  if (step_ == Step::Done) return Error::New("tls: handshake data after the handshake");
  hsBuf_.insert(hsBuf_.end(), data.begin(), data.end());
  return Drain();
}

Error ClientHandshake::OnRecord(const RecordLayer::Record& rec) {
  switch (rec.type) {
    case kHandshake:
      hsBuf_.insert(hsBuf_.end(), rec.data.begin(), rec.data.end());
      return {};
    case kAlert:
      if (rec.data.size() != 2) return Fatal(kAlertDecodeError, Error::New("tls: malformed alert"));
      // A close_notify in mid-handshake means the peer went away, so it is reported as an
      // unexpected end of stream. Neither this nor the other alerts call Fatal, so no alert is
      // sent in answer to an alert.
      if (rec.data[1] == kAlertCloseNotify) return runtime::ErrUnexpectedEOF;
      return RemoteAlert(rec.data[1]);
    case kChangeCipherSpec:
      // A ChangeCipherSpec has meaning only at this TLS 1.2 step, where it switches the read keys.
      // The compatibility ones of TLS 1.3 are skipped by the record layer, and one that still gets
      // here is refused below.
      if (step_ == Step::ChangeCipherSpec12) {
        if (rec.data.size() != 1 || rec.data[0] != 1)
          return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ChangeCipherSpec"));
        return OnChangeCipherSpec12();
      }
      break;
    default:
      if (step_ == Step::ChangeCipherSpec12)
        return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ChangeCipherSpec"));
      break;
  }
  return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected record during the handshake"));
}

// step_ alone picks the handler, and the handler checks the type byte. A message out of order
// therefore fails in the handler of the message that was due. Handlers that allow an optional
// message return without changing step_ and are called again for the next one.
Error ClientHandshake::OnMessage(ByteView msg) {
  switch (step_) {
    case Step::ServerHello:
      return OnServerHello(msg);
    case Step::EncryptedExtensions:
      return OnEncryptedExtensions(msg);
    case Step::Certificate13:
      return OnCertificate13(msg);
    case Step::CertificateVerify:
      return OnCertificateVerify13(msg);
    case Step::Finished13:
      return OnFinished13(msg);
    case Step::Certificate12:
      return OnCertificate12(msg);
    case Step::KeyExchange12:
      return OnKeyExchange12(msg);
    case Step::HelloDone12:
      return OnHelloDone12(msg);
    case Step::ChangeCipherSpec12:
      // While the server's ChangeCipherSpec is awaited, the one message allowed is a ticket that
      // was announced in the ServerHello.
      if (msg[0] != kNewSessionTicket || !hs_->ticketExpected)
        return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ChangeCipherSpec"));
      return ParseTicket12(msg);
    case Step::Finished12:
      return OnFinished12(msg);
    default:
      return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected handshake message"));
  }
}

// Switches the receiving side to the keys of secret. With a record layer, key and IV are derived
// and installed here and onSecret is told as well. In QUIC mode onSecret gets the secret and only
// the level is noted. Callers first make sure hsBuf_ is empty, so no message is split across two
// keys.
void ClientHandshake::InstallRead13(Level l, ByteView secret) {
  if (!records_) {
    readLevel_ = l;
    if (config_.onSecret) config_.onSecret(l, false, *suite_, secret);
    return;
  }
  auto k = DeriveTrafficKeys(suite_->hash, suite_->aead, secret);
  records_->SetReadCipher(RecordCipher::New13(suite_->aead, k.key, k.iv));
  if (config_.onSecret) config_.onSecret(l, false, *suite_, secret);
  Wipe(k.key);
}

// The same for the sending side. In QUIC mode Emit passes writeLevel_ along with the handshake
// bytes, so this must run before the first message of the new level.
void ClientHandshake::InstallWrite13(Level l, ByteView secret) {
  if (!records_) {
    writeLevel_ = l;
    if (config_.onSecret) config_.onSecret(l, true, *suite_, secret);
    return;
  }
  auto k = DeriveTrafficKeys(suite_->hash, suite_->aead, secret);
  records_->SetWriteCipher(RecordCipher::New13(suite_->aead, k.key, k.iv));
  if (config_.onSecret) config_.onSecret(l, true, *suite_, secret);
  Wipe(k.key);
}

// ---- The first flight ----

// Computes the PSK binder over the transcript so far and the hello without
// its binders list, and writes it into the hello's bytes.
Error ClientHandshake::PatchBinder() {
  // The suite is known to exist: BuildLocked sets session_ only after finding it.
  const CipherSuite* cs = FindSuite(session_->cipherSuite);
  // This schedule is separate from schedule_, because the server may still decline the ticket. It
  // serves the binder and the early traffic secret; the connection's own schedule is made in
  // OnServerHello13.
  pskSchedule_ = std::make_unique<KeySchedule13>(cs->hash);
  pskSchedule_->SetPsk(session_->psk);
  Bytes binderKey = pskSchedule_->BinderKey(true);
  // The hash covers the hello only up to its binders list, since the binder cannot cover itself.
  // For the first hello the transcript is still empty; after a retry it holds the hash of the
  // first hello and the retry request.
  ByteView partial(hello_.raw.data(), hello_.BinderPrefixLength());
  Bytes binder = pskSchedule_->FinishedMac(binderKey, hs_->transcript.SumWith(cs->hash, partial));
  hello_.PatchBinder(binder);
  Wipe(binderKey);
  return {};
}

Error ClientHandshake::SendHello(bool second) {
  // Session-id hook and binder run on the final bytes.
  Bytes& raw = hello_.raw;
  if (config_.sessionIdGenerator && !second) {
    // The message starts with 4 bytes of header, 2 of version and 32 of random, so byte 38 is the
    // length of the session id and the id itself starts at 39. The generator writes exactly 32
    // bytes, so a hello with another length is refused.
    if (raw.size() < ClientHello::kSessionIdOffset + 32 || raw[38] != 32)
      return Error::New("tls: ClientHello has no 32-byte session id");
    Bytes sid(32, 0);
    std::fill(raw.begin() + ClientHello::kSessionIdOffset, raw.begin() + ClientHello::kSessionIdOffset + 32,
              0);
    // The generator reads the hello with the id field zeroed and fills sid, which is then copied
    // in. Whatever it computes over the hello thus does not depend on the old id.
    if (Error e = config_.sessionIdGenerator(raw, sid)) return runtime::Wrapf(e, "tls: session id generator");
    std::copy(sid.begin(), sid.end(), raw.begin() + ClientHello::kSessionIdOffset);
  }
  if (config_.hooks && !second) {
    // Runs before the binder and the transcript are computed, so both cover the bytes as they
    // stand after the hook.
    if (Error e = config_.hooks->OnClientHello(hello_)) return e;
  }
  // Keep the structured hello in step with bytes a caller may have patched.
  if (raw.size() > ClientHello::kSessionIdOffset && raw[38] <= 32 &&
      raw.size() >= ClientHello::kSessionIdOffset + raw[38]) {
    // OnServerHello compares the echoed session id with sessionId, while the key log and the TLS
    // 1.2 signature check use random. Both must therefore match the bytes that were sent.
    hello_.sessionId.assign(raw.begin() + 39, raw.begin() + 39 + raw[38]);
    hello_.random.assign(raw.begin() + 6, raw.begin() + 38);
  }
  if (session_) {
    if (Error e = PatchBinder()) return e;
  }
  if (ech_) return SendEchHello(second);
  // Add must see the final bytes, after the binder has been patched in, or the Finished values of
  // the two sides will differ.
  hs_->transcript.Add(raw);
  // The record that carries the first hello is labelled TLS 1.0, which old servers expect; later
  // plaintext records are labelled 1.2. The version is set back at once so that the next record
  // does not inherit it.
  if (records_) records_->SetWriteVersion(second ? c::kVersion12 : c::kVersion10);
  Error e = Emit(kHandshake, raw);
  if (records_) records_->SetWriteVersion(c::kVersion12);
  return e;
}

// Sends the outer hello with the inner one sealed in it; each goes into its
// own transcript.
Error ClientHandshake::SendEchHello(bool second) {
  ClientHello inner, outer;
  // Build makes two complete messages from hello_, which itself stays the structured base for a
  // retry. Only the outer one is sent as a message; the inner one travels sealed inside it.
  if (Error e = ech_->Build(hello_, second, inner, outer)) return e;
  // The inner transcript is created with the first hello and used again for the second, as by then
  // it holds the inner side of the retry.
  if (!hs_->echInner) hs_->echInner = std::make_unique<Transcript>();
  hs_->echInner->Add(inner.raw);
  hs_->transcript.Add(outer.raw);
  if (records_) records_->SetWriteVersion(second ? c::kVersion12 : c::kVersion10);
  Error e = Emit(kHandshake, outer.raw);
  if (records_) records_->SetWriteVersion(c::kVersion12);
  return e;
}

Error ClientHandshake::SendFirstHello() {
  if (records_ == nullptr && !config_.quic) return Error::New("tls: no record layer and no QUIC transport");
  // A chain check without a name would accept any trusted certificate for
  // any host; refused before anything is sent.
  if (!config_.insecureSkipVerify && config_.serverName.empty())
    return Error::New("tls: either a server name or skipping verification must be configured");
  // Skipped if the caller already built the hello and perhaps changed it; those changes are what
  // gets sent.
  if (!built_) {
    if (Error e = BuildLocked()) return e;
  }
  // An ECH setup that cannot be used ends the handshake here, before any byte is queued, so the
  // real server name does not go out in an ordinary hello.
  if (!config_.encryptedClientHelloConfigList.empty()) {
    if (!hello_.Offers13()) return Error::New("tls: ECH requires TLS 1.3");
    auto ec = EchClient::New(config_.encryptedClientHelloConfigList, config_.serverName);
    if (!ec) return ec.error();
    ech_ = std::move(*ec);
    // Only TLS 1.3: a server pushed down to 1.2 would never see the inner
    // hello, and the connection would go on under the public name.
    if (Extension* sv = hello_.Find(c::kExtSupportedVersions))
      std::erase_if(sv->values, [](uint16_t v) { return !IsGrease(v) && v < c::kVersion13; });
  }
  // Created before SendHello, which writes to the transcripts in it.
  hs_ = std::make_unique<Hs>();
  if (Error e = SendHello(false)) return e;
  if (earlyData_ && pskSchedule_ && config_.onSecret) {
    // 0-RTT keys: the early secret of the offered ticket over this hello.
    const CipherSuite* cs = FindSuite(session_->cipherSuite);
    // The transcript already holds the whole hello, binder included, so nothing is appended for
    // this hash. The suite is the ticket's, because the server has not yet chosen one.
    Bytes secret = pskSchedule_->ClientEarlyTrafficSecret(hs_->transcript.SumWith(cs->hash, {}));
    config_.onSecret(Level::EarlyData, true, *cs, secret);
    Wipe(secret);
  }
  // A TLS 1.3 server may send a ChangeCipherSpec that carries no meaning, so the record layer may
  // skip it. OnServerHello12 and OnFinished13 take this permission back.
  if (records_) records_->SetSkipChangeCipherSpec(true);
  return {};
}

// ---- ServerHello ----

Error ClientHandshake::OnServerHello(ByteView msg) {
  // Parses the whole message and checks everything that both versions share before it branches.
  // Nothing in Hs is set until version and suite have passed.
  Hs& hs = *hs_;
  if (msg[0] != kServerHelloMsg)
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ServerHello"));
  ServerHelloMsg sh;
  ByteReader r(msg.subspan(4));
  uint16_t legacy;
  uint8_t sidLen, comp;
  if (!r.U16(legacy) || !r.Take(32, sh.random) || !r.U8(sidLen) || !r.Take(sidLen, sh.sid) ||
      !r.U16(sh.suiteId) || !r.U8(comp))
    return Fatal(kAlertDecodeError, ErrDecode());
  // Extensions.
  if (!r.Empty()) {
    ByteReader er;
    if (!r.Block(2, er) || !r.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
    // The duplicate test runs while the list is built, so later Find calls cannot depend on which
    // of two entries comes first.
    while (!er.Empty()) {
      uint16_t t;
      ByteReader d;
      if (!er.U16(t) || !er.Block(2, d)) return Fatal(kAlertDecodeError, ErrDecode());
      if (sh.Find(t)) return Fatal(kAlertIllegalParameter, Error::New("tls: duplicate extension"));
      sh.exts.emplace_back(t, d.Rest());
    }
  }
  // In TLS 1.3 the legacy field stays at 1.2 and the real version stands in supported_versions. If
  // that extension is present it must say 1.3; an older version may be chosen only through the
  // legacy field.
  uint16_t version = legacy;
  if (const ByteView* sv = sh.Find(c::kExtSupportedVersions)) {
    ByteReader vr(*sv);
    if (!vr.U16(version) || !vr.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
    if (version != c::kVersion13)
      return Fatal(kAlertIllegalParameter, Error::New("tls: server selected an invalid version"));
  }
  sh.version = version;
  // The server must pick something we offered.
  bool offered = false;
  // An older version must lie between the lowest one offered and TLS 1.2. The upper bound is cut
  // to 1.2 because 1.3 can be chosen only through the extension. The limits in the configuration
  // are tested on top, as a preset hello may offer more than they allow.
  if (version == c::kVersion13) {
    offered = hello_.Offers13();
  } else {
    offered =
        version >= hello_.MinVersion() && version <= std::min<uint16_t>(hello_.MaxVersion(), c::kVersion12);
  }
  if (!offered || (config_.minVersion && version < config_.minVersion) ||
      (config_.maxVersion && version > config_.maxVersion))
    return Fatal(kAlertProtocolVersion, Errorf("tls: server selected unsupported protocol version {:x}", version));
  if (version < c::kVersion12)
    return Fatal(kAlertProtocolVersion, Errorf("tls: server selected unsupported protocol version {:x}", version));
  if (!Contains(hello_.cipherSuites, sh.suiteId) || comp != 0)
    return Fatal(kAlertIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));
  const CipherSuite* suite = FindSuite(sh.suiteId);
  // The suite must belong to the chosen version, so a 1.3 suite with version 1.2 fails, and so
  // does the reverse.
  if (!suite || suite->tls13 != (version == c::kVersion13))
    return Fatal(kAlertHandshakeFailure, Errorf("tls: server chose an unsupported cipher suite {:04x}", sh.suiteId));
  // After a retry request the suite is fixed. This also rules out a change to TLS 1.2, since a 1.2
  // suite cannot equal the 1.3 suite stored from the retry.
  if (hs.suite && hs.suite != suite)
    return Fatal(kAlertIllegalParameter, Error::New("tls: server changed cipher suite after a HelloRetryRequest"));
  hs.suite = suite;
  suite_ = suite;
  hs.version = version;

  if (version != c::kVersion13) return OnServerHello12(msg, sh);
  // Sizes are compared first, so the byte comparison cannot read past the shorter value.
  if (sh.sid.size() != hello_.sessionId.size() ||
      CRYPTO_memcmp(sh.sid.data(), hello_.sessionId.data(), sh.sid.size()) != 0)
    return Fatal(kAlertIllegalParameter, Error::New("tls: server did not echo the legacy session ID"));
  bool hrr = std::memcmp(sh.random.data(), kHrrRandom, 32) == 0;
  // RFC 8446 4.2: an extension not offered is unsupported_extension (the
  // retry request's cookie excepted); one offered but not meant for this
  // message is illegal_parameter.
  for (auto& [t, d] : sh.exts) {
    if (hrr && t == c::kExtCookie) continue;
    // ech is tested through ech_ because the extension is put in by Build and need not be in the
    // structured hello_. GREASE values count as not offered, as no server may choose one.
    bool isOffered = !IsGrease(t) && (hello_.Find(t) || (t == c::kExtEch && ech_));
    if (!isOffered) return Fatal(kAlertUnsupportedExtension, Error::New("tls: server sent an unsolicited extension"));
    bool allowed = t == c::kExtSupportedVersions || t == c::kExtKeyShare ||
                   (hrr ? t == c::kExtEch : t == c::kExtPreSharedKey);
    if (!allowed)
      return Fatal(kAlertIllegalParameter, Error::New(hrr ? "tls: server sent an invalid extension in its "
                                                       "HelloRetryRequest"
                                                     : "tls: server sent an invalid extension in its "
                                                       "ServerHello"));
  }
  if (hrr) return OnHelloRetryRequest(msg, sh);
  return OnServerHello13(msg, sh);
}

Error ClientHandshake::OnHelloRetryRequest(ByteView msg, const ServerHelloMsg& sh) {
  Hs& hs = *hs_;
  const CipherSuite* suite = hs.suite;
  // One retry is the limit. Without this test a server could keep the client sending hellos
  // without end.
  if (hs.helloRetried)
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: server sent two HelloRetryRequest messages"));
  hs.helloRetried = true;
  hs.transcript.SetHash(suite->hash);
  // The first hello is replaced by its hash before the retry request is added, so the request
  // itself stays in the transcript in full. The second hello's binder and all later hashes depend
  // on this order.
  hs.transcript.ReplaceWithMessageHash();
  hs.transcript.Add(msg);
  if (ech_) {
    // A server that took the inner hello says so in the retry request's
    // ech extension, computed over the inner transcript.
    hs.echInner->SetHash(suite->hash);
    hs.echInner->ReplaceWithMessageHash();
    if (const ByteView* ee = sh.Find(c::kExtEch)) {
      if (ee->size() != 8) return Fatal(kAlertDecodeError, ErrDecode());
      // The extension view points into msg, so the pointer difference is its offset in the
      // message. HrrAcceptConfirmation gets the offset with msg to know where the 8 signal bytes
      // lie. It runs before msg is added to the inner transcript.
      size_t off = size_t(ee->data() - msg.data());
      Bytes want = ech_->HrrAcceptConfirmation(suite->hash, *hs.echInner, msg, off);
      hs.echHrrAccepted = CRYPTO_memcmp(want.data(), ee->data(), 8) == 0;
    }
    hs.echInner->Add(msg);
  }
  uint16_t group = 0;
  if (const ByteView* ks = sh.Find(c::kExtKeyShare)) {
    ByteReader kr(*ks);
    if (!kr.U16(group) || !kr.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
  }
  Bytes cookie;
  if (const ByteView* ck = sh.Find(c::kExtCookie)) {
    ByteReader cr(*ck);
    ByteReader cb;
    if (!cr.Block(2, cb) || !cr.Empty() || cb.Left() == 0) return Fatal(kAlertDecodeError, ErrDecode());
    cookie.assign(cb.Rest().begin(), cb.Rest().end());
  }
  // With neither a group nor a cookie the second hello would equal the first, so such a request is
  // refused.
  if (group == 0 && cookie.empty())
    return Fatal(kAlertIllegalParameter, Error::New("tls: server sent an unnecessary HelloRetryRequest message"));
  Extension* ks = hello_.Find(c::kExtKeyShare);
  if (group) {
    const Extension* sg = hello_.Find(c::kExtSupportedGroups);
    // The group must be one the hello listed, must not have had a share already, since the server
    // could then have used that one, and must be one that KeyShareKey can generate.
    bool inGroups = sg && Contains(sg->values, group);
    bool already = false;
    if (ks)
      for (auto& s : ks->shares) already |= s.group == group;
    if (!inGroups || already || !KeyShareKey::Supported(group) || !ks)
      return Fatal(kAlertIllegalParameter, Error::New("tls: server selected unsupported group"));
    ks->shares.clear();
    KeyShareEntry e;
    e.group = group;
    ks->shares.push_back(e);
  }
  if (!cookie.empty()) {
    // The cookie goes before padding / pre_shared_key.
    Extension ck = Extension::Raw(c::kExtCookie);
    Builder b;
    auto m = b.Open(2);
    b.Append(cookie);
    b.Close(m);
    ck.data = std::move(b.Out());
    // Without a padding or pre_shared_key extension the cookie goes at the end. Otherwise it goes
    // before the first of them, as pre_shared_key must stay the last extension.
    auto pos = hello_.extensions.end();
    for (auto it = hello_.extensions.begin(); it != hello_.extensions.end(); ++it)
      if (it->type == c::kExtPadding || it->type == c::kExtPreSharedKey) {
        pos = it;
        break;
      }
    hello_.extensions.insert(pos, std::move(ck));
  }
  // A ticket for a suite of another hash cannot be offered again.
  if (session_ && FindSuite(session_->cipherSuite)->hash != suite->hash) session_.reset();
  // A second hello never offers early data (RFC 8446 4.1.2).
  if (config_.quic)
    std::erase_if(hello_.extensions, [](const Extension& e) { return e.type == c::kExtEarlyData; });
  std::vector<std::unique_ptr<KeyShareKey>> old = std::move(keys_);
  keys_.clear();
  if (group) {
    auto k = KeyShareKey::Generate(group);
    if (!k) return k.error();
    ks->shares[0].data = (*k)->Public();
    keys_.push_back(std::move(*k));
  } else {
    // A request for a cookie alone leaves the shares as they are, so their private keys are needed
    // again. With a new group the old keys are dropped when this function returns.
    keys_ = std::move(old);
  }
  std::optional<PskOffer> psk;
  if (session_) {
    // The ticket's age is measured anew for the second hello. The sum with ageAdd wraps at 32
    // bits, as the protocol intends: an age of 5000 ms with ageAdd 0xFFFFFFFF is sent as 4999.
    auto now = Now();
    uint32_t ageMs =
        uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - session_->received).count());
    psk = PskOffer{session_->ticket, ageMs + session_->ageAdd, HashSize(suite->hash)};
  }
  hello_.Marshal(psk);
  // Middlebox compatibility: a ChangeCipherSpec before the second hello.
  uint8_t one = 1;
  // The ChangeCipherSpec is sent here once, which is why OnFinished13 leaves its own out after a
  // retry.
  if (Error e = Emit(kChangeCipherSpec, ByteView(&one, 1))) return e;
  if (session_) {
    // Binder over message_hash(CH1) || HRR || truncated CH2.
    if (Error e = PatchBinder()) return e;
  }
  if (ech_) return SendEchHello(true);
  hs.transcript.Add(hello_.raw);
  return Emit(kHandshake, hello_.raw);
}

Error ClientHandshake::OnServerHello13(ByteView msg, const ServerHelloMsg& sh) {
  Hs& hs = *hs_;
  const CipherSuite* suite = hs.suite;
  if (ech_) {
    hs.echInner->SetHash(suite->hash);
    bool accepted = false;
    // After a retry request without the signal the inner hello is out of
    // the game; otherwise the random's last 8 bytes tell.
    if (!hs.helloRetried || hs.echHrrAccepted) {
      // The confirmation is computed over the inner transcript before the ServerHello is added. It
      // is compared with bytes 24 to 31 of the server's random.
      Bytes want = ech_->AcceptConfirmation(suite->hash, *hs.echInner, msg);
      accepted = CRYPTO_memcmp(want.data(), sh.random.data() + 24, 8) == 0;
    }
    if (hs.helloRetried && hs.echHrrAccepted && !accepted)
      return Fatal(kAlertIllegalParameter,
                   Error::New("tls: server accepted ECH in its HelloRetryRequest but not in its ServerHello"));
    if (accepted) {
      // From here on the inner hello is the one that counts. The swap must come before msg is
      // added, so that every later hash covers the inner hellos, and the random is replaced so
      // that the key log agrees.
      hs.transcript.Swap(*hs.echInner);
      hello_.random = ech_->InnerRandom();
      echAccepted_ = true;
    }
    // Whichever transcript was not chosen is dropped here, on acceptance and on rejection alike.
    hs.echInner.reset();
  }
  hs.serverRandom.assign(sh.random.begin(), sh.random.end());
  if (config_.hooks) config_.hooks->OnServerHello(sh.random, sh.version, sh.suiteId);
  hs.transcript.SetHash(suite->hash);
  hs.transcript.Add(msg);
  // TLS 1.3 needs only the running hash from here on. TLS 1.2 keeps its messages, because the
  // client's CertificateVerify signs them in full.
  hs.transcript.DropMessages();

  // Key share.
  const ByteView* ks = sh.Find(c::kExtKeyShare);
  if (!ks) return Fatal(kAlertIllegalParameter, Error::New("tls: server did not send a key share"));
  ByteReader kr(*ks);
  uint16_t group;
  ByteReader kd;
  if (!kr.U16(group) || !kr.Block(2, kd) || !kr.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
  KeyShareKey* key = nullptr;
  // Only groups with a private key at hand can match. A share whose data the caller filled in
  // without giving its key ends in the error below.
  for (auto& k : keys_)
    if (k->Group() == group) key = k.get();
  if (!key) return Fatal(kAlertIllegalParameter, Error::New("tls: server selected unsupported group"));
  hs.selectedGroup = group;
  auto shared = key->Agree(kd.Rest());
  if (!shared) return Fatal(kAlertIllegalParameter, shared.error());

  // Pre-shared key.
  if (const ByteView* pk = sh.Find(c::kExtPreSharedKey)) {
    ByteReader pr(*pk);
    uint16_t idx;
    if (!pr.U16(idx) || !pr.Empty()) {
      // From Agree on, each way out of this function wipes the shared secret, including the parse
      // errors.
      Wipe(*shared);
      return Fatal(kAlertDecodeError, ErrDecode());
    }
    // The hello offers a single ticket, so 0 is the only valid index. The chosen suite may differ
    // from the ticket's but must use the same hash, since the PSK belongs to that hash.
    if (!session_ || idx != 0 || FindSuite(session_->cipherSuite)->hash != suite->hash) {
      Wipe(*shared);
      return Fatal(kAlertIllegalParameter, Error::New("tls: server selected an invalid PSK"));
    }
    hs.pskAccepted = true;
  }
  schedule_ = std::make_unique<KeySchedule13>(suite->hash);
  // The PSK goes in before the shared secret, because the key schedule takes its inputs in that
  // order. If the server declined the ticket, its PSK stays out.
  if (hs.pskAccepted) schedule_->SetPsk(session_->psk);
  schedule_->SetSharedSecret(*shared);
  Wipe(*shared);

  // The transcript now ends with the ServerHello, which is the range the handshake secrets must
  // cover.
  schedule_->DeriveHandshakeSecrets(hs.transcript.Sum());
  KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", schedule_->ClientHandshakeSecret());
  KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", schedule_->ServerHandshakeSecret());
  // Bytes after the ServerHello in the buffer came in under the old keys, while the next message
  // must be encrypted. Accepting them would mix plaintext into the protected flight.
  if (!hsBuf_.empty()) return Fatal(kAlertUnexpectedMessage, Error::New("tls: handshake data crossed a key change"));
  InstallRead13(Level::Handshake, schedule_->ServerHandshakeSecret());
  step_ = Step::EncryptedExtensions;
  return {};
}

// ---- TLS 1.3 ----

Error ClientHandshake::OnEncryptedExtensions(ByteView msg) {
  Hs& hs = *hs_;
  if (msg[0] != kEncryptedExtensions)
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want EncryptedExtensions"));
  bool earlyDataTaken = false;
  ByteReader r(msg.subspan(4)), er;
  if (!r.Block(2, er) || !r.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
  std::vector<uint16_t> seen;
  while (!er.Empty()) {
    uint16_t t;
    ByteReader d;
    if (!er.U16(t) || !er.Block(2, d)) return Fatal(kAlertDecodeError, ErrDecode());
    if (Contains(seen, t)) return Fatal(kAlertIllegalParameter, Error::New("tls: duplicate extension"));
    seen.push_back(t);
    // First the extension must have been offered, then it must belong in this message. The two
    // failures carry different alerts, so the order of the tests matters.
    if (IsGrease(t) || !(hello_.Find(t) || (t == c::kExtEch && ech_)))
      return Fatal(kAlertUnsupportedExtension, Error::New("tls: server sent an unsolicited extension"));
    if (ForeignToEncryptedExtensions(t))
      return Fatal(kAlertIllegalParameter, Error::New("tls: server sent an invalid extension in its EncryptedExtensions"));
    if (t == 57) {
      // Stored without being read here. StoreTicket13 later copies them into a QUIC session.
      std::lock_guard lk(stateMu_);
      state_.quicTransportParameters.assign(d.Rest().begin(), d.Rest().end());
    }
    if (t == c::kExtEarlyData) {
      if (!d.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
      earlyDataTaken = true;
    }
    if (t == c::kExtEch && ech_) {
      // Retry configurations come only with a rejection.
      if (echAccepted_)
        return Fatal(kAlertUnsupportedExtension,
                     Error::New("tls: server sent ECH retry configurations after accepting ECH"));
      // Checked while the server can still be told about the mistake. They are handed to the
      // caller only in OnFinished13, once the server has proved its identity.
      if (!platform::echparser::ParseECHConfigList(d.Rest()))
        return Fatal(kAlertDecodeError, Error::New("tls: server sent malformed ECH retry configurations"));
      hs.echRetryConfigs.assign(d.Rest().begin(), d.Rest().end());
    }
    if (t == c::kExtAlpn) {
      ByteReader list, p;
      if (!d.Block(2, list) || !d.Empty() || !list.Block(1, p) || !list.Empty() || p.Left() == 0)
        return Fatal(kAlertDecodeError, ErrDecode());
      hs.alpn.assign(p.Rest().begin(), p.Rest().end());
      const Extension* a = hello_.Find(c::kExtAlpn);
      // The list must hold exactly one protocol, and that one must be among those offered, so
      // negotiatedProtocol is empty or one of the client's own.
      if (!a || std::find(a->protocols.begin(), a->protocols.end(), hs.alpn) == a->protocols.end())
        return Fatal(kAlertIllegalParameter, Error::New("tls: server selected unadvertised ALPN protocol"));
    }
  }
  hs.transcript.Add(msg);
  if (config_.quic) {
    // The server may take early data only if it also took the ticket, the hello offered early data
    // and no retry came between, since the second hello leaves the extension out.
    if (earlyDataTaken && !(hs.pskAccepted && earlyData_ && !hs.helloRetried))
      return Fatal(kAlertIllegalParameter, Error::New("tls: server accepted early data it was not offered"));
    std::lock_guard lk(stateMu_);
    state_.earlyDataAccepted = earlyDataTaken;
  }
  // A resumed handshake has no Certificate or CertificateVerify. The PSK stands for the server's
  // identity, and the chain reported is the one stored with the session, which BuildLocked checked
  // before it offered the ticket.
  if (hs.pskAccepted) {
    hs.chain = session_->peerCertificates;
    std::lock_guard lk(stateMu_);
    state_.peerCertificates = hs.chain;
    step_ = Step::Finished13;
  } else {
    step_ = Step::Certificate13;
  }
  return {};
}

Error ClientHandshake::OnCertificate13(ByteView msg) {
  Hs& hs = *hs_;
  // A request for a client certificate may come once before the Certificate, and step_ stays as it
  // is. A second one falls through to the unexpected-message error.
  if (msg[0] == kCertificateRequest && !hs.certRequested) {
    if (Error e = ParseCertificateRequest(msg, true)) return e;
    hs.transcript.Add(msg);
    return {};
  }
  Bytes certBody;
  uint16_t compression = 0;
  if (msg[0] == kCompressedCertificate) {
    ByteReader r(msg.subspan(4));
    uint16_t alg;
    uint32_t len;
    ByteReader data;
    if (!r.U16(alg) || !r.U24(len) || !r.Block(3, data) || !r.Empty() || data.Left() == 0)
      return Fatal(kAlertDecodeError, ErrDecode());
    const Extension* cc = hello_.Find(c::kExtCompressCertificate);
    // The algorithm must be one that the hello listed. The length the server announced goes to
    // DecompressCertificate along with the data.
    if (!cc || !Contains(cc->values, alg))
      return Fatal(kAlertIllegalParameter, Error::New("tls: server used an unoffered certificate compression"));
    auto out = DecompressCertificate(alg, data.Rest(), len);
    if (!out) return Fatal(kAlertBadCertificate, out.error());
    certBody = std::move(*out);
    compression = alg;
  } else if (msg[0] == kCertificate) {
    certBody.assign(msg.begin() + 4, msg.end());
  } else {
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want Certificate"));
  }
  // The request context is for client certificates; a server's is empty.
  if (!certBody.empty() && certBody[0] != 0)
    return Fatal(kAlertIllegalParameter, Error::New("tls: server sent a non-empty certificate request context"));
  if (!ParseCertificates(certBody, true, hs.chain, &hs.ocsp) || hs.chain.empty())
    return Fatal(kAlertDecodeError, Error::New("tls: malformed certificate message"));
  // The transcript takes the message as it came, still compressed if it was, because the server
  // hashes the same bytes.
  hs.transcript.Add(msg);
  {
    std::lock_guard lk(stateMu_);
    state_.certificateCompression = compression;
    state_.peerCertificates = hs.chain;
  }
  // The chain is checked before the signature: this call fills peerCerts_, from which
  // VerifySignature takes the server's public key.
  if (Error e = VerifyServerCertificates(hs.chain)) return e;
  step_ = Step::CertificateVerify;
  return {};
}

Error ClientHandshake::OnCertificateVerify13(ByteView msg) {
  Hs& hs = *hs_;
  if (msg[0] != kCertificateVerify)
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want CertificateVerify"));
  ByteReader r(msg.subspan(4));
  uint16_t scheme;
  ByteReader sig;
  if (!r.U16(scheme) || !r.Block(2, sig) || !r.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
  // 64 spaces, the context string, a zero byte, the transcript hash.
  std::string_view ctxStr("TLS 1.3, server CertificateVerify");
  Bytes th = hs.transcript.Sum();
  // With SHA-256 this is 64 + 33 + 1 + 32 = 130 bytes. Filling all of it with 0x20 gives the 64
  // leading spaces, and the rest is written over below.
  Bytes content(64 + ctxStr.size() + 1 + th.size(), 0x20);
  std::memcpy(content.data() + 64, ctxStr.data(), ctxStr.size());
  content[64 + ctxStr.size()] = 0;
  std::memcpy(content.data() + 65 + ctxStr.size(), th.data(), th.size());
  // The signature covers the transcript up to the Certificate, so the hash is taken before this
  // message is added.
  if (Error e = VerifySignature(scheme, content, sig.Rest(), true)) return e;
  hs.transcript.Add(msg);
  step_ = Step::Finished13;
  return {};
}

Error ClientHandshake::OnFinished13(ByteView msg) {
  Hs& hs = *hs_;
  if (msg[0] != kFinished) return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want Finished"));
  {
    // The expected value covers everything before the server's Finished, so it is computed before
    // msg is added. The braces end the life of both values once the comparison is over.
    Bytes expect = schedule_->FinishedMac(schedule_->ServerHandshakeSecret(), hs.transcript.Sum());
    ByteView got = msg.subspan(4);
    if (got.size() != expect.size() || CRYPTO_memcmp(got.data(), expect.data(), expect.size()) != 0)
      return Fatal(kAlertDecryptError, Error::New("tls: invalid server finished hash"));
  }
  hs.transcript.Add(msg);
  // The compatibility ChangeCipherSpec comes before the server's Finished.
  if (records_) records_->SetSkipChangeCipherSpec(false);
  if (!hsBuf_.empty()) return Fatal(kAlertUnexpectedMessage, Error::New("tls: handshake data crossed a key change"));

  {
    std::lock_guard lk(stateMu_);
    state_.version = c::kVersion13;
    state_.cipherSuite = hs.suite->id;
    state_.negotiatedProtocol = hs.alpn;
    state_.serverName = config_.serverName;
    state_.didResume = hs.pskAccepted;
    state_.ocspResponse = hs.ocsp;
    state_.serverSelectedGroup = hs.selectedGroup;
    state_.echAccepted = echAccepted_;
    // A rejected handshake answered for the public name.
    if (ech_ && !echAccepted_) state_.serverName = ech_->PublicName();
  }
  uint8_t one = 1;
  if (ech_ && !echAccepted_) {
    // The server answered for its public name. Its retry configurations
    // are authenticated by that certificate; the connection itself is not
    // what was asked for, so it ends here with the alert the server expects.
    bool checked = !config_.insecureSkipVerify;
    // The caller's check gets the state with the public name as its server name, set just above.
    // State() takes stateMu_, so the block that filled the state must have released it.
    if (config_.encryptedClientHelloRejectionVerify) {
      if (Error e = config_.encryptedClientHelloRejectionVerify(State())) return Fatal(kAlertBadCertificate, e);
      checked = true;
    }
    if (!hs.helloRetried)
      if (Error e = Emit(kChangeCipherSpec, ByteView(&one, 1))) return e;
    // The write keys go in before the alert is raised, because Fail seals it under the current
    // cipher and the server expects it encrypted.
    InstallWrite13(Level::Handshake, schedule_->ClientHandshakeSecret());
    // Retry configurations reach the caller only if the certificate was checked, by the usual
    // verifier or by the caller's own. With verification off and no such check, the error carries
    // none.
    return Fatal(kAlertEchRequired, NewECHRejectionError(checked ? hs.echRetryConfigs : Bytes{}));
  }
  // Runs after the server's Finished was verified and before any application secret exists, so a
  // refusal leaves no usable connection.
  if (config_.verifyConnection) {
    if (Error e = config_.verifyConnection(State())) return Fatal(kAlertBadCertificate, e);
  }

  // The application secrets cover the transcript up to the server's Finished. They must be derived
  // before the client's own messages are added below.
  schedule_->DeriveApplicationSecrets(hs.transcript.Sum());
  KeyLog("CLIENT_TRAFFIC_SECRET_0", schedule_->ClientApplicationSecret());
  KeyLog("SERVER_TRAFFIC_SECRET_0", schedule_->ServerApplicationSecret());
  KeyLog("EXPORTER_SECRET", schedule_->ExporterSecret());

  // Middlebox compatibility: ChangeCipherSpec before the first encrypted
  // record, as browsers send it.
  if (!hs.helloRetried)
    if (Error e = Emit(kChangeCipherSpec, ByteView(&one, 1))) return e;
  InstallWrite13(Level::Handshake, schedule_->ClientHandshakeSecret());
  if (hs.certRequested) {
    if (Error e = SendClientCertificate13()) return e;
  }
  // The client's Finished also covers its Certificate and CertificateVerify if they were sent, so
  // it is computed after them.
  Bytes fin = schedule_->FinishedMac(schedule_->ClientHandshakeSecret(), hs.transcript.Sum());
  Bytes finRecord;
  if (Error e = EmitHandshake(HsMessage(kFinished, fin), &hs.transcript, config_.hooks ? &finRecord : nullptr))
    return e;
  if (config_.hooks) config_.hooks->OnClientFinished(finRecord);
  // The resumption secret covers the whole handshake, with the client's Finished, which
  // EmitHandshake has just added. StoreTicket13 later draws ticket PSKs from this schedule.
  schedule_->DeriveResumptionSecret(hs.transcript.Sum());

  InstallRead13(Level::Application, schedule_->ServerApplicationSecret());
  // Installed only after the client's Finished has been sealed, since that message still belongs
  // to the handshake keys.
  InstallWrite13(Level::Application, schedule_->ClientApplicationSecret());
  // Kept as the starting point for key updates: each update replaces the secret with the next one
  // derived from it.
  clientAppSecret_ = schedule_->ClientApplicationSecret();
  serverAppSecret_ = schedule_->ServerApplicationSecret();
  return Complete();
}

Error ClientHandshake::Complete() {
  {
    std::lock_guard lk(stateMu_);
    state_.handshakeComplete = true;
  }
  if (config_.hooks) {
    if (Error e = config_.hooks->OnHandshakeComplete()) return e;
  }
  // From here on, messages go to HandlePostHandshake or HandleQuicPostHandshake. schedule_ and
  // hello_ stay, as tickets, key updates and exports still use them.
  step_ = Step::Done;
  keys_.clear();  // the ephemeral keys are no longer needed
  ech_.reset();
  peerCerts_.clear();
  pskSchedule_.reset();
  // Frees the object that the calling handler's hs reference points to. A handler must therefore
  // do nothing after Complete but return its result.
  hs_.reset();
  return {};
}

// ---- TLS 1.2 ----

Error ClientHandshake::OnServerHello12(ByteView msg, const ServerHelloMsg& sh) {
  Hs& hs = *hs_;
  // A server that could speak 1.3 but was pushed down shows it in its
  // random (RFC 8446 4.1.3).
  if (hello_.Offers13()) {
    static const uint8_t kDowngrade[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    // Only seven of the eight bytes are compared, so the marks ending in 0 and in 1 both match,
    // whichever older version they stand for.
    if (std::memcmp(sh.random.data() + 24, kDowngrade, 7) == 0)
      return Fatal(kAlertIllegalParameter,
                   Error::New("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
  }
  hs.serverRandom.assign(sh.random.begin(), sh.random.end());
  if (config_.hooks) config_.hooks->OnServerHello(sh.random, sh.version, sh.suiteId);
  hs.transcript.SetHash(hs.suite->hash);
  hs.transcript.Add(msg);
  for (auto& [t, d] : sh.exts) {
    if (!hello_.Find(t)) return Fatal(kAlertUnsupportedExtension, Error::New("tls: server sent an unsolicited extension"));
    if (t == c::kExtRenegotiationInfo && !(d.size() == 1 && d[0] == 0))
      return Fatal(kAlertHandshakeFailure, Error::New("tls: initial handshake had non-empty renegotiation extension"));
    if (t == c::kExtExtendedMasterSecret) hs.ems = true;
    if (t == c::kExtSessionTicket) hs.ticketExpected = true;
    if (t == c::kExtAlpn) {
      ByteReader ar(d), list, p;
      if (!ar.Block(2, list) || !ar.Empty() || !list.Block(1, p) || !list.Empty() || p.Left() == 0)
        return Fatal(kAlertDecodeError, ErrDecode());
      hs.alpn.assign(p.Rest().begin(), p.Rest().end());
      const Extension* a = hello_.Find(c::kExtAlpn);
      if (!a || std::find(a->protocols.begin(), a->protocols.end(), hs.alpn) == a->protocols.end())
        return Fatal(kAlertIllegalParameter, Error::New("tls: server selected unadvertised ALPN protocol"));
    }
  }
  if (!records_) return Fatal(kAlertProtocolVersion, Error::New("tls: QUIC requires TLS 1.3"));
  // The skip of one ChangeCipherSpec is for TLS 1.3 only: in TLS 1.2 it
  // announces the server's keys and comes after its hello flight.
  records_->SetSkipChangeCipherSpec(false);
  // A ChangeCipherSpec skipped before the version was known is an error after all in TLS 1.2,
  // where it may come only after the hello flight.
  if (records_->SkippedChangeCipherSpecs())
    return Fatal(kAlertUnexpectedMessage, RecordLayer::ErrUnexpectedChangeCipherSpec());
  // An echoed session id is the sign that the ticket was taken. An empty id never counts as an
  // echo, and without session12_ no ticket was offered, so a full handshake follows.
  if (session12_ && !sh.sid.empty() && sh.sid.size() == hello_.sessionId.size() &&
      CRYPTO_memcmp(sh.sid.data(), hello_.sessionId.data(), sh.sid.size()) == 0) {
    // The stored master secret belongs to one suite and one way of deriving it, so suite and
    // extended master secret must both be as they were in the first session.
    if (sh.suiteId != session12_->cipherSuite)
      return Fatal(kAlertIllegalParameter, Error::New("tls: server resumed a session with a different cipher suite"));
    if (hs.ems != session12_->extendedMasterSecret)
      return Fatal(kAlertHandshakeFailure,
                   Error::New("tls: server resumed a session with a different extended master secret state"));
    // An abbreviated handshake: the server took the ticket, so both sides
    // take their keys from its master secret and the server's Finished
    // comes first.
    hs.resumed = true;
    hs.master = session12_->psk;
    // Both ciphers are made now but not installed. The read cipher waits for the server's
    // ChangeCipherSpec and the write cipher for the client's own, after the server's Finished.
    if (Error e = Ciphers12(hs.master, hs.pendingWrite, hs.pendingRead)) return e;
    step_ = Step::ChangeCipherSpec12;
    return {};
  }
  step_ = Step::Certificate12;
  return {};
}

Error ClientHandshake::OnCertificate12(ByteView msg) {
  Hs& hs = *hs_;
  if (msg[0] != kCertificate) return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want Certificate"));
  if (!ParseCertificates(msg.subspan(4), false, hs.chain, nullptr) || hs.chain.empty())
    return Fatal(kAlertDecodeError, Error::New("tls: malformed certificate message"));
  hs.transcript.Add(msg);
  {
    std::lock_guard lk(stateMu_);
    state_.peerCertificates = hs.chain;
  }
  if (Error e = VerifyServerCertificates(hs.chain)) return e;
  step_ = Step::KeyExchange12;
  return {};
}

Error ClientHandshake::OnKeyExchange12(ByteView msg) {
  Hs& hs = *hs_;
  // The stapled status may come once, before the key exchange. It is optional, so step_ does not
  // move and the next message returns to this handler.
  if (msg[0] == kCertificateStatus && !hs.certStatusSeen) {
    hs.certStatusSeen = true;
    ByteReader r(msg.subspan(4));
    uint8_t st;
    ByteReader resp;
    if (!r.U8(st) || st != 1 || !r.Block(3, resp) || !r.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
    hs.ocsp.assign(resp.Rest().begin(), resp.Rest().end());
    hs.transcript.Add(msg);
    return {};
  }
  // ServerKeyExchange (ECDHE only).
  if (msg[0] != kServerKeyExchange)
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ServerKeyExchange"));
  ByteReader r(msg.subspan(4));
  uint8_t curveType;
  uint16_t group, scheme;
  ByteReader point, sig;
  if (!r.U8(curveType) || curveType != 3 || !r.U16(group) || !r.Block(1, point) || point.Left() == 0)
    return Fatal(kAlertDecodeError, ErrDecode());
  // The signed parameters are the curve type (1 byte), the group (2), the point's length (1) and
  // the point: 4 + 32 = 36 bytes for X25519, 4 + 65 = 69 for P-256.
  size_t paramsLen = 4 + point.Left();
  if (!r.U16(scheme) || !r.Block(2, sig) || !r.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
  const Extension* sg = hello_.Find(c::kExtSupportedGroups);
  // The group must have been offered and be one of the four classic curves. Hybrid groups that a
  // hello may list for TLS 1.3 are refused here.
  if (!sg || !Contains(sg->values, group) ||
      !(group == c::kGroupX25519 || group == c::kGroupP256 || group == c::kGroupP384 || group == c::kGroupP521))
    return Fatal(kAlertIllegalParameter, Error::New("tls: server selected unsupported curve"));
  {
    // The signature covers client random, server random and the parameters. The two randoms tie it
    // to this connection, so a signed key from another handshake does not fit.
    Bytes signedData = hello_.random;
    signedData.insert(signedData.end(), hs.serverRandom.begin(), hs.serverRandom.end());
    signedData.insert(signedData.end(), msg.begin() + 4, msg.begin() + 4 + long(paramsLen));
    // The key type must match the suite's authentication.
    bool ecdsaScheme = (scheme & 0xff) == 0x03;
    if (ecdsaScheme != hs.suite->ecdsa)
      return Fatal(kAlertIllegalParameter, Error::New("tls: certificate used with invalid signature algorithm"));
    if (Error e = VerifySignature(scheme, signedData, sig.Rest(), false)) return e;
  }
  hs.transcript.Add(msg);
  hs.selectedGroup = group;
  hs.group12 = group;
  hs.serverPoint.assign(point.Rest().begin(), point.Rest().end());
  step_ = Step::HelloDone12;
  return {};
}

Error ClientHandshake::OnHelloDone12(ByteView msg) {
  Hs& hs = *hs_;
  const Hash h = hs.suite->hash;
  // A request for a client certificate is optional and may come once, ahead of the
  // ServerHelloDone.
  if (msg[0] == kCertificateRequest && !hs.certRequested) {
    if (Error e = ParseCertificateRequest(msg, false)) return e;
    hs.transcript.Add(msg);
    return {};
  }
  if (msg[0] != kServerHelloDone || msg.size() != 4)
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want ServerHelloDone"));
  hs.transcript.Add(msg);

  std::shared_ptr<const tls::KeyPair> clientCert;
  if (hs.certRequested) {
    if (config_.getClientCertificate) {
      auto r = config_.getClientCertificate(hs.certRequest);
      if (!r) return Fatal(kAlertInternalError, r.error());
      clientCert = *r;
    }
    // An empty chain counts as no certificate. The Certificate message is still sent, with an
    // empty list, because the server asked for one, but no CertificateVerify follows.
    if (clientCert && clientCert->chain.empty()) clientCert.reset();
    Builder b;
    auto list = b.Open(3);
    if (clientCert)
      for (const auto& cert : clientCert->chain) {
        auto one = b.Open(3);
        b.Append(cert.Der());
        b.Close(one);
      }
    b.Close(list);
    if (Error e = EmitHandshake(HsMessage(kCertificate, b.Out()), &hs.transcript)) return e;
  }
  const uint16_t group = hs.group12;
  // Starts out as a success that holds a null key, so without hooks the code falls through to
  // Generate. A hook's key for another group is replaced in the same way.
  Result<std::unique_ptr<KeyShareKey>> key = std::unique_ptr<KeyShareKey>();
  if (config_.hooks) {
    key = config_.hooks->EcdheKey(group);
    if (!key) return Fatal(kAlertInternalError, key.error());
  }
  if (!*key || (*key)->Group() != group) key = KeyShareKey::Generate(group);
  if (!key) return Fatal(kAlertInternalError, key.error());
  auto pms = (*key)->Agree(hs.serverPoint);
  if (!pms) return Fatal(kAlertIllegalParameter, pms.error());
  {
    Builder b;
    b.U8(uint8_t((*key)->Public().size()));
    b.Append((*key)->Public());
    if (Error e = EmitHandshake(HsMessage(kClientKeyExchange, b.Out()), &hs.transcript)) return e;
  }
  // The extended master secret covers the messages up to the
  // ClientKeyExchange, not a CertificateVerify that follows.
  Bytes sessionHash = hs.transcript.Sum();
  if (clientCert) {
    hs.certRequest.version = c::kVersion12;
    // TLS 1.2 signs the handshake messages themselves and not their hash, so the full messages are
    // needed, the ClientKeyExchange just sent among them.
    auto sig = SignWithClientKey(*clientCert, hs.certRequest.signatureSchemes, hs.transcript.Messages(), false);
    if (!sig) return Fatal(kAlertInternalError, sig.error());
    if (Error e = EmitHandshake(HsMessage(kCertificateVerify, *sig), &hs.transcript)) return e;
  }
  // The extended form binds the master secret to the whole handshake through sessionHash. The
  // older form uses only the two randoms, which is why ExportKeyingMaterial refuses to work with
  // it.
  if (hs.ems) {
    hs.master = Prf12(h, *pms, "extended master secret", sessionHash, 48);
  } else {
    Bytes seed = hello_.random;
    seed.insert(seed.end(), hs.serverRandom.begin(), hs.serverRandom.end());
    hs.master = Prf12(h, *pms, "master secret", seed, 48);
  }
  Wipe(*pms);
  KeyLog("CLIENT_RANDOM", hs.master);
  std::unique_ptr<RecordCipher> wc;
  // The read cipher is only stored here, because the server's ticket message, if it sends one,
  // still comes in the clear before its ChangeCipherSpec.
  if (Error e = Ciphers12(hs.master, wc, hs.pendingRead)) return e;

  uint8_t one = 1;
  if (Error e = Emit(kChangeCipherSpec, ByteView(&one, 1))) return e;
  // The ChangeCipherSpec itself goes out under the old state and the Finished is the first record
  // under the new keys, so the switch stands between them.
  records_->SetWriteCipher(std::move(wc));
  Bytes verify = Prf12(h, hs.master, "client finished", hs.transcript.Sum(), 12);
  if (Error e = EmitHandshake(HsMessage(kFinished, verify), &hs.transcript)) return e;
  // Server: optional NewSessionTicket, ChangeCipherSpec, Finished; nothing
  // of it may have come before the client's flight.
  if (!hsBuf_.empty()) return Fatal(kAlertUnexpectedMessage, Error::New("tls: handshake data crossed a key change"));
  step_ = Step::ChangeCipherSpec12;
  return {};
}

Error ClientHandshake::OnChangeCipherSpec12() {
  Hs& hs = *hs_;
  // A message cut in two by the ChangeCipherSpec would be read partly under the old keys, so the
  // buffer must be empty.
  if (!hsBuf_.empty()) return Fatal(kAlertUnexpectedMessage, Error::New("tls: handshake data crossed a key change"));
  records_->SetReadCipher(std::move(hs.pendingRead));
  step_ = Step::Finished12;
  return {};
}

Error ClientHandshake::OnFinished12(ByteView msg) {
  Hs& hs = *hs_;
  const Hash h = hs.suite->hash;
  if (msg[0] != kFinished) return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected message, want Finished"));
  Bytes expect = Prf12(h, hs.master, "server finished", hs.transcript.Sum(), 12);
  ByteView got = msg.subspan(4);
  if (got.size() != 12 || CRYPTO_memcmp(got.data(), expect.data(), 12) != 0)
    return Fatal(kAlertDecryptError, Error::New("tls: invalid server finished hash"));
  // In a resumed handshake the server's Finished comes first. It is added to the transcript
  // because the client's own Finished, sent from here, must cover it. In a full handshake the
  // client has already sent its flight.
  if (hs.resumed) {
    hs.transcript.Add(msg);
    uint8_t one = 1;
    if (Error e = Emit(kChangeCipherSpec, ByteView(&one, 1))) return e;
    records_->SetWriteCipher(std::move(hs.pendingWrite));
    Bytes verify = Prf12(h, hs.master, "client finished", hs.transcript.Sum(), 12);
    Bytes finRecord;
    if (Error e = EmitHandshake(HsMessage(kFinished, verify), &hs.transcript, config_.hooks ? &finRecord : nullptr))
      return e;
    if (config_.hooks) config_.hooks->OnClientFinished(finRecord);
  }
  {
    std::lock_guard lk(stateMu_);
    state_.version = c::kVersion12;
    state_.cipherSuite = hs.suite->id;
    state_.negotiatedProtocol = hs.alpn;
    state_.serverName = config_.serverName;
    if (hs.resumed) {
      state_.didResume = true;
      // A resumed handshake carries no certificates, so the state shows the chain stored with the
      // session.
      state_.peerCertificates = session12_->peerCertificates;
    } else {
      state_.ocspResponse = hs.ocsp;
      state_.serverSelectedGroup = hs.group12;
    }
    state_.extendedMasterSecret = hs.ems;
  }
  if (config_.verifyConnection) {
    if (Error e = config_.verifyConnection(State())) return Fatal(kAlertBadCertificate, e);
  }
  // Storing comes before the move, as the ticket needs the master secret too, and after
  // verifyConnection, so a refused connection leaves no ticket behind.
  StoreTicket12(hs.master);
  masterSecret12_ = std::move(hs.master);
  // Hs is freed by Complete, but the exporter needs the server's random later, so it is copied
  // out.
  serverRandom_ = hs.serverRandom;
  return Complete();
}

// ---- After the handshake ----

Result<ClientHandshake::PostAction> ClientHandshake::HandlePostHandshake(ByteView msg) {
  // Record-mode messages after the handshake. The return value tells the caller what to do on the
  // sending side, which this function does not touch.
  if (step_ != Step::Done) return Error::New("tls: handshake not complete");
  ByteReader r(msg.subspan(4));
  if (state_.version == c::kVersion12) {
    // Renegotiation is refused: a warning alert, and the connection goes on.
    if (msg[0] == kHelloRequest) return PostAction::RefuseRenegotiation;
    return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected post-handshake message"));
  }
  if (msg[0] == kNewSessionTicket) {
    if (Error e = StoreTicket13(msg)) return e;
    return PostAction::None;
  }
  if (msg[0] == kKeyUpdate) {
    uint8_t req;
    if (!r.U8(req) || !r.Empty() || req > 1) return Fatal(kAlertDecodeError, ErrDecode());
    // A KeyUpdate must be the last message under the old key. Bytes behind it would have to be
    // read under a key that is about to be replaced.
    if (!hsBuf_.empty()) return Fatal(kAlertUnexpectedMessage, Error::New("tls: handshake data crossed a key change"));
    Bytes next = schedule_->NextTrafficSecret(serverAppSecret_);
    Wipe(serverAppSecret_);
    serverAppSecret_ = next;
    Wipe(next);
    InstallRead13(Level::Application, serverAppSecret_);
    // With a request value of 1 the peer wants the other direction renewed too, and the caller
    // answers through UpdateWriteKey. A 0 asks for nothing, which keeps the two sides from
    // answering each other without end.
    return req == 1 ? PostAction::UpdateWriteKey : PostAction::None;
  }
  return Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected post-handshake message"));
}

Result<ByteView> ClientHandshake::UpdateWriteKey() {
  // The body is one 0 byte, so the peer is told without being asked to update in return.
  Bytes m = HsMessage(kKeyUpdate, Bytes{0});
  // The message is sealed before the cipher changes, because the peer still reads it under the old
  // key. The record is returned and not put into out_, so the caller must send it before anything
  // sealed later.
  auto sealed = records_->Seal(kHandshake, m);
  if (!sealed) return sealed.error();
  Bytes next = schedule_->NextTrafficSecret(clientAppSecret_);
  Wipe(clientAppSecret_);
  clientAppSecret_ = next;
  Wipe(next);
  auto k = DeriveTrafficKeys(suite_->hash, suite_->aead, clientAppSecret_);
  records_->SetWriteCipher(RecordCipher::New13(suite_->aead, k.key, k.iv));
  Wipe(k.key);
  return sealed;
}

Error ClientHandshake::StoreTicket13(ByteView msg) {
  ByteReader r(msg.subspan(4));
  uint32_t lifetime, ageAdd;
  ByteReader nonce, ticket, exts;
  if (!r.U32(lifetime) || !r.U32(ageAdd) || !r.Block(1, nonce) || !r.Block(2, ticket) || ticket.Left() == 0 ||
      !r.Block(2, exts) || !r.Empty())
    return Fatal(kAlertDecodeError, ErrDecode());
  // The message has been checked up to its extensions by now, so a malformed one fails even when
  // caching is off. A lifetime of 0 means the ticket must not be kept.
  if (config_.sessionTicketsDisabled || !config_.clientSessionCache || lifetime == 0) return {};
  auto s = std::make_shared<ClientSessionState>();
  s->cipherSuite = state_.cipherSuite;
  s->ticket.assign(ticket.Rest().begin(), ticket.Rest().end());
  // Each ticket has its own nonce, so several tickets of one connection get different PSKs from
  // the same resumption secret.
  s->psk = schedule_->TicketPsk(nonce.Rest());
  s->ageAdd = ageAdd;
  // Capped at seven days, 604800 seconds, the longest lifetime that TLS 1.3 allows.
  s->lifetimeSeconds = std::min<uint32_t>(lifetime, 7 * 24 * 3600);
  s->received = Now();
  s->peerCertificates = state_.peerCertificates;
  s->alpn = state_.negotiatedProtocol;
  while (!exts.Empty()) {
    uint16_t t;
    ByteReader d;
    if (!exts.U16(t) || !exts.Block(2, d)) return Fatal(kAlertDecodeError, ErrDecode());
    if (t == c::kExtEarlyData && !d.U32(s->maxEarlyData)) return Fatal(kAlertDecodeError, ErrDecode());
  }
  if (!records_) s->quicTransportParameters = state_.quicTransportParameters;
  config_.clientSessionCache->Put(CacheKey(), s);
  return {};
}

Error ClientHandshake::HandleQuicPostHandshake(ByteView data) {
  if (records_ || step_ != Step::Done) return Error::New("tls: not a completed QUIC handshake");
  // A ticket may be split over several CRYPTO frames, so bytes are collected first and an
  // incomplete message waits for the next call.
  hsBuf_.insert(hsBuf_.end(), data.begin(), data.end());
  Bytes msg;
  for (;;) {
    auto m = PopMessage(msg);
    if (!m) return m.error();
    if (!*m) return {};
    // QUIC has no KeyUpdate message; only tickets are expected here.
    if (msg[0] != kNewSessionTicket) return Error::New("tls: unexpected post-handshake message in QUIC");
    if (Error e = StoreTicket13(msg)) return e;
  }
}

// ---- Hello building ----

Error ClientHandshake::BuildLocked() {
  // The hello is chosen once. Later calls keep hello_ with the caller's changes and only redo what
  // depends on them: key shares, the ticket offer and the bytes. Since the ticket is looked up
  // each time, the last call before sending decides.
  if (!built_) {
    PresetOptions opt;
    opt.serverName = config_.serverName;
    opt.alpn = config_.nextProtos;
    opt.quic = config_.quic.has_value();
    if (id_.Empty()) {
      hello_ = BuildDefaultHello(opt, config_.minVersion, config_.maxVersion);
    } else {
      auto h = BuildPresetHello(id_, opt);
      if (!h) return h.error();
      hello_ = std::move(*h);
    }
    built_ = true;
  }
  // Keys: keep those whose group still has a share, make the missing ones.
  std::vector<std::unique_ptr<KeyShareKey>> keys;
  if (Extension* ks = hello_.Find(c::kExtKeyShare)) {
    for (auto& share : ks->shares) {
      if (IsGrease(share.group)) {
        // A GREASE share needs data but no key, so one byte is enough.
        if (share.data.empty()) share.data = {0};
        continue;
      }
      std::unique_ptr<KeyShareKey> found;
      for (auto& k : keys_) {
        // A key is kept if its share is still empty or still carries its public part. If the
        // caller put other data in the share, the old private key no longer belongs to it and is
        // dropped.
        if (k && k->Group() == share.group && (share.data.empty() || share.data == k->Public())) {
          found = std::move(k);
          break;
        }
      }
      // A share that already has data but no matching key is sent as it stands. No key is made for
      // it, so the handshake cannot go on if the server picks that group.
      if (!found && share.data.empty()) {
        auto k = KeyShareKey::Generate(share.group);
        if (!k) return k.error();
        found = std::move(*k);
      }
      if (found) {
        share.data = found->Public();
        keys.push_back(std::move(found));
      }
    }
  }
  keys_ = std::move(keys);

  // A TLS 1.3 ticket for this server, when the hello has room for it.
  session_.reset();
  std::optional<PskOffer> psk;
  // No resumption with ECH: a ticket would have to be offered in the inner
  // hello and hidden behind a fake one in the outer.
  if (hello_.Find(c::kExtPreSharedKey) && config_.clientSessionCache && !config_.sessionTicketsDisabled &&
      hello_.Offers13() && config_.encryptedClientHelloConfigList.empty()) {
    auto s = config_.clientSessionCache->Get(CacheKey());
    const CipherSuite* cs = s ? FindSuite(s->cipherSuite) : nullptr;
    auto now = Now();
    // A resumed session skips the certificate, so the chain it was made
    // with must still pass this connection's verifier, now: it may have
    // expired since, or have been accepted under other settings.
    if (s && !config_.insecureSkipVerify && !CachedChainValid(*s, now)) {
      // A null session deletes the cache entry, so the same stale chain is not checked again for
      // the next connection.
      config_.clientSessionCache->Put(CacheKey(), nullptr);
      s.reset();
    }
    // The suite must be one of TLS 1.3, as the entry may hold a 1.2 ticket under the same key. The
    // ticket must also be within its lifetime: one received at 12:00 with 3600 seconds is no
    // longer offered at 13:00.
    if (s && cs && cs->tls13 && now < s->received + std::chrono::seconds(s->lifetimeSeconds)) {
      uint32_t ageMs =
          uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - s->received).count());
      // ageAdd blurs the age on the wire. The 32-bit sum may wrap, which the server undoes by
      // subtracting the same number. The hash size reserves room for the binder that PatchBinder
      // fills in.
      psk = PskOffer{s->ticket, ageMs + s->ageAdd, HashSize(cs->hash)};
      session_ = s;
    }
  }
  // Early data only in QUIC mode, where a ticket allows it with the limit
  // 0xffffffff and the data goes in 0-RTT packets, not in records; the
  // extension sits before pre_shared_key, which stays last. Record-mode
  // presets keep their extension list as it is.
  earlyData_ = session_ && config_.quic && config_.enableEarlyData && session_->maxEarlyData == 0xffffffff;
  // Any early_data extension is removed first, so a repeated build does not insert a second one,
  // nor keep one after the ticket is gone.
  if (config_.quic) std::erase_if(hello_.extensions, [](const Extension& e) { return e.type == c::kExtEarlyData; });
  if (earlyData_) {
    auto pos = hello_.extensions.end();
    for (auto it = hello_.extensions.begin(); it != hello_.extensions.end(); ++it)
      if (it->type == c::kExtPadding || it->type == c::kExtPreSharedKey) {
        pos = it;
        break;
      }
    hello_.extensions.insert(pos, Extension::Raw(c::kExtEarlyData));
  }
  // A TLS 1.2 ticket goes in the session_ticket extension; the server
  // shows that it took it by echoing the session id.
  session12_.reset();
  // Offered only when no 1.3 ticket is. The session id must not be empty, since its echo is the
  // only sign of resumption that OnServerHello12 looks for.
  if (!session_ && config_.clientSessionCache && !config_.sessionTicketsDisabled &&
      config_.encryptedClientHelloConfigList.empty() && !config_.quic && !hello_.sessionId.empty()) {
    if (Extension* st = hello_.Find(c::kExtSessionTicket)) {
      auto s = config_.clientSessionCache->Get(CacheKey());
      const CipherSuite* cs = s ? FindSuite(s->cipherSuite) : nullptr;
      auto now = Now();
      // Resuming keeps the old suite, so the ticket is of use only if this hello still offers that
      // suite.
      if (s && cs && !cs->tls13 && Contains(hello_.cipherSuites, s->cipherSuite) &&
          now < s->received + std::chrono::seconds(s->lifetimeSeconds) &&
          (config_.insecureSkipVerify || CachedChainValid(*s, now))) {
        st->data = s->ticket;
        session12_ = s;
      }
    }
  }
  // Runs last, when shares and extensions are settled. With a PSK the binder is still to be filled
  // in, which happens just before sending.
  hello_.Marshal(psk);
  return {};
}

// Runs the stored chain through the verifier of this connection, at the given time. False means do
// not resume: it covers a missing name, an empty chain, a certificate that does not parse and a
// failed check.
bool ClientHandshake::CachedChainValid(const ClientSessionState& s, std::chrono::system_clock::time_point now) {
  if (config_.serverName.empty()) return false;
  std::vector<tls::Certificate> chain;
  for (const auto& der : s.peerCertificates) {
    auto c = tls::Certificate::ParseDER(der);
    if (!c) return false;
    chain.push_back(std::move(*c));
  }
  auto v = config_.verifier ? config_.verifier : CertPoolVerifier::System();
  return !chain.empty() && !v->Verify(chain, config_.serverName, now);
}


namespace {

// Picks a signature scheme of the server's list that the key can make and
// signs data; returns scheme (2 bytes) || signature length || signature.
runtime::Result<Bytes> SignWithClientKey(const tls::KeyPair& cc, const std::vector<uint16_t>& schemes,
                                         ByteView data, bool tls13) {
  EVP_PKEY* key = cc.key.get();
  if (!key) return Error::New("tls: client certificate without a private key");
  int type = EVP_PKEY_get_base_id(key);
  int bits = EVP_PKEY_get_bits(key);
  uint16_t scheme = 0;
  // The server's order decides: the first scheme that the key can make is taken. ECDSA schemes are
  // tied to the curve size, so a P-256 key fits 0x0403 but not 0x0503.
  for (uint16_t s : schemes) {
    bool ok = false;
    switch (s) {
      case 0x0403:
        ok = type == EVP_PKEY_EC && bits == 256;
        break;
      case 0x0503:
        ok = type == EVP_PKEY_EC && bits == 384;
        break;
      case 0x0603:
        ok = type == EVP_PKEY_EC && bits == 521;
        break;
      case 0x0804:
      case 0x0805:
      case 0x0806:
        ok = type == EVP_PKEY_RSA;
        break;
      case 0x0401:
      case 0x0501:
      case 0x0601:
        // PKCS #1 v1.5 signatures are allowed for TLS 1.2 only. Under TLS 1.3 an RSA key needs one
        // of the PSS schemes above.
        ok = type == EVP_PKEY_RSA && !tls13;
        break;
      case 0x0807:
        ok = type == EVP_PKEY_ED25519;
        break;
    }
    if (ok) {
      scheme = s;
      break;
    }
  }
  if (!scheme) return Error::New("tls: no signature scheme of the server fits the client certificate key");
  const EVP_MD* md = nullptr;
  // For the older schemes the high byte names the hash: 0x0403 >> 8 is 4, hence SHA-256. The 0x08
  // schemes do not follow this pattern and are set one by one below.
  switch (scheme >> 8) {
    case 4:
      md = EVP_sha256();
      break;
    case 5:
      md = EVP_sha384();
      break;
    case 6:
      md = EVP_sha512();
      break;
  }
  if (scheme == 0x0804) md = EVP_sha256();
  if (scheme == 0x0805) md = EVP_sha384();
  if (scheme == 0x0806) md = EVP_sha512();
  // Ed25519 hashes inside the algorithm, and OpenSSL wants a null digest for it.
  if (scheme == 0x0807) md = nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig;
  bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  // Only the three PSS schemes need this. The salt is as long as the digest, which is what TLS
  // prescribes.
  if (ok && (scheme & 0xff00) == 0x0800 && scheme != 0x0807) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t n = 0;
  // The first call only asks for the largest size. An ECDSA signature can turn out shorter, so
  // after signing the buffer is cut to the length really written.
  if (ok) ok = EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error::New("tls: signing with the client certificate key failed");
  Builder b;
  b.U16(scheme);
  auto l = b.Open(2);
  b.Append(sig);
  b.Close(l);
  return std::move(b.Out());
}

}  // namespace

Error ClientHandshake::ParseCertificateRequest(ByteView msg, bool tls13) {
  Hs& hs = *hs_;
  ByteReader r(msg.subspan(4));
  // Set before parsing, so the request counts as seen. The two callers use it to refuse a second
  // one and, later, to decide whether a Certificate must be sent.
  hs.certRequested = true;
  auto& info = hs.certRequest;
  info.version = tls13 ? c::kVersion13 : c::kVersion12;
  // Both readers take a list with a 2-byte length from the front of d and leave the rest, so the
  // TLS 1.2 layout can call them one after the other on the same reader.
  auto readSchemes = [&](ByteReader& d) {
    ByteReader list;
    if (!d.Block(2, list)) return false;
    while (!list.Empty()) {
      uint16_t v;
      if (!list.U16(v)) return false;
      info.signatureSchemes.push_back(v);
    }
    return true;
  };
  auto readCAs = [&](ByteReader& d) {
    ByteReader list;
    if (!d.Block(2, list)) return false;
    while (!list.Empty()) {
      ByteReader dn;
      if (!list.Block(2, dn)) return false;
      info.acceptableCAs.emplace_back(dn.Rest().begin(), dn.Rest().end());
    }
    return true;
  };
  if (tls13) {
    ByteReader ctx, exts;
    if (!r.Block(1, ctx) || !r.Block(2, exts) || !r.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
    // The context is kept because SendClientCertificate13 must return it unchanged.
    hs.certRequestContext.assign(ctx.Rest().begin(), ctx.Rest().end());
    while (!exts.Empty()) {
      uint16_t t;
      ByteReader d;
      if (!exts.U16(t) || !exts.Block(2, d)) return Fatal(kAlertDecodeError, ErrDecode());
      if (t == c::kExtSignatureAlgorithms && !readSchemes(d)) return Fatal(kAlertDecodeError, ErrDecode());
      if (t == 47 && !readCAs(d)) return Fatal(kAlertDecodeError, ErrDecode());
    }
  } else {
    ByteReader types;
    // TLS 1.2 has fixed fields in this order: certificate types, signature schemes, authorities.
    // The types are read past and not kept, since the schemes already show which keys fit.
    if (!r.Block(1, types) || !readSchemes(r) || !readCAs(r) || !r.Empty())
      return Fatal(kAlertDecodeError, ErrDecode());
  }
  return {};
}

// Answers a certificate request, between the install of the handshake write keys and the client's
// Finished. Without a usable certificate it sends an empty list and stops, and the server decides
// whether to go on.
Error ClientHandshake::SendClientCertificate13() {
  Hs& hs = *hs_;
  const bool tls13 = true;
  std::shared_ptr<const tls::KeyPair> cc;
  if (config_.getClientCertificate) {
    auto r = config_.getClientCertificate(hs.certRequest);
    if (!r) return Fatal(kAlertInternalError, r.error());
    cc = *r;
  }
  if (cc && cc->chain.empty()) cc.reset();
  Builder b;
  auto ctx = b.Open(1);
  b.Append(hs.certRequestContext);
  b.Close(ctx);
  auto list = b.Open(3);
  if (cc)
    for (const auto& cert : cc->chain) {
      auto one = b.Open(3);
      b.Append(cert.Der());
      b.Close(one);
      b.U16(0);  // no per-certificate extensions
    }
  b.Close(list);
  if (Error e = EmitHandshake(HsMessage(kCertificate, b.Out()), &hs.transcript)) return e;
  if (!cc) return {};
  // 64 spaces, the label, a zero byte, the transcript hash.
  std::string_view label("TLS 1.3, client CertificateVerify");
  // Taken after the Certificate was emitted, so the signature covers the client's own chain as
  // well.
  Bytes th = hs.transcript.Sum();
  Bytes content(64 + label.size() + 1 + th.size(), 0x20);
  std::memcpy(content.data() + 64, label.data(), label.size());
  content[64 + label.size()] = 0;
  std::memcpy(content.data() + 65 + label.size(), th.data(), th.size());
  auto sig = SignWithClientKey(*cc, hs.certRequest.signatureSchemes, content, tls13);
  if (!sig) return Fatal(kAlertInternalError, sig.error());
  return EmitHandshake(HsMessage(kCertificateVerify, *sig), &hs.transcript);
}

Error ClientHandshake::VerifyServerCertificates(const std::vector<Bytes>& chain) {
  if (chain.empty())
    return Fatal(kAlertBadCertificate,
                 NewCertificateError(CertificateReason::Invalid, "tls: no certificate presented"));
  // Parsed once: for the chain check and for the server's signature.
  peerCerts_.clear();
  for (const auto& der : chain) {
    auto c = tls::Certificate::ParseDER(der);
    if (!c) return Fatal(kAlertBadCertificate, NewCertificateError(CertificateReason::Invalid, c.error().Text()));
    peerCerts_.push_back(std::move(*c));
  }
  // After an ECH rejection the certificate answers for the public name, or
  // for the caller's own check in its place.
  bool rejected = ech_ && !echAccepted_;
  // Whether ECH was rejected is settled in OnServerHello13, before any certificate arrives, so the
  // name is final here.
  const std::string& name = rejected ? ech_->PublicName() : config_.serverName;
  if (!config_.insecureSkipVerify && !(rejected && config_.encryptedClientHelloRejectionVerify)) {
    auto v = config_.verifier ? config_.verifier : CertPoolVerifier::System();
    if (Error e = v->Verify(peerCerts_, name, Now())) {
      const auto* d = runtime::As<CertificateError>(e);
      uint8_t alert = kAlertBadCertificate;
      // The reason only chooses the alert that the server sees; the caller gets the verifier's
      // error unchanged. Errors of another kind keep bad_certificate.
      if (d &&
          (d->reason == CertificateReason::UnknownAuthority || d->reason == CertificateReason::SelfSigned))
        alert = kAlertUnknownCa;
      if (d && (d->reason == CertificateReason::Expired || d->reason == CertificateReason::NotYetValid))
        alert = kAlertCertificateExpired;
      return Fatal(alert, e);
    }
  }
  // An extra check on top of the verifier, run even with insecureSkipVerify. It is left out after
  // a rejection, where the chain belongs to the public name and not to the server asked for.
  if (config_.verifyPeerCertificate && !rejected) {
    if (Error e = config_.verifyPeerCertificate(chain)) return Fatal(kAlertBadCertificate, e);
  }
  return {};
}

Error ClientHandshake::VerifySignature(uint16_t scheme, ByteView data, ByteView sig, bool tls13) {
  const Extension* sa = hello_.Find(c::kExtSignatureAlgorithms);
  // Normally the server must use a scheme from the hello. The setting lifts only this test; the
  // list of known schemes, the TLS 1.3 limits and the signature check still apply.
  if (!config_.acceptUnofferedSignatureSchemes && (!sa || !Contains(sa->values, scheme)))
    return Fatal(kAlertIllegalParameter, Error::New("tls: certificate used with invalid signature algorithm"));
  const EVP_MD* md = nullptr;
  int pad = 0;  // 0 none, 1 pkcs1, 2 pss
  int type = 0;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      type = EVP_PKEY_EC;
      break;
    case 0x0503:
      md = EVP_sha384();
      type = EVP_PKEY_EC;
      break;
    case 0x0603:
      md = EVP_sha512();
      type = EVP_PKEY_EC;
      break;
    case 0x0203:
      md = EVP_sha1();
      type = EVP_PKEY_EC;
      break;
    case 0x0804:
      md = EVP_sha256();
      type = EVP_PKEY_RSA;
      pad = 2;
      break;
    case 0x0805:
      md = EVP_sha384();
      type = EVP_PKEY_RSA;
      pad = 2;
      break;
    case 0x0806:
      md = EVP_sha512();
      type = EVP_PKEY_RSA;
      pad = 2;
      break;
    case 0x0401:
      md = EVP_sha256();
      type = EVP_PKEY_RSA;
      pad = 1;
      break;
    case 0x0501:
      md = EVP_sha384();
      type = EVP_PKEY_RSA;
      pad = 1;
      break;
    case 0x0601:
      md = EVP_sha512();
      type = EVP_PKEY_RSA;
      pad = 1;
      break;
    case 0x0201:
      md = EVP_sha1();
      type = EVP_PKEY_RSA;
      pad = 1;
      break;
    case 0x0807:
      type = EVP_PKEY_ED25519;
      break;
    default:
      return Fatal(kAlertIllegalParameter, Error::New("tls: unsupported signature algorithm"));
  }
  // TLS 1.3 allows neither PKCS #1 v1.5 nor SHA-1 here. Both remain usable for the TLS 1.2 key
  // exchange, given that the first test let the scheme through.
  if (tls13 && (pad == 1 || md == EVP_sha1()))
    return Fatal(kAlertIllegalParameter, Error::New("tls: invalid signature algorithm for TLS 1.3"));
  EVP_PKEY* pk = peerCerts_.empty() ? nullptr : X509_get0_pubkey(peerCerts_.front().Raw());
  // In TLS 1.3 an ECDSA scheme fixes the curve as well as the hash, while in TLS 1.2 it names only
  // the hash, so the curve test is for 1.3 alone.
  if (tls13 && type == EVP_PKEY_EC && !EcdsaSchemeFitsCurve(scheme, pk))
    return Fatal(kAlertIllegalParameter, Error::New("tls: certificate used with invalid signature algorithm"));
  bool ok = false;
  // A missing key or one of another type leaves ok false and ends in the same error as a bad
  // signature. insecureSkipVerify is not consulted, so the server must prove that it holds the key
  // even then.
  if (pk && EVP_PKEY_get_base_id(pk) == type) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, pk) == 1) {
      if (pad == 2) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
      } else if (pad == 1) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
      }
      ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
  }
  if (!ok) return Fatal(kAlertDecryptError, Error::New("tls: invalid signature by the server certificate"));
  return {};
}


// Derives both directions from the master secret; wc protects what the client sends and rc opens
// what the server sends. Nothing is installed here, since the moment of the switch differs between
// full and resumed handshakes.
Error ClientHandshake::Ciphers12(ByteView master, std::unique_ptr<RecordCipher>& wc,
                       std::unique_ptr<RecordCipher>& rc) {
  Hs& hs = *hs_;
  const Hash h = hs.suite->hash;
  size_t keyLen = AeadKeySize(hs.suite->aead);
  size_t macLen = size_t(hs.suite->macSize);
  // Bytes of fixed IV taken from the key block: none for CBC, 12 for ChaCha20-Poly1305 and 4 for
  // GCM.
  size_t ivLen = hs.suite->Cbc() ? 0 : hs.suite->aead == Aead::ChaCha20Poly1305 ? 12 : 4;
  // Here the server's random comes first, the reverse of the order used for the master secret.
  // Swapping them gives keys that the server does not share.
  Bytes seed = hs.serverRandom;
  seed.insert(seed.end(), hello_.random.begin(), hello_.random.end());
  // Client MAC key, server MAC key (CBC only), client key, server key, IVs.
  Bytes block = Prf12(h, master, "key expansion", seed, 2 * macLen + 2 * keyLen + 2 * ivLen);
  ByteView kb(block);
  if (hs.suite->Cbc()) {
    // With a 20-byte MAC and 16-byte keys the block has 72 bytes: client MAC 0 to 19, server MAC
    // 20 to 39, client key 40 to 55, server key 56 to 71.
    wc = RecordCipher::New12Cbc(hs.suite->aead, kb.subspan(2 * macLen, keyLen), kb.subspan(0, macLen));
    rc = RecordCipher::New12Cbc(hs.suite->aead, kb.subspan(2 * macLen + keyLen, keyLen),
                                kb.subspan(macLen, macLen));
  } else {
    // For 16-byte keys, a 4-byte IV and no MAC keys the block has 40 bytes: client key 0 to 15,
    // server key 16 to 31, client IV 32 to 35, server IV 36 to 39.
    wc = RecordCipher::New12(hs.suite->aead, kb.subspan(0, keyLen), kb.subspan(2 * keyLen, ivLen));
    rc = RecordCipher::New12(hs.suite->aead, kb.subspan(keyLen, keyLen),
                             kb.subspan(2 * keyLen + ivLen, ivLen));
  }
  Wipe(block);
  if (!wc || !rc) return Fatal(kAlertInternalError, Error::New("tls: cipher setup failed"));
  return {};
}

void ClientHandshake::StoreTicket12(ByteView master) {
  Hs& hs = *hs_;
  // An empty ticket means the server sent none, or an empty one. In a resumed handshake this
  // leaves the old cache entry in place.
  if (hs.newTicket.empty() || config_.sessionTicketsDisabled || !config_.clientSessionCache) return;
  auto s = std::make_shared<ClientSessionState>();
  s->cipherSuite = hs.suite->id;
  s->ticket = std::move(hs.newTicket);
  // TLS 1.2 has no separate resumption secret, so the master secret itself is stored in the psk
  // field, and OnServerHello12 reads it back from there.
  s->psk.assign(master.begin(), master.end());
  s->extendedMasterSecret = hs.ems;
  // No hint: the ticket is kept for a day, as long as servers commonly honour one.
  s->lifetimeSeconds = std::min<uint32_t>(hs.newTicketLifetime ? hs.newTicketLifetime : 24 * 3600, 7 * 24 * 3600);
  s->received = Now();
  s->peerCertificates = state_.peerCertificates;
  s->alpn = hs.alpn;
  config_.clientSessionCache->Put(CacheKey(), s);
}

// An abbreviated TLS 1.2 handshake: the server took the ticket, so both
// sides take their keys from its master secret and the server's Finished
// comes first.

Error ClientHandshake::ParseTicket12(ByteView msg) {
  Hs& hs = *hs_;
  ByteReader r(msg.subspan(4));
  uint32_t lifetime;
  ByteReader ticket;
  if (!r.U32(lifetime) || !r.Block(2, ticket) || !r.Empty()) return Fatal(kAlertDecodeError, ErrDecode());
  // Only held for now. It reaches the cache through StoreTicket12, after the server's Finished has
  // proved that the handshake was not altered.
  hs.newTicket.assign(ticket.Rest().begin(), ticket.Rest().end());
  hs.newTicketLifetime = lifetime;
  // The ticket message comes before the server's Finished, which covers it, so leaving it out
  // would make that check fail.
  hs.transcript.Add(msg);
  return {};
}


runtime::Result<Bytes> ClientHandshake::ExportKeyingMaterial(std::string_view label, ByteView context, size_t len) {
  if (step_ != Step::Done)
    return Error::New("tls: ExportKeyingMaterial is unavailable before the handshake completes");
  // TLS 1.3 has its own exporter secret in the schedule. Everything below is the TLS 1.2 way,
  // which uses the master secret and both randoms.
  if (state_.version == c::kVersion13) return schedule_->Export(label, context, len);
  if (!state_.extendedMasterSecret)
    return Error::New(
        "tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are "
        "negotiated");
  // These labels are used by the handshake itself with the same master secret. Keeping them apart
  // stops an export from coming close to key material of the connection.
  for (std::string_view bad : {"client finished", "server finished", "master secret", "key expansion"})
    if (label == bad) return Error::New("tls: reserved ExportKeyingMaterial label");
  Bytes seed = hello_.random;
  seed.insert(seed.end(), serverRandom_.begin(), serverRandom_.end());
  // RFC 5705 with a context: its length, then the context.
  if (context.size() >= 1 << 16) return Error::New("tls: ExportKeyingMaterial context too long");
  // The context length is added even when the context is empty. A 3-byte context gives a seed of
  // 32 + 32 + 2 + 3 = 69 bytes, an empty one 66.
  seed.push_back(uint8_t(context.size() >> 8));
  seed.push_back(uint8_t(context.size()));
  seed.insert(seed.end(), context.begin(), context.end());
  return Prf12(FindSuite(state_.cipherSuite)->hash, masterSecret12_, label, seed, len);
}


}  // namespace zantor::platform::utls
