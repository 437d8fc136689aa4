// The version 4 client: streams and UDP associations to one Snell server
// over the record layer (record.h), under the library's optional
// obfuscation (obfs.h).
//
// A stream sends nothing until its first write: the request (01 05, user
// key, destination) and the first data travel in the same record. Its
// first read reads the server's reply record (00 and, maybe, the first
// stream bytes; or 02 with an error report). The server's end-of-stream
// record is the stream's end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "protocol/snell/obfs.h"
#include "protocol/snell/snellv4/record.h"
#include "protocol/snell/snellv4/reuse.h"
#include "runtime/context.h"

namespace zantor::protocol::snell::snellv4 {

namespace net = platform::net;

extern const Error ErrUserKeyTooLong;     // "snell: user key too long"
extern const Error ErrMissingDialer;      // "snell: missing dialer"
extern const Error ErrUDPResponseTooShort;  // "snell: udp response too short"

// Opens a connection over network ("tcp") to a destination.
using Dialer = std::function<Result<net::ConnPtr>(const runtime::Context&, std::string_view network,
                                                  const Destination& destination)>;

struct ClientOptions {
  Bytes psk;
  Bytes userKey;
  bool reuse = false;
  ObfsConfig obfs;
  Dialer dialer;
  Destination server;
  RandomSource random = CryptoRandom;  // tests fix the salts and paddings
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  // A stream to destination over a new server connection (with reuse: on
  // a parked session, or a new one); nothing is sent before its first
  // write.
  Result<net::ConnPtr> DialContext(const runtime::Context& ctx, const Destination& destination);
  // A stream over conn, the request sent at once with no data.
  Result<net::ConnPtr> DialConn(net::ConnPtr conn, const Destination& destination);
  // A UDP association over conn; nothing is sent before the first datagram.
  net::PacketConnPtr DialPacketConn(net::ConnPtr conn);
  // Closes the session pool: later DialContext calls fail with ErrClosed,
  // parked sessions are closed; streams handed out stay.
  Error Close();
  // Closes the parked sessions (with reuse); the client stays usable.
  void Reset();

  const ClientOptions& Options() const { return o_; }
  const std::shared_ptr<SessionPool>& PoolPtr() const { return pool_; }

 private:
  explicit Client(ClientOptions o) : o_(std::move(o)), pool_(std::make_shared<SessionPool>()) {}
  Result<std::shared_ptr<reuseSession>> session(const runtime::Context& ctx);

  ClientOptions o_;
  std::shared_ptr<SessionPool> pool_;
};

// A stream without reuse.
class clientConn final : public platform::bufio::ForwardingConn<> {
 public:
  clientConn(net::ConnPtr conn, std::shared_ptr<const Client> client, Destination destination);

  IoResult Read(std::span<uint8_t> p) override;
  // The first write carries the request; an empty write after it sends an
  // end-of-stream record.
  IoResult Write(std::span<const uint8_t> p) override;
  // Once: the request if it has not gone, then an end-of-stream record.
  Error CloseWrite() override;
  net::Addr RemoteAddr() const override;

  // The request with data (none for DialConn), once.
  Error WriteRequest(ByteView data);

 private:
  Error readResponse();

  std::shared_ptr<const Client> client_;
  Destination destination_;
  std::mutex access_;
  std::atomic<bool> requestSent_{false};
  bool ended_ = false;
  std::unique_ptr<RecordWriter> writer_;
  std::unique_ptr<RecordReader> reader_;
  std::once_flag closeWriteOnce_;
  Error closeWriteErr_;
};

// A UDP association: the request 01 06 (user key) once, the reply once,
// then one record per datagram each way.
class clientPacketConn final : public net::PacketConn, public platform::bufio::WithUpstream {
 public:
  clientPacketConn(net::ConnPtr conn, std::shared_ptr<const Client> client);

  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  platform::bufio::Layer Upstream() const override { return platform::bufio::Layer(conn_); }

 private:
  Error writeRequest();
  Error readReply();

  net::ConnPtr conn_;
  std::shared_ptr<const Client> client_;
  std::mutex writeMu_, readMu_;
  std::unique_ptr<RecordWriter> writer_;
  std::unique_ptr<RecordReader> reader_;
  std::atomic<bool> replyRead_{false};
};

}  // namespace zantor::protocol::snell::snellv4
