// Kestrav packet flows: the UDP packets of one destination over a flow's
// lanes. A TLS lane carries them as length-prefixed frames on its stream
// (the stream direction); a QUIC lane as DATAGRAM frames, a packet too big
// for one datagram cut into fragments of 1,100 bytes that the reader puts
// back together (the datagram direction). The flow packet connection
// writes to the up lane's direction and reads from the down lane's.
//
// Three wire versions share this code; they differ only in how a datagram
// says what it is (version 1: a kind byte; versions 2 and 3: the two top
// bits of the flow-id word), in how an empty packet reads, and in how
// strictly version 3 checks a fragment's plausibility (KestravPacketWire).
//
// Every version wakes a waiting read when its read deadline moves, and a
// packet is fragmented whenever its single form exceeds what the QUIC
// connection can carry now (under Morph the QUIC packet is held at 1,200
// bytes, so a near-1,200-byte single datagram would not fit).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/net/conn.h"
#include "runtime/context.h"
#include "transport/kestrav/kestrav.h"

namespace zantor::transport::kestrav {

enum class KestravPacketWire : uint8_t { V1 = 1, V2 = 2, V3 = 3 };

inline constexpr size_t kKestravMaxPacket = 65535;
inline constexpr size_t kKestravDatagramLimit = 1200;  // largest single datagram
inline constexpr size_t kKestravFragmentSize = 1100;
inline constexpr size_t kKestravMaxFragments = 60;
inline constexpr size_t kKestravMaxReassembly = 64;  // packets under reassembly per direction
inline constexpr runtime::Duration kKestravFragmentExpiry = std::chrono::seconds(10);

// Header lengths: single (and close) form, fragment form.
constexpr size_t kestravSingleHeader(KestravPacketWire w) {
  return w == KestravPacketWire::V1 ? 5 : 4;
}
constexpr size_t kestravFragmentHeader(KestravPacketWire w) {
  return w == KestravPacketWire::V1 ? 13 : 12;
}
// "Kestrav UDP packet exceeds 65535 bytes" (V1) or the "KestravV2 ..." text.
Error kestravPacketTooLarge(KestravPacketWire w);

// One packet under reassembly. A part holds its whole fragment datagram
// (empty until it arrives); the fragment bytes follow the header.
struct KestravFragmentState {
  uint8_t count = 0;
  uint16_t total = 0;
  std::vector<std::vector<uint8_t>> parts;
  size_t received = 0;
  size_t bytes = 0;
  runtime::TimePoint expires{};
};
using KestravV2FragmentState = KestravFragmentState;
using KestravV3FragmentState = KestravFragmentState;
using KestravFragmentMap = std::map<uint32_t, KestravFragmentState>;

// What one received datagram amounts to.
// A single packet keeps its datagram's buffer: the packet starts at offset.
struct KestravDecoded {
  enum Kind : uint8_t { Nothing, Packet, Close } kind = Nothing;
  std::vector<uint8_t> buf;
  size_t offset = 0;
  std::span<const uint8_t> packet() const { return std::span(buf).subspan(offset); }
};
// Decodes one datagram of flow flowID, feeding fragments into fragments
// (never more than kKestravMaxReassembly entries); now is the arrival time.
// Foreign, malformed, repeated, conflicting and over-limit datagrams come
// back as Nothing.
KestravDecoded decodeKestravDatagram(KestravPacketWire w, uint32_t flowID, KestravFragmentMap& fragments,
                                     std::vector<uint8_t> datagram, runtime::TimePoint now);

// Encodes packet p as datagrams, each built in a buffer of its own and
// handed to send in order: one single datagram when header + len(p) is at
// most singleLimit, else fragments under the id *packetID (advanced, 0
// skipped). The first send error ends it. p must hold at most 65,535 bytes.
Error encodeKestravDatagrams(KestravPacketWire w, uint32_t flowID, size_t singleLimit, uint32_t& packetID,
                             std::span<const uint8_t> p,
                             const std::function<Error(std::vector<uint8_t>)>& send);
std::vector<uint8_t> encodeKestravCloseDatagram(KestravPacketWire w, uint32_t flowID);

// The three operations the datagram direction needs of a QUIC connection;
// an interface so the direction can be tested over an in-memory link.
class KestravDatagramLink {
 public:
  virtual ~KestravDatagramLink() = default;
  virtual Error Send(std::span<const uint8_t> d) = 0;
  // The next datagram, or the connection's error, or ctx's once it ends.
  virtual Result<std::vector<uint8_t>> Receive(const runtime::Context& ctx) = 0;
  // The largest datagram payload the connection carries now (0: none).
  virtual size_t MaxPayload() const = 0;
  // Ends once the connection is closed.
  virtual const runtime::Context& Done() const = 0;
};
std::shared_ptr<KestravDatagramLink> kestravQUICDatagramLink(std::shared_ptr<platform::quic::Connection> c);

// One lane's packets, in either direction form.
class KestravPacketDirection {
 public:
  virtual ~KestravPacketDirection() = default;
  // Tells the peer this side closes the flow.
  virtual void CloseSignal() = 0;
  // One packet, cut to len(b).
  virtual runtime::IoResult ReadPacket(std::span<uint8_t> b) = 0;
  virtual Error SetReadDeadline(runtime::TimePoint t) = 0;
  virtual Error SetWriteDeadline(runtime::TimePoint t) = 0;
  virtual runtime::IoResult WritePacket(std::span<const uint8_t> p) = 0;
};
using KestravV2PacketDirection = KestravPacketDirection;
using KestravPacketDirectionPtr = std::shared_ptr<KestravPacketDirection>;

// Packets as 2-byte length + packet frames on a stream. A read cut off by
// its deadline mid-frame keeps what it had, so the framing survives.
class KestravStreamPacketDirection final : public KestravPacketDirection {
 public:
  KestravStreamPacketDirection(KestravPacketWire w, platform::net::ConnPtr conn)
      : wire_(w), conn_(std::move(conn)) {}
  void CloseSignal() override {}
  runtime::IoResult ReadPacket(std::span<uint8_t> b) override;
  Error SetReadDeadline(runtime::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  runtime::IoResult WritePacket(std::span<const uint8_t> p) override;

 private:
  KestravPacketWire wire_;
  platform::net::ConnPtr conn_;
  std::mutex readLock_, writeLock_;
  // The frame being read (under readLock_).
  uint8_t head_[2] = {};
  size_t headHave_ = 0;
  std::vector<uint8_t> body_;
  size_t bodyHave_ = 0;
};
using KestravV2StreamPacketDirection = KestravStreamPacketDirection;

// Packets as DATAGRAM frames of one flow id.
class KestravDatagramDirection final : public KestravPacketDirection {
 public:
  KestravDatagramDirection(KestravPacketWire w, std::shared_ptr<KestravDatagramLink> conn, uint32_t flowID)
      : wire_(w), conn_(std::move(conn)), flowID_(flowID) {}
  ~KestravDatagramDirection() override {
    if (readCancel_) readCancel_();
  }
  void CloseSignal() override;
  runtime::IoResult ReadPacket(std::span<uint8_t> b) override;
  Error SetReadDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint t) override;
  runtime::IoResult WritePacket(std::span<const uint8_t> p) override;

