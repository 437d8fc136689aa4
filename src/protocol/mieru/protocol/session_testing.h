// Test fixtures of the session tests: an underlay that records what its
// sessions write and lets a test hand segments to them, and segment
// builders.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "protocol/mieru/log/log.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/underlay.h"
#include "runtime/signal.h"

namespace zantor::protocol::mieru::protocol::sessiontest {

using namespace std::chrono_literals;

// With manualOutput, sessions on it run no output task: the test drives
// runOutputOncePacket itself.
class recordingUnderlay final : public baseUnderlay, public std::enable_shared_from_this<recordingUnderlay> {
 public:
  explicit recordingUnderlay(TransportProtocol t = TransportProtocol::TCPTransport, bool isClient = true,
                             bool manualOutput = false)
      : baseUnderlay(isClient, 1400, nullptr), transport_(t), manualOutput_(manualOutput) {}
  runtime::Error AddSession(const SessionPtr& s, const net::Addr& remote) override {
    if (runtime::Error e = addSessionBase(s, remote)) return e;
    if (manualOutput_) return s->attachWithoutOutputTask(shared_from_this(), remote, transport_);
    return startSession(s, remote, transport_);
  }
  runtime::Error Close() override { return closeBase(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  runtime::Error RunEventLoop(const runtime::Context&) override { return {}; }
  TransportProtocol Transport() const override { return transport_; }
  std::string String() const override { return "recordingUnderlay"; }
  runtime::Error writeOneSegment(segment& s, const net::Addr*) override {
    if (release && !release->Fired()) {
      stalled->Fire();
      release->Wait();
    }
    std::lock_guard lk(mu);
    auto copy = std::make_shared<segment>();
    if (auto* ss = dynamic_cast<sessionStruct*>(s.meta.get()))
      copy->meta = std::make_unique<sessionStruct>(*ss);
    else
      copy->meta = std::make_unique<dataAckStruct>(*dynamic_cast<dataAckStruct*>(s.meta.get()));
    copy->payload = s.payload;
    copy->txCount = s.txCount;
    written.push_back(copy);
    cv.notify_all();
    return failWrites ? runtime::Error::New("broken pipe") : runtime::Error{};
  }
  // Waits until n segments were written.
  bool waitWritten(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return written.size() >= n; });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return written.size();
  }
  std::vector<segmentPtr> take() {
    std::lock_guard lk(mu);
    return std::exchange(written, {});
  }
  bool give(const SessionPtr& s, segmentPtr seg) { return s->deliver(std::move(seg), done_); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<segmentPtr> written;
  bool failWrites = false;
  // When set, a write waits until it fires (a peer that stopped reading),
  // after firing stalled.
  runtime::SignalPtr release;
  runtime::SignalPtr stalled = runtime::NewSignal();

 protected:
  UnderlayPtr selfPtr() override { return shared_from_this(); }

 private:
  const TransportProtocol transport_;
  const bool manualOutput_;
};

// The Mieru log's lines as a test's events: while it exists the log runs at
// the given level into it.
class logWatch {
 public:
  explicit logWatch(log::Level level = log::Level::DebugLevel) : prev_(log::Default().GetLevel()) {
    log::Default().SetLevel(level);
    log::Default().SetCallback(
        [this](std::string_view, std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
          cv_.notify_all();
        },
        std::make_shared<log::CliFormatter>());
  }
  ~logWatch() {
    log::Default().SetCallback(nullptr, nullptr);
    log::Default().SetLevel(prev_);
  }
  // Waits (in real time) for a line that contains text.
  bool waitFor(std::string_view text, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  const log::Level prev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits in real time (the runtime's clock may be a manual one) until sig
// fires.
inline bool firedWithin(const runtime::SignalPtr& sig, std::chrono::seconds limit = 20s) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  sig->OnFire([p] { p->set_value(); });
  return f.wait_for(limit) == std::future_status::ready;
}

inline segmentPtr sessionSeg(protocolType t, uint32_t id, uint32_t seq,
                             TransportProtocol tr = TransportProtocol::TCPTransport, Bytes payload = {}) {
  auto s = std::make_shared<segment>();
  auto m = std::make_unique<sessionStruct>();
  m->base.protocol = t;
  m->sessionID = id;
  m->seq = seq;
  m->payloadLen = static_cast<uint16_t>(payload.size());
  s->meta = std::move(m);
  s->payload = std::move(payload);
  s->transport = tr;
  return s;
}

// A data or acknowledgement segment.
inline segmentPtr dataAckSeg(protocolType t, uint32_t id, uint32_t seq, Bytes payload = {}, uint32_t unAckSeq = 0,
                             uint16_t window = 0, TransportProtocol tr = TransportProtocol::TCPTransport) {
  auto s = std::make_shared<segment>();
  auto m = std::make_unique<dataAckStruct>();
  m->base.protocol = t;
  m->sessionID = id;
  m->seq = seq;
  m->unAckSeq = unAckSeq;
  m->windowSize = window;
  m->payloadLen = static_cast<uint16_t>(payload.size());
  s->meta = std::move(m);
  s->payload = std::move(payload);
  s->transport = tr;
  return s;
}

inline segmentPtr sessionDataSeg(uint32_t id, uint32_t seq, Bytes payload) {
  return dataAckSeg(protocolType::dataServerToClient, id, seq, std::move(payload));
}

}  // namespace zantor::protocol::mieru::protocol::sessiontest
