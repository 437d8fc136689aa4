// What both TUIC versions share: the client interface the pool drives, the
// relay stream connection, the client machinery around one QUIC connection
// (dial on first use, stream limit, delayed release, force close, the
// association table) and the UDP association's common half. Each version
// adds its commands on top (transport/tuic/v4, transport/tuic/v5).
//
// The package serves beyond TUIC: Hysteria2 (protocol/hysteria2) takes its
// datagram reassembly (defrag.h) and the oversize error below from here, so
// a change to them is a change to both types.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/atomic/atomic.h"
#include "common/xsync/map.h"
#include "constant/constant.h"
#include "platform/net/conn.h"
#include "platform/quic/connection.h"
#include "runtime/context.h"
#include "runtime/sync.h"
#include "transport/tuic/types/address.h"

namespace zantor::transport::tuic::types {

namespace net = platform::net;
using runtime::Context;
using runtime::TimePoint;
using QuicConnPtr = std::shared_ptr<platform::quic::Connection>;

enum class UdpRelayMode : uint8_t { Quic = 0, Native = 1 };

// Compared by identity: the pool retries on a fresh client for this one.
extern const Error ErrStreamLimit;   // "tuic: too many open streams"
extern const Error ErrClientClosed;  // "tuic: client closed"

// The application error code every client-side close uses.
inline constexpr uint64_t kCloseErrorCode = 0xFFFFFFF0;
// A closed stream or association still counts for this long, so a burst of
// short requests does not open more streams than the server allows while
// their ends are still on the way.
inline constexpr runtime::Duration kReleaseDelay = std::chrono::seconds(5);
// The header allowance of one packet (an IPv6 address and no data).
inline constexpr size_t kPacketHeaderReserve = 27;
// Packets an association keeps for its reader; more are dropped, as a
// socket buffer drops them. The QUIC connection's own task delivers them
// and must never wait for a reader.
inline constexpr size_t kInputQueuePackets = 256;
// The longest command a server's unidirectional stream may carry: a
// packet's header with the longest address and 65,535 bytes of data.
inline constexpr size_t kMaxUniCommand = 2 + 8 + 1 + 1 + 255 + 2 + 65535;

using DialFunc = std::function<Result<QuicConnPtr>(const Context&)>;

class Client {
 public:
  virtual ~Client() = default;
  virtual void Close() = 0;
  virtual Result<net::ConnPtr> DialContext(const Context& ctx, const constant::Metadata& m) = 0;
  virtual Result<net::PacketConnPtr> ListenPacket(const Context& ctx, const constant::Metadata& m) = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual TimePoint LastVisited() const = 0;
  virtual void SetLastVisited(TimePoint t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// One relayed TCP connection: a bidirectional QUIC stream. Writes are
// serialised; Close ends the sending side once (a blocked Write returns),
// stops reading and then runs the release action.
class StreamConn final : public net::Conn, public net::HalfCloser {
 public:
  StreamConn(platform::quic::StreamPtr s, net::Addr local, net::Addr remote, std::function<void()> closeDefer)
      : stream_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), closeDefer_(std::move(closeDefer)) {}
  ~StreamConn() override { Close(); }

  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseRead() override { return stream_->CancelRead(0); }
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  const platform::quic::StreamPtr& Stream() const { return stream_; }

 private:
  platform::quic::StreamPtr stream_;
  net::Addr local_, remote_;
  std::mutex writeMu_;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  Error closeErr_;
  std::function<void()> closeDefer_;
};

// The machinery of one client: at most one QUIC connection at a time,
// dialled on first use; a count of open streams and associations against
// a limit; force close on a failure of the network kind.
class ClientCore : public Client, public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(DialFunc dial, bool udp, int64_t maxOpenStreams);
  ~ClientCore() override;

  void Close() override;
  int64_t OpenStreams() const override { return openStreams_.load(); }
  TimePoint LastVisited() const override;
  void SetLastVisited(TimePoint t) override;

  // The current connection (for tests).
  QuicConnPtr CurrentConn();

 protected:
  // Starts the authentication of a new connection and sets its handlers
  // (called with the connection lock held). An error (a task that could
  // not start) fails the dial.
  virtual Error onNewConnection(const QuicConnPtr& conn) = 0;

