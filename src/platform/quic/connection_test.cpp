#include "platform/quic/connection.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"
#include "platform/quic/packet.h"
#include "platform/quic/test_util.h"

namespace zantor::platform::quic {
namespace {

using namespace std::chrono_literals;

// A scripted server on loopback: it answers the client's first datagram
// with whatever the script builds from that datagram's header.
class ScriptedServer {
 public:
  using Script = std::function<std::vector<Bytes>(const PacketHeader& h)>;
  explicit ScriptedServer(Script script) {
    sock_ = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    thread_ = std::thread([this, script] {
      Bytes buf(65536);
      sock_->SetReadDeadline(runtime::Now() + 5s);
      for (int i = 0; i < 3; i++) {
        auto r = sock_->ReadFrom(buf);
        if (r.err) return;
        received_++;
        auto h = ParseHeader(ByteView(buf).first(r.n), 0);
        if (!h) continue;
        for (const auto& d : script(*h)) sock_->WriteTo(d, r.addr);
      }
    });
  }
  ~ScriptedServer() {
    sock_->Close();
    thread_.join();
  }
  net::AddrPort Addr() const { return sock_->LocalAddr().addrPort; }

 private:
  std::shared_ptr<net::UdpConn> sock_;
  std::thread thread_;
  std::atomic<int> received_{0};
};

runtime::Result<std::shared_ptr<Connection>> DialTo(net::AddrPort ap, runtime::Duration hsTimeout = 2s) {
  auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  Config cfg;
  cfg.tls.serverName = "localhost";
  cfg.tls.insecureSkipVerify = true;
  cfg.handshakeTimeout = hsTimeout;
  return Connection::Dial(runtime::Background(), *pc, ap, cfg);
}

TEST(Connection, VersionNegotiationWithoutOurVersionFailsTheDial) {
  ScriptedServer srv([](const PacketHeader& h) {
    Bytes vn = {0x80, 0, 0, 0, 0};
    AppendU8(vn, uint8_t(h.scid.size()));
    AppendBytes(vn, h.scid);
    AppendU8(vn, uint8_t(h.dcid.size()));
    AppendBytes(vn, h.dcid);
    AppendU32(vn, 0xff00001d);
    AppendU32(vn, 0x6b3343cf);
    return std::vector<Bytes>{vn};
  });
  auto c = DialTo(srv.Addr());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "quic: no compatible QUIC version (the server offers 0xff00001d 0x6b3343cf)");
}

// Junk, a Version Negotiation that lists our version (spurious), a Retry
// with a wrong integrity tag and a packet for another connection are all
// dropped: the dial ends at its handshake limit, not with their errors.
TEST(Connection, ForgedAndForeignPacketsAreIgnored) {
  ScriptedServer srv([](const PacketHeader& h) {
    std::vector<Bytes> out;
    out.push_back(Bytes(50, 0xff));
    out.push_back(Bytes{0x40});
    Bytes vn = {0x80, 0, 0, 0, 0};
    AppendU8(vn, uint8_t(h.scid.size()));
    AppendBytes(vn, h.scid);
    AppendU8(vn, uint8_t(h.dcid.size()));
    AppendBytes(vn, h.dcid);
    AppendU32(vn, kVersion1);
    out.push_back(vn);
    Bytes retry = {0xf0, 0, 0, 0, 1};
    AppendU8(retry, uint8_t(h.scid.size()));
    AppendBytes(retry, h.scid);
    AppendU8(retry, 4);
    AppendBytes(retry, Bytes{1, 2, 3, 4});
    AppendBytes(retry, Bytes{'t', 'o', 'k'});
    AppendBytes(retry, Bytes(16, 0));  // not the integrity tag
    out.push_back(retry);
    Bytes other = {0xc0, 0, 0, 0, 1, 8, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0x41, 0x00};
    other.resize(1200, 0);
    out.push_back(other);
    return out;
  });
  auto start = runtime::Now();
  auto c = DialTo(srv.Addr(), 500ms);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsTimeout()) << c.error().Text();
  EXPECT_GE(runtime::Now() - start, 450ms);
}

