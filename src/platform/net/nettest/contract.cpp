// The cases of the connection contract suite (see contract.h), compiled
// once for every test binary that enrols a kind.
#include "platform/net/nettest/contract.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bufio/forward.h"
#include "platform/bufio/packet.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"
#include "runtime/io.h"

namespace zantor::platform::net::nettest {
namespace detail {

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + i / 251);
  return v;
}

// A closed connection answers with ErrClosed (wrapped or not), or, for the
// kinds that name it so, with the end of stream of a closed pipe: both carry
// the Closed kind or the Eof kind.
inline bool closedError(const runtime::Error& e) {
  return runtime::Is(e, runtime::ErrClosed) || e.HasKind(runtime::ErrorKind::Closed);
}

// Generous bound for a wait that must end; a hang fails here, not in ctest.
inline runtime::TimePoint bound() {
  return runtime::DeadlineAfter(std::chrono::seconds(20));
}

// Close may be called twice and ends a read with the closed error; no data
// can come after it, and later calls fail the same way.
void expectCloseWakesARead(Conn& c) {
  auto r = DuringARead(
      [&] {
        uint8_t buf[16];
        return c.Read(buf);
      },
      [&] {
        EXPECT_FALSE(c.Close());
        c.Close();
      });
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(closedError(r.err)) << r.err.Text();
  uint8_t buf[4] = {};
  EXPECT_TRUE(closedError(c.Read(buf).err));
  EXPECT_TRUE(closedError(c.Write(buf).err));
}

// A read deadline moved to the past ends a read waiting under a later one.
void expectDeadlineMoveEndsARead(Conn& c) {
  ASSERT_FALSE(c.SetReadDeadline(runtime::DeadlineAfter(std::chrono::hours(1))));
  auto r = DuringARead(
      [&] {
        uint8_t buf[16];
        return c.Read(buf);
      },
      [&] { EXPECT_FALSE(c.SetReadDeadline(runtime::Now())); });
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
}

}  // namespace detail

runtime::Result<ConnPair> TcpPair(int bufferBytes) {
  auto ln = ListenTcp(*AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto c = DialTcp(runtime::Background(), (*ln)->Addr());
  if (!c) return c.error();
  auto s = (*ln)->Accept();
  if (!s) return s.error();
  (*ln)->Close();
  if (bufferBytes > 0) {
    for (const auto& conn : {*c, *s}) {
      auto* sc = dynamic_cast<SyscallConn*>(conn.get());
      if (!sc) return runtime::Error::New("test pair: not a socket");
      for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
        if (::setsockopt(sc->Fd(), SOL_SOCKET, opt, &bufferBytes, sizeof bufferBytes) != 0)
          return runtime::Error::New("test pair: cannot size the socket buffers");
      }
    }
  }
  return ConnPair{*c, *s, nullptr};
}

runtime::Result<PacketPair> UdpPair() {
  auto a = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  return PacketPair{*a, *b, (*b)->LocalAddr(), nullptr};
}

void ExpectDatagram(PacketConn& pc, std::span<const uint8_t> want, Addr* from) {
  struct other {
    size_t n;
    Addr addr;
  };
  std::vector<other> others;
  auto list = [&] {
    std::string s;
    for (const auto& o : others) s += " " + std::to_string(o.n) + " bytes from " + o.addr.String() + ";";
    return s.empty() ? std::string(" nothing") : s;
  };
  std::vector<uint8_t> buf(std::max<size_t>(2048, want.size() + 1));
  for (;;) {
    auto r = pc.ReadFrom(buf);
    ASSERT_FALSE(r.err) << "no datagram of the " << want.size() << " bytes sent: " << r.err.Text()
                        << "; came instead:" << list();
    if (r.n == want.size() && std::equal(want.begin(), want.end(), buf.begin())) {
      for (const auto& o : others) {
        ASSERT_FALSE(o.addr == r.addr)
            << "a datagram of " << o.n << " bytes came from " << o.addr.String() << " before the "
            << want.size() << " bytes sent: a torn, merged or extra datagram";
        std::fprintf(stderr, "note: passed over %zu bytes from %s, another source than the path's %s\n", o.n,
                     o.addr.String().c_str(), r.addr.String().c_str());
      }
      *from = r.addr;
      return;
    }
    others.push_back({r.n, r.addr});
  }
}

