/*
 * Carries one flow over a lane in framed form, with credit-based flow control in units of 1024
 * bytes. Sending takes credit from a stream window and a connection window in reserve, and the
 * peer's WINDOW frames refill them. On the receiving side, frame charges each DATA frame to the
 * matching pair of windows, consumed frees the charge as the bytes are read, and returnCredit
 * announces it to the peer. The credit counters and the segment queue are shared between reader,
 * writer and frame loop under mu_. Open must put the OPEN frame on the lane before any data.
 */
#include <algorithm>

#include "runtime/errorf.h"
#include "transport/kestrav/mux.h"

namespace zantor::transport::kestrav {

namespace net = platform::net;

namespace {

enum : uint8_t { kKestravV2Open = 1, kKestravV2Data = 2, kKestravV2Window = 3, kKestravV2Fin = 4, kKestravV2Rst = 5 };

int64_t kestravV2Units(size_t bytes) {
  // Rounds up for each frame on its own: 1 byte costs 1 unit and 1025 bytes cost 2. Both ends have
  // to count the same way or their windows drift apart.
  return int64_t((bytes + 1023) / 1024);
}

class kestravV2Mux final : public KestravMuxBase {
 public:
  kestravV2Mux(net::ConnPtr raw, uint32_t flowID) : KestravMuxBase(std::move(raw), flowID) {
    sendStreamCredit_ = recvStreamCredit_ = kKestravV2StreamWindow;
    sendConnCredit_ = recvConnCredit_ = kKestravV2ConnWindow;
  }

  Error Open(std::span<const uint8_t> opening) override {
    // Flow 0 is refused because a WINDOW frame uses it to name the whole connection.
    if (flowID_ == 0 || flowID_ > kKestravV2MaxFlowID) return Error::New("invalid V2 Mux flow ID");
    if (Error e = send(kKestravV2Open, 0, flowID_, {})) {
      fail(e);
      return e;
    }
    {
      std::lock_guard lk(mu_);
      opened_ = true;
    }
    // The opening bytes go through the ordinary Write after the OPEN frame, so the peer knows the
    // flow before its first DATA arrives.
    if (auto w = Write(opening); w.err) {
      fail(w.err);
      return w.err;
    }
    return {};
  }

 private:
  // Each received DATA frame still (partly) in the read buffer: its
  // credit goes back once its last byte is read.
  struct segment {
    size_t left;
    // The units taken when the frame arrived. They are stored because the shrinking remainder no
    // longer tells what the frame cost.
    int64_t charge;
  };

  // All fields are big-endian. A DATA frame of 1024 bytes on flow 5 starts 02 04 00 00 00 00 05.
  static void header(uint8_t* h, uint8_t kind, uint16_t value, uint32_t flow) {
    h[0] = kind;
    h[1] = uint8_t(value >> 8);
    h[2] = uint8_t(value);
    h[3] = uint8_t(flow >> 24);
    h[4] = uint8_t(flow >> 16);
    h[5] = uint8_t(flow >> 8);
    h[6] = uint8_t(flow);
  }
  Error send(uint8_t kind, uint16_t value, uint32_t flow, std::span<const uint8_t> payload) {
    uint8_t h[kKestravV2MuxHeader];
    header(h, kind, value, flow);
    return writeFrame(h, payload);
  }

  // Grants at most what the smaller window covers and charges both. With 1 unit left, a wish for
  // 1500 bytes gets 1024 for 1 unit; with 5 left it gets all 1500 for 2. A failed read side ends
  // writing too, since no further WINDOW frame could arrive.
  Result<size_t> reserve(size_t wanted) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (readErr_) return readErr_;
      if (closed_) return runtime::ErrClosed;
      int64_t units = std::min(sendStreamCredit_, sendConnCredit_);
      if (units > 0) {
        size_t grant = std::min<size_t>(size_t(units) * 1024, wanted);
        int64_t cost = kestravV2Units(grant);
        sendStreamCredit_ -= cost;
        sendConnCredit_ -= cost;
        return grant;
      }
      // The condition repeats the checks at the top of the loop, so a wakeup leads back there to
      // find out which of them holds.
      if (Error e = waitFor(lk, writeCv_, &writeDeadline_, [&] {
            return closed_ || readErr_ || std::min(sendStreamCredit_, sendConnCredit_) > 0;
          })) {
        return e;
      }
    }
  }
  Error sendData(std::span<const uint8_t> chunk) override {
    // The header's value field has 16 bits, so a chunk must not exceed 65535 bytes.
    return send(kKestravV2Data, uint16_t(chunk.size()), flowID_, chunk);
  }
  Error sendFIN() override { return send(kKestravV2Fin, 0, flowID_, {}); }
  // Matches n read bytes against the oldest frames and returns the units now free. With frames of
  // 1500 and 100 bytes queued, reading 1550 frees the first frame's 2 units and leaves 50 bytes of
  // the second still charged. It takes no lock itself, so the caller must hold mu_.
  int64_t consumed(size_t n) override {
    int64_t credit = 0;
    while (n > 0 && !segments_.empty()) {
      segment& s = segments_.front();
      if (s.left <= n) {
        n -= s.left;
        credit += s.charge;
        segments_.pop_front();
      } else {
        s.left -= n;
        n = 0;
      }
    }
    // The windows grow here, before the peer is told, so DATA sent on the strength of the new
    // credit is not refused.
    recvStreamCredit_ += credit;
    recvConnCredit_ += credit;
    return credit;
  }
  Error returnCredit(int64_t units) override {
    // WINDOW pairs (flow, then connection) of at most 65535 units each.
    std::vector<uint8_t> frames;
    // For example, 70000 units become a pair of 65535 and a pair of 4465, four frames handed over
    // in one write.
    while (units > 0) {
      uint16_t c = uint16_t(std::min<int64_t>(units, 65535));
      for (uint32_t flow : {flowID_, 0u}) {
        frames.resize(frames.size() + kKestravV2MuxHeader);
        header(frames.data() + frames.size() - kKestravV2MuxHeader, kKestravV2Window, c, flow);
      }
      units -= c;
    }
    return writeFrames(frames);
  }
  bool failureBeforeEOF() const override { return true; }
  bool failureClosesLane() const override { return true; }

