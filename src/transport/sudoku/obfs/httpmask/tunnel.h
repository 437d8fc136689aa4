// The Sudoku HTTP tunnel: the Sudoku byte stream carried in ordinary
// looking HTTP requests. A tunnel session is opened by one authorize
// request; a long pull request carries the download, numbered upload
// requests carry the upload, as raw bytes ("stream") or lines of base64
// ("poll"); "auto" tries stream for 3 s, then poll. The websocket mode
// ("ws") carries the stream in binary messages of one websocket, opened
// with a short-lived token that proves knowledge of the key.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::transport::sudoku::obfs::httpmask {

using runtime::Error;
using runtime::Result;

// Runs on a fresh tunnel connection (the Sudoku handshake, say).
using UpgradeFunc = std::function<Result<platform::net::ConnPtr>(platform::net::ConnPtr)>;

struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<Error(std::span<const uint8_t>)> HandleResponse;
  std::function<bool()> Ready;
  UpgradeFunc WrapConn;
};

class transportCache;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  UpgradeFunc Upgrade;
  std::shared_ptr<ClientEarlyHandshake> EarlyHandshake;
  std::string Multiplex;
  platform::http::DialFunc DialContext;  // empty: a plain system dial
  // TLS settings beyond the server name and ALPN (roots, verification).
  std::shared_ptr<const platform::tls::Config> TLSConfig;
  std::shared_ptr<transportCache> cache;  // set by TunnelClient
  int maxIdleConns = 0;                   // 0 or less: 32
};

Result<platform::net::ConnPtr> DialTunnel(const runtime::Context& ctx, const std::string& serverAddress,
                                          TunnelDialOptions opts);

struct TunnelClientOptions {
  bool TLSEnabled = false;
  std::string HostOverride;
  platform::http::DialFunc DialContext;
  int MaxIdleConns = 0;
  std::shared_ptr<const platform::tls::Config> TLSConfig;
};

// Shares HTTP transports (and their kept-alive connections) between the
// tunnels of one adapter: at most 8, the least recently used closed first.
class TunnelClient {
 public:
  static Result<std::shared_ptr<TunnelClient>> New(const std::string& serverAddress, TunnelClientOptions opts);
  Result<platform::net::ConnPtr> DialTunnel(const runtime::Context& ctx, TunnelDialOptions opts) const;
  void CloseIdleConnections();
  size_t cachedTransportsForTest() const;

 private:
  std::string serverAddress_;
  TunnelClientOptions opts_;
  std::shared_ptr<transportCache> cache_;
};

// ---- pieces exposed for tests ----

std::string normalizeTunnelMode(std::string_view mode);
bool multiplexEnabled(std::string_view multiplex);

struct httpDialTarget {
  std::string scheme, urlHost, dialAddr, serverName;
};
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                               std::string_view hostOverride);
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme);
void applyTunnelHeaders(platform::http::Header& h, const std::string& host, std::string_view mode);

struct authorizeResponse {
  std::string token;
  std::vector<uint8_t> earlyPayload;
};
// Bounded by the caller (at most 4096 bytes are read).
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body);
std::string findAuthorizeField(std::string_view body, std::string_view prefix);
Result<std::string> setEarlyDataQuery(const std::string& url, std::span<const uint8_t> payload);
Result<std::string> uploadURL(const std::string& pushURL, uint64_t seq);

// ---- the websocket mode ----

// The scheme ("ws" or "wss") and the address: a ws or wss URL gives its
// own scheme and host part; anything else is taken whole.
std::pair<std::string, std::string> normalizeWSSchemeFromAddress(std::string_view address, bool tls);
// A host without a port gets 80 (ws) or 443 (wss); the URL host, server
// name and dial address follow the HTTP modes' override rule.
Result<httpDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls,
                                             std::string_view hostOverride);
void applyWSHeaders(platform::http::Header& h, const std::string& host);

// The time-stamped token of the websocket upgrade: 8 bytes of Unix time
// and the first 16 bytes of an HMAC-SHA-256 over mode, method, path and
// that time, in base64url without padding (32 characters).
class tunnelAuth {
 public:
  // None for a key that is empty once trimmed.
  static std::optional<tunnelAuth> New(std::string_view key, std::chrono::seconds skew);
  std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t unixSeconds) const;
  std::string token(std::string_view mode, std::string_view method, std::string_view path,
                    int64_t unixSeconds) const;
  std::chrono::seconds skew() const { return skew_; }

 private:
  std::array<uint8_t, 32> key_{};
  std::chrono::seconds skew_{60};
};

// "bad status: <status line>".
Error httpStatusError(int code, const std::string& status);
// The status code an httpStatusError carries, or 0.
int httpStatusCode(const Error& e);
bool isDialError(const Error& e);
bool isRetryableHTTPTransportError(const Error& e);

}  // namespace zantor::transport::sudoku::obfs::httpmask
