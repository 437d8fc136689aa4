// The request that opens every Mieru session and the server's response:
// the standard handshake right after the session is opened, and the early
// connection that defers it to the first write so the request and the
// first data travel together.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/net/conn.h"
#include "protocol/mieru/apis/model/model.h"
#include "runtime/signal.h"

namespace zantor::protocol::mieru::apis::client {

namespace net = platform::net;

// How long a handshake waits for the server's response.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Writes the request for dst on conn and reads the response; the read
// waits until the earlier of now + 10 s and ctxDeadline.
runtime::Result<model::Response> PostDialHandshake(net::Conn& conn, const model::NetAddrSpec& dst,
                                                   runtime::TimePoint ctxDeadline = runtime::kNoDeadline);

class EarlyConn final : public net::Conn {
 public:
  explicit EarlyConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
  // Once, before the handshake (a programming error after it).
  void SetRequest(model::Request req);
  bool NeedHandshake() const { return !handshaked_->Fired(); }

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  runtime::Error Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override {
    readDeadline_.store(t.time_since_epoch().count());
    return conn_->SetReadDeadline(t);
  }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  runtime::Error handshake(std::span<const uint8_t> data);

  net::ConnPtr conn_;
  std::mutex mu_;  // the run-once guard
  bool ran_ = false;
  std::optional<model::Request> request_;
  std::optional<model::Response> peerResponse_;
  runtime::Error handshakeErr_;
  runtime::SignalPtr handshaked_ = runtime::NewSignal();
  // A reader waiting for the first write keeps to the read deadline.
  std::atomic<runtime::TimePoint::rep> readDeadline_{runtime::kNoDeadline.time_since_epoch().count()};
};

}  // namespace zantor::protocol::mieru::apis::client
