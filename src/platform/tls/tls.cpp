/*
 * Runs a TLS client session in which libssl touches only two memory BIOs, so none of its calls
 * waits for the network. Client builds a Conn and init sets it up. The handshake, Read and Write
 * then combine a short libssl step under mu_ with flush, which carries wbio_ to the inner
 * connection, and fill, which feeds rbio_ from it. Certificate callbacks run inside the handshake
 * step and leave their error in verifyErr_. The handshake's result, a failed write and the inner
 * stream's end are remembered for later calls.
 */
#include "platform/tls/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>

#include "platform/tls/internal.h"

namespace zantor::platform::tls {

namespace {

constexpr size_t kInBufSize = 32 * 1024;
constexpr size_t kOutChunk = 64 * 1024;
// Plaintext handed to libssl per step, so a large write does not pile up
// in memory before it reaches the wire.
constexpr size_t kWriteChunk = 64 * 1024;

// The operating system's trust store, read once for the process and shared
// by every client that names no roots of its own.
std::shared_ptr<CertPool> defaultPool() {
  // The static is initialised once, even when several threads arrive together. If the system store
  // cannot be loaded, the pool from CertPool::New stands in for the rest of the process.
  static std::shared_ptr<CertPool> pool = [] {
    auto sys = CertPool::System();
    return sys ? *sys : CertPool::New();
  }();
  return pool;
}

}  // namespace

Conn::Conn(net::ConnPtr raw, const Config& cfg) : raw_(std::move(raw)), cfg_(cfg) {}

Conn::~Conn() {
  // SSL_free releases both BIOs too, since SSL_set_bio handed them over. After an early failure in
  // init either pointer may be null, which both calls accept.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<Conn>> Conn::Client(net::ConnPtr raw, const Config& cfg) {
  if (!raw) return Error::New("tls: no connection");
  std::shared_ptr<Conn> c(new Conn(std::move(raw), cfg));
  if (Error e = c->init()) return e;
  return c;
}

const Error& ErrECHNotSupported() {
  static const Error e = Error::New("tls: ECH is not supported by this TLS client");
  return e;
}

Error Conn::init() {
  if (!cfg_.encryptedClientHelloConfigList.empty()) return ErrECHNotSupported();
  if (!cfg_.insecureSkipVerify && cfg_.serverName.empty()) {
    return Error::New("tls: either a server name or skipping verification must be configured");
  }
  // Settings have to be on ctx_ before SSL_new, which copies the versions, options, mode, verify
  // mode and certificate callback into the session; changing them on ctx_ later would not reach
  // ssl_.
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return Error::New("tls: " + TakeSslErrorText());
  if (SSL_CTX_set_min_proto_version(ctx_, cfg_.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_, cfg_.maxVersion) != 1) {
    ERR_clear_error();
    return Error::New("tls: unsupported protocol version range");
  }
  // No renegotiation: a client has no use for it and it complicates the
  // reader/writer split.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto pool = cfg_.rootCAs ? cfg_.rootCAs : defaultPool();
  SSL_CTX_set1_cert_store(ctx_, pool->Store());
  // Under SSL_VERIFY_NONE libssl would carry on after a refusal by the verify callback. Peer
  // verification is therefore on even with insecureSkipVerify, so that verifyConnection can still
  // abort the handshake.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, &Conn::verifyCallback, this);
  if (cfg_.getClientCertificate) SSL_CTX_set_cert_cb(ctx_, &Conn::certCallback, this);

  ssl_ = SSL_new(ctx_);
  if (!ssl_) return Error::New("tls: " + TakeSslErrorText());
  // Both static callbacks find their Conn through this pointer, not through the argument they are
  // registered with.
  SSL_set_app_data(ssl_, this);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // Until SSL_set_bio runs, the BIOs belong to this function, so a half-made pair is freed here.
  // BIO_free accepts null.
  if (!rbio_ || !wbio_) {
    BIO_free(rbio_);
    BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    return Error::New("tls: out of memory");
  }
  SSL_set_bio(ssl_, rbio_, wbio_);

  std::string host = internal::HostOf(cfg_.serverName);
  // SNI carries host names only, never address literals (RFC 6066).
  if (!host.empty() && !internal::IsIPLiteral(host)) {
    if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
      ERR_clear_error();
      return Error::New("tls: invalid server name");
    }
  }
  if (!cfg_.insecureSkipVerify) {
    if (Error e = internal::SetVerifyTarget(SSL_get0_param(ssl_), cfg_.serverName)) return e;
  }
  // ALPN names go out as a length byte followed by the name: {"http/1.1", "h2"} becomes 8,
  // http/1.1, 2, h2, 12 bytes in all. The length must fit one byte and not be zero.
  if (!cfg_.nextProtos.empty()) {
    std::vector<uint8_t> wire;
    for (const auto& p : cfg_.nextProtos) {
      if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
      wire.push_back(static_cast<uint8_t>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    if (SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return Error::New("tls: cannot set ALPN");
    }
  }
  inBuf_.resize(kInBufSize);
  return {};
}

int Conn::verifyCallback(X509_STORE_CTX* x, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* c = ssl ? static_cast<Conn*>(SSL_get_app_data(ssl)) : nullptr;
  if (!c) return 0;
  return c->verifyPeer(x);
}

// Runs inside SSL_connect, so mu_ is held.
int Conn::verifyPeer(X509_STORE_CTX* x) {
  if (!cfg_.insecureSkipVerify) {
    if (X509_verify_cert(x) != 1) {
      int code = X509_STORE_CTX_get_error(x);
      verifyErr_ = Error::Wrap(internal::VerifyCodeError(code), "tls: failed to verify certificate");
      return 0;
    }
  }
  if (cfg_.verifyConnection) {
    // The hook sees a partial state: handshakeComplete is still false, and the ALPN choice and
    // cipher are empty. It must not call State or ExportKeyingMaterial on this Conn, because both
    // lock mu_, which this thread already holds.
    ConnectionState st;
    st.version = static_cast<uint16_t>(SSL_version(ssl_));
    st.serverName = cfg_.serverName;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(x)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        st.peerCertificates.push_back(Certificate::FromX509(sk_X509_value(chain, i)));
      }
    }
    Error e;
    // An exception must not unwind through libssl's C frames, so it becomes an error here.
    try {
      e = cfg_.verifyConnection(st);
    } catch (...) {
      e = Error::New("tls: certificate check failed");
    }
    if (e) {
      verifyErr_ = e;
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

int Conn::certCallback(SSL* ssl, void*) {
  auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
  return c ? c->clientCert(ssl) : 0;
}

// Runs with mu_ held. Returning 1 lets the handshake go on, with or without a certificate; 0
// aborts it. An error from getClientCertificate is kept in verifyErr_ for handshakeLocked to
// return, while an exception ends in the general failure text.
int Conn::clientCert(SSL* ssl) {
  Result<std::shared_ptr<const KeyPair>> kp = Error::New("tls: no client certificate");
  try {
    kp = cfg_.getClientCertificate();
  } catch (...) {
    return 0;
  }
  if (!kp) {
    verifyErr_ = kp.error();
    return 0;
  }
  const auto& pair = *kp;
  if (!pair || pair->chain.empty() || !pair->key) return 1;  // send no certificate
  if (SSL_use_certificate(ssl, pair->chain.front().Raw()) != 1 ||
      SSL_use_PrivateKey(ssl, pair->key.get()) != 1) {
    return 0;
  }
  for (size_t i = 1; i < pair->chain.size(); ++i) SSL_add1_chain_cert(ssl, pair->chain[i].Raw());
  return 1;
}

// flushMu_ covers both taking bytes from wbio_ and writing them: with two flushers each holding a
// piece, the later piece could reach the wire first and break the record stream. mu_ is dropped
// before raw_->Write, so a reader can use libssl while a write blocks.
Error Conn::flush(bool wait) {
  std::unique_lock fl(flushMu_, std::defer_lock);
  if (wait) {
    fl.lock();
  } else if (!fl.try_lock()) {
    return {};
  }
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      size_t pending = BIO_ctrl_pending(wbio_);
      if (pending == 0) return writeErr_;
      outBuf_.resize(std::min(pending, kOutChunk));
      int r = BIO_read(wbio_, outBuf_.data(), static_cast<int>(outBuf_.size()));
      if (r <= 0) return writeErr_;
      n = static_cast<size_t>(r);
    }
    // After a failed write the record stream is broken; what is left is
    // dropped and every later write fails the same way.
    if (writeErr_) continue;
    auto res = raw_->Write(std::span<const uint8_t>(outBuf_.data(), n));
    if (res.err) writeErr_ = res.err;
  }
}

// The blocking read runs without mu_, so writers continue meanwhile. inBuf_ is used by the
// handshake, under handshakeMu_, and by Read, under readMu_, and Read gets here only once the
// handshake is over.
Error Conn::fill() {
  auto res = raw_->Read(inBuf_);
  if (res.err) return res.err;
  std::lock_guard lk(mu_);
  BIO_write(rbio_, inBuf_.data(), static_cast<int>(res.n));
  return {};
}

Error Conn::Handshake(const runtime::Context& ctx) {
  std::lock_guard hl(handshakeMu_);
  if (handshakeDone_.load(std::memory_order_acquire)) return handshakeErr_;
  if (Error e = ctx.Err()) {
    raw_->Close();
    handshakeErr_ = e;
    handshakeDone_.store(true, std::memory_order_release);
    return e;
  }
  // Ending the context interrupts the handshake by closing the connection.
  auto stop = runtime::AfterFunc(ctx, [raw = raw_] { raw->Close(); });
  Error e = handshakeLocked();
  bool stopped = stop();
  // If the callback could no longer be stopped, raw_ may already be closed. The context's error
  // then replaces e, even a success, since the session would be unusable.
  if (!stopped) {
    if (Error ce = ctx.Err()) e = ce;
  }
  handshakeErr_ = e;
  handshakeDone_.store(true, std::memory_order_release);
  return e;
}

Error Conn::handshakeLocked() {
  {
    std::lock_guard lk(mu_);
    auto now = cfg_.time ? cfg_.time() : std::chrono::system_clock::now();
    X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl_), std::chrono::system_clock::to_time_t(now));
  }
  for (;;) {
    int ret, err;
    std::string text;
    int alert = -1;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      ret = SSL_connect(ssl_);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
        // A received alert is the library's reason code past its offset.
        unsigned long last = ERR_peek_last_error();
        // With the offset of 1000, access_denied shows up as reason 1049 and gives alert 49.
        // Peeking leaves the queue intact for TakeSslErrorText.
        if (ERR_GET_LIB(last) == ERR_LIB_SSL && ERR_GET_REASON(last) >= SSL_AD_REASON_OFFSET &&
            ERR_GET_REASON(last) < SSL_AD_REASON_OFFSET + 256)
          alert = ERR_GET_REASON(last) - SSL_AD_REASON_OFFSET;
        text = TakeSslErrorText();
      }
    }
    // Flushes whatever the outcome: the ClientHello must leave before its answer is awaited, and
    // after success or failure the client's last message or alert may still sit in wbio_.
    Error fe = flush();
    if (ret == 1) return fe;
    if (err == SSL_ERROR_WANT_READ) {
      if (fe) return fe;
      if (Error re = fill()) {
        if (runtime::Is(re, runtime::ErrEOF)) return Error::Wrap(re, "tls: handshake");
        return re;
      }
      continue;
    }
    // The certificate or hook error comes first, ahead of a failed flush and libssl's general
    // text.
    if (verifyErr_) return verifyErr_;
    if (fe) return fe;
    if (alert >= 0)
      return Error::WithDetail("tls: handshake failure: " + text, std::make_shared<AlertError>(uint8_t(alert)));
    return Error::New("tls: handshake failure: " + text);
  }
}

IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!handshakeDone_.load(std::memory_order_acquire)) {
    if (Error e = Handshake(runtime::Background())) return {0, e};
  } else if (handshakeErr_) {
    return {0, handshakeErr_};
  }
  std::lock_guard rl(readMu_);
  for (;;) {
    size_t n = 0;
    int ret, err;
    bool pending;
    std::string text;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      ret = SSL_read_ex(ssl_, p.data(), p.size(), &n);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) text = TakeSslErrorText();
      pending = BIO_ctrl_pending(wbio_) > 0;
    }
    // Post-handshake messages may need an answer (a key update). A writer
    // that is flushing right now sends it, or the next write does, ahead of
    // its own records; waiting for that writer here could deadlock against a
    // peer that waits for us to read.
    if (pending) flush(/*wait=*/false);
    if (ret == 1 && n > 0) return {n, {}};
    switch (err) {
      case SSL_ERROR_NONE:
      case SSL_ERROR_WANT_READ:
        if (readEOF_) return {0, readEOF_};
        if (Error e = fill()) {
          if (!runtime::Is(e, runtime::ErrEOF)) return {0, e};
          // Many servers close without close_notify, so an EOF between
          // records ends the stream; an EOF inside a record is a truncation.
          std::lock_guard lk(mu_);
          // Bytes that libssl holds unprocessed, or that still wait in rbio_, belong to a record
          // whose rest will never come.
          bool partial = SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(rbio_) > 0;
          readEOF_ = partial ? runtime::ErrUnexpectedEOF : runtime::ErrEOF;
          return {0, readEOF_};
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return {0, runtime::ErrEOF};
      default:
        return {0, Error::New("tls: " + text)};
    }
  }
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  if (!handshakeDone_.load(std::memory_order_acquire)) {
    if (Error e = Handshake(runtime::Background())) return {0, e};
  } else if (handshakeErr_) {
    return {0, handshakeErr_};
  }
  // Keeps the records of one Write together, and a close_notify from CloseWrite behind them.
  std::lock_guard wl(writeOpMu_);
  size_t done = 0;
  while (done < p.size()) {
    size_t chunk = std::min(p.size() - done, kWriteChunk);
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      if (SSL_write_ex(ssl_, p.data() + done, chunk, &n) != 1) {
        return {done, Error::New("tls: write: " + TakeSslErrorText())};
      }
    }
    if (Error e = flush()) return {done, e};
    // Partial writes are enabled, so n can be below chunk, such as one record of 16384 bytes out
    // of 65536. done moves only after the flush, so a failed flush reports earlier rounds alone.
    done += n;
  }
  return {done, {}};
}

