// The Kestrav lane multiplexers: one flow per TLS lane, framed, with a
// flow window and a connection-wide window in each direction (the server
// keeps both). Version 1 counts credit in bytes with 512 KiB windows and
// carries open/FIN/RST as flags; version 2 has five frame kinds, counts
// credit in 1 KiB units per frame with 4/8 MiB windows that may grow to
// 16/32 MiB, and closes the lane on any failure.
//
// Both share one skeleton: a reader task per connection fills the read
// buffer and the send credits under one lock; callers wait on condition
// variables and look at the state again after every wake-up, so a deadline
// moved during a wait applies at once. Close never waits without bound: it
// marks the connection closed, wakes a writer waiting for credit, bounds a
// lane write in progress to one second, and only then takes the write lock
// to send FIN.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "transport/kestrav/kestrav.h"

namespace zantor::transport::kestrav {

// Version 1 frames: kind 1 STREAM (flags open 1, FIN 2, RST 4), kind 2
// WINDOW; 8-byte header.
inline constexpr size_t kKestravMuxHeader = 8;
inline constexpr uint32_t kKestravMuxMaxPayload = 32768;
inline constexpr int64_t kKestravMuxWindow = 524288;
// Version 2 frames: OPEN 1, DATA 2, WINDOW 3, FIN 4, RST 5; 7-byte header.
inline constexpr size_t kKestravV2MuxHeader = 7;
inline constexpr uint32_t kKestravV2MaxFlowID = 0x3FFFFFFF;
inline constexpr int64_t kKestravV2StreamWindow = 4096, kKestravV2ConnWindow = 8192;  // units of 1 KiB
inline constexpr int64_t kKestravV2StreamCap = 16384, kKestravV2ConnCap = 32768;

// The connections over a lane (which they own from here on), for the flow
// flowID. Nothing is written until Open.
platform::net::ConnPtr newKestravMuxStreamConn(platform::net::ConnPtr lane, uint32_t flowID);
platform::net::ConnPtr newKestravV2MuxStreamConn(platform::net::ConnPtr lane, uint32_t flowID);

// What both multiplexers share. Not used directly: the two versions derive
// from it and add their frames and credit rules.
class KestravMuxBase : public std::enable_shared_from_this<KestravMuxBase> {
 public:
  KestravMuxBase(platform::net::ConnPtr raw, uint32_t flowID) : raw_(std::move(raw)), flowID_(flowID) {}
  virtual ~KestravMuxBase() = default;

  // Starts the reader task (after construction: it holds a reference).
  void start();

  virtual Error Open(std::span<const uint8_t> opening) = 0;
  runtime::IoResult Read(std::span<uint8_t> p);
  runtime::IoResult Write(std::span<const uint8_t> p);
  Error Close();
  // Ends this side's direction with FIN, once, keeping the lane.
  Error CloseWrite();
  Error SetReadDeadline(runtime::TimePoint t);
  Error SetWriteDeadline(runtime::TimePoint t);
  const platform::net::ConnPtr& raw() const { return raw_; }

 protected:
  // One frame, header and payload in one lane write, never interleaved.
  Error writeFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // Frames already laid out back to back, in one lane write (a credit
  // return's WINDOW pairs: one TLS record rather than one per frame).
  Error writeFrames(std::span<const uint8_t> frames);
  // Records the first failure and wakes every waiter.
  void fail(Error e);
  // Waits on cv until pred holds, the deadline in *deadline passes or
  // changes; the deadline error when it passed. mu_ is held.
  template <class Pred>
  Error waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const runtime::TimePoint* deadline,
                Pred pred);
  void appendRead(std::vector<uint8_t> data);

  // The version's rules.
  virtual void readFrames() = 0;
  // Grants up to wanted bytes of send credit (waiting for it), or an error.
  virtual Result<size_t> reserve(size_t wanted) = 0;
  virtual Error sendData(std::span<const uint8_t> chunk) = 0;
  virtual Error sendFIN() = 0;
  // Called with mu_ held after n bytes were taken from the read buffer;
  // returns the credit to give back (sent after mu_ is released).
  virtual int64_t consumed(size_t n) = 0;
  virtual Error returnCredit(int64_t credit) = 0;
  // Whether a recorded failure comes before the end of stream in Read
  // (version 2) or after it (version 1).
  virtual bool failureBeforeEOF() const = 0;
  // Version 2 closes the lane on every failure.
  virtual bool failureClosesLane() const = 0;

  platform::net::ConnPtr raw_;
  uint32_t flowID_;
  std::mutex writeMu_, appWriteMu_;
  std::mutex mu_;
  std::condition_variable readCv_, writeCv_;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  Error readErr_;
  bool opened_ = false, remoteFIN_ = false, closed_ = false;
  bool finSent_ = false;  // under appWriteMu_
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline, writeDeadline_ = runtime::kNoDeadline;
  int64_t sendStreamCredit_ = 0, sendConnCredit_ = 0, recvStreamCredit_ = 0, recvConnCredit_ = 0;
  std::once_flag closeOnce_;
  Error closeErr_;
};

template <class Pred>
inline Error KestravMuxBase::waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                              const runtime::TimePoint* deadline, Pred pred) {
  runtime::TimePoint dl = *deadline;
  if (dl != runtime::kNoDeadline && runtime::Now() >= dl) return runtime::ErrDeadlineExceeded;
  auto wake = [&] { return pred() || *deadline != dl; };
  if (dl == runtime::kNoDeadline) {
    cv.wait(lk, wake);
  } else {
    runtime::detail::WaitUntil(cv, lk, dl, wake);
  }
  return {};
}

// Starts m's reader task and wraps m as the lane's connection.
platform::net::ConnPtr kestravMuxHandleFor(std::shared_ptr<KestravMuxBase> m);

}  // namespace zantor::transport::kestrav
