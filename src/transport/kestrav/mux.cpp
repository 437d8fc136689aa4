/*
 * Runs one flow over one lane as framed data under credit, and holds the version 1 frame rules. A
 * reader task loops in readFrames, puts payload into the read buffer or credit into the send
 * counters under mu_, and wakes callers asleep in Read or reserve. Write holds appWriteMu_, asks
 * reserve for credit and sends that much; bytes taken by Read go back to the peer as WINDOW
 * frames. The order is construct, start, Open, then data. Lane writes here run without mu_, so a
 * slow lane does not hold up the reader task.
 */
#include "transport/kestrav/mux.h"

#include <algorithm>

#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::transport::kestrav {

namespace net = platform::net;

namespace {

// The face a lane sees: closing it (or dropping it) closes the
// multiplexer, whose reader task holds the state alive until then.
class kestravMuxHandle final : public net::Conn,
                               public KestravMuxOpener,
                               public net::NativeReadDeadlines,
                               public net::HalfCloser {
 public:
  explicit kestravMuxHandle(std::shared_ptr<KestravMuxBase> m) : m_(std::move(m)) {}
  ~kestravMuxHandle() override { m_->Close(); }
  Error Open(std::span<const uint8_t> opening) override { return m_->Open(opening); }
  runtime::IoResult Read(std::span<uint8_t> p) override { return m_->Read(p); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return m_->Write(p); }
  Error Close() override { return m_->Close(); }
  Error CloseWrite() override { return m_->CloseWrite(); }
  // Succeeds without touching the multiplexer: arriving data is still buffered and Read still
  // returns it.
  Error CloseRead() override { return {}; }
  net::Addr LocalAddr() const override { return m_->raw()->LocalAddr(); }
  net::Addr RemoteAddr() const override { return m_->raw()->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override {
    m_->SetReadDeadline(t);
    return m_->SetWriteDeadline(t);
  }
  Error SetReadDeadline(runtime::TimePoint t) override { return m_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return m_->SetWriteDeadline(t); }
  net::ConnPtr ReadDeadlinesFrom() const override { return nullptr; }

 private:
  std::shared_ptr<KestravMuxBase> m_;
};

void kestravPutBE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void kestravPutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

// ---- the shared skeleton ----

void KestravMuxBase::start() {
  auto self = shared_from_this();
  // A task that cannot start would leave Read waiting for ever, so its error is recorded as a
  // failure and Read returns it.
  if (Error e = runtime::Go([self] { self->readFrames(); })) {
    fail(e);
  }
}

Error KestravMuxBase::writeFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  // Header and payload leave in one write: one TLS record for the frame.
  std::vector<uint8_t> frame;
  frame.reserve(header.size() + payload.size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::lock_guard lk(writeMu_);
  return writeKestravFull(*raw_, frame);
}

Error KestravMuxBase::writeFrames(std::span<const uint8_t> frames) {
  std::lock_guard lk(writeMu_);
  return writeKestravFull(*raw_, frames);
}

void KestravMuxBase::fail(Error e) {
  if (!e) return;
  {
    std::lock_guard lk(mu_);
    if (!readErr_) readErr_ = e;
  }
  if (failureClosesLane()) raw_->Close();
  readCv_.notify_all();
  writeCv_.notify_all();
}

void KestravMuxBase::appendRead(std::vector<uint8_t> data) {
  if (readOff_ == readBuf_.size()) {
    readBuf_.clear();
    readOff_ = 0;
  }
  if (readBuf_.empty()) {
    readBuf_ = std::move(data);
  } else {
    readBuf_.insert(readBuf_.end(), data.begin(), data.end());
  }
}

runtime::IoResult KestravMuxBase::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  std::unique_lock lk(mu_);
  for (;;) {
    if (readOff_ < readBuf_.size()) {
      size_t n = std::min(p.size(), readBuf_.size() - readOff_);
      std::copy_n(readBuf_.begin() + readOff_, n, p.begin());
      readOff_ += n;
      // The read part is cut off only when it is over 64 KiB and over half the buffer, so each cut
      // moves fewer bytes than were read. With 200000 bytes buffered, the cut comes past 100000;
      // until then readOff_ alone advances.
      if (readOff_ > readBuf_.size() / 2 && readOff_ > 65536) {
        readBuf_.erase(readBuf_.begin(), readBuf_.begin() + readOff_);
        readOff_ = 0;
      }
      int64_t credit = consumed(n);
      // fail locks mu_ itself and returnCredit may block in the lane, so the lock is released
      // first.
      lk.unlock();
      // A failed credit return shows in the next call, not this one.
      if (credit > 0) fail(returnCredit(credit));
      return {n, {}};
    }
    if (failureBeforeEOF() && readErr_) return {0, readErr_};
    if (remoteFIN_) return {0, runtime::ErrEOF};
    if (readErr_) return {0, readErr_};
    // waitFor also returns no error when the wait times out or the deadline moves; the next round
    // then checks the deadline in force.
    if (Error e = waitFor(lk, readCv_, &readDeadline_,
                          [&] { return readOff_ < readBuf_.size() || remoteFIN_ || readErr_; })) {
      return {0, e};
    }
  }
}

runtime::IoResult KestravMuxBase::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {0, {}};
  std::lock_guard a(appWriteMu_);
  size_t total = 0;
  while (total < p.size()) {
    // Version 1 splits 100000 bytes into three frames of 32768 and one of 1696 when credit allows.
    // An error from reserve, such as a passed deadline, ends only this call; a failed send may
    // have left part of a frame on the lane, so it is recorded for every caller.
    auto grant = reserve(std::min<size_t>(p.size() - total, kKestravMuxMaxPayload));
    if (!grant) return {total, grant.error()};
    if (Error e = sendData(p.subspan(total, *grant))) {
      fail(e);
      return {total, e};
    }
    total += *grant;
  }
  return {total, {}};
}

