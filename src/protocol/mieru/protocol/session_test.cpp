#include "protocol/mieru/protocol/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/mieru/stderror/stderror.h"

namespace zantor::protocol::mieru::protocol {
namespace {

using namespace std::chrono_literals;
using runtime::Error;

// An underlay that records what sessions write and lets the test hand
// segments to them.
class recordingUnderlay final : public baseUnderlay, public std::enable_shared_from_this<recordingUnderlay> {
 public:
  recordingUnderlay() : baseUnderlay(true, 1400, nullptr) {}
  Error AddSession(const SessionPtr& s, const net::Addr& remote) override {
    if (Error e = addSessionBase(s, remote)) return e;
    startSession(s, net::Addr{}, TransportProtocol::TCPTransport);
    return {};
  }
  Error Close() override { return closeBase(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error RunEventLoop(const runtime::Context&) override { return {}; }
  TransportProtocol Transport() const override { return TransportProtocol::TCPTransport; }
  std::string String() const override { return "recordingUnderlay"; }
  Error writeOneSegment(segment& s, const net::Addr*) override {
    std::lock_guard lk(mu);
    auto copy = std::make_shared<segment>();
    if (auto* ss = dynamic_cast<sessionStruct*>(s.meta.get()))
      copy->meta = std::make_unique<sessionStruct>(*ss);
    else
      copy->meta = std::make_unique<dataAckStruct>(*dynamic_cast<dataAckStruct*>(s.meta.get()));
    copy->payload = s.payload;
    written.push_back(copy);
    cv.notify_all();
    return failWrites ? Error::New("broken pipe") : Error{};
  }
  // Waits until n segments were written.
  bool waitWritten(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return written.size() >= n; });
  }
  bool give(const SessionPtr& s, segmentPtr seg) { return s->deliver(std::move(seg), done_); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<segmentPtr> written;
  bool failWrites = false;

 protected:
  UnderlayPtr selfPtr() override { return shared_from_this(); }
};

segmentPtr sessionSeg(protocolType t, uint32_t id, uint32_t seq) {
  auto s = std::make_shared<segment>();
  auto m = std::make_unique<sessionStruct>();
  m->base.protocol = t;
  m->sessionID = id;
  m->seq = seq;
  s->meta = std::move(m);
  s->transport = TransportProtocol::TCPTransport;
  return s;
}

segmentPtr dataSeg(uint32_t id, uint32_t seq, Bytes payload) {
  auto s = std::make_shared<segment>();
  auto m = std::make_unique<dataAckStruct>();
  m->base.protocol = protocolType::dataServerToClient;
  m->sessionID = id;
  m->seq = seq;
  m->payloadLen = static_cast<uint16_t>(payload.size());
  s->meta = std::move(m);
  s->payload = std::move(payload);
  s->transport = TransportProtocol::TCPTransport;
  return s;
}

struct Fixture {
  std::shared_ptr<recordingUnderlay> u = std::make_shared<recordingUnderlay>();
  SessionPtr s = Session::NewSession(7, true, 1400, nullptr);
  Fixture() { EXPECT_FALSE(u->AddSession(s, {})); }
  ~Fixture() { u->Close(); }
};

TEST(MieruSession, OpenRequestCarriesUpTo1024Bytes) {
  for (size_t n : {size_t(1024), size_t(1025)}) {
    Fixture f;
    Bytes data(n, 'a');
    auto w = f.s->Write(data);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, n);
    ASSERT_TRUE(f.u->waitWritten(n == 1024 ? 1 : 2));
    std::lock_guard lk(f.u->mu);
    auto* open = toSessionStruct(f.u->written[0]->meta.get());
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->base.protocol, protocolType::openSessionRequest);
    EXPECT_EQ(open->seq, 0u);
    if (n == 1024) {
      EXPECT_EQ(f.u->written[0]->payload.size(), 1024u);
    } else {
      EXPECT_TRUE(f.u->written[0]->payload.empty());
      EXPECT_EQ(f.u->written[1]->payload.size(), 1025u);
      EXPECT_EQ(toDataAckStruct(f.u->written[1]->meta.get())->seq, 1u);
    }
  }
}

TEST(MieruSession, LargeWriteIsCutIntoChunks) {
  Fixture f;
  ASSERT_EQ(f.s->Write(Bytes(1, 'x')).n, 1u);  // the open request
  Bytes big(70000, 'y');
  auto w = f.s->Write(big);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 70000u);
  ASSERT_TRUE(f.u->waitWritten(4));
  std::lock_guard lk(f.u->mu);
  std::vector<size_t> sizes;
  for (size_t i = 1; i < f.u->written.size(); i++) sizes.push_back(f.u->written[i]->payload.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 4464}));
}

