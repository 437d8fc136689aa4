// A KCP session over one UDP socket: a Conn that runs a KCP control block,
// with optional packet encryption and forward error correction. Three
// tasks serve it: the output task (FEC, encryption, pacing, socket writes),
// the reader task (socket reads, decryption, FEC recovery, KCP input) and
// the updater (flushes the control block on its own timer).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/net/conn.h"
#include "protocol/kcp/crypt.h"
#include "protocol/kcp/fec.h"
#include "protocol/kcp/kcp.h"
#include "runtime/result.h"

namespace zantor::protocol::kcp {

using platform::net::Addr;
using runtime::Error;
using runtime::IoResult;
using runtime::TimePoint;

// One datagram's payload (decrypted; its FEC header first when it has one)
// into the control block: data and parity shards also go to the FEC
// decoder (made at the first one), whose rebuilt data shards go in too.
void InputPayload(KCP& kcp, std::unique_ptr<FecDecoder>& fec, std::span<uint8_t> payload, bool ackNoDelay);

class UDPSession final : public platform::net::Conn, public std::enable_shared_from_this<UDPSession> {
 public:
  // Makes the session and starts its tasks. The session owns conn (closes
  // it on Close). remote is the peer; with an empty remote the first
  // datagram's source is taken as the peer. Fails with "Overhead too large"
  // when the MTU leaves the control block no room, or when a task cannot
  // be started.
  static runtime::Result<std::shared_ptr<UDPSession>> New(uint32_t conv, int dataShards, int parityShards,
                                                          std::shared_ptr<platform::net::PacketConn> conn,
                                                          Addr remote, std::shared_ptr<BlockCrypt> block);
  ~UDPSession() override;

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  void SetWriteDelay(bool delay);
  void SetWindowSize(int snd, int rcv);
  bool SetMtu(int mtu);
  void SetStreamMode(bool on);
  void SetACKNoDelay(bool on);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  // Bytes per second; 0 leaves transmission unpaced.
  void SetRateLimit(uint32_t bytesPerSecond);
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  Error SetDSCP(int dscp);

  // Closed, or a socket error of either direction happened.
  bool Failed() const;
  size_t HeaderSize() const { return headerSize_; }
  uint32_t KcpMtu();

 private:
  UDPSession() = default;
  void output(const uint8_t* buf, size_t size);
  void postProcess();
  void readLoop();
  void updater();
  void packetInput(std::span<uint8_t> datagram);
  void transmit(std::vector<Bytes>& batch);
  void setReadError(const Error& e);
  void setWriteError(const Error& e);
  void notifyAll();

  std::shared_ptr<platform::net::PacketConn> conn_;
  std::shared_ptr<BlockCrypt> block_;
  std::unique_ptr<FecEncoder> fecEncoder_;
  std::unique_ptr<FecDecoder> fecDecoder_;
  size_t headerSize_ = 0;
  size_t tagSize_ = 0;

  // Guarded by mu_: the control block, the read remainder, the flags and
  // the FEC decoder. cv_ wakes readers and writers.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<KCP> kcp_;
  Bytes recvbuf_;
  size_t bufOff_ = 0, bufLen_ = 0;
  bool writeDelay_ = false, ackNoDelay_ = false;
  Addr remote_;
  bool remoteSet_ = false;
  TimePoint rd_ = runtime::kNoDeadline, wd_ = runtime::kNoDeadline;
  bool closed_ = false;
  Error readErr_, writeErr_;
  uint64_t events_ = 0;  // bumped by every wake-up, so waiters re-check

  // The output queue, its own lock so the output step never waits on I/O.
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::deque<Bytes> outQueue_;

  // Token bucket of the rate limiter; used only by the output task.
  std::atomic<uint32_t> rate_{0};
  double tokens_ = 0;
  runtime::TimePoint lastFill_;
  uint32_t bucketRate_ = 0;

  std::atomic<bool> failed_{false};
  std::mutex updMu_;
  std::condition_variable updCv_;
};

}  // namespace zantor::protocol::kcp
