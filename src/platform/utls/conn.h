// UConn: our TLS 1.3 / TLS 1.2 client with a browser-like ClientHello.
//
// No packaged TLS library lets a client fix its exact ClientHello (order,
// GREASE, key shares, session id) and read its own key-share private keys
// before the hello is sent, which Reality, restls and ShadowTLS need; so the
// handshake is ours, on OpenSSL's libcrypto. Pieces other protocols reuse
// live in their own units: hello.h (the hello and its bytes), presets.h,
// key_share.h, key_schedule.h (TLS 1.3 schedule, also for QUIC), record.h.
//
// Usage: UClient(conn, config, preset); optionally BuildHandshakeState(),
// edit Hello(), BuildHandshakeState() again or patch Hello().raw; then
// Handshake(ctx). The connection is then a net::Conn carrying application
// data; CloseWrite sends close_notify.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/utls/ech.h"
#include "platform/utls/hello.h"
#include "platform/utls/hooks.h"
#include "platform/utls/key_schedule.h"
#include "platform/utls/key_share.h"
#include "platform/utls/presets.h"
#include "platform/utls/record.h"
#include "platform/utls/verify.h"
#include "runtime/context.h"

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
  // TLS 1.3 traffic secrets as they are derived (write = client direction).
  std::function<void(Level level, bool write, const CipherSuite& suite, ByteView secret)> onSecret;
  // QUIC mode: the handshake runs over this transport instead of records
  // (TLS 1.3 only, empty session id, no ChangeCipherSpec); the caller adds
  // its quic_transport_parameters extension to Hello() and reads the
  // server's from ConnectionState.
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

class UConn : public net::Conn, public net::HalfCloser {
 public:
  // A client with a preset (an empty HelloID gives the plain client).
  static std::shared_ptr<UConn> UClient(net::ConnPtr conn, Config config, HelloID id);
  // The plain client with its own default hello.
  static std::shared_ptr<UConn> Client(net::ConnPtr conn, Config config);
  ~UConn() override;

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
  const HelloID& ID() const { return id_; }

  Error Handshake(const runtime::Context& ctx);
  ConnectionState State() const;
  uint16_t ServerSelectedGroup() const;
  // QUIC mode: post-handshake bytes (1-RTT CRYPTO data: tickets).
  Error HandleQuicPostHandshake(ByteView data);
  // RFC 5705 / RFC 8446 7.5 keying material exporter.
  runtime::Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t len);

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseRead() override;
  // Sends close_notify, then half-closes the underlying connection when it
  // can.
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const net::ConnPtr& NetConn() const { return conn_; }

  // For a flow that stops using this TLS session part way and carries on
  // over the raw connection beneath it (NetConn): what the session holds
  // that the caller has not seen yet, in stream order. plaintext is
  // application data already decrypted but not yet returned by Read; raw
  // are bytes received from NetConn but not yet opened as records (the
  // peer's first unprotected bytes after its switch, in that flow). Both
  // are moved out: afterwards this connection must not be read again.
  struct Held {
    Bytes plaintext;
    Bytes raw;
  };
  Held TakeHeld();

 private:
  UConn(net::ConnPtr conn, Config config, HelloID id);
  struct Hs;  // handshake-only state

  Error BuildLocked();
  Error RunHandshake();
  Error Handshake13(Hs& hs);
  Error Handshake12(Hs& hs);
  Error Resume12(Hs& hs);
  Error Ciphers12(Hs& hs, ByteView master, std::unique_ptr<RecordCipher>& wc, std::unique_ptr<RecordCipher>& rc);
  void StoreTicket12(Hs& hs, ByteView master);
  Error ParseTicket12(Hs& hs, ByteView msg);
  Error SendHello(Hs& hs, bool second);
  Error SendEchHello(Hs& hs, bool second);
  Error PatchBinder(Hs& hs);
  Error ReadHandshake(Bytes& msg);
  Error WriteHandshake(ByteView msg, Transcript* t);
  Error SendAlert(uint8_t desc);
  Error VerifyServerCertificates(const std::vector<Bytes>& chain);
  Error VerifySignature(uint16_t scheme, ByteView data, ByteView sig, bool tls13);
  Error HandlePostHandshake(ByteView msg);
  Error ParseCertificateRequest(Hs& hs, ByteView msg, bool tls13);
  Error SendClientCertificate(Hs& hs, bool tls13);
  Error Fatal(uint8_t alert, Error err);
  void InstallRead13(Level l, ByteView secret);
  void InstallWrite13(Level l, ByteView secret);
  void KeyLog(std::string_view label, ByteView secret);
  std::chrono::system_clock::time_point Now() const;
  std::string CacheKey() const;
  bool CachedChainValid(const ClientSessionState& s, std::chrono::system_clock::time_point now);

  // The connection as the hooks see it.
  struct HookLink : Hooks::Link {
    UConn* c = nullptr;
    Error Write(const std::function<Error(const Hooks::RawWriter&)>& fn) override;
  };

  net::ConnPtr conn_;
  Config config_;
  HookLink hookLink_;
  HelloID id_;
  ClientHello hello_;
  bool built_ = false;
  std::vector<std::unique_ptr<KeyShareKey>> keys_;
  std::shared_ptr<ClientSessionState> session_;  // offered for resumption
  bool earlyData_ = false;                       // the hello offers early data
  std::shared_ptr<ClientSessionState> session12_;  // TLS 1.2 ticket offered
  std::unique_ptr<KeySchedule13> pskSchedule_;

  RecordLayer records_;
  std::mutex handshakeMu_, readMu_, writeMu_;
  mutable std::mutex stateMu_;
  std::atomic<bool> handshakeDone_{false};
  Error handshakeErr_;
  Error readErr_, writeErr_;
  std::atomic<bool> closed_{false};
  bool closeNotifySent_ = false;

  Bytes hsBuf_;   // partial handshake messages
  Bytes appBuf_;  // decrypted application data not yet returned
  size_t appPos_ = 0;
  size_t postHandshakeMessages_ = 0;  // since the last application data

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