// The dialing thread runs the handshake itself: a context that ends wakes
// its read at once, long before the handshake's own limit, and the failed
// dial leaves no task behind to wait for.
TEST(Connection, ContextEndsADialBlockedOnASilentServer) {
  auto silent = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(pc.ok());
  Config cfg;
  cfg.tls.serverName = "localhost";
  cfg.tls.insecureSkipVerify = true;
  cfg.handshakeTimeout = 60s;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The server never answers; the client's Initial arriving shows the dial
  // is past its first send and waiting, and the context ends then.
  std::thread canceller([&, c = cancel] {
    Bytes buf(2048);
    silent->SetReadDeadline(runtime::Now() + 30s);
    (void)silent->ReadFrom(buf);
    c();
  });
  auto start = runtime::Now();
  auto c = Connection::Dial(ctx, *pc, silent->LocalAddr().addrPort, cfg);
  auto took = runtime::Now() - start;
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(runtime::Is(c.error(), runtime::ErrCanceled)) << c.error().Text();
  // Far below the 60 s handshake limit, with room for a slow machine.
  EXPECT_LT(took, 20s);
  // The socket was the connection's: a failed dial closes it.
  uint8_t b[8];
  EXPECT_TRUE((*pc)->ReadFrom(b).err);
}

// The code a connection closed with, as the CONNECTION_CLOSE it sent shows.
std::optional<uint64_t> CloseCode(quictest::TestServer& srv, runtime::Duration within = 10s) {
  auto f = srv.ReceiveFrame(FrameType::ConnectionCloseTransport, runtime::Now() + within);
  if (!f) return std::nullopt;
  return f->errorCode;
}

