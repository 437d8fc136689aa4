// The Snell library's own obfuscations, put by the version 4 client
// directly on its server connection, under the record layer: the start of
// a connection looks like an HTTP websocket upgrade (HTTP) or a TLS
// ClientHello carrying the first bytes in its session ticket (TLS).
// Neither encrypts. Their bytes differ from the simple-obfs plug-in's
// (transport/simple_obfs: ticket size, point formats, User-Agent), so the
// two are kept apart.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/bufio/forward.h"
#include "platform/bufio/reader.h"
#include "protocol/snell/snell.h"

namespace zantor::protocol::snell {

enum class ObfsMode : int { None = 0, HTTP = 1, TLS = 2 };
std::string_view ObfsModeString(ObfsMode m);
// Case-insensitive "", "none", "http", "tls".
Result<ObfsMode> ParseObfsMode(std::string_view text);
extern const Error ErrUnknownObfsMode;  // "snell: unknown obfs mode" (the mode follows)

// The server name of the TLS obfuscation when the configuration names none.
inline constexpr std::string_view kDefaultTLSObfsHost = "cdnjs.cloudflare.com";

struct ObfsConfig {
  ObfsMode Mode = ObfsMode::None;
  std::string Host;  // empty: the mode's default
  std::string URI;   // HTTP request path; empty: "/"
};

// The connection under the record layer for cfg: conn itself, or conn
// behind the HTTP or TLS obfuscation.
platform::net::ConnPtr WrapObfs(platform::net::ConnPtr conn, const ObfsConfig& cfg);

// The HTTP fingerprint, one per process.
struct HTTPObfsFingerprint {
  std::string userAgent;
  std::string key;
};
const HTTPObfsFingerprint& HTTPFingerprint();

class HTTPObfsClientConn final : public platform::bufio::ForwardingConn<> {
 public:
  HTTPObfsClientConn(platform::net::ConnPtr conn, ObfsConfig cfg);

  // The first write is the upgrade request with the data as its body.
  IoResult Write(std::span<const uint8_t> p) override;
  // The first read skips the server's response head.
  IoResult Read(std::span<uint8_t> p) override;

 private:
  ObfsConfig cfg_;
  std::mutex writeMu_, headMu_;
  bool requestSent_ = false;
  std::shared_ptr<platform::bufio::BufReader> reader_;
};

class TLSObfsClientConn final : public platform::bufio::ForwardingConn<> {
 public:
  TLSObfsClientConn(platform::net::ConnPtr conn, ObfsConfig cfg);

  // The first write is a ClientHello with up to 1024 bytes in its session
  // ticket and the rest in application-data records; later writes are
  // records of at most 16384 bytes, all in one write.
  IoResult Write(std::span<const uint8_t> p) override;
  // Record bodies; the server's first 105 bytes (its fake hello) and each
  // later record's type and version are skipped unread.
  IoResult Read(std::span<uint8_t> p) override;

 private:
  ObfsConfig cfg_;
  std::mutex writeMu_, readMu_;
  bool clientHelloSent_ = false, serverHelloReceived_ = false;
  size_t readRemaining_ = 0;
};

// The ClientHello record carrying ticket (at most 1024 bytes) for server
// name host, with the given time and 60 random bytes (28 of random, 32 of
// session identifier). Exposed for its tests.
Bytes TLSObfsClientHello(ByteView ticket, std::string_view host, uint32_t unixTime, ByteView random60);

}  // namespace zantor::protocol::snell
