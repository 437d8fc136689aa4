// A small HTTP/2 tunnel server for tests and benchmarks, on 127.0.0.1:
// cleartext HTTP/2 with prior knowledge, or TLS in front of it (ALPN "h2",
// or "http/1.1" to test a wrong choice). Every request (a gRPC call, a
// CONNECT, a streamed POST) either echoes its request body byte for byte
// (so the client reads back its own messages) or, with a target port, is
// relayed to a TCP connection to 127.0.0.1:target: gRPC messages in become
// bytes on the connection and bytes from the connection go back as
// messages, or, raw, the bytes pass as they are. Flow control runs end to
// end.
//
// One thread per HTTP/2 connection drives nghttp2's server session and the
// call's TCP connections with poll().
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp.h"
#include "platform/tls/x509.h"

namespace zantor::platform::http::h2test {

struct Options {
  uint16_t target = 0;  // 0: echo
  // Echo calls send back the payloads of the request's messages unframed,
  // so a test can hand the client any response body it likes.
  bool unwrap = false;
  // Relayed calls carry the bytes as they are, without message framing
  // (a plain HTTP/2 tunnel).
  bool raw = false;
  bool tls = false;
  std::string alpn = "h2";  // what the TLS front chooses
  // The answer: status, content type, and, when set, a headers-only answer
  // carrying this grpc-status.
  int status = 200;
  std::string contentType = "application/grpc";
  std::string grpcStatus;
};

class LocalAcceptor;

// A TLS server on 127.0.0.1 (certificate for "localhost" and 127.0.0.1)
// whose connections are relayed, as plaintext, to 127.0.0.1:target; it
// chooses alpn when the client offers it (empty: no ALPN).
class TLSFront {
 public:
  TLSFront(uint16_t target, std::string alpn);
  ~TLSFront();
  uint16_t Port() const;
  const platform::tls::Certificate& CA() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  std::string alpn_;
  uint16_t target_;
  std::unique_ptr<LocalAcceptor> acceptor_;
};

// What one call asked for.
struct Call {
  std::map<std::string, std::string> fields;  // request header fields, lower-case names
  std::string body;                           // the request body as received (echo calls)
};

class Server {
 public:
  explicit Server(Options o = {});
  ~Server();

  uint16_t Port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  // The CA the TLS front's certificate (for "localhost" and 127.0.0.1)
  // chains to.
  const platform::tls::Certificate& CA() const;
  int Connections() const { return conns_.load(); }
  int MaxOpenCalls() const { return maxOpen_.load(); }
  std::vector<Call> Calls();
  // Stops reading every connection (health pings go unanswered).
  std::atomic<bool> mute{false};

 private:
  void serve(int fd);

  Options o_;
  std::unique_ptr<TLSFront> front_;
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0}, open_{0}, maxOpen_{0};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::thread> threads_;
  std::unique_ptr<LocalAcceptor> acceptor_;
};

// The options of a plain HTTP/2 tunnel: relayed bytes as they are.
inline Options RawOptions(bool tls = false) {
  Options o;
  o.raw = true;
  o.tls = tls;
  return o;
}

// A server that relays every request to a TCP listener of the test: the
// connection it makes there is the other end of the request's stream, the
// peer of a connection pair in the contract suite.
class Relay {
 public:
  // opts.target is set here; the rest (raw, tls, ...) as given.
  explicit Relay(Options opts = {});
  ~Relay();
  Server& Srv() { return *srv_; }
  // The connection the server made for the next request.
  runtime::Result<platform::net::ConnPtr> Accept();

 private:
  std::shared_ptr<platform::net::TcpListener> ln_;
  std::unique_ptr<Server> srv_;
};

}  // namespace zantor::platform::http::h2test
