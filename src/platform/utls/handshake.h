// ClientHandshake: our TLS 1.3 / TLS 1.2 client handshake as a state
// machine driven by bytes. It does no I/O and never blocks: in record mode
// the caller pushes received bytes into the connection's RecordLayer, calls
// ReadRecords, and writes Output(); in QUIC mode the caller hands it the
// CRYPTO bytes of ReadLevel() and takes the bytes to send per level through
// Config::quic. Everything the handshake decides (hello, keys, checks,
// tickets, exporter) lives here; UConn (conn.h) is a thin blocking driver
// over a Conn, and the QUIC connection's owner task drives it directly.
//
// Not thread-safe: one caller at a time. State() may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/utls/ech.h"
#include "platform/utls/hello.h"
#include "platform/utls/hooks.h"
#include "platform/utls/key_schedule.h"
#include "platform/utls/key_share.h"
#include "platform/utls/presets.h"
#include "platform/utls/record.h"
#include "platform/utls/verify.h"

namespace zantor::platform::utls {

struct ConnectionState {
  uint16_t version = 0;
  bool handshakeComplete = false;
  bool didResume = false;
  uint16_t cipherSuite = 0;
  std::string negotiatedProtocol;
  std::string serverName;
  std::vector<Bytes> peerCertificates;  // DER, leaf first
  Bytes ocspResponse;
  uint16_t serverSelectedGroup = 0;
  bool extendedMasterSecret = false;
  uint16_t certificateCompression = 0;  // algorithm the server used, 0: none
  Bytes quicTransportParameters;        // server's extension 57, QUIC mode
  bool echAccepted = false;             // the server took the encrypted inner hello
  bool earlyDataAccepted = false;       // QUIC mode: the server took the 0-RTT data
};

// A resumable session: a TLS 1.3 ticket, or a TLS 1.2 ticket (RFC 5077),
// told apart by the suite.
struct ClientSessionState {
  uint16_t cipherSuite = 0;
  Bytes ticket;
  Bytes psk;  // TLS 1.2: the master secret
  bool extendedMasterSecret = false;  // TLS 1.2
  uint32_t ageAdd = 0;
  uint32_t lifetimeSeconds = 0;
  std::chrono::system_clock::time_point received;
  std::vector<Bytes> peerCertificates;
  std::string alpn;
  // The ticket's early_data limit (0: no early data with this ticket).
  uint32_t maxEarlyData = 0;
  // QUIC mode: the server's transport parameters of the connection the
  // ticket came on, which limit what the client sends in 0-RTT.
  Bytes quicTransportParameters;
};

class ClientSessionCache {
 public:
  virtual ~ClientSessionCache() = default;
  virtual std::shared_ptr<ClientSessionState> Get(const std::string& key) = 0;
  // A null state removes the entry.
  virtual void Put(const std::string& key, std::shared_ptr<ClientSessionState> s) = 0;
};
// A bounded in-memory cache (oldest entry evicted first).
std::shared_ptr<ClientSessionCache> NewLRUClientSessionCache(size_t capacity = 64);

// What a server's CertificateRequest asks for.
struct CertificateRequestInfo {
  uint16_t version = 0;
  std::vector<uint16_t> signatureSchemes;
  std::vector<Bytes> acceptableCAs;  // DER distinguished names
};

// Handshake transport of a QUIC connection: handshake bytes travel in its
// CRYPTO frames per encryption level, with no TLS records and no TLS
// encryption (the transport protects them with the secrets onSecret
// reports).
struct QuicTransport {
  // Takes handshake bytes to send at a level. Called from inside the
  // handshake's calls, on the caller's thread; it must not call back into
  // the handshake.
  std::function<Error(Level, ByteView)> writeHandshake;
};

struct Config {
  std::string serverName;
  // ALPN for the plain client and the randomized preset (fixed presets carry
  // their own list; edit Hello() to change it).
  std::vector<std::string> nextProtos;
  // Skip the chain and host-name check (verifyPeerCertificate and
  // verifyConnection still run).
  bool insecureSkipVerify = false;
  std::shared_ptr<CertificateVerifier> verifier;  // null: the system trust store
  Clock time;                                     // null: system_clock::now
  // Called with the presented chain after the standard check (or in its
  // place with insecureSkipVerify).
  std::function<Error(const std::vector<Bytes>& rawCerts)> verifyPeerCertificate;
  // Called once the server has proven its key, before the client Finished.
  std::function<Error(const ConnectionState&)> verifyConnection;
  // Asked when the server requests a client certificate; null or an empty
  // chain sends none; an error ends the handshake with that error.
  std::function<runtime::Result<std::shared_ptr<const tls::KeyPair>>(const CertificateRequestInfo&)>
      getClientCertificate;
  // Take a server signature in any scheme this client can check, not only
  // in those the hello offered. Camouflage protocols whose servers prove
  // themselves with an Ed25519 certificate need it: browser hellos do not
  // offer Ed25519, yet those servers sign with it.
  bool acceptUnofferedSignatureSchemes = false;
  uint16_t minVersion = 0;  // 0: no limit
  uint16_t maxVersion = 0;
  bool sessionTicketsDisabled = false;
  std::shared_ptr<ClientSessionCache> clientSessionCache;
  // Rewrites the session id of the marshalled hello just before it is sent
  // (hello: the whole message; sessionId: the bytes to fill).
  std::function<Error(ByteView hello, std::span<uint8_t> sessionId)> sessionIdGenerator;
  // NSS key-log lines (label, client random, secret); for debugging only.
  std::function<void(std::string_view label, ByteView clientRandom, ByteView secret)> keyLogWriter;
  // TLS 1.3 traffic secrets as they are derived (write = client direction),
  // called from inside the handshake's calls.
  std::function<void(Level level, bool write, const CipherSuite& suite, ByteView secret)> onSecret;
  // QUIC mode: the handshake runs over this transport instead of records
  // (TLS 1.3 only, empty session id, no ChangeCipherSpec); the caller adds
  // its quic_transport_parameters extension to Hello() and reads the
  // server's from ConnectionState. Only ClientHandshake runs in this mode.
  std::optional<QuicTransport> quic;
  // QUIC mode: offer early data with a ticket that allows it. The early
  // traffic secret goes to onSecret (Level::EarlyData) once the hello is
  // out; ConnectionState tells whether the server took it.
  bool enableEarlyData = false;
  // Encrypted Client Hello: the server's ECHConfigList. When set, the hello
  // that goes out names the configuration's public name and carries the
  // real one (serverName) encrypted; only TLS 1.3 is offered and no session
  // is resumed. A server that does not take the inner hello ends the
  // handshake with an ECHRejectionError (ech.h) after its certificate was
  // checked for the public name.
  Bytes encryptedClientHelloConfigList;
  // When set, replaces the certificate check for the public name after a
  // rejection; its error ends the handshake.
  std::function<Error(const ConnectionState&)> encryptedClientHelloRejectionVerify;
  // A protocol woven into this connection's handshake and records
  // (hooks.h); one object per connection.
  std::shared_ptr<Hooks> hooks;
};

class ClientHandshake {
 public:
  // Record mode: records is the connection's record layer, which the
  // handshake reads records from and seals its own with; it must outlive
  // the handshake. QUIC mode (config.quic set): records is null. peerName
  // keys the session cache when the configuration has no server name (the
  // peer's address).
  ClientHandshake(Config config, HelloID id, RecordLayer* records, std::string peerName);
  ~ClientHandshake();
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // Builds the ClientHello (first call) or re-marshals it after edits of
  // Hello(): key shares without data get fresh keys, keys of removed shares
  // are dropped. Nothing is sent.
  Error BuildHandshakeState();
  ClientHello& Hello() { return hello_; }
  // After BuildHandshakeState: the session the hello offers for resumption
  // with early data (null: none).
  std::shared_ptr<const ClientSessionState> EarlyDataSession() const { return earlyData_ ? session_ : nullptr; }
  // The key-share key pairs of the built hello, in hello order.
  const std::vector<std::unique_ptr<KeyShareKey>>& KeyShareKeys() const { return keys_; }
  // Puts a key pair the caller made into the hello's share of its group
  // (replacing the one made there) and re-marshals. Tests and fuzzing
  // replay recorded server flights with known keys.
  Error UseKeyShareKey(std::unique_ptr<KeyShareKey> key);
  const HelloID& ID() const { return id_; }
  const Config& GetConfig() const { return config_; }

