/*
 * Runs one KCP conversation: cuts outgoing bytes into numbered segments, resends those not
 * acknowledged and hands received ones back in order. Send fills snd_queue_; Flush moves segments
 * to snd_buf_ as the window allows and packs them into datagrams for output_. Input parses a
 * datagram, releases acknowledged segments, holds data in rcv_buf_ until the gap before it closes,
 * and calls Flush when something is due. Recv drains rcv_queue_. No lock is taken here, so calls
 * on one object must not overlap.
 */
#include "protocol/kcp/kcp.h"

#include <algorithm>
#include <cstring>

namespace zantor::protocol::kcp {
namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the 24-byte header that Input reads back at the same offsets. len is passed apart because
// acks and probes carry no data.
uint8_t* encodeSeg(uint8_t* p, const Segment& s, uint32_t len) {
  put32(p, s.conv);
  p[4] = s.cmd;
  p[5] = s.frg;
  p[6] = uint8_t(s.wnd);
  p[7] = uint8_t(s.wnd >> 8);
  put32(p + 8, s.ts);
  put32(p + 12, s.sn);
  put32(p + 16, s.una);
  put32(p + 20, len);
  return p + overhead;
}

// Pool buffers are told apart by capacity. The segment is left with an empty buffer, so recycling
// it twice, as parseAck and then Input may do, gives nothing back the second time.
void recycle(Segment& s) {
  if (s.data.capacity() == mtuLimit) PutBuffer(std::move(s.data));
  s.data = Bytes{};
}

}  // namespace

void SegmentHeap::Push(Segment s) {
  marks_.insert(s.sn);
  segments_.push_back(std::move(s));
  size_t i = segments_.size() - 1;
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!before(segments_[i], segments_[parent])) break;
    std::swap(segments_[i], segments_[parent]);
    i = parent;
  }
}

// The heap must not be empty. The top leaves through the back, and the element swapped into its
// place sinks until the order holds again.
Segment SegmentHeap::Pop() {
  std::swap(segments_.front(), segments_.back());
  Segment out = std::move(segments_.back());
  segments_.pop_back();
  size_t n = segments_.size(), i = 0;
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && before(segments_[l], segments_[m])) m = l;
    if (r < n && before(segments_[r], segments_[m])) m = r;
    if (m == i) break;
    std::swap(segments_[i], segments_[m]);
    i = m;
  }
  marks_.erase(out.sn);
  return out;
}

KCP::KCP(uint32_t conv, Output output, Clock clock)
    : conv_(conv), buffer_(mtu_), output_(std::move(output)), clock_(std::move(clock)) {}

KCP::~KCP() {
  Segment s;
  while (snd_queue_.Pop(s)) recycle(s);
  while (rcv_queue_.Pop(s)) recycle(s);
  while (snd_buf_.Pop(s)) recycle(s);
  while (rcv_buf_.Len() > 0) {
    s = rcv_buf_.Pop();
    recycle(s);
  }
}

// In message mode frg counts the pieces still to follow: 3000 bytes with an mss_ of 1376 become
// 1376, 1376 and 248 bytes with frg 2, 1 and 0. Empty data gives -1.
int KCP::Send(std::span<const uint8_t> data) {
  if (data.empty()) return -1;
  if (stream_ != 0 && !snd_queue_.IsEmpty()) {
    Segment& last = snd_queue_.Back();
    if (last.data.size() < mss_) {
      size_t room = mss_ - last.data.size();
      size_t extend = std::min(room, data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + extend);
      data = data.subspan(extend);
    }
    if (data.empty()) return 0;
  }
  size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  // frg is a single byte on the wire, which limits the number of pieces.
  if (count > 255) return -2;
  for (size_t i = 0; i < count; i++) {
    size_t size = std::min<size_t>(data.size(), mss_);
    Segment seg;
    seg.data = GetBuffer();
    seg.data.resize(size);
    std::memcpy(seg.data.data(), data.data(), size);
    seg.frg = stream_ == 0 ? uint8_t(count - i - 1) : 0;
    snd_queue_.Push(std::move(seg));
    data = data.subspan(size);
  }
  return 0;
}

int KCP::PeekSize() {
  if (rcv_queue_.IsEmpty()) return -1;
  Segment& head = rcv_queue_.Front();
  if (head.frg == 0) return int(head.data.size());
  // The whole message must be queued: a head with frg 2 needs three segments.
  if (rcv_queue_.Len() < size_t(uint8_t(head.frg + 1))) return -1;
  int length = 0;
  rcv_queue_.ForEach([&](Segment& s) {
    length += int(s.data.size());
    return s.frg != 0;
  });
  return length;
}