void ExpectReadAndWriteAtOnce(const PacketPair& pair) {
  constexpr int kCount = 200;
  // The echo sends back whatever comes, but only the writer's datagrams
  // count towards its end: another socket's stray one must not leave the
  // last of them unanswered.
  std::thread echo([peer = pair.peer] {
    std::vector<uint8_t> buf(2048);
    peer->SetReadDeadline(detail::bound());
    for (int i = 0; i < kCount;) {
      auto r = peer->ReadFrom(buf);
      if (r.err) return;
      if (peer->WriteTo(std::span(buf).first(r.n), r.addr).err) return;
      auto want = detail::pattern(64, buf[0]);
      if (r.n == 64 && std::equal(want.begin(), want.end(), buf.begin())) ++i;
    }
  });
  // What the reader has seen, for the writer's window.
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  bool done = false;
  // Losses are allowed on a datagram path; wrong or torn datagrams are not.
  // A datagram that is no echo is passed over when it came from another
  // source than the echoes (see ExpectDatagram). The reading ends once every
  // echo came, or once none came for 5 s: a slow path goes on as long as
  // its echoes keep coming, a lossy one is not waited for past its last.
  std::atomic<pid_t> readerId{0};
  std::vector<Addr> echoSources;
  std::vector<std::pair<size_t, Addr>> others;
  std::thread reader([&, c = pair.conn] {
    readerId = ThreadId();
    const auto until = detail::bound();
    const auto quiet = [&] { return std::min(until, runtime::DeadlineAfter(std::chrono::seconds(5))); };
    c->SetReadDeadline(quiet());
    std::vector<uint8_t> buf(2048);
    for (int n = 0; n < kCount;) {
      auto r = c->ReadFrom(buf);
      if (r.err) break;
      auto want = detail::pattern(64, buf[0]);
      if (r.n == 64 && std::equal(want.begin(), want.end(), buf.begin())) {
        {
          std::lock_guard lk(mu);
          got = ++n;
        }
        cv.notify_one();
        c->SetReadDeadline(quiet());
        if (std::find(echoSources.begin(), echoSources.end(), r.addr) == echoSources.end())
          echoSources.push_back(r.addr);
      } else {
        others.emplace_back(r.n, r.addr);
      }
    }
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_one();
  });
  // The writes begin once the first read waits: a kind that holds a write
  // back until a waiting read ends gets no echo before that read gives up.
  EXPECT_TRUE(Blocked(readerId, "the first read"));
  // At most 8 datagrams go unanswered, so no queue of the path overflows
  // with the test's own burst, however slow the machine (with 16 sent at a
  // time, some datagram paths of the suite lost a third of them). When the
  // window stays full for 20 ms, one of them counts as lost and one more
  // goes: a lossy path is not stalled, and a slow one gets one datagram
  // more per 20 ms, never a burst.
  std::thread writer([&, c = pair.conn, to = pair.peerAddr] {
    constexpr int kWindow = 8;
    int lost = 0;
    for (int i = 0; i < kCount; ++i) {
      {
        std::unique_lock lk(mu);
        while (!done && i - got - lost >= kWindow) {
          if (cv.wait_for(lk, std::chrono::milliseconds(20)) == std::cv_status::timeout &&
              i - got - lost >= kWindow)
            ++lost;
        }
        if (done) return;
      }
      auto d = detail::pattern(64, uint8_t(i));
      if (c->WriteTo(d, to).err) return;
    }
  });
  writer.join();
  reader.join();
  pair.peer->Close();
  echo.join();
  // Most of them come back: a path loses a datagram now and then, but one
  // that loses most of them, or holds writes back behind a read, is broken.
  EXPECT_GE(got, kCount / 2) << "echoes of " << kCount << " datagrams; " << others.size()
                             << " datagrams that were no echo";
  for (const auto& [n, addr] : others) {
    EXPECT_TRUE(std::find(echoSources.begin(), echoSources.end(), addr) == echoSources.end())
        << "a datagram of " << n << " bytes among the echoes from " << addr.String()
        << ": a torn, merged or extra datagram";
  }
}