  // ---- Driving ----

  // Sends the first flight (the ClientHello; with early data, the 0-RTT
  // secret goes to onSecret).
  Error Start();
  // Record mode: handles every whole record the record layer holds, up to
  // the end of the handshake (records after it stay in the layer).
  Error ReadRecords();
  // QUIC mode: handshake bytes of ReadLevel(), in order.
  Error AddQuicData(ByteView data);
  // QUIC mode: the level whose bytes the handshake reads next.
  Level ReadLevel() const { return readLevel_; }

  bool Started() const { return step_ != Step::Idle; }
  bool Done() const { return step_ == Step::Done; }
  // The error the handshake ended with (sticky; empty while it runs or
  // once it succeeded).
  const Error& Err() const { return err_; }
  // Record mode: the records to send, in order; the caller writes and
  // clears them.
  Bytes& Output() { return out_; }
  // The alert this side's last fatal error calls for (0: none), moved out.
  // In record mode the handshake seals its own alert into Output(); after
  // the handshake the driver sends it. QUIC mode reports it in its close.
  uint8_t TakeAlert() { return std::exchange(alert_, 0); }
  uint8_t FailureAlert() const { return failureAlert_; }

  ConnectionState State() const;
  uint16_t ServerSelectedGroup() const;

  // ---- After the handshake ----

