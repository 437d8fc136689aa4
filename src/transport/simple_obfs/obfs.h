// The two client modes of the simple-obfs plug-in, put directly over the
// connection to the Shadowsocks server, under the Shadowsocks stream:
//
// - HTTPObfs dresses the first write as an HTTP/1.1 websocket upgrade whose
//   body is the payload and strips the server's response head from the first
//   read; afterwards both directions pass unchanged.
// - TLSObfs dresses the first write as a TLS 1.2 ClientHello carrying the
//   payload in its session-ticket extension and frames later writes as TLS
//   application-data records; reads skip the server's fake handshake and
//   unframe its records.
//
// Neither encrypts: the Shadowsocks layer above does. One reader and one
// writer may run at once (each direction keeps its own state).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bufio/forward.h"
#include "platform/pool/pool.h"

namespace zantor::transport::simple_obfs {

using runtime::Error;
using runtime::IoResult;

// The host name the obfuscations show when the options name none (the
// Shadowsocks plug-in's, Snell's simple-obfs and the Snell library's HTTP
// obfuscation).
inline constexpr std::string_view kDefaultHost = "www.bing.com";

// The most bytes of the server's first answer searched for the end of its
// HTTP response head; a longer head ends the connection.
inline constexpr size_t kMaxResponseHead = 32 * 1024;

class HTTPObfs final : public platform::bufio::ForwardingConn<> {
 public:
  HTTPObfs(platform::net::ConnPtr conn, std::string host, std::string port);
  ~HTTPObfs() override;

  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> b) override;

 private:
  IoResult readHead(std::span<uint8_t> b);

  std::string host_;
  std::string port_;
  platform::pool::Slice buf_;  // undelivered bytes of the first answer
  size_t offset_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

class TLSObfs final : public platform::bufio::ForwardingConn<> {
 public:
  TLSObfs(platform::net::ConnPtr conn, std::string server);

  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> b) override;

 private:
  IoResult write(std::span<const uint8_t> piece);
  IoResult read(std::span<uint8_t> b, size_t discard);

  std::string server_;
  size_t remain_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

// What the HTTP disguise refuses to name in its Host header: a host with a
// control character (a line break would start a header of the host's
// choosing). HTTPObfs sends nothing with such a host; adapters refuse it
// when they are built.
Error CheckHTTPHost(std::string_view host);

// The fake ClientHello record carrying payload, naming server.
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> payload, std::string_view server);

// The fake upgrade request carrying body (exposed for tests).
std::string MakeHTTPRequest(std::string_view host, std::string_view port, std::span<const uint8_t> body);

}  // namespace zantor::transport::simple_obfs