int KCP::Recv(std::span<uint8_t> buffer) {
  int size = PeekSize();
  if (size < 0) return -1;
  if (buffer.size() < size_t(size)) return -2;
  // A full queue advertises a window of 0, so once room appears the peer is told through cmdWins
  // in the next Flush.
  bool fastRecover = rcv_queue_.Len() >= rcv_wnd_;
  size_t n = 0;
  Segment s;
  while (rcv_queue_.Pop(s)) {
    if (!s.data.empty()) std::memcpy(buffer.data() + n, s.data.data(), s.data.size());
    n += s.data.size();
    uint8_t frg = s.frg;
    recycle(s);
    if (frg == 0) break;
  }
  moveToRcvQueue();
  if (fastRecover && rcv_queue_.Len() < rcv_wnd_) probe_ |= 2;
  return int(n);
}

void KCP::moveToRcvQueue() {
  // Stops at a gap or a full queue, so rcv_queue_ stays in sequence and rcv_nxt_ is the next id it
  // needs.
  while (rcv_buf_.Len() > 0) {
    if (rcv_buf_.Top().sn == rcv_nxt_ && rcv_queue_.Len() < rcv_wnd_) {
      rcv_queue_.Push(rcv_buf_.Pop());
      rcv_nxt_++;
    } else {
      break;
    }
  }
}

// Keeps a smoothed round-trip time and its variation, and derives the resend timeout. A first
// sample of 80 gives 80 and 40; a second of 120 gives 85 and 40, so with interval_ up to 160 the
// timeout is 85 + 160 = 245, before clamping.
void KCP::updateAck(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    if (rtt < rx_srtt_ - rx_rttvar_) {
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    } else {
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
    }
  }
  uint32_t rto = uint32_t(rx_srtt_) + std::max(interval_, uint32_t(rx_rttvar_) << 2);
  rx_rto_ = std::clamp<uint32_t>(rto, rx_minrto_, 60000);
}

void KCP::parseAck(uint32_t sn) {
  if (TimeDiff(sn, snd_una_) < 0 || TimeDiff(sn, snd_nxt_) >= 0) return;
  snd_buf_.ForEach([&](Segment& s) {
    if (sn == s.sn) {
      // The payload is freed but the entry stays until una passes it, because Input discards from
      // the front of snd_buf_ alone.
      s.acked = 1;
      recycle(s);
      return false;
    }
    return TimeDiff(sn, s.sn) >= 0;
  });
}

bool KCP::parseFastack(uint32_t sn, uint32_t ts) {
  if (TimeDiff(sn, snd_una_) < 0 || TimeDiff(sn, snd_nxt_) >= 0) return false;
  bool due = false;
  snd_buf_.ForEach([&](Segment& s) {
    if (TimeDiff(sn, s.sn) < 0) return false;
    // An ack for a later segment counts against this one only if this one was sent no later.
    // 0xFFFFFFFF marks a segment already fast-resent, which is not counted again until a timeout
    // resets it.
    if (sn != s.sn && TimeDiff(s.ts, ts) <= 0 && s.fastack != 0xFFFFFFFF) {
      s.fastack++;
      if (s.fastack >= uint32_t(fastresend_)) due = true;
    }
    return true;
  });
  return due;
}

void KCP::parseData(const Segment& hdr, const uint8_t* data, uint32_t len) {
  uint32_t sn = hdr.sn;
  if (TimeDiff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || TimeDiff(sn, rcv_nxt_) < 0) return;
  if (!rcv_buf_.Has(sn)) {
    Segment seg;
    seg.conv = hdr.conv;
    seg.cmd = hdr.cmd;
    seg.frg = hdr.frg;
    seg.wnd = hdr.wnd;
    seg.ts = hdr.ts;
    seg.sn = sn;
    seg.una = hdr.una;
    seg.data = GetBuffer();
    seg.data.resize(len);
    if (len > 0) std::memcpy(seg.data.data(), data, len);
    rcv_buf_.Push(std::move(seg));
  }
  moveToRcvQueue();
}