TEST(MieruSession, QueuedBytesThenEndOfStreamAfterPeerClose) {
  Fixture f;
  ASSERT_TRUE(f.u->give(f.s, sessionSeg(protocolType::openSessionResponse, 7, 0)));
  ASSERT_TRUE(f.u->give(f.s, dataSeg(7, 1, Bytes{'h', 'i'})));
  ASSERT_TRUE(f.u->give(f.s, sessionSeg(protocolType::closeSessionRequest, 7, 2)));
  ASSERT_TRUE(f.s->ClosedSignal()->Wait(runtime::DeadlineAfter(10s)));
  uint8_t buf[8];
  auto r = f.s->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "hi");
  r = f.s->Read(buf);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
  // It answered the close request with a close response.
  std::lock_guard lk(f.u->mu);
  ASSERT_FALSE(f.u->written.empty());
  EXPECT_EQ(f.u->written[0]->meta->Protocol(), protocolType::closeSessionResponse);
}

TEST(MieruSession, DeadlinesPersistAndCloseIsOnce) {
  Fixture f;
  f.s->SetReadDeadline(runtime::DeadlineAfter(50ms));
  uint8_t buf[4];
  for (int i = 0; i < 2; i++) {  // the deadline holds for every Read until changed
    auto r = f.s->Read(buf);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "TIMEOUT");
  }
  EXPECT_EQ(f.s->Read(std::span<uint8_t>()).n, 0u);
  f.s->SetReadDeadline(runtime::kNoDeadline);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    f.s->Close();
  });
  auto r = f.s->Read(buf);  // a blocked Read wakes on Close
  closer.join();
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(f.s->Close());
  EXPECT_TRUE(f.s->Write(Bytes(1)).err);
}

TEST(MieruSession, WrongDirectionFailsTheSession) {
  Fixture f;
  auto seg = std::make_shared<segment>();
  auto m = std::make_unique<dataAckStruct>();
  m->base.protocol = protocolType::dataClientToServer;  // a client never receives this
  m->sessionID = 7;
  seg->meta = std::move(m);
  ASSERT_TRUE(f.u->give(f.s, seg));
  ASSERT_TRUE(f.s->ClosedSignal()->Wait(runtime::DeadlineAfter(10s)));
  uint8_t buf[1];
  EXPECT_TRUE(runtime::Is(f.s->Read(buf).err, runtime::ErrUnexpectedEOF));
}

TEST(MieruUnderlayBase, AttachChecks) {
  auto u = std::make_shared<recordingUnderlay>();
  EXPECT_EQ(u->AddSession(Session::NewSession(0, true, 1400, nullptr), {}).Text(), "session ID can't be 0");
  EXPECT_EQ(u->AddSession(Session::NewSession(3, false, 1400, nullptr), {}).Text(),
            "can't add a server session to a client underlay");
  auto s = Session::NewSession(3, true, 1400, nullptr);
  ASSERT_FALSE(u->AddSession(s, {}));
  EXPECT_EQ(u->AddSession(s, {}).Text(), "session 3 is already attached to a underlay");
  EXPECT_TRUE(runtime::Is(u->AddSession(Session::NewSession(3, true, 1400, nullptr), {}), stderror::AlreadyExist));
  EXPECT_EQ(u->SessionCount(), 1);
  EXPECT_FALSE(u->Close());
  EXPECT_FALSE(u->Close());
  EXPECT_EQ(Mid(5, 1, 3), 3u);
  EXPECT_EQ(Mid(1, 5, 9), 5u);
  EXPECT_EQ(Mid(1, 5, 0), 1u);
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
