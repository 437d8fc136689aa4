// UDP sockets. A UdpConn is a PacketConn; when dialled to one remote it is
// also a Conn whose Read and Write move single datagrams.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/net/batch.h"
#include "platform/net/conn.h"
#include "platform/net/netfd.h"
#include "runtime/result.h"

namespace zantor::platform::net {

class UdpConn final : public PacketConn, public Conn, public SyscallConn, public BatchPacketConn {
 public:
  static runtime::Result<std::shared_ptr<UdpConn>> FromFd(int fd);
  explicit UdpConn(std::unique_ptr<NetFd> fd);

  PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override;
  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return fd_->Close(); }
  Addr LocalAddr() const override { return Addr::Udp(local_); }
  Addr RemoteAddr() const override { return remote_.IsValid() ? Addr::Udp(remote_) : Addr{}; }
  Error SetDeadline(TimePoint t) override {
    Error r = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return r ? r : w;
  }
  Error SetReadDeadline(TimePoint t) override { return fd_->SetDeadline(NetFd::Dir::Read, t); }
  Error SetWriteDeadline(TimePoint t) override { return fd_->SetDeadline(NetFd::Dir::Write, t); }
  int Fd() const override { return fd_->Fd(); }

  // At most kMaxBatch datagrams per call (more are left for the next).
  static constexpr size_t kMaxBatch = 64;
  runtime::Result<size_t> ReadBatch(std::span<Message> msgs) override;
  // Runs of datagrams of one size (the last of a run may be shorter) go as
  // one segmented send where the kernel offers UDP segmentation offload.
  WriteResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams, const Addr& to) override;

  // What the network reports of the datagrams (ICMP errors), which an
  // unconnected socket otherwise never hears of. While refusals are
  // wanted, a port unreachable for a datagram sent to peer ends the next
  // ReadFrom or ReadBatch with ECONNREFUSED, as a connected socket's read
  // would; every other report is taken off the socket and dropped, and
  // reads and writes go on as they would without it. A connected socket
  // hears of its refusals anyway: nothing changes for it.
  Error ReportRefusals(const AddrPort& peer);
  // From now on the socket hears no reports, and a refusal not yet
  // returned is dropped.
  void StopRefusals();

 private:
  // The destination as this socket's family needs it.
  AddrPort Destination(const AddrPort& to) const;
  WriteResult writeBatch(std::span<const std::span<const uint8_t>> datagrams, const Addr& to);
  // Whether err may be a report of the network that a call took in place
  // of its own result, on a socket that asked for reports. Takes the
  // queued reports off the socket when so, remembering a refusal that is
  // wanted.
  bool tookReport(const Error& err);
  // The refusal remembered, once.
  Error takeRefusal();

  std::unique_ptr<NetFd> fd_;
  AddrPort local_, remote_;
  // Segmentation offload: untried, works, refused (then never tried again).
  enum { kGsoUnknown, kGsoOn, kGsoOff };
  std::atomic<int> gso_{kGsoUnknown};
  // Reports were asked for (they may come late, after StopRefusals).
  std::atomic<bool> reports_{false};
  // Guards wantRefusals_ and refusalPeer_, and the setting of refused_.
  std::mutex refusalMu_;
  bool wantRefusals_ = false;
  AddrPort refusalPeer_;
  // A wanted refusal not yet returned: read without the lock, as every
  // read looks at it.
  std::atomic<bool> refused_{false};
};

// An unconnected socket bound to local (port 0 picks a free port).
runtime::Result<std::shared_ptr<UdpConn>> ListenUdp(const AddrPort& local);
// A socket connected to remote.
runtime::Result<std::shared_ptr<UdpConn>> DialUdp(const AddrPort& remote);

// Asks for a receive buffer of kUdpReceiveBuffer bytes on a new UDP socket
// (the system caps it at its own limit; a refusal is ignored). The default,
// about 200 KiB, holds fewer than a hundred full-size datagrams: a peer's
// burst (a QUIC flight, a fragmented packet) overflows it as soon as the
// reader is a moment late, and QUIC datagrams lost that way are never sent
// again.
inline constexpr int kUdpReceiveBuffer = 4 << 20;
void GrowUdpReceiveBuffer(int fd);

}  // namespace zantor::platform::net
