// The client's inner records: one QUIC connection with its UDP sessions, a
// TCP stream and a UDP session.
#pragma once

#include <map>
#include <shared_mutex>

#include "transport/hysteria/client.h"
#include "transport/hysteria/obfs/packet_queue.h"
#include "transport/hysteria/protocol/protocol.h"

namespace zantor::transport::hysteria {

using SessionQueue = obfs::PacketQueue<protocol::OwnedUDPMessage>;
using SessionQueuePtr = std::shared_ptr<SessionQueue>;

// One connection after its hello: the control stream stays open and silent
// for the connection's life. Its UDP sessions live in its own map, so a
// session opened on it is removed from it even after a reconnection.
struct hyConnection {
  QuicConnPtr quic;
  platform::quic::StreamPtr control;
  std::shared_mutex udpSessionMutex;
  std::map<uint32_t, SessionQueuePtr> udpSessionMap;

  // The receive task: datagrams to their sessions until the connection
  // ends. Its reassembly state is its own.
  void HandleMessages();
};

// Runs read with the stream's read deadline following ctx: the context's
// deadline, and an end of the context wakes the read at once.
template <class F>
auto ReadUnderContext(const Context& ctx, const platform::quic::StreamPtr& s, F&& read) -> decltype(read()) {
  s->SetReadDeadline(ctx.Deadline());
  auto stop = runtime::AfterFunc(ctx, [s] { s->SetReadDeadline(runtime::Now()); });
  auto r = read();
  stop();
  s->SetReadDeadline(runtime::kNoDeadline);
  if (!r && ctx.Err()) return ctx.Err();
  return r;
}

// "connection rejected: <message>" for a refusal.
Error rejected(const std::string& message);

// A TCP connection on one stream. With fast open the response is read
// before the first Read's data; writes go at once.
class quicConn final : public net::Conn, public net::HalfCloser {
 public:
  quicConn(platform::quic::StreamPtr s, net::Addr local, net::Addr remote, bool established)
      : stream_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), established_(established) {}
  ~quicConn() override { Close(); }
  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override { return stream_->Write(p); }
  Error Close() override;
  Error CloseRead() override { return stream_->CancelRead(0); }
  Error CloseWrite() override { return stream_->CloseWrite(); }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(runtime::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  platform::quic::StreamPtr stream_;
  net::Addr local_, remote_;
  std::mutex readMu_;
  bool established_;
  Error responseErr_;
  std::atomic<bool> closed_{false};
};

// One UDP session: its packets come from the connection's receive task
// through a queue of 1,024 (more are dropped); its stream only holds it
// open.
class quicPktConn final : public net::PacketConn {
 public:
  quicPktConn(std::shared_ptr<hyConnection> conn, platform::quic::StreamPtr stream, uint32_t id, SessionQueuePtr q)
      : conn_(std::move(conn)), stream_(std::move(stream)), id_(id), queue_(std::move(q)) {}
  ~quicPktConn() override { Close(); }
  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return conn_->quic->LocalAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override {
    queue_->SetDeadline(t);
    return {};
  }
  // Datagrams never wait for room.
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  uint32_t SessionID() const { return id_; }
  // Sends payload to the address text ("host:port"), in fragments when the
  // transport refuses it whole as too large.
  Error Send(std::span<const uint8_t> payload, std::string_view address);

 private:
  std::shared_ptr<hyConnection> conn_;
  platform::quic::StreamPtr stream_;
  const uint32_t id_;
  SessionQueuePtr queue_;
  std::once_flag closeOnce_;
};

// The text of a message's source: host, a colon and the port, the host
// bracketed when it holds a colon.
std::string sourceText(const std::string& host, uint16_t port);

}  // namespace zantor::transport::hysteria
