// The request that opens every Mieru session and the server's response:
// the standard handshake right after the session is opened, and the early
// connection that defers it to the first write so the request and the
// first data travel together.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/conn.h"
#include "protocol/mieru/apis/model/model.h"

namespace zantor::protocol::mieru::apis::client {

namespace net = platform::net;

// How long a handshake waits for the server's response.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Writes the request for dst on conn and reads the response; the read
// waits until the earlier of now + 10 s and ctxDeadline.
runtime::Result<model::Response> PostDialHandshake(net::Conn& conn, const model::NetAddrSpec& dst,
                                                   runtime::TimePoint ctxDeadline = runtime::kNoDeadline);

// The session stream of HANDSHAKE_NO_WAIT: the first Write sends the
// request with its data and waits for the response. That wait ends at the
// earliest of 10 s, the caller's write deadline (the first Write's own
// deadline) and Close, which never waits for it.
class EarlyConn final : public net::Conn {
 public:
  explicit EarlyConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
  // Once, before the handshake (a programming error after it).
  void SetRequest(model::Request req);
  bool NeedHandshake();

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  runtime::Error Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override;
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override;

 private:
  enum class hsState { pending, running, done };
  runtime::Error handshake(std::span<const uint8_t> data);
  // The session's read deadline while the response is awaited; under mu_.
  runtime::TimePoint responseDeadlineLocked() const;

  net::ConnPtr conn_;
  // Guards the fields below; never held across a read or write of conn_,
  // so Close and the deadline setters are never stuck behind the handshake.
  std::mutex mu_;
  std::condition_variable cv_;
  hsState state_ = hsState::pending;
  std::optional<model::Request> request_;
  std::optional<model::Response> peerResponse_;
  runtime::Error handshakeErr_;
  // The caller's deadlines. While the response is awaited the session's
  // read deadline is the handshake's own; the caller's is put back after.
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  runtime::TimePoint writeDeadline_ = runtime::kNoDeadline;
  runtime::TimePoint handshakeLimit_ = runtime::kNoDeadline;
  bool awaitingResponse_ = false;
};

}  // namespace zantor::protocol::mieru::apis::client