  // The connection (dialled when there is none), then one more open
  // stream against the limit.
  Result<QuicConnPtr> acquire(const Context& ctx);
  // The release action of a stream or association opened on conn: after
  // the release delay one open stream less, and the connection closed when
  // it was the last one of a closed client.
  std::function<void()> releaseAction(const QuicConnPtr& conn);
  // A bidirectional stream on conn carrying cmd first, as one write.
  Result<std::shared_ptr<StreamConn>> openRelayStream(const QuicConnPtr& conn, const Bytes& cmd);
  // Force-closes conn when err says the connection has failed.
  void failureHook(const QuicConnPtr& conn, const Error& err);
  void forceClose(QuicConnPtr conn, const Error& err);

  // Associations: the input queue under a free id drawn by draw(). A
  // bounded queue rather than an in-memory pipe: a pipe's write waits for
  // the reader, and deliveries run on the QUIC connection's own task.
  using InputQueue = std::shared_ptr<runtime::Chan<Bytes>>;
  std::pair<uint32_t, InputQueue> addAssociation(const std::function<uint32_t()>& draw);
  void removeAssociation(uint32_t id);
  // Hands one packet (as the association reads it) to association id;
  // dropped when the id is unknown or its queue is full. Never blocks.
  void deliver(uint32_t id, Bytes packet);

  // The server's datagrams go to onDatagram and its unidirectional
  // streams to onUniCommand, both run by the QUIC connection's own task
  // (so they must not block): a server that sends all it may costs no
  // thread here.
  void handleDatagrams(const QuicConnPtr& conn);
  void handleUniStreams(const QuicConnPtr& conn);
  virtual void onDatagram(const QuicConnPtr&, Bytes) {}
  // One command the server sent on a unidirectional stream, read from r,
  // which holds the bytes that arrived so far: ErrUnexpectedEOF (or
  // ErrEOF) while they are not all there yet; any other error drops the
  // stream.
  virtual Error onUniCommand(const QuicConnPtr&, runtime::Reader&) { return {}; }
  // Runs fn in a task that holds the client only weakly.
  Error goWeak(std::function<void(const std::shared_ptr<ClientCore>&)> fn);

  const bool udp_;
  const int64_t maxOpenStreams_;

 private:
  // The end of a connection reaches the failure hook through a callback
  // on its context, run by whichever thread ends it: no task waits for it.
  void watchEnd(const QuicConnPtr& conn);
  // Lets go of conn when it is the current one; the connection taken.
  QuicConnPtr forget(QuicConnPtr conn);
  // Ends every association of the client.
  void closeAssociations();

  DialFunc dial_;
  std::mutex connMu_;
  QuicConnPtr conn_;
  std::atomic<int64_t> openStreams_{0};
  std::atomic<bool> closed_{false};
  ::zantor::common::atomic::TypedValue<TimePoint> lastVisited_;
  ::zantor::common::xsync::Map<uint32_t, InputQueue> assoc_;
};

// The common half of a UDP association: the input queue and its read
// deadline, close once with the release action. Each version supplies how
// a payload is sent, how a queued packet is read and the Dissociate.
class PacketConnCore : public net::PacketConn {
 public:
  struct Received {
    Bytes data;
    Address from;
  };
  PacketConnCore(QuicConnPtr conn, std::shared_ptr<runtime::Chan<Bytes>> input,
                 std::function<void(const QuicConnPtr&, const Error&)> failureHook, std::function<void()> closeDefer)
      : conn_(std::move(conn)), input_(std::move(input)), failureHook_(std::move(failureHook)),
        closeDefer_(std::move(closeDefer)) {}
  // Each version's destructor calls Close (it needs the version's
  // Dissociate, which is gone by the time this destructor runs).

  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }

 protected:
  // Sends one payload to dst (after the common checks).
  virtual Error send(std::span<const uint8_t> p, const Address& dst) = 0;
  // One queued packet: a whole packet, or nothing yet (a fragment kept
  // for reassembly), or the decoder's error.
  virtual Result<std::optional<Received>> receive(const Bytes& raw) = 0;
  virtual Bytes dissociate() const = 0;
  // The payload limit checked before anything is sent.
  virtual size_t maxPayload() const { return 65535; }

  QuicConnPtr conn_;

 private:
  std::shared_ptr<runtime::Chan<Bytes>> input_;
  std::function<void(const QuicConnPtr&, const Error&)> failureHook_;
  std::function<void()> closeDefer_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;
  Error closeErr_;
  std::atomic<int64_t> readDeadline_{0};  // steady ticks; 0: none
};

// Sends cmd on a unidirectional stream of its own and finishes it.
Error SendUniCommand(const QuicConnPtr& conn, const Bytes& cmd);

// The error of a payload larger than max.
Error DatagramTooLarge(uint64_t max);

}  // namespace zantor::transport::tuic::types