// Returns -1 for a short packet or another conversation, -2 for a length past the end and -3 for
// an unknown command. Segments before the bad one have already taken effect.
int KCP::Input(std::span<const uint8_t> packet, bool fromFEC, bool ackNoDelay) {
  if (packet.size() < overhead) return -1;
  uint32_t snd_una = snd_una_;
  uint32_t latest = 0;
  bool flag = false, windowSlides = false, fastDue = false;
  const uint8_t* p = packet.data();
  size_t left = packet.size();
  while (left >= overhead) {
    Segment h;
    h.conv = get32(p);
    h.cmd = p[4];
    h.frg = p[5];
    h.wnd = uint16_t(p[6] | p[7] << 8);
    h.ts = get32(p + 8);
    h.sn = get32(p + 12);
    h.una = get32(p + 16);
    uint32_t length = get32(p + 20);
    p += overhead;
    left -= overhead;
    if (h.conv != conv_) return -1;
    if (length > left) return -2;
    if (h.cmd < cmdPush || h.cmd > cmdWins) return -3;
    // A packet rebuilt by FEC comes late, so neither its window nor, further down, its timestamp
    // is used.
    if (!fromFEC) rmt_wnd_ = h.wnd;
    // Release everything the peer has received in order.
    size_t count = 0;
    snd_buf_.ForEach([&](Segment& s) {
      if (TimeDiff(h.una, s.sn) > 0) {
        recycle(s);
        count++;
        return true;
      }
      return false;
    });
    if (count > 0) {
      snd_buf_.Discard(count);
      windowSlides = true;
    }
    snd_una_ = snd_buf_.IsEmpty() ? snd_nxt_ : snd_buf_.Front().sn;
    if (h.cmd == cmdAck) {
      parseAck(h.sn);
      if (parseFastack(h.sn, h.ts)) fastDue = true;
      flag = true;
      latest = h.ts;
    } else if (h.cmd == cmdPush) {
      if (TimeDiff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Duplicates are acknowledged as well, since the earlier ack may have been lost.
        acklist_.push_back({h.sn, h.ts});
        if (TimeDiff(h.sn, rcv_nxt_) >= 0) parseData(h, p, length);
      }
    } else if (h.cmd == cmdWask) {
      probe_ |= 2;
    }
    p += length;
    left -= length;
  }
  if (flag && !fromFEC) {
    int32_t rtt = TimeDiff(clock_(), latest);
    if (rtt >= 0) updateAck(rtt);
  }
  if (nocwnd_ == 0 && TimeDiff(snd_una_, snd_una) > 0 && cwnd_ < rmt_wnd_) {
    uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss;
    } else {
      // Past ssthresh_ the window grows slowly. With mss 1000, cwnd_ 4 and incr_ 4000, four such
      // packets bring incr_ to 4312, 4605, 4884 and 5150; the last passes 5 * 1000, and cwnd_
      // becomes 6149 / 1000 = 6.
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  // Freed window space or a due fast resend calls for data. Otherwise acks wait until they fill a
  // datagram, 58 of them at an mtu_ of 1400 and 24-byte headers, unless ackNoDelay asks for them
  // now.
  if (windowSlides || fastDue) {
    Flush(2);
  } else if (acklist_.size() >= mtu_ / overhead || (ackNoDelay && !acklist_.empty())) {
    Flush(1);
  }
  return 0;
}

uint16_t KCP::wndUnused() const {
  if (rcv_queue_.Len() < rcv_wnd_) return uint16_t(rcv_wnd_ - rcv_queue_.Len());
  return 0;
}

// Kind 1 sends acks, kind 2 acks and data; due probes go out with either. The result is interval_,
// or less if a resend falls due sooner.
uint32_t KCP::Flush(int kind) {
  Segment seg;
  seg.conv = conv_;
  seg.cmd = cmdAck;
  seg.wnd = wndUnused();
  seg.una = rcv_nxt_;
  size_t pos = 0;
  auto makeSpace = [&](size_t space) {
    if (pos + space > mtu_) {
      output_(buffer_.data(), pos);
      pos = 0;
    }
  };
  auto flushBuffer = [&] {
    if (pos > 0) output_(buffer_.data(), pos);
    pos = 0;
  };

  if (kind == 1 || kind == 2) {
    for (size_t i = 0; i < acklist_.size(); i++) {
      const auto& ack = acklist_[i];
      makeSpace(overhead);
      // Acks below rcv_nxt_ are already covered by una and left out, except the last, which still
      // carries una and a timestamp back.
      if (TimeDiff(ack.sn, rcv_nxt_) >= 0 || i == acklist_.size() - 1) {
        seg.sn = ack.sn;
        seg.ts = ack.ts;
        encodeSeg(buffer_.data() + pos, seg, 0);
        pos += overhead;
      }
    }
    acklist_.clear();
  }

  uint32_t current = clock_();
  // A closed peer window is probed after 500 ms, then 750, 1125 and so on up to 120000, in case
  // the peer's own window update is lost.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = 500;
      ts_probe_ = current + probe_wait_;
    } else if (TimeDiff(current, ts_probe_) >= 0) {
      probe_wait_ = std::max<uint32_t>(probe_wait_, 500);
      probe_wait_ += probe_wait_ / 2;
      probe_wait_ = std::min<uint32_t>(probe_wait_, 120000);
      ts_probe_ = current + probe_wait_;
      probe_ |= 1;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & 1) {
    seg.cmd = cmdWask;
    makeSpace(overhead);
    encodeSeg(buffer_.data() + pos, seg, 0);
    pos += overhead;
  }
  if (probe_ & 2) {
    seg.cmd = cmdWins;
    makeSpace(overhead);
    encodeSeg(buffer_.data() + pos, seg, 0);
    pos += overhead;
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (nocwnd_ == 0) cwnd = std::min(cwnd_, cwnd);
  size_t newSegsCount = 0;
  // With snd_una_ 100, snd_nxt_ 103 and cwnd 5, ids 103 and 104 are taken. Numbers are given here,
  // which is why Send may still extend the last segment in snd_queue_.
  while (TimeDiff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Segment s;
    if (!snd_queue_.Pop(s)) break;
    s.conv = conv_;
    s.cmd = cmdPush;
    s.sn = snd_nxt_;
    snd_buf_.Push(std::move(s));
    snd_nxt_++;
    newSegsCount++;
  }

  uint32_t resent = fastresend_ > 0 ? uint32_t(fastresend_) : 0xFFFFFFFF;
  current = clock_();
  uint32_t minrto = interval_;
  bool change = false, lost = false;
  if (kind == 2) {
    snd_buf_.ForEach([&](Segment& s) {
      if (s.acked == 1) return true;
      bool needsend = false;
      if (s.xmit == 0) {
        needsend = true;
        s.rto = rx_rto_;
        s.resendts = current + s.rto;
      } else if ((s.fastack >= resent && s.fastack != 0xFFFFFFFF) ||
                 (s.fastack > 0 && s.fastack != 0xFFFFFFFF && newSegsCount == 0)) {
        needsend = true;
        s.fastack = 0xFFFFFFFF;
        s.rto = rx_rto_;
        s.resendts = current + s.rto;
        change = true;
      } else if (TimeDiff(current, s.resendts) >= 0) {
        needsend = true;
        // The wait grows by addition: with rx_rto_ 200 it is 200, 400, 600, or 200, 300, 400 when
        // nodelay_ is set.
        s.rto += nodelay_ != 0 ? rx_rto_ / 2 : rx_rto_;
        s.fastack = 0;
        s.resendts = current + s.rto;
        lost = true;
      }
      if (needsend) {
        // Read again so ts is the actual sending time, which the ack echoes for the round-trip
        // sample.
        current = clock_();
        s.xmit++;
        s.ts = current;
        s.wnd = seg.wnd;
        s.una = seg.una;
        size_t need = overhead + s.data.size();
        makeSpace(need);
        encodeSeg(buffer_.data() + pos, s, uint32_t(s.data.size()));
        pos += overhead;
        if (!s.data.empty()) std::memcpy(buffer_.data() + pos, s.data.data(), s.data.size());
        pos += s.data.size();
      }
      int32_t d = TimeDiff(s.resendts, current);
      if (d > 0 && uint32_t(d) < minrto) minrto = uint32_t(d);
      return true;
    });
  }

  flushBuffer();

  if (nocwnd_ == 0) {
    // With 20 segments in flight and resent 2, a fast resend gives ssthresh_ 10 and cwnd_ 12. A
    // timeout in the same pass is handled afterwards and overrides this with a window of 1.
    if (change) {
      uint32_t inflight = snd_nxt_ - snd_una_;
      ssthresh_ = std::max<uint32_t>(inflight / 2, 2);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss_;
    }
    if (lost) {
      ssthresh_ = std::max<uint32_t>(cwnd / 2, 2);
      cwnd_ = 1;
      incr_ = mss_;
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return minrto;
}

// Negative arguments keep the current setting. A new rx_minrto_ takes effect with the next
// updateAck.
void KCP::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = uint32_t(nodelay);
    rx_minrto_ = nodelay != 0 ? 30 : 100;
  }
  if (interval >= 0) interval_ = std::clamp<uint32_t>(uint32_t(interval), 10, 5000);
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc;
}

void KCP::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) snd_wnd_ = uint32_t(sndwnd);
  if (rcvwnd > 0) rcv_wnd_ = uint32_t(rcvwnd);
}

// Belongs before the first Send: queued segments keep the size they were cut to, while buffer_
// holds one mtu. mtu must exceed overhead, as the subtraction is unsigned.
void KCP::SetMtu(uint32_t mtu) {
  mtu_ = mtu;
  mss_ = mtu - overhead;
  buffer_.assign(mtu, 0);
}

}  // namespace zantor::protocol::kcp
