// The KCP control block: a byte-in/byte-out ARQ state machine that turns an
// unreliable packet channel into a reliable, ordered message or byte stream.
// It owns no socket, task or timer: its owner feeds received packets to
// Input, calls Flush on a timer, and takes every packet through `output`
// (called with the owner's lock held; it must copy the packet and not block).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

#include "protocol/kcp/pool.h"
#include "protocol/kcp/ring.h"

namespace zantor::protocol::kcp {

inline constexpr uint8_t cmdPush = 81;
inline constexpr uint8_t cmdAck = 82;
inline constexpr uint8_t cmdWask = 83;
inline constexpr uint8_t cmdWins = 84;
inline constexpr uint32_t overhead = 24;

struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t rto = 0;
  uint32_t xmit = 0;
  uint32_t resendts = 0;
  uint32_t fastack = 0;
  uint32_t acked = 0;
  Bytes data;
};

// Segments received ahead of rcv_nxt, a min-heap by wrap-aware sn, with
// the set of sns held so duplicates are found without a search.
class SegmentHeap {
 public:
  size_t Len() const { return segments_.size(); }
  bool Has(uint32_t sn) const { return marks_.count(sn) != 0; }
  void Push(Segment s);
  Segment Pop();
  const Segment& Top() const { return segments_.front(); }

 private:
  static bool before(const Segment& a, const Segment& b) { return TimeDiff(a.sn, b.sn) < 0; }
  std::vector<Segment> segments_;
  std::unordered_set<uint32_t> marks_;
};

class KCP {
 public:
  using Output = std::function<void(const uint8_t* buf, size_t size)>;
  using Clock = std::function<uint32_t()>;

  KCP(uint32_t conv, Output output, Clock clock = CurrentMs);
  ~KCP();
  KCP(const KCP&) = delete;
  KCP& operator=(const KCP&) = delete;

  int Send(std::span<const uint8_t> data);
  int PeekSize();
  int Recv(std::span<uint8_t> buffer);
  int Input(std::span<const uint8_t> packet, bool fromFEC, bool ackNoDelay);
  // Kind 1 writes acknowledgements and probes only; kind 2 also transmits.
  // Returns the milliseconds until the next flush is due.
  uint32_t Flush(int kind);

  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int sndwnd, int rcvwnd);
  void SetMtu(uint32_t mtu);  // the owner guarantees mtu >= 50
  void SetStreamMode(bool on) { stream_ = on ? 1 : 0; }

  // Segments waiting to be sent or acknowledged.
  size_t WaitSnd() const { return snd_buf_.Len() + snd_queue_.Len(); }

  // State, exposed for the owner and for tests.
  uint32_t conv_, mtu_ = 1400, mss_ = 1400 - overhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttvar_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 32, rmt_wnd_ = 32, cwnd_ = 0, probe_ = 0;
  uint32_t interval_ = 100, nodelay_ = 0, ts_probe_ = 0, probe_wait_ = 0, incr_ = 0;
  int32_t fastresend_ = 0, nocwnd_ = 0, stream_ = 0;
  RingBuffer<Segment> snd_queue_{64}, rcv_queue_{64}, snd_buf_{64};
  SegmentHeap rcv_buf_;
  struct AckItem {
    uint32_t sn, ts;
  };
  std::vector<AckItem> acklist_;

 private:
  void parseAck(uint32_t sn);
  bool parseFastack(uint32_t sn, uint32_t ts);
  void parseData(const Segment& hdr, const uint8_t* data, uint32_t len);
  void moveToRcvQueue();
  void updateAck(int32_t rtt);
  uint16_t wndUnused() const;

  Bytes buffer_;
  Output output_;
  Clock clock_;
};

}  // namespace zantor::protocol::kcp
