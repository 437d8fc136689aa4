// Test-only helpers for the TLS client: a Conn over a file descriptor
// (socketpair or TCP to 127.0.0.1), throwaway certificates, and a libssl
// server running on a thread. Not part of the library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/net/conn.h"
#include "runtime/io.h"

namespace zantor::runtime {
// Lets gtest print errors in failure messages.
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Text() : "<nil>");
}
}  // namespace zantor::runtime

namespace zantor::platform::utls::testing {

using net::IoResult;
using runtime::Error;
using runtime::TimePoint;

// Owns fd. Close only shuts the socket down and the destructor closes the descriptor, so its
// number can't be reused while a Read or Write on another thread still holds it.
class FdConn : public net::Conn, public net::HalfCloser {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  IoResult Read(std::span<uint8_t> p) override {
    if (closed_) return {0, runtime::ErrClosed};
    ssize_t n = ::read(fd_, p.data(), p.size());
    // Checked again because Close wakes a blocked read, which then returns 0; without this a local
    // close would look like the peer's EOF.
    if (closed_) return {0, runtime::ErrClosed};
    if (n == 0) return {0, runtime::ErrEOF};
    if (n < 0) return {0, runtime::ErrnoError("read", errno)};
    return {size_t(n), {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    // send may take only part of the buffer: with 10 bytes and a first send of 6, the next starts
    // at offset 6 with 4 left. On failure the count already sent goes back with the error.
    while (done < p.size()) {
      if (closed_) return {done, runtime::ErrClosed};
      ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
      if (n < 0) return {done, runtime::ErrnoError("write", errno)};
      done += size_t(n);
    }
    return {done, {}};
  }
  Error Close() override {
    // Set before the shutdown, so a read or write woken by it already sees the flag.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  Error CloseRead() override {
    ::shutdown(fd_, SHUT_RD);
    return {};
  }
  Error CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// The FdConn owns its end; the second is a bare descriptor that the caller must close or hand to
// SslServer, which closes it.
inline std::pair<std::shared_ptr<FdConn>, int> SocketPair() {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  return {std::make_shared<FdConn>(sv[0]), sv[1]};
}

inline std::shared_ptr<FdConn> DialLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<FdConn>(fd);
}

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, which makes bind pick an unused port; getsockname then reports the number
  // chosen.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A key and certificate pair, kept as OpenSSL objects and PEM.
struct Cert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string certPem, keyPem;
  Cert() = default;
  Cert(const Cert&) = delete;
  // Starts from null pointers and swaps, so o is left empty and its destructor frees nothing. With
  // copying deleted, no key or certificate is freed twice.
  Cert(Cert&& o) noexcept { *this = std::move(o); }
  Cert& operator=(Cert&& o) noexcept {
    std::swap(key, o.key);
    std::swap(cert, o.cert);
    certPem.swap(o.certPem);
    keyPem.swap(o.keyPem);
    return *this;
  }
  ~Cert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

struct CertOptions {
  std::string commonName = "test";
  std::string dnsName = "localhost";  // subject alternative name; empty: none
  bool isCa = false;
  long notBeforeOffset = -3600;  // seconds from now
  long notAfterOffset = 86400;
  std::string keyType = "ec";  // "ec" (P-256), "rsa", "ed25519"
};

inline std::string ToPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  // d points into the BIO's own buffer, so the bytes must be copied before BIO_free.
  std::string s(d, size_t(n));
  BIO_free(b);
  return s;
}

// Issues a certificate; issuer null means self-signed.
inline Cert MakeCert(const CertOptions& o, const Cert* issuer = nullptr) {
  Cert c;
  // A keyType other than rsa or ed25519, even a misspelt one, gives a P-256 key.
  if (o.keyType == "rsa") {
    c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  } else if (o.keyType == "ed25519") {
    c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  }
  c.cert = X509_new();
  X509_set_version(c.cert, 2);
  // Shared by all calls, so certificates from one issuer get different serial numbers within a
  // process.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.cert), o.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), o.notAfterOffset);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* name = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(o.commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : c.cert, c.cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& v) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
    // X509_add_ext stores a copy, so e is still freed here.
    X509_add_ext(c.cert, e, -1);
    X509_EXTENSION_free(e);
  };
  if (o.isCa) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
  }
  if (!o.dnsName.empty()) add(NID_subject_alt_name, "DNS:" + o.dnsName);
  // Ed25519 does its own hashing and X509_sign needs a null digest for it. The signing key
  // decides, not the new one: an ec leaf issued by an ed25519 CA gets null.
  const EVP_MD* md =
      (issuer ? issuer : &c)->key && EVP_PKEY_get_base_id((issuer ? issuer : &c)->key) == EVP_PKEY_ED25519
          ? nullptr
          : EVP_sha256();
  X509_sign(c.cert, issuer ? issuer->key : c.key, md);
  c.certPem = ToPem(c.cert);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, c.key, nullptr, nullptr, 0, nullptr, nullptr);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  c.keyPem.assign(d, size_t(n));
  BIO_free(b);
  return c;
}

// A libssl server on one end of a socket, on its own thread. configure sets
// up the SSL_CTX; serve runs after the handshake (default: read one request,
// answer "hello").
class SslServer {
 public:
  using Configure = std::function<void(SSL_CTX*)>;
  using Serve = std::function<void(SSL*)>;

  // Takes over fd and closes it when the thread ends. The handshake starts at once on that thread,
  // and OpenSSL holds its own references to the leaf and chain, so the Cert objects need not
  // outlive the constructor.
  SslServer(int fd, const Cert& leaf, const Cert* chain, Configure configure, Serve serve = nullptr) {
    // libssl writes with write(): a client that hung up must not kill the
    // test process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    if (chain) SSL_CTX_add1_chain_cert(ctx_, chain->cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    if (configure) configure(ctx_);
    thread_ = std::thread([this, fd, serve] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      int r = SSL_accept(ssl);
      handshakeOk = r == 1;
      if (r != 1 && getenv("UTLS_TEST_DEBUG")) ERR_print_errors_fp(stderr);
      if (r == 1) {
        version = SSL_version(ssl);
        // serve replaces the whole default exchange, including SSL_shutdown, so a custom one sends
        // its own close_notify if the test needs it.
        if (serve) {
          serve(ssl);
        } else {
          char buf[4096];
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) {
            request.assign(buf, size_t(n));
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
            SSL_write(ssl, resp.data(), int(resp.size()));
          }
          SSL_shutdown(ssl);
        }
      }
      // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and that
      // is done separately.
      SSL_free(ssl);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
  ~SslServer() {
    // The thread uses ctx_ and writes this object's members, so it must end before either goes
    // away. This blocks until the handshake and serve are done, so the client end has to finish or
    // close first.
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> handshakeOk{false};
  // The thread writes version and request without a lock, so read them only after Join;
  // handshakeOk is atomic and can be polled.
  int version = 0;
  std::string request;

 private:
  SSL_CTX* ctx_;
  std::thread thread_;
};

// Reads until EOF (or error) and returns what arrived.
inline std::string ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    // EOF arrives as an error too, so this is the normal end, and the caller can't tell it from a
    // failure.
    if (r.err) break;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  return out;
}

}  // namespace zantor::platform::utls::testing
