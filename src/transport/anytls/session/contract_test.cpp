// AnyTLS streams in the connection contract suite. The far end is a small
// server of one stream over an in-memory pipe: it reads the session's
// frames as they come (queueing PSH data for its end, as a server's socket
// buffers would) and sends its end's writes back as PSH frames, FIN on
// close. (The protocol has no flow control: a write blocked in the shared
// connection ends only when the session does.)
#include "platform/net/nettest/contract.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "common/net/packet/packet.h"
#include "protocol/uot/uot.h"
#include "runtime/task.h"
#include "transport/anytls/session/recorder_test_util.h"

namespace zantor::transport::anytls::session {
namespace {

namespace deadline = common::net::deadline;

struct contractQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> items;
  bool ended = false;  // FIN or the connection's end: close b after the queue

  void push(Bytes b) {
    std::lock_guard lk(mu);
    items.push_back(std::move(b));
    cv.notify_all();
  }
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
  // Empty with ended: nothing more will come.
  std::optional<Bytes> pop() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !items.empty() || ended; });
    if (items.empty()) return std::nullopt;
    Bytes b = std::move(items.front());
    items.pop_front();
    return b;
  }
};

struct contractServer {
  deadline::PipePtr conn, bInner;
  std::shared_ptr<contractQueue> q;
  SessionPtr sess;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  // Ends the server's tasks and the session's receive task and waits for
  // them, so none outlives the test binary's statics.
  ~contractServer() {
    if (!conn) return;  // never started
    q->end();
    conn->Close();
    bInner->Close();
    sess->Close();
    EXPECT_TRUE(platform::net::nettest::Eventually(
        [&] { return running->load() == 0 && sess.use_count() <= 2; }, "the server's tasks to end"));
  }
};

runtime::Result<platform::net::nettest::ConnPair> anytlsStreamPair() {
  auto [client, server] = deadline::Pipe();
  auto [bUser, bInner] = deadline::Pipe();
  auto q = std::make_shared<contractQueue>();
  auto keep = std::make_shared<contractServer>();
  auto running = keep->running;
  auto wmu = std::make_shared<std::mutex>();
  auto sess = std::make_shared<Session>(client, std::make_shared<PaddingCell>(NewPaddingFactory("stop=0")));
  sess->Run();
  auto a = sess->OpenStream();
  if (!a) return a.error();
  const uint32_t sid = (*a)->ID();
  auto send = [server = server, wmu, sid](uint8_t cmd, std::span<const uint8_t> p) {
    std::lock_guard lk(*wmu);
    return server->Write(EncodeFrame(cmd, sid, p)).err;
  };
  // The session's frames: PSH data queued for b, FIN ends b after it.
  running->fetch_add(3);
  Error e = runtime::Go([server = server, q, sid, running] {
    uint8_t h[kHeaderSize];
    for (;;) {
      if (runtime::ReadFull(*server, h).err) break;
      size_t len = size_t(h[5]) << 8 | h[6];
      Bytes p(len);
      if (len && runtime::ReadFull(*server, p).err) break;
      uint32_t id = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
      if (h[0] == cmdPSH && id == sid) q->push(std::move(p));
      if (h[0] == cmdFIN && id == sid) q->end();
    }
    q->end();
    running->fetch_sub(1);
  });
  if (!e) e = runtime::Go([bInner = bInner, q, running] {
    while (auto b = q->pop()) {
      if (bInner->Write(*b).err) break;
    }
    bInner->Close();
    running->fetch_sub(1);
  });
  // b's writes go back as PSH frames; its close as FIN.
  if (!e) e = runtime::Go([bInner = bInner, send, running] {
    Bytes buf(16384);
    for (;;) {
      auto r = bInner->Read(buf);
      if (r.err) {
        send(cmdFIN, {});
        break;
      }
      if (send(cmdPSH, std::span(buf).first(r.n))) break;
    }
    running->fetch_sub(1);
  });
  if (e) return e;
  keep->conn = server;
  keep->bInner = bInner;
  keep->q = q;
  keep->sess = sess;
  return platform::net::nettest::ConnPair{*a, bUser, keep};
}

ZANTOR_CONN_CONTRACT(AnyTLSStream, anytlsStreamPair);

// The adapter's UDP face: UDP over TCP version 2 on a stream, its writes
// serialised. The far end skips the request header (connect flag and an
// IPv4 destination: 8 bytes) and speaks the same packet frames.
runtime::Result<platform::net::nettest::PacketPair> anytlsPacketPair() {
  auto p = anytlsStreamPair();
  if (!p) return p.error();
  const auto dest = *platform::net::AddrPort::Parse("192.0.2.1:53");
  protocol::uot::Request req{false, platform::socksaddr::Destination::FromAddrPort(dest)};
  platform::net::PacketConnPtr client =
      common::net::packet::NewThreadSafePacketConn(protocol::uot::NewLazyConn(p->a, req));
  auto server = protocol::uot::NewConn(platform::net::nettest::SkipFirst(p->b, 8), {});
  return platform::net::nettest::PacketPair{client, server, platform::net::Addr::Udp(dest), p->keep};
}

ZANTOR_PACKET_CONTRACT(AnyTLSUDP, anytlsPacketPair);

}  // namespace
}  // namespace zantor::transport::anytls::session