  Error frame(const uint8_t* h) {
    uint8_t kind = h[0];
    uint32_t value = uint32_t(h[1]) << 8 | h[2];
    uint32_t fid = uint32_t(h[3]) << 24 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6];
    // The lane carries a single flow, so any other id is an error, except 0 on a WINDOW frame.
    if (fid > kKestravV2MaxFlowID || (fid != flowID_ && !(kind == kKestravV2Window && fid == 0))) {
      return Error::New("V2 Mux frame has unknown flow ID");
    }
    switch (kind) {
      case kKestravV2Data: {
        if (value == 0) return Error::New("V2 Mux DATA must not be empty");
        int64_t units = kestravV2Units(value);
        {
          // Checked before the payload is read: a peer past its window
          // gets no buffer.
          std::lock_guard lk(mu_);
          if (remoteFIN_ || closed_ || recvStreamCredit_ < units || recvConnCredit_ < units) {
            return Error::New("V2 Mux DATA exceeds credit or follows FIN");
          }
          recvStreamCredit_ -= units;
          recvConnCredit_ -= units;
        }
        // The payload is read without holding mu_, because the read can block and would otherwise
        // stall readers and writers.
        std::vector<uint8_t> payload(value);
        if (auto r = runtime::ReadFull(*raw_, payload); r.err) return r.err;
        {
          std::lock_guard lk(mu_);
          // The bytes and their segment are added under one lock. If a reader saw the bytes first,
          // consumed would find no segment for them and their credit would be delayed.
          appendRead(std::move(payload));
          segments_.push_back({value, units});
        }
        readCv_.notify_all();
        return {};
      }
      case kKestravV2Window: {
        if (value == 0) return Error::New("V2 Mux WINDOW must be nonzero");
        {
          std::lock_guard lk(mu_);
          int64_t& credit = fid == 0 ? sendConnCredit_ : sendStreamCredit_;
          int64_t cap = fid == 0 ? kKestravV2ConnCap : kKestravV2StreamCap;
          // The cap limits how far the peer can raise the credit, which also keeps the addition
          // far from overflow.
          if (credit + value > cap) return Error::New("V2 Mux WINDOW exceeds maximum profile");
          credit += value;
        }
        writeCv_.notify_all();
        return {};
      }
      case kKestravV2Fin:
      case kKestravV2Rst:
        if (value != 0) return Error::New("V2 Mux terminal frame has payload");
        if (kind == kKestravV2Rst) return Error::New("V2 Mux reset by peer");
        {
          std::lock_guard lk(mu_);
          // FIN ends only the peer's direction: later DATA is refused, but the loop goes on taking
          // WINDOW frames so that sending can continue. RST instead returns an error and fails the
          // whole mux.
          remoteFIN_ = true;
        }
        readCv_.notify_all();
        return {};
      default:
        // An OPEN frame from the peer also ends up here, as only this side opens the flow.
        return runtime::Errorf("unexpected V2 Mux kind {}", int(kind));
    }
  }

  // Runs until the first error. An end of the lane, even between two frames, goes to fail just
  // like a malformed frame.
  void readFrames() override {
    uint8_t h[kKestravV2MuxHeader];
    for (;;) {
      if (auto r = runtime::ReadFull(*raw_, h); r.err) {
        fail(r.err);
        return;
      }
      if (Error e = frame(h)) {
        fail(e);
        return;
      }
    }
  }

  // Oldest frame first, in the same order as the bytes in the read buffer; guarded by mu_.
  std::deque<segment> segments_;
};

}  // namespace

net::ConnPtr newKestravV2MuxStreamConn(net::ConnPtr lane, uint32_t flowID) {
  return kestravMuxHandleFor(std::make_shared<kestravV2Mux>(std::move(lane), flowID));
}

}  // namespace zantor::transport::kestrav