namespace {

class skipFirst final : public Conn {
 public:
  skipFirst(ConnPtr c, size_t n) : c_(std::move(c)), skip_(n) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (skip_ > 0) {
      std::vector<uint8_t> head(skip_);
      if (auto r = runtime::ReadFull(*c_, head); r.err) return {0, r.err};
      skip_ = 0;
    }
    return c_->Read(p);
  }
  IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  size_t skip_;  // only the one reader touches it
};

class bufferOps final : public bufio::ForwardingPacketConn<>, public bufio::BufferPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
  PacketResult ReadPacket(buf::Buffer& b) override {
    auto r = inner_->ReadFrom(b.FreeBytes());
    if (!r.err) b.Extend(r.n);
    return r;
  }
  Error WritePacket(buf::Buffer& b, const Addr& addr) override {
    auto w = inner_->WriteTo(b.Bytes(), addr);
    b.Release();
    return w.err;
  }
};

}  // namespace

ConnPtr SkipFirst(ConnPtr c, size_t n) {
  return std::make_shared<skipFirst>(std::move(c), n);
}

PacketConnPtr WithBufferOps(PacketConnPtr pc) {
  return std::make_shared<bufferOps>(std::move(pc));
}

ConnKind MakeConnKind(std::string name, ConnPairFactory make, ConnTraits traits) {
  return ConnKind{std::move(name), std::move(make), traits};
}
PacketKind MakePacketKind(std::string name, PacketPairFactory make) {
  return PacketKind{std::move(name), std::move(make)};
}
DatagramKind MakeDatagramKind(std::string name, DatagramPairFactory make) {
  return DatagramKind{std::move(name), std::move(make)};
}
SinkKind MakeSinkKind(std::string name, SinkFactory make) {
  return SinkKind{std::move(name), std::move(make)};
}

void ConnContract::SetUp() {
  auto p = GetParam().make();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  pair_ = *p;
  ASSERT_TRUE(pair_.a && pair_.b);
}
void ConnContract::TearDown() {
  if (pair_.a) pair_.a->Close();
  if (pair_.b) pair_.b->Close();
}
// A binary may enrol only packet kinds, or only stream kinds.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConnContract);