Error KestravMuxBase::SetReadDeadline(runtime::TimePoint t) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
  }
  readCv_.notify_all();
  return {};
}

Error KestravMuxBase::SetWriteDeadline(runtime::TimePoint t) {
  {
    std::lock_guard lk(mu_);
    writeDeadline_ = t;
  }
  writeCv_.notify_all();
  // A write can be waiting for credit or inside the lane, so the deadline goes to both.
  return raw_->SetWriteDeadline(t);
}

Error KestravMuxBase::Close() {
  std::call_once(closeOnce_, [this] {
    bool opened;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      opened = opened_;
    }
    // A writer waiting for credit gives up now, and one inside a lane
    // write within a second, so the FIN below never waits without bound.
    writeCv_.notify_all();
    raw_->SetWriteDeadline(runtime::DeadlineAfter(std::chrono::seconds(1)));
    std::lock_guard a(appWriteMu_);
    if (opened && !finSent_) {
      finSent_ = true;
      closeErr_ = sendFIN();
    }
    // Recorded before the lane goes, so a Read after Close reports the
    // close rather than whatever the reader task met on the closed lane.
    {
      std::lock_guard lk(mu_);
      if (!readErr_) readErr_ = runtime::ErrClosed;
    }
    Error c = raw_->Close();
    if (!closeErr_) closeErr_ = c;
    // The earlier wake-up went to writers alone; a Read still waiting for data needs this one to
    // see readErr_.
    readCv_.notify_all();
    writeCv_.notify_all();
  });
  return closeErr_;
}

Error KestravMuxBase::CloseWrite() {
  std::lock_guard a(appWriteMu_);
  if (finSent_) return {};
  // Set before the send, so a FIN that fails is not tried again here or in Close.
  finSent_ = true;
  return sendFIN();
}

// ---- version 1 ----

namespace {

// Version 1 counts credit in bytes, all under mu_. The receive credit plus the unread bytes in the
// buffer equals the window: after 1000 bytes arrive it stands at 523288, and it is back at 524288
// once Read has taken them. The send pair falls in reserve and rises on WINDOW frames.
class kestravV1Mux final : public KestravMuxBase {
 public:
  kestravV1Mux(net::ConnPtr raw, uint32_t flowID) : KestravMuxBase(std::move(raw), flowID) {
    sendStreamCredit_ = sendConnCredit_ = recvStreamCredit_ = recvConnCredit_ = kKestravMuxWindow;
  }

  Error Open(std::span<const uint8_t> opening) override {
    if (opening.size() > kKestravMuxMaxPayload) {
      return runtime::Errorf("Kestrav mux opening exceeds {} bytes", kKestravMuxMaxPayload);
    }
    if (!opening.empty()) {
      auto grant = reserve(opening.size());
      if (!grant) return grant.error();
      // The opening must fit one frame, so a partial grant is no use. On a fresh flow the grant is
      // full, since 524288 bytes of credit cover the 32768 allowed.
      if (*grant < opening.size()) return Error::New("Kestrav mux opening exceeds available frame credit");
    }
    if (Error e = sendStream(1, opening)) {
      fail(e);
      return e;
    }
    std::lock_guard lk(mu_);
    opened_ = true;
    return {};
  }

 private:
  Error sendStream(uint8_t flags, std::span<const uint8_t> payload) {
    // Header layout is kind, flags, 16-bit length, 32-bit flow id. A frame of 1000 bytes on flow 5
    // starts 01 00 03 E8 00 00 00 05.
    uint8_t h[kKestravMuxHeader] = {1, flags};
    kestravPutBE16(h + 2, uint32_t(payload.size()));
    kestravPutBE32(h + 4, flowID_);
    return writeFrame(h, payload);
  }

