// Plays a Mieru server to a client's stream underlay over an in-memory
// connection, with the sessions the client opens, writes, reads and closes:
// the sessions' frame handling and close ordering, with their input and
// output tasks running as they do in the tool. The input chooses what the
// server sends, segment by segment (sealed with the user's key: session
// segments of every type, data and acknowledgements of both directions,
// sequence numbers in turn or its own, payloads, a low-entropy form) or as
// raw bytes, and when it ends its stream; and what the client does.
//
// Each byte is an operation, with bytes of its own (see the switch). Once
// the input is done the client closes its sessions and its underlay, and
// the harness reads back everything the client wrote. Whatever came, no
// call hangs, every task ends, the client starts no task per segment and
// writes a bounded amount, its bytes are well-formed segments, and each of
// its sessions sends its segments in sequence from 0 without a gap: a close
// request or response never goes ahead of what was queued before it nor
// leaves it unsent, and nothing but close segments follows the first of
// them.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "../common/byte_conn.h"
#include "../common/input.h"
#include "protocol/mieru/cipher/cipher.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/underlay_stream.h"
#include "runtime/io.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace mieru_session_fuzz {

namespace net = zantor::platform::net;
namespace runtime = zantor::runtime;
namespace proto = zantor::protocol::mieru::protocol;
namespace cipher = zantor::protocol::mieru::cipher;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

using fuzzing::Input;

// The client's connection. The harness is the server at its far end: what
// it sends the client reads (until the server ends its stream), and what the
// client writes is kept, to be read back once the input is done.
class ServerEnd final : public net::Conn {
 public:
  // Far more than any input makes the client write: past it the client
  // writes without bound.
  static constexpr size_t kMaxKept = 16 << 20;

  void Send(ByteView b) {
    std::lock_guard lk(mu_);
    if (closed_ || ended_) return;
    in_.insert(in_.end(), b.begin(), b.end());
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until the client has taken everything sent and waits for more
  // (or its connection is done), at most until deadline.
  void WaitTaken(runtime::TimePoint deadline) {
    std::unique_lock lk(mu_);
    runtime::detail::WaitUntil(cv_, lk, deadline,
                               [&] { return closed_ || ended_ || (off_ == in_.size() && readers_ > 0); });
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return closed_ || ended_;
  }
  Bytes Kept() {
    std::lock_guard lk(mu_);
    return kept_;
  }

  net::IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lk(mu_);
    if (p.empty()) return {0, {}};
    for (;;) {
      if (closed_) return {0, runtime::ErrClosed};
      if (off_ < in_.size()) {
        size_t n = std::min(p.size(), in_.size() - off_);
        std::copy_n(in_.begin() + long(off_), n, p.begin());
        off_ += n;
        if (off_ == in_.size()) {
          in_.clear();
          off_ = 0;
        }
        return {n, {}};
      }
      if (ended_) return {0, runtime::ErrEOF};
      const runtime::TimePoint deadline = readDeadline_;
      if (runtime::Now() >= deadline) return {0, runtime::ErrDeadlineExceeded};
      const uint64_t gen = gen_;
      readers_++;
      cv_.notify_all();
      runtime::detail::WaitUntil(cv_, lk, deadline,
                                 [&] { return closed_ || ended_ || off_ < in_.size() || gen_ != gen; });
      readers_--;
    }
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, runtime::ErrClosed};
    if (kept_.size() + p.size() > kMaxKept) abort();
    kept_.insert(kept_.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  net::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  net::Error SetReadDeadline(runtime::TimePoint t) override {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
    gen_++;
    cv_.notify_all();
    return {};
  }
  net::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }  // writes never wait

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes in_, kept_;
  size_t off_ = 0;
  int readers_ = 0;
  uint64_t gen_ = 0;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  bool closed_ = false, ended_ = false;
};

// The server's writes: into the client's connection.
class ToClient final : public net::Conn {
 public:
  explicit ToClient(std::shared_ptr<ServerEnd> end) : end_(std::move(end)) {}
  net::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  net::IoResult Write(std::span<const uint8_t> p) override {
    end_->Send(p);
    return {p.size(), {}};
  }
  net::Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  net::Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  net::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  std::shared_ptr<ServerEnd> end_;
};

const cipher::BlockCipherPtr& Key() {
  static const auto* key = [] {
    const uint8_t pw[] = {'f', 'u', 'z', 'z'};
    auto c = cipher::BlockCipherFromPassword(pw, false);
    if (!c) abort();
    // A session takes segments only under the one user it began with.
    (*c)->SetBlockContext(cipher::BlockContext{"fuzz"});
    return new cipher::BlockCipherPtr(*c);
  }();
  return *key;
}