// Each read gives n > 0 and no error, or an error and n == 0; the data a
// writer sent before ending its side all arrive before the error.
TEST_P(ConnContract, ReadsGiveDataOrAnErrorAndDataComesFirst) {
  const auto sent = detail::pattern(100000);
  const bool ends = GetParam().traits.endOfStream;
  std::thread writer([a = pair_.a, &sent, ends] {
    // Uneven pieces, so reads see many boundaries.
    size_t off = 0, step = 1;
    while (off < sent.size()) {
      size_t n = std::min(step, sent.size() - off);
      auto w = a->Write(std::span(sent).subspan(off, n));
      EXPECT_FALSE(w.err) << w.err.Text();
      if (w.err) break;
      EXPECT_EQ(w.n, n);
      off += n;
      step = step * 3 % 5000 + 1;
    }
    // The writer ends its direction only: a full close with bytes still
    // unread on its side (a TLS 1.3 session ticket, say) would make TCP
    // reset the connection and drop what the reader has not taken yet.
    // A layer may offer half-close and find none below it (a wrapper over
    // a pipe): then the whole close it is.
    if (!ends) return;
    auto* hc = dynamic_cast<HalfCloser*>(a.get());
    if (!hc || hc->CloseWrite()) a->Close();
  });
  pair_.b->SetReadDeadline(detail::bound());
  std::vector<uint8_t> got;
  uint8_t buf[1500];
  runtime::Error end;
  for (size_t size = 1; ends || got.size() < sent.size(); size = (size * 7 + 97) % sizeof buf + 1) {
    auto r = pair_.b->Read(std::span(buf, size));
    if (r.err) {
      EXPECT_EQ(r.n, 0u) << "data and an error together: " << r.err.Text();
      end = r.err;
      break;
    }
    ASSERT_GT(r.n, 0u) << "no data and no error";
    ASSERT_LE(r.n, size);
    got.insert(got.end(), buf, buf + r.n);
  }
  writer.join();
  EXPECT_FALSE(end.IsTimeout()) << end.Text();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ";
  // The end stays the end.
  if (ends) EXPECT_TRUE(pair_.b->Read(buf).err);
}

TEST_P(ConnContract, WriteLeavesTheCallersBytesAlone) {
  auto data = detail::pattern(70000, 9);
  const auto copy = data;
  std::thread reader([b = pair_.b, n = data.size()] {
    std::vector<uint8_t> in(n);
    b->SetReadDeadline(detail::bound());
    EXPECT_FALSE(runtime::ReadFull(*b, in).err);
  });
  auto w = pair_.a->Write(data);
  reader.join();
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, data.size());
  EXPECT_TRUE(data == copy) << "Write changed the caller's bytes";
}

TEST_P(ConnContract, CloseIsIdempotentAndWakesABlockedRead) {
  detail::expectCloseWakesARead(*pair_.a);
}

TEST_P(ConnContract, CloseWakesABlockedWrite) {
  // The peer never reads, so the writer fills every buffer on the way and
  // blocks; Close must end it.
  std::atomic<size_t> written{0};
  std::atomic<pid_t> writerId{0};
  runtime::Error err;
  std::thread writer([&, a = pair_.a] {
    writerId = ThreadId();
    auto chunk = detail::pattern(64 * 1024);
    for (int i = 0; i < 4096; ++i) {  // 256 MiB: past any buffer
      auto w = a->Write(chunk);
      if (w.err) {
        err = w.err;
        return;
      }
      written += w.n;
    }
  });
  EXPECT_TRUE(Blocked(writerId, "the write"));
  pair_.a->Close();
  writer.join();
  EXPECT_TRUE(detail::closedError(err)) << err.Text() << " after " << written.load() << " bytes";
}

TEST_P(ConnContract, AReadDeadlineMovedDuringAReadTakesEffect) {
  detail::expectDeadlineMoveEndsARead(*pair_.a);
}

// One Read beside one Write on each end: a echoes through b while a writes.
TEST_P(ConnContract, AReadAndAWriteMayRunAtOnce) {
  const auto sent = detail::pattern(300000, 3);
  std::thread echo([b = pair_.b, n = sent.size()] {
    std::vector<uint8_t> buf(4096);
    b->SetReadDeadline(detail::bound());
    size_t moved = 0;
    while (moved < n) {
      auto r = b->Read(buf);
      if (r.err) return;
      if (b->Write(std::span(buf).first(r.n)).err) return;
      moved += r.n;
    }
  });
  std::thread writer([a = pair_.a, &sent] {
    for (size_t off = 0; off < sent.size(); off += 8192) {
      if (a->Write(std::span(sent).subspan(off, std::min<size_t>(8192, sent.size() - off))).err) return;
    }
  });
  std::vector<uint8_t> got(sent.size());
  pair_.a->SetReadDeadline(detail::bound());
  auto r = runtime::ReadFull(*pair_.a, got);
  writer.join();
  echo.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(got == sent) << "the echoed bytes differ";
}

