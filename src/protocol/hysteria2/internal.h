// The client's inner records: one authenticated QUIC connection with its
// UDP sessions and their shared reassembly, a TCP stream and a UDP session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <shared_mutex>

#include "common/net/conn.h"
#include "platform/h3/client.h"
#include "protocol/hysteria2/client.h"
#include "protocol/hysteria2/protocol/protocol.h"
#include "runtime/signal.h"
#include "runtime/timer.h"
#include "transport/tuic/types/defrag.h"

namespace zantor::protocol::hysteria2 {

// The "host:port" text of a destination.
inline std::string destinationText(const Destination& d) {
  return net::JoinHostPort(d.IsFqdn() ? d.fqdn : d.ip.String(), std::to_string(d.port));
}

// One received fragment (or whole packet) of a UDP session, owned.
struct udpFragment {
  uint32_t sessionID = 0;
  uint16_t packetID = 0;
  uint8_t fragId = 0;
  uint8_t fragTotal = 1;
  std::string addr;
  Bytes data;
};
inline std::pair<uint32_t, uint16_t> DefragKey(const udpFragment& f) { return {f.sessionID, f.packetID}; }

class clientQUICConnection : public std::enable_shared_from_this<clientQUICConnection> {
 public:
  clientQUICConnection(QuicConnPtr q, net::PacketConnPtr raw, std::shared_ptr<platform::h3::ClientConn> h3,
                       bool udpDisabled)
      : quicConn(std::move(q)), rawConn(std::move(raw)), h3(std::move(h3)), udpDisabled(udpDisabled) {}

  bool Active() const { return !connDone->Fired() && !quicConn->Err(); }
  void CloseWithError(const Error& err);

  // Hands each datagram (with datagrams set) to its session, and closes
  // this record when the QUIC connection ends: both run by whichever
  // thread gets there (the datagrams by the QUIC connection's own task, so
  // nothing here may block), and no task of its own waits for either.
  void Watch(bool datagrams);

  const QuicConnPtr quicConn;
  const net::PacketConnPtr rawConn;
  // Kept for the connection's life: its control stream must stay open.
  const std::shared_ptr<platform::h3::ClientConn> h3;
  const runtime::SignalPtr connDone = runtime::NewSignal();
  const bool udpDisabled;
  // The hop loop's timer and the function that arms it (guarded by
  // udpAccess); both go with the connection's close.
  runtime::TimerPtr hopTimer;
  std::shared_ptr<std::function<void()>> hopArm;

  std::shared_mutex udpAccess;
  std::map<uint32_t, std::weak_ptr<udpPacketConn>> udpConnMap;
  uint32_t udpSessionID = 0;
  // Fragments of every session of this connection, bounded together.
  transport::tuic::types::Defragger<udpFragment> defragger;

 private:
  void handleMessage(const Bytes& d);

  std::atomic<bool> closing_{false};
  std::mutex errMu_;
  Error connErr_;
};

// One TCP stream: the request goes with the first write, the response is
// read before the first read's data.
class clientConn final : public net::Conn, public net::HalfCloser, public common::net::HandshakeNeeder {
 public:
  clientConn(platform::quic::StreamPtr s, std::string destination)
      : stream_(std::move(s)), destination_(std::move(destination)) {}
  ~clientConn() override;

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseRead() override { return stream_->CancelRead(0); }
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  bool NeedHandshake() const override { return !requestWritten_.load(); }
  const platform::quic::StreamPtr& Stream() const { return stream_; }

 private:
  platform::quic::StreamPtr stream_;
  std::string destination_;
  std::mutex readMu_, writeMu_;
  std::atomic<bool> requestWritten_{false};
  bool responseRead_ = false;
  Error responseErr_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Error closeErr_;
};

// One UDP session.
class udpPacketConn final : public net::PacketConn, public std::enable_shared_from_this<udpPacketConn> {
 public:
  static constexpr size_t kQueue = 64;

  udpPacketConn(std::shared_ptr<clientQUICConnection> conn, uint32_t id, int udpMTU)
      : conn_(std::move(conn)), sessionID_(id), udpMTU_(udpMTU) {}
  ~udpPacketConn() override { Close(); }

  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return conn_->quicConn->LocalAddr(); }
  Error SetDeadline(runtime::TimePoint) override { return ErrInvalidArgument; }
  Error SetReadDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint) override { return ErrInvalidArgument; }

  // A whole packet for this session; dropped when the queue is full.
  void Input(udpFragment m);
  uint32_t SessionID() const { return sessionID_; }
  uint16_t NextPacketID() { return protocol::PacketIDOf(packetId_.fetch_add(1) + 1); }
  // Sends payload to addr (the address text), fragmented on size when it
  // does not fit (for tests).
  Error Send(std::span<const uint8_t> payload, const std::string& addr);

 private:
  Error sendMessages(const protocol::UDPMessage& m, size_t size);

  std::shared_ptr<clientQUICConnection> conn_;
  const uint32_t sessionID_;
  const int udpMTU_;
  std::atomic<uint32_t> packetId_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<udpFragment> queue_;
  bool closed_ = false;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  std::once_flag closeOnce_;
};

}  // namespace zantor::protocol::hysteria2
