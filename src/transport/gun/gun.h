// The gRPC tunnel: a byte stream carried as one bidirectional-streaming gRPC
// call over HTTP/2, so a proxy stream looks like gRPC traffic to whatever
// watches the connection. A Client keeps a small pool of HTTP/2 connections
// (Transports) and opens one call per stream.
//
// Each chunk of payload, both ways, is one gRPC message holding one
// Protocol Buffers field 1 of bytes:
//   00 | len(1 + V + N) big-endian 32 | 0A | varint N (V bytes) | payload
//
// The HTTP/2 session is platform/http's H2Session; this package only says
// how it is dialled, what each call asks for, and the framing on top.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/httputils/httputils.h"
#include "component/tls/stream.h"
#include "platform/http/h2.h"
#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::transport::gun {

using runtime::Context;
using runtime::Error;
using runtime::Result;

struct Config {
  std::string ServiceName;  // empty: "GunService"; starting with "/": the whole path
  std::string UserAgent;    // empty: DefaultUserAgent
  std::string Host;         // the calls' authority
  int PingInterval = 0;     // seconds without a frame before a health ping; 0: none
  // How long a health ping may go unanswered before the connection is
  // dropped.
  runtime::Duration PingTimeout = std::chrono::seconds(15);
};

// The User-Agent of a common gRPC client library, sent when Config has none.
extern const char* const DefaultUserAgent;

// Dials a raw connection for a transport; the network and address named are
// those of the call ("tcp", the authority), which a dial function may ignore.
using DialFunc =
    std::function<Result<platform::net::ConnPtr>(const Context&, const std::string&, const std::string&)>;

// "/" + name + "/Tun", or name itself when it starts with "/"; an empty name
// is "GunService".
std::string ServicePath(const std::string& serviceName);

// What every call with cfg would carry that no server may take: a service
// path that is no request target (a blank, a control character, a byte
// past ASCII), or a user agent or authority no header may hold (a line
// break, say). Calls refuse such a cfg before anything is sent; adapters
// refuse it when they are built.
Error CheckConfig(const Config& cfg);

// The room a message header takes at most in front of a payload (6 + 10).
inline constexpr size_t FrontHeadroom = 16;

// Writes the header of a message carrying n payload bytes into out and
// returns its length (6 + the varint's length).
size_t MessageHeader(uint64_t n, uint8_t out[FrontHeadroom]);

// "invalid length": a message whose length varint is malformed.
extern const Error ErrInvalidLength;

// The payload of a call's messages, read one after another from its
// response body: the message prefix and field tag are skipped and the
// length varint obeyed. Errors are the body's own (ErrEOF between
// messages), or ErrInvalidLength. One reader at a time.
class MessageReader {
 public:
  runtime::IoResult Read(runtime::Reader& body, std::span<uint8_t> p);

 private:
  Error nextByte(runtime::Reader& body, uint8_t& b);
  // What one read of the body brought: kept for the call's life and reused,
  // so a message costs no allocation, nor a take and give-back of a pool.
  std::vector<uint8_t> rbuf_;
  size_t roff_ = 0;
  uint64_t remain_ = 0;  // payload bytes of the current message not yet read
};

class h2ClientTransport;

// One HTTP/2 client transport (its connection dialled when a call first
// needs it, and again once it is lost) and the calls on it, under a context
// of its own.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // tls: none for cleartext HTTP/2 with prior knowledge; else its settings
  // and the standard configuration made from them once (tls->ToStdConfig()).
  static std::shared_ptr<Transport> New(DialFunc dial, std::shared_ptr<const component::tls::TLSConfig> tls,
                                        std::shared_ptr<const platform::tls::Config> stdTLS, Config cfg);
  ~Transport();

  // A new stream: never fails here; the call's failure surfaces at its
  // first read or write.
  platform::net::ConnPtr Dial();
  // Ends every call (the transport's context) and closes the HTTP/2 client
  // transport with common/httputils' CloseTransport. Harmless twice.
  Error Close();
  // Streams open on this transport.
  int64_t Count() const { return count_.load(); }

  // Opens the HTTP/2 stream of one call (for the streams themselves) under
  // the transport's context; addr, when given, learns the addresses of the
  // HTTP/2 connection the call got.
  Result<std::shared_ptr<platform::http::H2Stream>> Open(
      const std::shared_ptr<common::httputils::NetAddr>& addr = nullptr);

 private:
  Transport(DialFunc dial, std::shared_ptr<const component::tls::TLSConfig> tls,
            std::shared_ptr<const platform::tls::Config> stdTLS, Config cfg);
  friend class gunConn;

  Config cfg_;
  std::string path_;
  Context ctx_;
  runtime::CancelFunc cancel_;
  std::once_flag closeOnce_;
  std::atomic<int64_t> count_{0};
  const std::shared_ptr<h2ClientTransport> transport_;
};

// The pool rule: the index of the transport a new stream goes to, given the
// open streams of each (oldest first), or -1 when a new transport is to be
// made.
int PickTransport(const std::vector<int64_t>& counts, int maxConnections, int minStreams, int maxStreams);

class Client {
 public:
  using Maker = std::function<std::shared_ptr<Transport>()>;
  Client(Maker maker, int maxConnections, int minStreams, int maxStreams);
  ~Client();

  // A new stream on the transport the pool rule picks.
  platform::net::ConnPtr Dial();
  // Closes every transport; the client may be dialled again afterwards.
  Error Close();
  size_t Transports();

 private:
  std::mutex mu_;
  Maker maker_;
  int maxConnections_, minStreams_, maxStreams_;
  std::vector<std::shared_ptr<Transport>> transports_;
};

}  // namespace zantor::transport::gun