void PacketContract::SetUp() {
  auto p = GetParam().make();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  pair_ = *p;
  ASSERT_TRUE(pair_.conn);
}
void PacketContract::TearDown() {
  if (pair_.conn) pair_.conn->Close();
  if (pair_.peer) pair_.peer->Close();
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PacketContract);

// Datagrams keep their bounds both ways; each read gives a datagram or an
// error; WriteTo leaves the caller's bytes alone.
TEST_P(PacketContract, DatagramsTravelWholeAndWritesLeaveTheBytesAlone) {
  if (!pair_.peer) GTEST_SKIP() << "the kind answers by itself: no peer to carry datagrams to";
  pair_.conn->SetReadDeadline(detail::bound());
  pair_.peer->SetReadDeadline(detail::bound());
  for (size_t size : {1, 100, 1200}) {
    auto data = detail::pattern(size, uint8_t(size));
    const auto copy = data;
    auto w = pair_.conn->WriteTo(data, pair_.peerAddr);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, size);
    EXPECT_TRUE(data == copy) << "WriteTo changed the caller's bytes";

    Addr from;
    ASSERT_NO_FATAL_FAILURE(ExpectDatagram(*pair_.peer, data, &from));
    ASSERT_FALSE(pair_.peer->WriteTo(data, from).err);
    ASSERT_NO_FATAL_FAILURE(ExpectDatagram(*pair_.conn, data, &from));
  }
}

TEST_P(PacketContract, CloseIsIdempotentAndWakesABlockedRead) {
  auto& c = *pair_.conn;
  auto r = DuringARead(
      [&] {
        uint8_t buf[64];
        return c.ReadFrom(buf);
      },
      [&] {
        EXPECT_FALSE(c.Close());
        c.Close();
      });
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(detail::closedError(r.err)) << r.err.Text();
  uint8_t buf[4] = {};
  EXPECT_TRUE(detail::closedError(c.WriteTo(buf, pair_.peerAddr).err));
}

TEST_P(PacketContract, AReadDeadlineMovedDuringAReadTakesEffect) {
  auto& c = *pair_.conn;
  ASSERT_FALSE(c.SetReadDeadline(runtime::DeadlineAfter(std::chrono::hours(1))));
  auto r = DuringARead(
      [&] {
        uint8_t buf[64];
        return c.ReadFrom(buf);
      },
      [&] { EXPECT_FALSE(c.SetReadDeadline(runtime::Now())); });
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
}

// One ReadFrom beside one WriteTo: the peer echoes what conn sends while conn
// reads the echoes (ExpectReadAndWriteAtOnce).
TEST_P(PacketContract, AReadAndAWriteMayRunAtOnce) {
  if (!pair_.peer) GTEST_SKIP() << "the kind answers by itself: no peer to carry datagrams to";
  ExpectReadAndWriteAtOnce(pair_);
}

void DatagramContract::SetUp() {
  auto p = GetParam().make();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  pair_ = *p;
  ASSERT_TRUE(pair_.conn && pair_.peer);
}
void DatagramContract::TearDown() {
  if (pair_.conn) pair_.conn->Close();
  if (pair_.peer) pair_.peer->Close();
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DatagramContract);

