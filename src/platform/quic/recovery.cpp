/*
 * Decides when sent packets count as acknowledged or lost, and when to probe. OnPacketSent records
 * a packet in its space's map; OnAck, OnTimeout, TakeAll and DropSpace take packets out and
 * subtract those in flight from the byte count shared by the three spaces. OnAck and OnTimeout
 * both find losses through DetectLost and pass the outcome to the controller through Report.
 * DetectLost also leaves each space's next loss time behind, which Deadline reads for the caller's
 * timer; OnTimeout is expected once that time comes.
 */
#include "platform/quic/recovery.h"

#include <algorithm>

#include <fmt/format.h>

namespace zantor::platform::quic {

void LossDetection::OnPacketSent(Space s, SentPacket p) {
  auto& sp = spaces_[size_t(s)];
  // Packets sent after DropSpace must not count, since nothing would later take them out of
  // flight.
  if (sp.dropped) return;
  // Raised before the early returns below, so that OnAck also accepts an ACK of a packet that
  // carried only ACKs.
  sp.largestSent = std::max(sp.largestSent, p.pn);
  if (p.inFlight) {
    bytesInFlight_ += p.size;
    if (p.ackEliciting) sp.lastAckElicitingSent = p.timeSent;
  }
  // The controller sees the byte count with this packet already in it.
  if (cc_) cc_->OnPacketSent(p.timeSent, bytesInFlight_, p.pn, p.size, p.ackEliciting);
  if (!p.inFlight && !p.ackEliciting) {
    if (p.largestAckedInAck == kInvalidPacketNumber) return;
    // At the limit the oldest entry goes, and what its ACK covered is simply not reported later.
    if (sp.ackOnly.size() >= kMaxAckOnlyTracked) sp.ackOnly.pop_front();
    sp.ackOnly.emplace_back(p.pn, p.largestAckedInAck);
    return;
  }
  sp.sent.emplace(p.pn, std::move(p));
}

// Nine eighths of the larger of the smoothed and latest RTT, but at least the timer granularity.
// With 80 ms smoothed and 100 ms latest, the delay is 112.5 ms.
runtime::Duration LossDetection::LossDelay() const {
  runtime::Duration base = std::max(rtt_->SmoothedOrInitial(), rtt_->LatestRTT());
  return std::max(base * 9 / 8, kTimerGranularity);
}

runtime::Result<LossDetection::AckResult> LossDetection::OnAck(Space s, const Frame& ack, runtime::TimePoint now) {
  auto& sp = spaces_[size_t(s)];
  AckResult res;
  if (sp.dropped || ack.ackRanges.empty()) return res;
  PacketNumber largest = ack.ackRanges.front().largest;
  if (largest > sp.largestSent) {
    return TransportError(TransportErrorCode::ProtocolViolation,
                          fmt::format("ACK of packet {} that was never sent", largest), ack.rawType);
  }
  // Has to be worked out before the next line raises largestAcked, or no ACK would look new.
  bool newLargest = sp.largestAcked == kInvalidPacketNumber || largest > sp.largestAcked;
  sp.largestAcked = std::max(sp.largestAcked, largest);

  // Taken before any packet leaves, because the controller is given the bytes in flight as they
  // stood when the ACK arrived.
  ByteCount priorInFlight = bytesInFlight_;
  bool ackElicitingAcked = false;
  // Ranges come largest first; walk each one through the map.
  for (const auto& r : ack.ackRanges) {
    // Packets acknowledged or declared lost earlier are no longer in the map, so a repeated ACK
    // finds nothing here.
    auto it = sp.sent.lower_bound(r.smallest);
    while (it != sp.sent.end() && it->first <= r.largest) {
      if (it->second.ackEliciting) ackElicitingAcked = true;
      res.acked.push_back(std::move(it->second));
      it = sp.sent.erase(it);
    }
  }
  for (const auto& r : ack.ackRanges) {
    for (const auto& [pn, covered] : sp.ackOnly) {
      if (pn >= r.smallest && pn <= r.largest) res.largestAckedInAck = std::max(res.largestAckedInAck, covered);
    }
  }
  while (!sp.ackOnly.empty() && sp.ackOnly.front().first <= largest) sp.ackOnly.pop_front();
  for (const auto& p : res.acked) res.largestAckedInAck = std::max(res.largestAckedInAck, p.largestAckedInAck);
  // With no tracked packet newly acknowledged, there is no RTT sample, no loss pass and no reset
  // of the probe backoff; only largestAckedInAck is reported.
  if (res.acked.empty()) return res;
  // The RTT check below relies on this order: back() must be the highest packet number.
  std::sort(res.acked.begin(), res.acked.end(), [](const auto& a, const auto& b) { return a.pn < b.pn; });

  // An RTT sample when the largest acknowledged is new and ack-eliciting
  // packets were among the newly acknowledged.
  bool sampled = false;
  if (newLargest && ackElicitingAcked && res.acked.back().pn == largest) {
    runtime::Duration ackDelay{};
    // The peer's reported delay counts only in the application space after confirmation; otherwise
    // it stays zero. A field of 1000 with exponent 3 gives 8000 microseconds.
    if (s == Space::Application && handshakeConfirmed_) {
      uint64_t shift = std::min<uint64_t>(ackDelayExponent_, 20);
      uint64_t us = ack.ackDelay > (uint64_t{1} << 40) ? (uint64_t{1} << 40) : ack.ackDelay;
      ackDelay = std::chrono::microseconds(us << shift);
    }
    rtt_->UpdateRTT(now - res.acked.back().timeSent, ackDelay, now);
    if (firstRttSampleTime_ == runtime::TimePoint{}) firstRttSampleTime_ = now;
    sampled = true;
  }

  for (const auto& p : res.acked) {
    if (p.inFlight) bytesInFlight_ -= std::min(bytesInFlight_, p.size);
  }
  // Runs after the RTT update, so the loss delay uses the new sample, and after the acknowledged
  // packets have left the map.
  res.lost = DetectLost(s, now);
  // The client's PTO backoff resets on an acknowledgement, except while
  // it is not yet sure the server validated its address.
  if (peerValidated_) ptoCount_ = 0;

  if (cc_) {
    if (sampled) cc_->MaybeExitSlowStart();
    for (const auto& p : res.acked) {
      if (p.inFlight) cc_->OnPacketAcked(p.pn, p.size, priorInFlight, now);
    }
  }
  if (auto err = Report(priorInFlight, now, res.acked, res.lost)) return err;
  return res;
}

std::vector<SentPacket> LossDetection::DetectLost(Space s, runtime::TimePoint now) {
  auto& sp = spaces_[size_t(s)];
  std::vector<SentPacket> lost;
  // Rebuilt from scratch on each pass: it ends as the earliest time at which a packet kept below
  // would be lost, or none.
  sp.lossTime = runtime::kNoDeadline;
  if (sp.largestAcked == kInvalidPacketNumber) return lost;
  runtime::Duration delay = LossDelay();
  // Only packets below the largest acknowledged can be lost; later ones are left to the probe
  // timer.
  for (auto it = sp.sent.begin(); it != sp.sent.end() && it->first < sp.largestAcked;) {
    const SentPacket& p = it->second;
    bool byTime = p.timeSent <= now - delay;
    // With 10 the largest acknowledged and a threshold of 3, packets up to 7 are lost at once,
    // while 8 and 9 wait for their time.
    bool byCount = sp.largestAcked >= p.pn + kPacketThreshold;
    if (byTime || byCount) {
      if (p.inFlight) bytesInFlight_ -= std::min(bytesInFlight_, p.size);
      lost.push_back(std::move(it->second));
      it = sp.sent.erase(it);
      continue;
    }
    sp.lossTime = std::min(sp.lossTime, p.timeSent + delay);
    ++it;
  }
  return lost;
}

bool LossDetection::InPersistentCongestion(const std::vector<SentPacket>& lost) const {
  // Two ack-eliciting losses further apart than the threshold, both sent
  // after the first RTT sample, with nothing between them acknowledged
  // (everything between them is in this loss batch, or was never tracked).
  if (firstRttSampleTime_ == runtime::TimePoint{} || lost.size() < 2) return false;
  // With a PTO of 100 ms the losses must span more than 300 ms; exactly 300 ms is not enough.
  runtime::Duration period = rtt_->PTO(true) * kPersistentCongestionThreshold;
  const SentPacket* first = nullptr;
  const SentPacket* last = nullptr;
  // DetectLost fills the list in packet number order, so the first and last matches are the ends
  // of the span.
  for (const auto& p : lost) {
    if (!p.ackEliciting || p.timeSent < firstRttSampleTime_) continue;
    if (!first) first = &p;
    last = &p;
  }
  if (!first || first == last) return false;
  return last->timeSent - first->timeSent > period;
}

runtime::Error LossDetection::Report(ByteCount priorInFlight, runtime::TimePoint now,
                                     const std::vector<SentPacket>& acked, const std::vector<SentPacket>& lost) {
  if (!cc_) return {};
  std::vector<AckedPacketInfo> a;
  std::vector<LostPacketInfo> l;
  for (const auto& p : acked) {
    if (p.inFlight) a.push_back({p.pn, p.size, {}});
  }
  for (const auto& p : lost) {
    if (!p.inFlight) continue;
    // Called once per lost packet, whereas OnCongestionEventEx below gets the whole batch in one
    // call.
    cc_->OnCongestionEvent(p.pn, p.size, priorInFlight);
    l.push_back({p.pn, p.size});
  }
  if (!a.empty() || !l.empty()) cc_->OnCongestionEventEx(priorInFlight, now, a, l);
  if (InPersistentCongestion(lost)) cc_->OnRetransmissionTimeout(true);
  // Asked last, so that a failure raised by the calls above is returned at once.
  if (auto err = cc_->Failure()) return runtime::Error::Wrap(err, "quic: congestion controller");
  return {};
}

bool LossDetection::AckElicitingInFlight() const {
  for (const auto& sp : spaces_) {
    if (sp.dropped) continue;
    for (const auto& [pn, p] : sp.sent) {
      if (p.ackEliciting && p.inFlight) return true;
    }
  }
  return false;
}

// Sets which only when it returns a real deadline. The backoff doubles with each probe timeout, so
// a count of 3 waits 8 times the PTO; the exponent stops at 20.
runtime::TimePoint LossDetection::PtoDeadline(Space& which) const {
  runtime::Duration backoff = rtt_->PTO(false) * (int64_t{1} << std::min(ptoCount_, 20));
  if (!AckElicitingInFlight()) {
    // The client arms the timer with nothing in flight until the server
    // has validated its address, so that a lost server flight is probed.
    if (peerValidated_) return runtime::kNoDeadline;
    which = spaces_[size_t(Space::Handshake)].dropped ? Space::Application
            : spaces_[size_t(Space::Initial)].dropped ? Space::Handshake
                                                      : Space::Initial;
    runtime::TimePoint base = spaces_[size_t(which)].lastAckElicitingSent;
    // If nothing ack-eliciting was sent in that space, there is no time to count from and the
    // timer stays off.
    return base == runtime::TimePoint{} ? runtime::kNoDeadline : base + backoff;
  }
  runtime::TimePoint best = runtime::kNoDeadline;
  for (size_t i = 0; i < 3; i++) {
    const auto& sp = spaces_[i];
    if (sp.dropped) continue;
    bool any = false;
    for (const auto& [pn, p] : sp.sent) {
      if (p.ackEliciting && p.inFlight) {
        any = true;
        break;
      }
    }
    if (!any) continue;
    runtime::Duration d = backoff;
    if (Space(i) == Space::Application) {
      // Before confirmation, application packets arm no probe, though they still count as in
      // flight for the check above.
      if (!handshakeConfirmed_) continue;
      d += rtt_->MaxAckDelay() * (int64_t{1} << std::min(ptoCount_, 20));
    }
    runtime::TimePoint t = sp.lastAckElicitingSent + d;
    // On equal times the earlier space wins.
    if (t < best) {
      best = t;
      which = Space(i);
    }
  }
  return best;
}

runtime::TimePoint LossDetection::Deadline() const {
  runtime::TimePoint loss = runtime::kNoDeadline;
  for (const auto& sp : spaces_) {
    if (!sp.dropped) loss = std::min(loss, sp.lossTime);
  }
  // A pending loss time takes precedence even when the probe would be due sooner, matching the
  // order in OnTimeout.
  if (loss != runtime::kNoDeadline) return loss;
  Space which = Space::Initial;
  return PtoDeadline(which);
}

runtime::Result<LossDetection::TimeoutResult> LossDetection::OnTimeout(runtime::TimePoint now) {
  TimeoutResult res;
  // The earliest loss time first.
  size_t lossSpace = 3;
  runtime::TimePoint loss = runtime::kNoDeadline;
  for (size_t i = 0; i < 3; i++) {
    if (!spaces_[i].dropped && spaces_[i].lossTime < loss) {
      loss = spaces_[i].lossTime;
      lossSpace = i;
    }
  }
  if (lossSpace < 3) {
    // Called too early, it changes nothing and returns an empty result.
    if (now < loss) return res;
    ByteCount prior = bytesInFlight_;
    res.lost = DetectLost(Space(lossSpace), now);
    if (auto err = Report(prior, now, {}, res.lost)) return err;
    return res;
  }
  Space which = Space::Initial;
  runtime::TimePoint pto = PtoDeadline(which);
  if (pto == runtime::kNoDeadline || now < pto) return res;
  // A probe timeout declares no packet lost; it lengthens the next wait and names the space to
  // probe.
  ptoCount_++;
  res.probes = 2;
  res.probeSpace = which;
  return res;
}

// The space stays usable afterwards: its largest sent and acknowledged numbers remain, so later
// packets and ACKs are still handled.
std::vector<SentPacket> LossDetection::TakeAll(Space s) {
  auto& sp = spaces_[size_t(s)];
  std::vector<SentPacket> out;
  for (auto& [pn, p] : sp.sent) {
    if (p.inFlight) bytesInFlight_ -= std::min(bytesInFlight_, p.size);
    out.push_back(std::move(p));
  }
  sp.sent.clear();
  sp.lossTime = runtime::kNoDeadline;
  return out;
}

void LossDetection::DropSpace(Space s) {
  auto& sp = spaces_[size_t(s)];
  for (const auto& [pn, p] : sp.sent) {
    if (p.inFlight) bytesInFlight_ -= std::min(bytesInFlight_, p.size);
  }
  sp.sent.clear();
  sp.ackOnly.clear();
  sp.lossTime = runtime::kNoDeadline;
  // From here on, OnPacketSent and OnAck ignore the space and the timers skip it.
  sp.dropped = true;
  // The backoff is shared by all spaces, so the remaining ones start again from an undoubled PTO.
  ptoCount_ = 0;
}

}  // namespace zantor::platform::quic
