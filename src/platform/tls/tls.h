// The standard TLS client: OpenSSL's libssl driving memory buffers that this
// file moves to and from any net::Conn. Driving the record layer ourselves
// (instead of a socket BIO) lets TLS run over every layer of the engine, lets
// a reader and a writer work at the same time without holding the library's
// state across a blocking call, and keeps deadlines and Close of the inner
// connection in charge of every wait.
//
// Certificate failures come back as errors carrying CertificateError and
// runtime::ErrorKind::Certificate, whatever wraps them later.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "platform/tls/x509.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::platform::tls {

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// The alert a server sent to end the handshake (its detail; the text says
// it too). 49 is access_denied: a server that refused the client's
// certificate.
struct AlertError : runtime::ErrorDetail {
  explicit AlertError(uint8_t a) : alert(a) {}
  uint8_t alert;
};
inline constexpr uint8_t kAlertAccessDenied = 49;

struct ConnectionState {
  uint16_t version = 0;
  std::string negotiatedProtocol;  // the ALPN choice, empty when none
  std::string serverName;
  std::string cipherSuite;
  bool handshakeComplete = false;
  // The server took the encrypted inner hello (the fingerprinting client's
  // ECH; this client never offers it).
  bool echAccepted = false;
  // The peer's certificates as it presented them, leaf first.
  std::vector<Certificate> peerCertificates;
};

// Client settings. A Config is read when a connection is made; later edits
// do not reach connections made before.
struct Config {
  // The name sent in SNI (not for IP literals) and checked against the leaf.
  std::string serverName;
  // ALPN offers, in order of preference.
  std::vector<std::string> nextProtos;
  // Skips the chain and host-name check; verifyConnection still runs.
  bool insecureSkipVerify = false;
  // Trust anchors; null means the system trust store.
  std::shared_ptr<CertPool> rootCAs;
  // The clock for certificate validity; the system clock when unset. The
  // engine hands its own clock (wall time plus its offset) here.
  WallClock time;
  // Runs during the handshake once the peer's certificates are known (after
  // the standard check, unless that is skipped); an error aborts the
  // handshake and is returned as it is.
  std::function<Error(const ConnectionState&)> verifyConnection;
  // Gives the client certificate when the server asks for one; null or an
  // empty chain sends none.
  std::function<Result<std::shared_ptr<const KeyPair>>()> getClientCertificate;
  uint16_t minVersion = VersionTLS12;
  uint16_t maxVersion = VersionTLS13;
  // An ECHConfigList for Encrypted Client Hello. libssl 3.0 cannot send one,
  // so a client with a non-empty list refuses to start rather than connect
  // with the real server name in the clear; ECH needs the utls client.
  std::vector<uint8_t> encryptedClientHelloConfigList;
  // After a server rejected ECH: the check of its certificate in place of
  // the one for the configuration's public name (used by the fingerprinting
  // client, which this configuration is converted for).
  std::function<Error(const ConnectionState&)> encryptedClientHelloRejectionVerify;
};

// The error of a client asked for ECH.
const Error& ErrECHNotSupported();

class Conn final : public net::Conn, public net::HalfCloser, public net::NativeReadDeadlines {
 public:
  // Wraps raw; nothing is sent until Handshake (or the first Read or Write,
  // which then handshake without a context).
  static Result<std::shared_ptr<Conn>> Client(net::ConnPtr raw, const Config& cfg);
  ~Conn() override;

  // Runs the client handshake once; later calls return its result. When ctx
  // ends first, the inner connection is closed and ctx's error is returned.
  Error Handshake(const runtime::Context& ctx);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  // Closes the inner connection (without a close_notify, which CloseWrite
  // sends), waking every blocked call.
  Error Close() override;
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  // A read waits only in reads of the inner connection, and a timed-out
  // one leaves the session as it was.
  net::ConnPtr ReadDeadlinesFrom() const override { return raw_; }
  // Sends close_notify, then half-closes the inner connection when it can.
  Error CloseWrite() override;
  Error CloseRead() override;

  ConnectionState State() const;
  // RFC 5705 / RFC 8446 exporter; the handshake must be complete.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length, bool useContext = true) const;
  const net::ConnPtr& NetConn() const { return raw_; }

 private:
  Conn(net::ConnPtr raw, const Config& cfg);
  Error init();
  Error handshakeLocked();
  // Moves everything libssl has produced to the inner connection; without
  // wait, only when no other flush is running (which then sends it).
  Error flush(bool wait = true);
  // Reads from the inner connection into libssl; returns the read error.
  Error fill();
  Error sslError(int ret, const char* op);
  int verifyPeer(X509_STORE_CTX* x);
  int clientCert(SSL* ssl);
  static int verifyCallback(X509_STORE_CTX* x, void* arg);
  static int certCallback(SSL* ssl, void* arg);

  net::ConnPtr raw_;
  Config cfg_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_

  // Lock order: handshakeMu_, then readMu_ / writeOpMu_, then flushMu_,
  // then mu_. mu_ guards libssl and is never held across a blocking call.
  mutable std::mutex mu_;
  std::mutex handshakeMu_;
  std::mutex readMu_;
  std::mutex writeOpMu_;
  std::mutex flushMu_;

  std::atomic<bool> handshakeDone_{false};
  Error handshakeErr_;
  Error verifyErr_;  // set by the verify callback
  Error writeErr_;   // sticky once a write to the inner connection failed
  Error readEOF_;    // the end of the inner stream, once met by a reader
  std::vector<uint8_t> inBuf_;
  std::vector<uint8_t> outBuf_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Wraps raw and runs the handshake; closes raw on failure.
Result<ConnPtr> DialClient(const runtime::Context& ctx, net::ConnPtr raw, const Config& cfg);

}  // namespace zantor::platform::tls