constexpr size_t kMaxSessions = 4;
// Session ids the client never uses: the server's segments for sessions the
// client does not know.
constexpr uint32_t kForeignId = 100;

// The client's bytes read back: each session's segments in turn from 0, its
// first close request or response after everything before it and followed
// by close segments only. Returns the number of segments.
size_t CheckClientStream(const Bytes& kept, size_t sessions) {
  auto conn = std::make_shared<fuzzing::ByteConn>(kept, 0);
  auto reader = std::make_shared<proto::StreamUnderlay>(conn, true, 1400, Key()->Clone(), nullptr);
  struct Seen {
    uint32_t next = 0;
    bool closing = false;
  };
  std::map<uint32_t, Seen> seen;
  size_t count = 0;
  while (conn->Left() > 0) {
    auto seg = reader->readOneSegment();
    if (!seg || !*seg) abort();  // the client's bytes are whole segments
    count++;
    const uint32_t id = (*seg)->SessionID();
    if (id == 0 || id > sessions) continue;  // the underlay's answers to sessions it does not know
    auto& s = seen[id];
    const auto t = (*seg)->Protocol();
    const bool close =
        t == proto::protocolType::closeSessionRequest || t == proto::protocolType::closeSessionResponse;
    if (s.closing) {
      if (!close) abort();
      continue;
    }
    auto seq = (*seg)->Seq();
    if (!seq || *seq != s.next) abort();
    // A session closed before it wrote anything sends no open request.
    if (t == proto::protocolType::openSessionRequest && s.next != 0) abort();
    s.next++;
    if (close) s.closing = true;
  }
  return count;
}

}  // namespace mieru_session_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mieru_session_fuzz;
  using namespace std::chrono_literals;
  Input in{ByteView(data, size)};
  const size_t tasksBefore = runtime::RunningTasks();
  auto end = std::make_shared<ServerEnd>();
  auto client = std::make_shared<proto::StreamUnderlay>(end, true, 1400, Key()->Clone(), nullptr);
  // The server's segments, sealed as a server seals them.
  auto server = std::make_shared<proto::StreamUnderlay>(std::make_shared<ToClient>(end), true, 1400,
                                                        Key()->Clone(), nullptr);
  auto loopDone = runtime::NewSignal();
  // As the multiplexer runs an underlay: its loop, then its close.
  if (runtime::Go([client, loopDone] {
        (void)client->RunEventLoop(runtime::Background());
        client->Close();
        loopDone->Fire();
      })) {
    return 0;
  }
  std::vector<proto::SessionPtr> sessions;
  std::map<uint32_t, uint32_t> serverSeq;  // the server's next sequence number per session
  size_t appBytes = 0, appWrites = 0, serverSegments = 0;
  Bytes buf(4096);
  static const Bytes fill(64 * 256, 'w');
  auto pick = [&](uint8_t k) -> proto::SessionPtr {
    return sessions.empty() ? nullptr : sessions[k % sessions.size()];
  };
  // The session a server segment names: one of the client's, or one it
  // does not know.
  auto target = [&](uint8_t k) -> uint32_t {
    if (sessions.empty() || (k & 0x80)) return kForeignId + (k & 3);
    return uint32_t(k % sessions.size()) + 1;
  };
  auto seqFor = [&](uint32_t id, uint8_t k, uint8_t own) -> uint32_t {
    return (k & 0x40) ? own : serverSeq[id]++;
  };
  auto serverSend = [&](proto::segment& seg) {
    if (!server->writeOneSegment(seg, nullptr)) serverSegments++;
    end->WaitTaken(runtime::DeadlineAfter(2s));
  };

  while (!in.d.empty()) {
    const uint8_t op = in.U8();
    switch (op % 10) {
      case 0:  // the client opens a session
        if (sessions.size() < kMaxSessions) {
          auto s = proto::Session::NewSession(uint32_t(sessions.size() + 1), true, 1400, nullptr);
          (void)client->AddSession(s, {});
          sessions.push_back(s);
        }
        break;
      case 1:    // the client writes: a few bytes, or up to 16 KiB
      case 9: {  // the same past its write deadline
        const uint8_t k = in.U8(), n = in.U8();
        auto s = pick(k);
        if (!s) break;
        const size_t len = (k & 0x40) ? (size_t(n) + 1) * 64 : size_t(n) + 1;
        if (op % 10 == 9) s->SetWriteDeadline(runtime::Now());
        (void)s->Write(ByteView(fill).first(len));
        s->SetWriteDeadline(runtime::kNoDeadline);
        // What it queued counts, sent or not.
        appBytes += len;
        appWrites++;
        break;
      }
      case 2: {  // the client reads what is there
        auto s = pick(in.U8());
        if (!s) break;
        s->SetReadDeadline(runtime::Now());
        for (int i = 0; i < 64; i++) {
          auto r = s->Read(buf);
          if (r.err || r.n == 0) break;
        }
        s->SetReadDeadline(runtime::kNoDeadline);
        break;
      }
      case 3: {  // the client closes a session, with time to wait or none
        const uint8_t k = in.U8();
        auto s = pick(k);
        if (!s) break;
        if (k & 0x40) s->SetWriteDeadline(runtime::Now());
        s->Close();
        break;
      }
      case 4: {  // a session segment from the server
        const uint8_t k = in.U8(), a = in.U8(), own = in.U8();
        proto::segment seg;
        auto m = std::make_unique<proto::sessionStruct>();
        static const proto::protocolType kTypes[] = {
            proto::protocolType::openSessionResponse, proto::protocolType::closeSessionRequest,
            proto::protocolType::closeSessionResponse, proto::protocolType::openSessionRequest};
        m->base.protocol = kTypes[a & 3];
        m->sessionID = target(k);
        m->seq = seqFor(m->sessionID, k, own);
        m->statusCode = (a >> 2) & 1;
        ByteView payload = in.Take((a >> 3) & 31);
        m->payloadLen = uint16_t(payload.size());
        seg.payload.assign(payload.begin(), payload.end());
        seg.meta = std::move(m);
        seg.transport = proto::TransportProtocol::TCPTransport;
        serverSend(seg);
        break;
      }
      case 5: {  // a data or acknowledgement segment from the server
        const uint8_t k = in.U8(), a = in.U8(), own = in.U8(), unAck = in.U8();
        proto::segment seg;
        auto d = std::make_unique<proto::dataAckStruct>();
        // The server's data and acknowledgements, their low-entropy form,
        // and a client's data (which a client never takes).
        static const proto::protocolType kTypes[] = {
            proto::protocolType::dataServerToClient, proto::protocolType::ackServerToClient,
            proto::protocolType::dataServerToClientLowEntropy, proto::protocolType::dataClientToServer};
        d->base.protocol = kTypes[a & 3];
        d->sessionID = target(k);
        d->seq = seqFor(d->sessionID, k, own);
        d->unAckSeq = unAck;
        d->windowSize = uint16_t(own) << 4;
        ByteView payload =
            (a & 0x20) ? ByteView(fill).first(size_t(a >> 6) * 400 + 1) : in.Take((a >> 2) & 7);
        seg.payload.assign(payload.begin(), payload.end());
        d->payloadLen = uint16_t(payload.size());
        if (d->base.protocol == proto::protocolType::dataServerToClientLowEntropy) {
          d->lowEntropyMode = uint8_t(1 + own % 4);
          d->extractedPayloadLen = uint16_t(payload.size());
          auto n = proto::lowEntropyEncodedPayloadLen(int(payload.size()), d->lowEntropyMode);
          if (!n) break;
          d->payloadLen = uint16_t(*n);
          d->lowEntropyMaskRotation = uint8_t(unAck & 15);
        }
        seg.meta = std::move(d);
        seg.transport = proto::TransportProtocol::TCPTransport;
        serverSend(seg);
        break;
      }
      case 6: {  // raw bytes from the server
        ByteView raw = in.Take(in.U8());
        end->Send(raw);
        end->WaitTaken(runtime::DeadlineAfter(2s));
        break;
      }
      case 7:  // the server ends its stream
        end->End();
        break;
      case 8:  // the client's underlay closes (its multiplexer closing)
        client->Close();
        break;
    }
    // The underlay's loop and upkeep, and each session's input and output:
    // nothing per segment the server sends.
    if (runtime::RunningTasks() > tasksBefore + 2 + 2 * sessions.size()) abort();
  }

  // The client closes what it opened, then its underlay.
  for (auto& s : sessions) s->Close();
  end->End();
  client->Close();
  if (!loopDone->Wait(runtime::DeadlineAfter(20s))) abort();
  for (auto& s : sessions) {
    if (!s->ClosedSignal()->Fired() && s->State() != proto::sessionState::INITIALIZED) abort();
  }
  sessions.clear();
  if (!runtime::detail::WaitForRunningTasksForTesting(tasksBefore, runtime::DeadlineAfter(20s))) abort();

  // What the client wrote: at most a segment per 1000 bytes it was given
  // and one per write, an open and two closes per session, and an answer per
  // server segment.
  const size_t count = CheckClientStream(end->Kept(), kMaxSessions);
  if (count > appBytes / 1000 + appWrites + 3 * kMaxSessions + serverSegments + 1) abort();
  return 0;
}
