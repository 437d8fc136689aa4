// Two stream transports of the VMess and VLESS "h2" and "http" networks:
// - over HTTP/2 (on a connection whose TLS chose "h2"), the stream is the
//   body of one PUT request and of its response;
// - the HTTP obfuscation makes the first bytes each way look like an
//   HTTP/1.1 exchange: the first write leaves as a request carrying it as
//   its body, the first read skips the response head; the rest is raw.
// Both are lazy: nothing is sent before the first read or write.
//
// Like the websocket transport beside it, these are the engine's, shared
// by the adapters that offer the networks (VMess and VLESS), not part of
// the VMess protocol (protocol/vmess).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::transport::vmess {

using runtime::Context;
using runtime::Error;
using runtime::Result;

struct H2Config {
  std::vector<std::string> Hosts;  // one is picked per connection; at least one
  std::string Path;
};

// Starts an HTTP/2 session on conn (preface and settings, bounded by ctx);
// the request waits for the first read or write. The answer must be 200:
// anything else fails the first read rather than becoming stream data.
Result<platform::net::ConnPtr> StreamH2Conn(const Context& ctx, platform::net::ConnPtr conn, H2Config cfg);

// What every request with cfg would carry that no server may take: a host
// no header may hold (a line break, say) or a path that is no request
// target (a blank, a control character, a byte past ASCII). StreamH2Conn
// refuses such a cfg before anything is sent; adapters refuse it when they
// are built.
Error CheckH2Config(const H2Config& cfg);

struct HTTPConfig {
  std::string Method;  // empty: "GET"
  std::string Host;
  std::vector<std::string> Path;                             // one is picked; none: "/"
  std::map<std::string, std::vector<std::string>> Headers;  // one value of each is picked
};

// The largest response head the HTTP obfuscation reads before giving up.
inline constexpr size_t MaxHTTPResponseHead = 64 << 10;

platform::net::ConnPtr StreamHTTPConn(platform::net::ConnPtr conn, HTTPConfig cfg);

// The request the HTTP obfuscation sends first, with payload as its body
// (the random choices made from cfg). Fails on a method, host, path or
// header that would break the request's framing.
Result<std::string> HTTPObfsRequest(const HTTPConfig& cfg, std::span<const uint8_t> payload);

// What a first write with cfg fails on whenever the choice falls on it: a
// method, path, Host or header that would break the request's framing.
// Every path and header value of the lists is checked, so that adapters
// refuse such settings when they are built rather than fail some dials.
Error CheckHTTPConfig(const HTTPConfig& cfg);

}  // namespace zantor::transport::vmess