  // For tests: the next fragmented packet's id, and the packets under
  // reassembly (only while no read runs).
  void setPacketID(uint32_t id) { packetID_ = id; }
  size_t pendingPackets() const { return fragments_.size(); }

 private:
  KestravPacketWire wire_;
  std::shared_ptr<KestravDatagramLink> conn_;
  uint32_t flowID_;
  std::mutex readLock_, writeLock_;
  std::mutex deadlineLock_;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  // The context reads wait under, made for readDeadline_ (under
  // deadlineLock_); cancelled when the deadline moves.
  runtime::Context readCtx_;
  runtime::CancelFunc readCancel_;
  runtime::TimePoint writeDeadline_ = runtime::kNoDeadline;
  uint32_t packetID_ = 1;            // under writeLock_
  KestravFragmentMap fragments_;     // under readLock_
};
using KestravV2DatagramDirection = KestravDatagramDirection;
using KestravV3DatagramDirection = KestravDatagramDirection;

// A flow's packets for its one destination: writes to writer whatever
// address they name, reads from reader and reports target as the source.
// Owns its lanes: Close signals the peer on every direction, then closes
// the lanes; later calls fail with the closed error.
class KestravFlowPacketConn final : public platform::net::PacketConn {
 public:
  KestravFlowPacketConn(KestravPacketDirectionPtr reader, KestravPacketDirectionPtr writer,
                        platform::net::Addr target, platform::net::Addr local, std::vector<KestravLanePtr> lanes);
  ~KestravFlowPacketConn() override { Close(); }

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;
  Error Close() override;
  platform::net::Addr LocalAddr() const override { return local_; }
  Error SetDeadline(runtime::TimePoint t) override;
  Error SetReadDeadline(runtime::TimePoint t) override { return reader_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return writer_->SetWriteDeadline(t); }

 private:
  KestravPacketDirectionPtr reader_, writer_;
  platform::net::Addr target_, local_;
  std::vector<KestravLanePtr> lanes_;
  std::vector<KestravPacketDirectionPtr> directions_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  Error closeErr_;
};
using KestravV2FlowPacketConn = KestravFlowPacketConn;

// The direction of one lane: datagrams on a QUIC lane, frames on any other.
KestravPacketDirectionPtr newKestravPacketDirection(KestravPacketWire w, const KestravLane& lane, uint32_t flowID);
// A flow opened for packets (which the connection owns from here on) and
// its destination.
std::shared_ptr<KestravFlowPacketConn> newKestravFlowPacketConn(KestravFlow flow, platform::net::Addr target);
std::shared_ptr<KestravFlowPacketConn> newKestravV2FlowPacketConn(KestravFlow flow, platform::net::Addr target);

}  // namespace zantor::transport::kestrav
