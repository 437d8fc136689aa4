// A Reality server for end-to-end tests, on 127.0.0.1, written from the
// protocol's description (no packaged server speaks it).
//
// For each connection it peeks at the ClientHello, derives the key from its
// static X25519 key and the client's X25519 share (HKDF-SHA256, salt the
// first 20 bytes of the random, info "REALITY"), and opens the session id
// (AES-256-GCM, nonce the last 12 bytes of the random, additional data the
// hello with the session id zeroed). A client whose id opens, with a short
// id on the list and a time near ours, gets a TLS 1.3 handshake run here by
// hand with a throwaway Ed25519 certificate whose signature field is
// HMAC-SHA512(key, public key) (and which is expired, so only the proof can
// make a client accept it), then one HTTP/1.1 answer. Every other client is
// handed, bytes untouched, to OpenSSL with the ordinary certificate for the
// name; what it sends inside that session is recorded: the HTTP/2 preface
// and the header list of its first request.
//
// Stops, closing every connection, when the object goes away.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

class RealityServer {
 public:
  struct Options {
    std::string serverName = "reality.test";
    // Accepted short ids (8 bytes, zero-filled on the right).
    std::vector<std::array<uint8_t, 8>> shortIds;
    // The ordinary certificate and key (PEM files) for unauthenticated
    // clients.
    std::string fallbackCert;
    std::string fallbackKey;
    std::chrono::seconds maxTimeDiff{60};
    // When set, an authenticated client's stream is relayed to this port on
    // 127.0.0.1 (both ways, until either side ends) instead of answered.
    uint16_t relayPort = 0;
  };

  // What the server saw of one ClientHello.
  struct Hello {
    std::vector<uint8_t> raw;  // the handshake message as received
    bool opened = false;       // the session id opened with the derived key
    std::array<uint8_t, 16> plain{};
    std::array<uint8_t, 32> key{};  // the derived key (when an X25519 share was found)
    bool authenticated = false;
    std::vector<uint16_t> groups;       // supported_groups
    std::vector<uint16_t> shareGroups;  // key_share entries
  };

  // The first request of an unauthenticated client inside its TLS session.
  struct FallbackRequest {
    bool http2Preface = false;
    bool headersFrame = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(const std::string& name) const;
  };

  explicit RealityServer(Options opts);
  ~RealityServer();
  RealityServer(const RealityServer&) = delete;
  RealityServer& operator=(const RealityServer&) = delete;

  uint16_t Port() const { return port_; }
  const std::array<uint8_t, 32>& PublicKey() const { return publicKey_; }
  // The public key as the Reality options write it (URL-safe Base64, no
  // padding).
  std::string PublicKeyText() const;

  std::vector<Hello> Hellos() const;
  std::vector<FallbackRequest> FallbackRequests() const;
  // Request lines served on the authenticated path.
  std::vector<std::string> AuthRequests() const;

  bool WaitFallbackRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Fallback sessions the client ended (after its request was answered).
  bool WaitFallbackClosed(size_t n, std::chrono::milliseconds timeout) const;
  // OpenSSL handshakes that failed (the client refused the certificate).
  bool WaitTlsFailures(size_t n, std::chrono::milliseconds timeout) const;
  size_t TlsFailures() const;

 private:
  void acceptLoop();
  void serve(int fd);
  void serveFallback(int fd);
  bool serveAuthenticated(int fd, const std::vector<uint8_t>& hello, const std::array<uint8_t, 32>& key);
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout) const;

  Options opts_;
  std::array<uint8_t, 32> privateKey_{};
  std::array<uint8_t, 32> publicKey_{};
  int listenFd_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;

  std::vector<Hello> hellos_;
  std::vector<FallbackRequest> fallback_;
  std::vector<std::string> authRequests_;
  size_t fallbackClosed_ = 0;
  size_t tlsFailures_ = 0;
};

}  // namespace peers