Error Conn::Close() {
  return raw_->Close();
}

Error Conn::CloseWrite() {
  if (!handshakeDone_.load(std::memory_order_acquire) || handshakeErr_) {
    return Error::New("tls: CloseWrite called before handshake complete");
  }
  std::lock_guard wl(writeOpMu_);
  {
    std::lock_guard lk(mu_);
    ERR_clear_error();
    // This only queues close_notify in wbio_ and does not wait for the server's. Its result is not
    // used, and the error queue is cleared so that nothing is blamed on a later call.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  Error e = flush();
  // The half-close has to follow the flush, or close_notify could no longer be sent. A flush error
  // takes precedence over a half-close error.
  if (auto* h = dynamic_cast<net::HalfCloser*>(raw_.get())) {
    Error he = h->CloseWrite();
    if (!e) e = he;
  }
  return e;
}

Error Conn::CloseRead() {
  if (auto* h = dynamic_cast<net::HalfCloser*>(raw_.get())) return h->CloseRead();
  return Error::New("tls: inner connection cannot half-close");
}

ConnectionState Conn::State() const {
  ConnectionState st;
  std::lock_guard lk(mu_);
  st.serverName = cfg_.serverName;
  st.handshakeComplete = SSL_is_init_finished(ssl_) == 1;
  if (!st.handshakeComplete) return st;
  st.version = static_cast<uint16_t>(SSL_version(ssl_));
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
  if (alpn) st.negotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.cipherSuite = SSL_CIPHER_get_name(c);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      st.peerCertificates.push_back(Certificate::FromX509(sk_X509_value(chain, i)));
    }
  }
  return st;
}

Result<std::vector<uint8_t>> Conn::ExportKeyingMaterial(std::string_view label,
                                                        std::span<const uint8_t> context, size_t length,
                                                        bool useContext) const {
  std::lock_guard lk(mu_);
  if (SSL_is_init_finished(ssl_) != 1) return Error::New("tls: ExportKeyingMaterial before handshake");
  std::vector<uint8_t> out(length);
  ERR_clear_error();
  // TLS 1.2 gives different output for an absent context and an empty one, hence the separate
  // useContext.
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), context.data(),
                                 context.size(), useContext ? 1 : 0) != 1) {
    return Error::New("tls: export keying material: " + TakeSslErrorText());
  }
  return out;
}

Result<ConnPtr> DialClient(const runtime::Context& ctx, net::ConnPtr raw, const Config& cfg) {
  // Client takes raw over and, when it fails, lets go of it without closing it. This second
  // reference makes the close possible; it is null when raw was.
  auto keep = raw;
  auto c = Conn::Client(std::move(raw), cfg);
  if (!c) {
    if (keep) keep->Close();
    return c.error();
  }
  if (Error e = (*c)->Handshake(ctx)) {
    (*c)->Close();
    return e;
  }
  return *c;
}

}  // namespace zantor::platform::tls