// A server may open every stream it has credit for, and opening one opens
// every lower one; each stream's receive buffer caps its own out-of-order
// pieces, but a hundred streams under that cap hold a hundred times as many.
// One-byte pieces with gaps, spread over 200 unidirectional streams, stay
// far below every flow-control window; the connection closes once the
// pieces over all of them pass its own bound.
TEST(Connection, OutOfOrderPiecesAreBoundedOverTheWholeConnection) {
  quictest::TestServer srv;
  Config cfg;
  cfg.maxIncomingUniStreams = 200;
  auto c = srv.Connect(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  constexpr int kStreams = 200, kPieces = 100;  // 20,000 pieces in all
  Bytes frames;
  for (int piece = 0; piece < kPieces; piece++) {
    for (int s = 0; s < kStreams; s++) {
      uint8_t b = 'x';
      AppendStream(frames, uint64_t(s) * 4 + 3, uint64_t(piece) * 2 + 1, ByteView(&b, 1), false);
      if (frames.size() > 1100) {
        srv.Send(frames);
        frames.clear();
      }
    }
  }
  srv.Send(frames);
  EXPECT_EQ(CloseCode(srv), uint64_t(TransportErrorCode::ProtocolViolation));
  auto* d = runtime::As<TransportErrorDetail>((*c)->Err());
  ASSERT_NE(d, nullptr) << (*c)->Err().Text();
  EXPECT_EQ(d->code, TransportErrorCode::ProtocolViolation);
}

// Stream credit goes only to the kinds a protocol takes from the server:
// by default none, so a server's first stream of either kind breaks the
// limit it was given.
TEST(Connection, ServerStreamsNeedCreditTheClientGave) {
  for (uint64_t id : {1, 3}) {
    SCOPED_TRACE(id);
    quictest::TestServer srv;
    auto c = srv.Connect();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    Bytes f;
    AppendStream(f, id, 0, runtime::AsBytes("hi"), false);
    srv.Send(f);
    EXPECT_EQ(CloseCode(srv), uint64_t(TransportErrorCode::StreamLimitError));
  }
}

// A close sends what is queued first: stream bytes beyond the congestion
// window (so acknowledgements must come in between), the stream's end and
// a datagram all reach the server before the CONNECTION_CLOSE. The caller's
// deadline bounds the wait, not the cap of a close without one: the server
// holds its acknowledgements past that cap first.
TEST(Connection, CloseSendsWhatIsQueuedFirst) {
  quictest::TestServer srv;
  Config cfg;
  cfg.enableDatagrams = true;
  auto c = srv.Connect(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.ok());
  const Bytes data(64 * 1024, 'q');
  ASSERT_FALSE((*s)->Write(data).err);
  ASSERT_FALSE((*s)->CloseWrite());
  ASSERT_FALSE((*c)->SendDatagram(runtime::AsBytes("last")));
  // A deadline far off: the flush ends with the acknowledgements, not
  // with a bound a slow machine might reach first.
  std::thread closer([&] { (*c)->CloseWithError(5, "bye", runtime::Now() + 60s); });
  uint64_t end = 0;
  bool fin = false, datagram = false;
  std::optional<uint64_t> code, transportCode;
  auto scan = [&](const quictest::Opened& o) {
    for (const auto& f : o.frames) {
      if (f.type == FrameType::Stream) {
        end = std::max<uint64_t>(end, f.offset + f.data.size());
        fin |= f.fin;
      } else if (f.type == FrameType::Datagram || f.type == FrameType::DatagramWithLength) {
        datagram |= std::string(f.data.begin(), f.data.end()) == "last";
      } else if (f.type == FrameType::ConnectionCloseApplication) {
        code = f.errorCode;
      } else if (f.type == FrameType::ConnectionCloseTransport) {
        transportCode = f.errorCode;
      }
    }
  };
  for (auto held = runtime::Now() + 2 * Connection::kCloseFlushLimit; runtime::Now() < held;) {
    if (auto o = srv.Receive(held)) scan(*o);
  }
  EXPECT_FALSE(code) << "closed before the caller's deadline with data unacknowledged";
  while (!code) {
    auto o = srv.Receive(runtime::Now() + 20s);
    if (!o) break;
    scan(*o);
    srv.Send(srv.AckAll());
  }
  closer.join();
  EXPECT_EQ(end, data.size());
  EXPECT_TRUE(fin);
  EXPECT_TRUE(datagram);
  // What the client's side says when no close arrived: its error, and
  // whether packets went missing between the two sockets.
  auto st = (*c)->GetStats();
  EXPECT_EQ(code, 5u) << "transport close: " << (transportCode ? std::to_string(*transportCode) : "none")
                      << "; the connection's error: " << (*c)->Err().Text() << "; datagrams read by the server "
                      << srv.Received() << ", sent " << st.packetsSent << ", lost " << st.packetsLost
                      << ", refused by the socket " << st.writeErrors;
}

// A socket whose writes, once held, wait for its close (or 300 ms when none
// comes) before they go out: what a busy machine does at its worst to a
// closing caller between taking the close datagram and writing it, while
// the connection's own task runs on towards closing the socket.
class HeldWrites : public net::PacketConn {
 public:
  explicit HeldWrites(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  void Hold() { hold_ = true; }
  // The writes refused because the socket was closed first.
  int WritesAfterClose() const { return afterClose_; }

  net::PacketResult ReadFrom(std::span<uint8_t> p) override { return inner_->ReadFrom(p); }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    if (hold_) closed_->Wait(runtime::Now() + 300ms);
    auto r = inner_->WriteTo(p, addr);
    if (runtime::Is(r.err, runtime::ErrClosed)) afterClose_++;
    return r;
  }
  runtime::Error Close() override {
    closed_->Fire();
    return inner_->Close();
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr inner_;
  std::atomic<bool> hold_{false};
  std::atomic<int> afterClose_{0};
  runtime::SignalPtr closed_ = runtime::NewSignal();
};

// A close that goes out at once still puts its CONNECTION_CLOSE on the wire
// before the socket closes, however late the closing caller gets to write it:
// the connection's task, which sees the close as soon as the lock is free,
// does not close the socket under it. Checked at the server.
TEST(Connection, CloseReachesThePeerBeforeTheSocketCloses) {
  quictest::TestServer srv;
  std::shared_ptr<HeldWrites> held;
  auto c = srv.Connect({}, quictest::TestServer::DefaultParams(), [&](net::PacketConnPtr pc) {
    held = std::make_shared<HeldWrites>(std::move(pc));
    return held;
  });
  ASSERT_TRUE(c.ok()) << c.error().Text();
  held->Hold();
  EXPECT_FALSE((*c)->CloseWithError(7, "done"));
  auto f = srv.ReceiveFrame(FrameType::ConnectionCloseApplication, runtime::Now() + 5s);
  EXPECT_TRUE(f) << "no CONNECTION_CLOSE reached the server; writes refused by the closed socket: "
                 << held->WritesAfterClose();
  if (f) EXPECT_EQ(f->errorCode, 7u);
}

// Past the end of the closing caller's context, a close does not wait for
// the server to acknowledge what is queued: the caller has given up. Here
// the server acknowledges nothing and the runtime's clock stands still but
// for the deadline row's step to its deadline (well short of the shortest
// wait a close without a deadline makes), so a close that waited for either
// would never return. The context ends before the close, or during its wait
// by a cancel or by its deadline. Whatever the close waited or not for, its
// CONNECTION_CLOSE reaches the server.
TEST(Connection, CloseDoesNotWaitPastTheCallersContext) {
  enum When { kBefore, kCancelledDuring, kDeadlineDuring };
  for (When when : {kBefore, kCancelledDuring, kDeadlineDuring}) {
    SCOPED_TRACE(when == kBefore            ? "ended before"
                 : when == kCancelledDuring ? "cancelled during"
                                            : "deadline during");
    quictest::TestServer srv;
    {
      runtime::ManualClock clock;
      auto [ctx, cancel] = when == kDeadlineDuring
                               ? runtime::WithDeadline(runtime::Background(), clock.Now() + 5ms)
                               : runtime::WithCancel(runtime::Background());
      auto c = srv.Connect();
      ASSERT_TRUE(c.ok()) << c.error().Text();
      auto s = (*c)->OpenStream();
      ASSERT_TRUE(s.ok());
      // More than the congestion window lets out unacknowledged.
      ASSERT_FALSE((*s)->Write(Bytes(64 * 1024, 'q')).err);
      ASSERT_TRUE((*c)->StreamDataPending());
      if (when == kBefore) cancel();
      std::promise<void> closed;
      std::thread closer([&, ctx = ctx] {
        (*c)->CloseWithError(5, "bye", ctx);
        closed.set_value();
      });
      auto done = closed.get_future();
      if (when == kCancelledDuring) cancel();
      if (when == kDeadlineDuring) clock.Advance(5ms);
      // Real time: a close that waits for its flush never ends.
      const bool ended = done.wait_for(30s) == std::future_status::ready;
      if (!ended) cancel(), clock.Advance(1h);
      closer.join();
      EXPECT_TRUE(ended) << "the close waited for acknowledgements past the caller's context";
      EXPECT_TRUE((*c)->Err());
    }
    // On the real clock again.
    auto f = srv.ReceiveFrame(FrameType::ConnectionCloseApplication, runtime::Now() + 10s);
    EXPECT_TRUE(f) << "no CONNECTION_CLOSE reached the server";
  }
}

// A close without a deadline does not wait for a peer that has sent nothing
// for a probe timeout while our stream bytes awaited it (a relay that froze
// in the middle of an upload): the runtime's clock stands still once past
// that, so a close that waited would never return. Its CONNECTION_CLOSE
// still reaches the server.
TEST(Connection, CloseDoesNotWaitForAPeerThatStoppedAnswering) {
  quictest::TestServer srv;
  {
    runtime::ManualClock clock;
    auto c = srv.Connect();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Write(Bytes(64 * 1024, 'q')).err);
    // Real time: the connection's task sends the first packets.
    ASSERT_TRUE(net::nettest::Eventually([&] { return (*c)->GetStats().packetsSent > 0; },
                                         "the connection's first packets"));
    // Well past a probe timeout without an RTT sample (about a second).
    clock.Advance(5s);
    std::promise<void> closed;
    std::thread closer([&] {
      (*c)->CloseWithError(5, "bye");
      closed.set_value();
    });
    const bool ended = closed.get_future().wait_for(30s) == std::future_status::ready;
    if (!ended) clock.Advance(1h);
    closer.join();
    EXPECT_TRUE(ended) << "the close waited for a peer that had stopped answering";
  }
  auto f = srv.ReceiveFrame(FrameType::ConnectionCloseApplication, runtime::Now() + 10s);
  EXPECT_TRUE(f) << "no CONNECTION_CLOSE reached the server";
}

}  // namespace
}  // namespace zantor::platform::quic