// Each Write is one datagram and each Read one datagram, both ways; a read
// gives data or an error, so an empty datagram never shows as a read of
// nothing without an error.
TEST_P(DatagramContract, DatagramsTravelWholeAndReadsGiveDataOrAnError) {
  pair_.conn->SetReadDeadline(detail::bound());
  pair_.peer->SetReadDeadline(detail::bound());
  for (size_t size : {1, 100, 1200}) {
    auto data = detail::pattern(size, uint8_t(size));
    const auto copy = data;
    auto w = pair_.conn->Write(data);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, size);
    EXPECT_TRUE(data == copy) << "Write changed the caller's bytes";

    Addr from;
    ASSERT_NO_FATAL_FAILURE(ExpectDatagram(*pair_.peer, data, &from));
    // An empty datagram first: it carries nothing a stream read can give.
    ASSERT_FALSE(pair_.peer->WriteTo({}, from).err);
    ASSERT_FALSE(pair_.peer->WriteTo(data, from).err);

    std::vector<uint8_t> buf(2048);
    auto back = pair_.conn->Read(buf);
    if (back.err) {
      EXPECT_EQ(back.n, 0u) << "data and an error together";
      back = pair_.conn->Read(buf);
    }
    ASSERT_FALSE(back.err) << back.err.Text();
    ASSERT_EQ(back.n, size) << "a read of nothing without an error, or a torn datagram";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  }
}

TEST_P(DatagramContract, CloseIsIdempotentAndWakesABlockedRead) {
  detail::expectCloseWakesARead(*pair_.conn);
}

TEST_P(DatagramContract, AReadDeadlineMovedDuringAReadTakesEffect) {
  detail::expectDeadlineMoveEndsARead(*pair_.conn);
}

void SinkContract::SetUp() {
  auto s = GetParam().make();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  sink_ = *s;
  ASSERT_TRUE(sink_.conn || sink_.packet);
}
void SinkContract::TearDown() {
  if (sink_.conn) sink_.conn->Close();
  if (sink_.packet) sink_.packet->Close();
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SinkContract);

// Reads end at once with an error, and stay ended; a write is swallowed
// whole or refused with an error, and leaves the caller's bytes alone.
TEST_P(SinkContract, ReadsEndAtOnceAndWritesAreSwallowedOrRefused) {
  auto data = detail::pattern(100, 5);
  const auto copy = data;
  uint8_t buf[64];
  if (auto& c = sink_.conn) {
    c->SetReadDeadline(detail::bound());
    for (int i = 0; i < 2; ++i) {
      auto r = c->Read(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err);
      EXPECT_FALSE(r.err.IsTimeout()) << r.err.Text();
    }
    auto w = c->Write(data);
    EXPECT_TRUE(w.err ? w.n < data.size() : w.n == data.size()) << w.n << " " << w.err.Text();
  }
  if (auto& p = sink_.packet) {
    p->SetReadDeadline(detail::bound());
    for (int i = 0; i < 2; ++i) {
      auto r = p->ReadFrom(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err);
      EXPECT_FALSE(r.err.IsTimeout()) << r.err.Text();
    }
    auto w = p->WriteTo(data, Addr::Udp({IP::V4(192, 0, 2, 1), 53}));
    EXPECT_TRUE(w.err ? w.n == 0 : w.n == data.size()) << w.n << " " << w.err.Text();
  }
  EXPECT_TRUE(data == copy) << "a write changed the caller's bytes";
}

TEST_P(SinkContract, CloseIsIdempotentAndLaterCallsFailClosed) {
  uint8_t buf[4] = {};
  if (auto& c = sink_.conn) {
    EXPECT_FALSE(c->Close());
    c->Close();
    EXPECT_TRUE(detail::closedError(c->Read(buf).err)) << c->Read(buf).err.Text();
    EXPECT_TRUE(detail::closedError(c->Write(buf).err)) << c->Write(buf).err.Text();
  }
  if (auto& p = sink_.packet) {
    EXPECT_FALSE(p->Close());
    p->Close();
    EXPECT_TRUE(detail::closedError(p->ReadFrom(buf).err)) << p->ReadFrom(buf).err.Text();
    auto to = Addr::Udp({IP::V4(192, 0, 2, 1), 53});
    EXPECT_TRUE(detail::closedError(p->WriteTo(buf, to).err)) << p->WriteTo(buf, to).err.Text();
  }
}

}  // namespace zantor::platform::net::nettest