  // What the driver must do after a post-handshake message.
  enum class PostAction { None, UpdateWriteKey, RefuseRenegotiation };
  // Record mode: handshake bytes that arrive after the handshake collect
  // here (a TLS 1.2 server's may start in its last flight).
  Bytes& PostHandshakeBuffer() { return hsBuf_; }
  // Record mode, under the driver's read side: one whole post-handshake
  // message (header included). A KeyUpdate changes the read key at once.
  Result<PostAction> HandlePostHandshake(ByteView msg);
  // Record mode, under the driver's write side: seals the KeyUpdate answer
  // under the current write key and moves to the next one; the view is
  // valid until the next seal.
  Result<ByteView> UpdateWriteKey();
  // QUIC mode: post-handshake CRYPTO bytes (1-RTT: tickets).
  Error HandleQuicPostHandshake(ByteView data);
  // RFC 5705 / RFC 8446 7.5 keying material exporter.
  runtime::Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t len);

 private:
  enum class Step : uint8_t {
    Idle,                // nothing sent yet
    ServerHello,         // ServerHello or HelloRetryRequest
    EncryptedExtensions,
    Certificate13,       // CertificateRequest (once), then Certificate
    CertificateVerify,
    Finished13,
    Certificate12,
    KeyExchange12,       // CertificateStatus (once), then ServerKeyExchange
    HelloDone12,         // CertificateRequest (once), then ServerHelloDone
    ChangeCipherSpec12,  // NewSessionTicket when promised, then ChangeCipherSpec
    Finished12,
    Done,
    Failed,
  };
  struct Hs;  // state that lives only during the handshake
  struct ServerHelloMsg;  // a parsed ServerHello

  Error Fail(Error err);
  Error Fatal(uint8_t alert, Error err);
  Result<bool> PopMessage(Bytes& msg);
  Error Drain();
  Error OnRecord(const RecordLayer::Record& rec);
  Error OnMessage(ByteView msg);
  Error Emit(uint8_t type, ByteView data, Bytes* sealed = nullptr);
  Error EmitHandshake(ByteView msg, Transcript* t, Bytes* sealed = nullptr);

  Error BuildLocked();
  Error SendFirstHello();
  Error SendHello(bool second);
  Error SendEchHello(bool second);
  Error PatchBinder();
  Error OnServerHello(ByteView msg);
  Error OnHelloRetryRequest(ByteView msg, const ServerHelloMsg& sh);
  Error OnServerHello13(ByteView msg, const ServerHelloMsg& sh);
  Error OnServerHello12(ByteView msg, const ServerHelloMsg& sh);
  Error OnEncryptedExtensions(ByteView msg);
  Error OnCertificate13(ByteView msg);
  Error OnCertificateVerify13(ByteView msg);
  Error OnFinished13(ByteView msg);
  Error OnCertificate12(ByteView msg);
  Error OnKeyExchange12(ByteView msg);
  Error OnHelloDone12(ByteView msg);
  Error OnChangeCipherSpec12();
  Error OnFinished12(ByteView msg);
  Error Complete();
  Error Ciphers12(ByteView master, std::unique_ptr<RecordCipher>& wc, std::unique_ptr<RecordCipher>& rc);
  void StoreTicket12(ByteView master);
  Error ParseTicket12(ByteView msg);
  Error VerifyServerCertificates(const std::vector<Bytes>& chain);
  Error VerifySignature(uint16_t scheme, ByteView data, ByteView sig, bool tls13);
  Error ParseCertificateRequest(ByteView msg, bool tls13);
  Error SendClientCertificate13();
  Error StoreTicket13(ByteView msg);
  void InstallRead13(Level l, ByteView secret);
  void InstallWrite13(Level l, ByteView secret);
  void KeyLog(std::string_view label, ByteView secret);
  std::chrono::system_clock::time_point Now() const;
  std::string CacheKey() const;
  bool CachedChainValid(const ClientSessionState& s, std::chrono::system_clock::time_point now);

  Config config_;
  HelloID id_;
  RecordLayer* records_;  // null in QUIC mode
  std::string peerName_;
  Step step_ = Step::Idle;
  Error err_;
  uint8_t alert_ = 0, failureAlert_ = 0;
  Bytes out_;
  Level readLevel_ = Level::Initial, writeLevel_ = Level::Initial;
  Bytes hsBuf_;  // partial handshake messages
  std::unique_ptr<Hs> hs_;

  ClientHello hello_;
  bool built_ = false;
  std::vector<std::unique_ptr<KeyShareKey>> keys_;
  std::shared_ptr<ClientSessionState> session_;    // offered for resumption
  bool earlyData_ = false;                         // the hello offers early data
  std::shared_ptr<ClientSessionState> session12_;  // TLS 1.2 ticket offered
  std::unique_ptr<KeySchedule13> pskSchedule_;

  mutable std::mutex stateMu_;
  ConnectionState state_;
  // TLS 1.3 after the handshake.
  std::unique_ptr<KeySchedule13> schedule_;
  const CipherSuite* suite_ = nullptr;
  Bytes clientAppSecret_, serverAppSecret_;
  // TLS 1.2 after the handshake.
  Bytes masterSecret12_;
  std::vector<tls::Certificate> peerCerts_;  // parsed chain, during the handshake
  Bytes serverRandom_;
  // ECH of the running handshake.
  std::unique_ptr<EchClient> ech_;
  bool echAccepted_ = false;
};

}  // namespace zantor::platform::utls