  Result<size_t> reserve(size_t wanted) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return runtime::ErrClosed;
      if (readErr_) return readErr_;
      // The tighter counter decides, and both pay. Wanting 32768 with stream credit 10000 and
      // connection credit 20000 grants 10000 and leaves 0 and 10000, so the next call waits for a
      // stream WINDOW.
      int64_t grant = std::min({int64_t(wanted), sendStreamCredit_, sendConnCredit_});
      if (grant > 0) {
        sendStreamCredit_ -= grant;
        sendConnCredit_ -= grant;
        return size_t(grant);
      }
      if (Error e = waitFor(lk, writeCv_, &writeDeadline_, [&] {
            return closed_ || readErr_ || std::min(sendStreamCredit_, sendConnCredit_) > 0;
          })) {
        return e;
      }
    }
  }
  Error sendData(std::span<const uint8_t> chunk) override { return sendStream(0, chunk); }
  Error sendFIN() override { return sendStream(2, {}); }
  int64_t consumed(size_t n) override {
    // Raised before the WINDOW frames are sent, so data the peer sends on the new credit already
    // finds room here.
    recvStreamCredit_ += int64_t(n);
    recvConnCredit_ += int64_t(n);
    return int64_t(n);
  }
  Error returnCredit(int64_t n) override {
    // WINDOW pairs (flow, then connection) of at most 65535 bytes each.
    std::vector<uint8_t> frames;
    // The credit travels in the 16-bit length field. Returning 100000 bytes makes pairs of 65535
    // and 34465: four headers, 32 bytes, in one write.
    while (n > 0) {
      uint32_t c = uint32_t(std::min<int64_t>(n, 65535));
      for (uint32_t flow : {flowID_, 0u}) {
        uint8_t h[kKestravMuxHeader] = {2, 0};
        kestravPutBE16(h + 2, c);
        kestravPutBE32(h + 4, flow);
        frames.insert(frames.end(), h, h + kKestravMuxHeader);
      }
      n -= c;
    }
    return writeFrames(frames);
  }
  bool failureBeforeEOF() const override { return false; }
  bool failureClosesLane() const override { return false; }

  Error frame(const uint8_t* h) {
    uint8_t kind = h[0], flags = h[1];
    uint32_t len = uint32_t(h[2]) << 8 | h[3];
    uint32_t fid = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
    if (kind == 1) {
      if (fid != flowID_ || flags > 7 || len > kKestravMuxMaxPayload) {
        return Error::New("invalid Kestrav mux STREAM frame");
      }
      if ((flags & 4) && (flags != 4 || len != 0)) return Error::New("invalid Kestrav mux RST frame");
      std::vector<uint8_t> payload(len);
      if (len > 0) {
        if (auto r = runtime::ReadFull(*raw_, payload); r.err) return r.err;
      }
      if (flags == 4) return Error::New("Kestrav mux flow reset by peer");
      {
        std::lock_guard lk(mu_);
        if (int64_t(len) > recvStreamCredit_ || int64_t(len) > recvConnCredit_) {
          return Error::New("peer exceeded Kestrav mux receive window");
        }
        recvStreamCredit_ -= len;
        recvConnCredit_ -= len;
        if (len > 0) appendRead(std::move(payload));
        // FIN may share a frame with data. Read empties the buffer before it looks at remoteFIN_,
        // so those bytes come before the end of stream.
        if (flags & 2) remoteFIN_ = true;
      }
      readCv_.notify_all();
      return {};
    }
    if (kind == 2) {
      if (flags != 0 || len == 0) return Error::New("invalid Kestrav mux WINDOW frame");
      if (fid != 0 && fid != flowID_) return Error::New("Kestrav mux WINDOW references an unknown flow");
      {
        std::lock_guard lk(mu_);
        int64_t& credit = fid == 0 ? sendConnCredit_ : sendStreamCredit_;
        // A WINDOW may only give back what was spent. With credit at 500000, a return of 30000
        // would make 530000, above 524288, and fails the connection.
        if (credit + len > kKestravMuxWindow) {
          return Error::New(fid == 0 ? "Kestrav mux connection WINDOW exceeds configured credit"
                                     : "Kestrav mux stream WINDOW exceeds configured credit");
        }
        credit += len;
      }
      writeCv_.notify_all();
      return {};
    }
    return runtime::Errorf("unsupported Kestrav mux frame kind {}", int(kind));
  }

  void readFrames() override {
    uint8_t h[kKestravMuxHeader];
    for (;;) {
      if (auto r = runtime::ReadFull(*raw_, h); r.err) {
        fail(r.err);
        return;
      }
      // A rejected frame may still have its payload on the lane, so the next header could not be
      // found and the task ends. The lane itself stays open until Close.
      if (Error e = frame(h)) {
        fail(e);
        return;
      }
    }
  }
};

}  // namespace

net::ConnPtr newKestravMuxStreamConn(net::ConnPtr lane, uint32_t flowID) {
  auto m = std::make_shared<kestravV1Mux>(std::move(lane), flowID);
  m->start();
  return std::make_shared<kestravMuxHandle>(m);
}

// Version 2 lives in v2_mux.cpp; its handle is this one.
net::ConnPtr kestravMuxHandleFor(std::shared_ptr<KestravMuxBase> m) {
  m->start();
  return std::make_shared<kestravMuxHandle>(std::move(m));
}

}  // namespace zantor::transport::kestrav
