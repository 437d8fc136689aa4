// The QUIC client against an independent server (quic-go from Debian): the
// handshake, large transfers both ways, datagrams, Retry, stream resets,
// application close codes and deadlines.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <deque>
#include <optional>
#include <random>
#include <filesystem>
#include <thread>

#include "peers.h"
#include "qpeer.h"
#include "platform/h3/client.h"
#include "platform/net/nettest/lossy.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"
#include "platform/quic/connection.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "runtime/io.h"
#include "transport/tuic/common/quic.h"

namespace zantor::platform::quic {
namespace {

using namespace std::chrono_literals;

uint8_t Pattern(uint64_t off) { return uint8_t(off * 7 + 3); }

runtime::Error ReadAll(net::Conn& c, Bytes& out) {
  Bytes buf(16384);
  for (;;) {
    auto r = c.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(r.n));
    if (r.err) return runtime::Is(r.err, runtime::ErrEOF) ? runtime::Error{} : r.err;
  }
}

std::string ReadLine(net::Conn& c) {
  std::string s;
  uint8_t b;
  while (true) {
    auto r = c.Read(std::span<uint8_t>(&b, 1));
    if (r.err || r.n == 0) break;
    if (b == '\n') break;
    s.push_back(char(b));
  }
  return s;
}

class QuicInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new QuicPeer(false);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(peer_ && peer_->Error().empty()) << (peer_ ? peer_->Error() : ""); }
  static QuicPeer* peer_;
};
QuicPeer* QuicInterop::peer_ = nullptr;

TEST_F(QuicInterop, DownloadsSixteenMebibytesIntact) {
  auto c = DialPeer(peer_->Port());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->TLSState().negotiatedProtocol, "qtest");
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const uint64_t total = 16 << 20;
  std::string cmd = "SIZE " + std::to_string(total) + "\n";
  ASSERT_FALSE((*s)->Write(runtime::AsBytes(cmd)).err);
  ASSERT_FALSE((*s)->CloseWrite());
  Bytes buf(64 * 1024);
  uint64_t got = 0;
  bool intact = true;
  for (;;) {
    auto r = (*s)->Read(buf);
    for (size_t i = 0; i < r.n; i++) intact &= buf[i] == Pattern(got + i);
    got += r.n;
    if (r.err) {
      EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
      break;
    }
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(intact);
  (*s)->Close();
  EXPECT_FALSE((*c)->CloseWithError(0, ""));
}

// The owner task runs when there is work: a datagram batch, a caller's
// wake-up or a timer that is due. A timer it cannot act on (an ACK owed in a
// space whose keys are not there yet, a pacing time while the congestion
// window is full) must not bring it straight back, or it spins on the CPU
// and holds the connection's lock against the streams (the core's tests
// check its timers packet by packet). Counted, not timed: every turn of the
// loop is explained by packets or calls, and a download sends no more than
// one datagram for two it receives.
TEST_F(QuicInterop, TheOwnerTaskTurnsOnlyForWork) {
  auto c = DialPeer(peer_->Port());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto turnsPerPacket = [](const Connection::Stats& a, const Connection::Stats& b) {
    double packets = double((b.packetsSent - a.packetsSent) + (b.packetsReceived - a.packetsReceived));
    return double(b.wakeups - a.wakeups) / std::max(packets, 1.0);
  };
  // The handshake's turns: one per datagram read (the TLS state machine
  // runs inside them), and timers.
  auto atStart = (*c)->GetStats();
  EXPECT_LE(turnsPerPacket(Connection::Stats{}, atStart), 3.0) << atStart.wakeups << " turns for the handshake";

  // A download held by the congestion window and the pacer.
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(runtime::AsBytes("SIZE 4194304\n")).err);
  ASSERT_FALSE((*s)->CloseWrite());
  Bytes all;
  EXPECT_FALSE(ReadAll(**s, all));
  EXPECT_EQ(all.size(), 4194304u);
  // One acknowledgement for two packets at most (fewer when a read takes
  // several); the request and a window update or two go beside them. A
  // busy machine adds acknowledgements of one packet, when the peer or this
  // process stalls past the delayed-ACK timer or a datagram is lost: those
  // are counted apart.
  auto afterDownload = (*c)->GetStats();
  EXPECT_LE(double(afterDownload.datagramsSent - atStart.datagramsSent),
            0.5 * double(afterDownload.datagramsReceived - atStart.datagramsReceived) +
                double(afterDownload.loneAcksSent - atStart.loneAcksSent) + 8)
      << afterDownload.loneAcksSent - atStart.loneAcksSent << " acknowledgements of one packet";
  // An upload: every Write wakes the owner, which then finds the window
  // full more often than not.
  auto u = (*c)->OpenStream();
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE((*u)->Write(runtime::AsBytes("SUM\n")).err);
  Bytes data(4 << 20);
  for (size_t k = 0; k < data.size(); k++) data[k] = Pattern(k);
  for (size_t off = 0; off < data.size(); off += 64 * 1024) {
    ASSERT_FALSE((*u)->Write(std::span(data).subspan(off, 64 * 1024)).err);
  }
  ASSERT_FALSE((*u)->CloseWrite());
  EXPECT_EQ(ReadLine(**u), std::to_string(4 << 20) + " 0");
  auto afterTransfers = (*c)->GetStats();
  EXPECT_LE(turnsPerPacket(atStart, afterTransfers), 2.0) << afterTransfers.wakeups - atStart.wakeups << " turns";
  (*c)->CloseWithError(0, "");
}

TEST_F(QuicInterop, UploadsAndEchoesOnParallelStreams) {
  auto c = DialPeer(peer_->Port());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Four uploads of 4 MiB at once; the peer checks every byte.
  std::vector<std::thread> ts;
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] {
      auto s = (*c)->OpenStream();
      if (!s) return;
      Bytes data(4 << 20);
      for (size_t k = 0; k < data.size(); k++) data[k] = Pattern(k);
      (*s)->Write(runtime::AsBytes("SUM\n"));
      (*s)->Write(data);
      (*s)->CloseWrite();
      answers[i] = ReadLine(**s);
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, std::to_string(4 << 20) + " 0");

  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(runtime::AsBytes("ECHO\nhello quic")).err);
  ASSERT_FALSE((*s)->CloseWrite());
  Bytes all;
  EXPECT_FALSE(ReadAll(**s, all));
  EXPECT_EQ(std::string(all.begin(), all.end()), "hello quic");
  // Many short exchanges: streams both sides finished are forgotten, so a
  // long connection does not keep them all.
  for (int i = 0; i < 200; i++) {
    auto e = (*c)->OpenStream();
    ASSERT_TRUE(e.ok()) << e.error().Text();
    ASSERT_FALSE((*e)->Write(runtime::AsBytes("ECHO\nx")).err);
    (*e)->CloseWrite();
    Bytes got;
    ASSERT_FALSE(ReadAll(**e, got));
    (*e)->Close();
  }
  // Forgotten once the peer has acknowledged both ends.
  EXPECT_TRUE(net::nettest::Eventually([&] { return (*c)->TrackedStreams() <= 10; }, "the streams forgotten"));
  (*c)->CloseWithError(0, "");
}

// A UDP socket that tells when a read waits in it, passing everything on
// (its batches too).
class WatchedUdp : public net::PacketConn, public net::BatchPacketConn {
 public:
  explicit WatchedUdp(std::shared_ptr<net::UdpConn> inner) : inner_(std::move(inner)) {}
  // Waits until a read has been waiting since the last call (or until).
  bool WaitForAReader(runtime::TimePoint until) {
    std::unique_lock lk(mu_);
    bool got = runtime::detail::WaitUntil(cv_, lk, until, [&] { return reading_ && entered_ > seen_; });
    seen_ = entered_;
    return got;
  }
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    Reading r(*this);
    return inner_->ReadFrom(p);
  }
  runtime::Result<size_t> ReadBatch(std::span<Message> msgs) override {
    Reading r(*this);
    return inner_->ReadBatch(msgs);
  }
  WriteResult WriteBatch(std::span<const std::span<const uint8_t>> d, const net::Addr& to) override {
    return inner_->WriteBatch(d, to);
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override { return inner_->WriteTo(p, addr); }
  runtime::Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  struct Reading {
    WatchedUdp& w;
    explicit Reading(WatchedUdp& u) : w(u) {
      std::lock_guard lk(w.mu_);
      w.reading_ = true;
      w.entered_++;
      w.cv_.notify_all();
    }
    ~Reading() {
      std::lock_guard lk(w.mu_);
      w.reading_ = false;
    }
  };
  std::shared_ptr<net::UdpConn> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  uint64_t entered_ = 0, seen_ = 0;
};

// The owner task sleeps in its socket's read with only the idle timer due:
// a write must wake it there, or it waits for the idle timeout (far beyond
// the read deadline here). Every other exchange starts once the owner
// waits in that read; back-to-back exchanges race the wake-up with the
// owner's own turns.
TEST_F(QuicInterop, AWriteWakesTheOwnerAsleepInItsRead) {
  Config cfg = TestConfig();
  cfg.idleTimeout = 120s;
  auto udp = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(udp.ok());
  auto watched = std::make_shared<WatchedUdp>(*udp);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
  auto c = Connection::Dial(ctx, watched, *net::AddrPort::Parse("127.0.0.1:" + std::to_string(peer_->Port())), cfg);
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  for (int i = 0; i < 40; i++) {
    if (i % 2 == 0) EXPECT_TRUE(watched->WaitForAReader(runtime::Now() + 10s));
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->SetReadDeadline(runtime::DeadlineAfter(10s)));
    ASSERT_FALSE((*s)->Write(runtime::AsBytes("ECHO\nping")).err);
    uint8_t buf[4];
    auto r = runtime::ReadFull(**s, buf);
    ASSERT_FALSE(r.err) << "exchange " << i << ": " << r.err.Text();
    EXPECT_EQ(std::string(buf, buf + 4), "ping");
    (*s)->Close();
  }
  (*c)->CloseWithError(0, "");
}

TEST_F(QuicInterop, EchoesDatagramsAndRefusesOversizedOnes) {
  auto c = DialPeer(peer_->Port());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  uint64_t max = (*c)->MaxDatagramPayload();
  ASSERT_GT(max, 1000u);
  Bytes big(max + 1, 'x');
  auto err = (*c)->SendDatagram(big);
  ASSERT_TRUE(err);
  auto* d = runtime::As<DatagramTooLargeDetail>(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->maxPayload, max);
  // Datagrams may be lost: send a few until one comes back.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 5s);
  Bytes ping = {'p', 'i', 'n', 'g'};
  bool echoed = false;
  for (int i = 0; i < 5 && !echoed; i++) {
    ASSERT_FALSE((*c)->SendDatagram(ping));
    auto [c1, cancel1] = runtime::WithTimeout(ctx, 1s);
    auto r = (*c)->ReceiveDatagram(c1);
    cancel1();
    echoed = r.ok() && *r == ping;
  }
  cancel();
  EXPECT_TRUE(echoed);
  (*c)->CloseWithError(0, "");
}

TEST_F(QuicInterop, ResetsCloseCodesAndDeadlines) {
  auto c = DialPeer(peer_->Port());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(runtime::AsBytes("RESET 7\n")).err);
  uint8_t b[16];
  auto r = (*s)->Read(b);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "stream 0 canceled by remote with error code 7");

  // A read with nothing coming ends at its deadline.
  auto quiet = (*c)->OpenStream();
  ASSERT_TRUE(quiet.ok());
  ASSERT_FALSE((*quiet)->Write(runtime::AsBytes("ECHO\n")).err);
  (*quiet)->SetReadDeadline(runtime::Now() + 100ms);
  r = (*quiet)->Read(b);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
  (*quiet)->SetReadDeadline(runtime::kNoDeadline);

  // The peer's close wakes the blocked reader with the application code.
  std::thread reader([&] {
    auto rr = (*quiet)->Read(b);
    auto* d = runtime::As<ApplicationErrorDetail>(rr.err);
    EXPECT_TRUE(d && d->code == 9 && d->remote) << rr.err.Text();
  });
  auto closer = (*c)->OpenStream();
  ASSERT_TRUE(closer.ok());
  ASSERT_FALSE((*closer)->Write(runtime::AsBytes("CLOSE 9\n")).err);
  reader.join();
  auto* d = runtime::As<ApplicationErrorDetail>((*c)->Err());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 9u);
  EXPECT_TRUE((*c)->Context().Done()->Wait(runtime::Now() + 5s));
}


class UdpDialer : public transport::tuic::common::PacketDialer {
 public:
  runtime::Result<net::PacketConnPtr> ListenPacket(const runtime::Context&, std::string_view, std::string_view,
                                                   const net::AddrPort&) override {
    auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!pc) return pc.error();
    return net::PacketConnPtr(*pc);
  }
};

// The engine's dial path: the engine dialer with an address literal, then
// each of the engine's controllers installed by name, then a 16 MiB transfer
// that the controller paces from its first packets to the last.
TEST_F(QuicInterop, DialQuicThroughTheEngineDialerWithEachController) {
  for (const char* name : {"cubic", "new_reno", "zad_ezed_o1", "bbr", "ved_odor_o2"}) {
    SCOPED_TRACE(name);
    auto r = transport::tuic::common::DialQuic(runtime::Background(), "127.0.0.1:" + std::to_string(peer_->Port()),
                                               {}, std::make_shared<UdpDialer>(), TestConfig(), false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    transport::tuic::common::SetCongestionController(*r->conn, name, 0, "standard");
    auto s = r->conn->OpenStream();
    ASSERT_TRUE(s.ok());
    constexpr size_t kSize = 16 << 20;
    ASSERT_FALSE((*s)->Write(runtime::AsBytes("SIZE " + std::to_string(kSize) + "\n")).err);
    Bytes all;
    auto err = ReadAll(**s, all);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(all.size(), kSize);
    r->conn->CloseWithError(0, "");
  }
}

TEST(QuicInteropRetry, HandshakeThroughRetry) {
  QuicPeer peer(true);
  ASSERT_TRUE(peer.Error().empty()) << peer.Error();
  auto c = DialPeer(peer.Port());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(runtime::AsBytes("SIZE 100000\n")).err);
  Bytes all;
  EXPECT_FALSE(ReadAll(**s, all));
  EXPECT_EQ(all.size(), 100000u);
  (*c)->CloseWithError(0, "");
}

TEST(QuicInteropErrors, NoServerTimesOutAndFreesTheSocket) {
  Config cfg = TestConfig();
  cfg.handshakeTimeout = 300ms;
  uint16_t port = peers::FreePort(SOCK_DGRAM);
  auto c = DialPeer(port, cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().IsTimeout()) << c.error().Text();
}

// HTTP/3 against two independent servers: quic-go's http3 package and
// ngtcp2's example server (gtlsserver, serving files).
class H3Interop : public ::testing::Test {
 protected:
  static runtime::Result<std::pair<int, Bytes>> Get(h3::ClientConn& c, const std::string& path,
                                                    std::string method = "GET", Bytes body = {},
                                                    h3::Fields headers = {}) {
    h3::Request req;
    req.method = method;
    req.authority = "localhost";
    req.path = path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 30s);
    auto r = c.RoundTrip(ctx, req);
    cancel();
    if (!r) return r.error();
    Bytes all;
    if (auto err = ReadAll(*r->body, all)) return err;
    return std::pair{r->status, std::move(all)};
  }
};

bool IsPattern(const Bytes& b) {
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i] != Pattern(i)) return false;
  }
  return true;
}

TEST_F(H3Interop, QuicGoServerAnswersRequests) {
  QuicPeer peer(false, true);
  ASSERT_TRUE(peer.Error().empty()) << peer.Error();
  auto c = DialH3(peer.Port());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 5s);
  ASSERT_FALSE((*c)->WaitSettings(ctx));
  cancel();
  // This server version announces datagrams under the draft's number.
  EXPECT_EQ((*c)->PeerSetting(h3::kSettingH3Datagram) | (*c)->PeerSetting(h3::kSettingH3DatagramDraft04), 1u);

  auto big = Get(**c, "/size/" + std::to_string(16 << 20));
  ASSERT_TRUE(big.ok()) << big.error().Text();
  EXPECT_EQ(big->first, 200);
  EXPECT_EQ(big->second.size(), size_t(16 << 20));
  EXPECT_TRUE(IsPattern(big->second));

  h3::Request req;
  req.method = "POST";
  req.authority = "localhost";
  req.path = "/echo";
  req.headers = {{"x-echo", "Mixed Case Value"}};
  req.body = Bytes(100000, 'z');
  auto [ctx2, cancel2] = runtime::WithTimeout(runtime::Background(), 30s);
  auto r = (*c)->RoundTrip(ctx2, req);
  cancel2();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  bool sawEcho = false;
  for (const auto& h : r->headers) sawEcho |= h.name == "x-echo" && h.value == "Mixed Case Value";
  EXPECT_TRUE(sawEcho);
  Bytes body;
  ASSERT_FALSE(ReadAll(*r->body, body));
  EXPECT_EQ(body, req.body);

  auto nf = Get(**c, "/status/404");
  ASSERT_TRUE(nf.ok());
  EXPECT_EQ(nf->first, 404);
  (*c)->Close();
}

class Ngtcp2Server {
 public:
  explicit Ngtcp2Server(bool validate, uint16_t port = 0) {
    pki_ = std::make_unique<peers::TestPKI>(dir_.Path());
    peers::LeafRequest lr;
    lr.dnsNames = {"localhost"};
    auto leaf = pki_->Leaf("ng", lr);
    std::string bin = peers::FindProgram("gtlsserver");
    if (bin.empty()) {
      error_ = "ngtcp2-server is not installed (scripts/deps.txt)";
      return;
    }
    std::filesystem::create_directories(dir_.File("htdocs"));
    Bytes data(16 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = Pattern(i);
    std::string f = dir_.File("htdocs/big");
    FILE* fp = fopen(f.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
    dir_.Write("htdocs/small", "hello from ngtcp2\n");
    port_ = port ? port : peers::FreePort(SOCK_DGRAM);
    std::vector<std::string> argv = {bin, "-q", "--no-quic-dump", "--no-http-dump", "-d", dir_.File("htdocs"),
                                     "127.0.0.1", std::to_string(port_), leaf.key, leaf.cert};
    if (validate) argv.insert(argv.begin() + 1, "-V");
    daemon_ = std::make_unique<peers::Daemon>(argv, dir_.File("ng.log"));
    if (!peers::WaitUdp(port_)) error_ = "gtlsserver did not start: " + daemon_->Log();
  }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }

 private:
  peers::ScratchDir dir_;
  std::unique_ptr<peers::TestPKI> pki_;
  std::unique_ptr<peers::Daemon> daemon_;
  uint16_t port_ = 0;
  std::string error_;
};

TEST_F(H3Interop, Ngtcp2ServerServesFilesWithAndWithoutRetry) {
  for (bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "with Retry" : "without Retry");
    Ngtcp2Server srv(validate);
    ASSERT_TRUE(srv.Error().empty()) << srv.Error();
    auto c = DialH3(srv.Port(), false);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto small = Get(**c, "/small");
    ASSERT_TRUE(small.ok()) << small.error().Text();
    EXPECT_EQ(small->first, 200);
    EXPECT_EQ(std::string(small->second.begin(), small->second.end()), "hello from ngtcp2\n");
    if (!validate) {
      auto big = Get(**c, "/big");
      ASSERT_TRUE(big.ok()) << big.error().Text();
      EXPECT_EQ(big->second.size(), size_t(16 << 20));
      EXPECT_TRUE(IsPattern(big->second));
    }
    auto missing = Get(**c, "/nothing-here");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->first, 404);
    (*c)->Close();
  }
}

// Holds every datagram from the server back until Open(): while it is
// shut the handshake cannot complete, so whatever the client sends then
// goes in 0-RTT packets or not at all.
class GatedPacketConn : public net::PacketConn {
 public:
  explicit GatedPacketConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // A packet that arrives while the gate is shut is held, not lost; the
  // read still ends at its deadline, or when the deadline moves, as the
  // connection's owner expects of every packet connection.
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    std::unique_lock lk(mu_);
    if (!held_) {
      lk.unlock();
      Bytes buf(65536);
      auto r = inner_->ReadFrom(buf);
      lk.lock();
      if (r.err) return r;
      buf.resize(r.n);
      held_ = Held{std::move(buf), r.addr};
    }
    const uint64_t moves = deadlineMoves_;
    while (!open_) {
      if (deadlineMoves_ != moves) return {0, {}, runtime::ErrDeadlineExceeded};
      if (deadline_ != runtime::TimePoint{} && deadline_ != runtime::kNoDeadline) {
        if (runtime::Now() >= deadline_) return {0, {}, runtime::ErrDeadlineExceeded};
        cv_.wait_until(lk, deadline_);
      } else {
        cv_.wait(lk);
      }
    }
    const size_t n = std::min(p.size(), held_->data.size());
    std::copy_n(held_->data.begin(), n, p.begin());
    net::PacketResult r{n, held_->addr, {}};
    held_.reset();
    return r;
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override { return inner_->WriteTo(p, addr); }
  runtime::Error Close() override {
    Open();
    return inner_->Close();
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      deadline_ = t;
      deadlineMoves_++;
      cv_.notify_all();
    }
    return inner_->SetReadDeadline(t);
  }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  struct Held {
    Bytes data;
    net::Addr addr;
  };
  net::PacketConnPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::optional<Held> held_;
  runtime::TimePoint deadline_{};
  uint64_t deadlineMoves_ = 0;
};

// Counts the tickets stored, and lets a test wait for the next.
class CountingSessionCache : public utls::ClientSessionCache {
 public:
  std::shared_ptr<utls::ClientSessionState> Get(const std::string& key) override { return inner_->Get(key); }
  void Put(const std::string& key, std::shared_ptr<utls::ClientSessionState> s) override {
    inner_->Put(key, s);
    std::lock_guard lk(mu_);
    if (s) puts_++;
    cv_.notify_all();
  }
  int Puts() {
    std::lock_guard lk(mu_);
    return puts_;
  }
  // Whether more than before tickets came by until.
  bool WaitForMore(int before, runtime::TimePoint until) {
    std::unique_lock lk(mu_);
    return runtime::detail::WaitUntil(cv_, lk, until, [&] { return puts_ > before; });
  }

 private:
  std::shared_ptr<utls::ClientSessionCache> inner_ = utls::NewLRUClientSessionCache();
  std::mutex mu_;
  std::condition_variable cv_;
  int puts_ = 0;
};

// A ticket from a first connection lets the next one send its request in
// 0-RTT packets, which ngtcp2's server takes; after a server restart (new
// ticket keys) the same 0-RTT request is refused and goes again in 1-RTT.
TEST_F(H3Interop, Ngtcp2ServerTakes0RTTWithAStoredTicket) {
  auto srv = std::make_unique<Ngtcp2Server>(false);
  ASSERT_TRUE(srv->Error().empty()) << srv->Error();
  const uint16_t port = srv->Port();
  auto cache = std::make_shared<CountingSessionCache>();
  Config cfg = TestConfig();
  cfg.tls.nextProtos = {"h3"};
  h3::SetServerStreamLimits(cfg);
  cfg.enableDatagrams = false;
  cfg.tls.clientSessionCache = cache;
  cfg.enable0RTT = true;
  auto waitTicket = [&](int before) { return cache->WaitForMore(before, runtime::Now() + 20s); };

  {
    auto c = DialPeer(port, cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto h = h3::ClientConn::New(*c, {});
    ASSERT_TRUE(h.ok());
    auto small = Get(**h, "/small");
    ASSERT_TRUE(small.ok()) << small.error().Text();
    EXPECT_EQ((*c)->GetStats().zeroRttPacketsSent, 0u);  // no ticket yet
    ASSERT_TRUE(waitTicket(0)) << "no session ticket from the server";
    (*h)->Close();
  }

  auto early = [&](bool accepted) {
    int tickets = cache->Puts();
    auto pc = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(pc.ok());
    auto gate = std::make_shared<GatedPacketConn>(*pc);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
    auto c = Connection::Dial(ctx, gate, *net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)), cfg);
    cancel();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto h = h3::ClientConn::New(*c, {});
    ASSERT_TRUE(h.ok());
    std::optional<runtime::Result<std::pair<int, Bytes>>> got;
    std::thread fetch([&] { got = Get(**h, "/small"); });
    // The request (on the second stream, after the control stream) leaves
    // before any server packet is let in.
    auto sent = [&] {
      return (*c)->TrackedStreams() >= 2 && !(*c)->StreamDataPending() && (*c)->GetStats().zeroRttPacketsSent > 0;
    };
    EXPECT_TRUE(net::nettest::Eventually(sent, "the 0-RTT request sent"));
    gate->Open();
    fetch.join();
    ASSERT_TRUE(got && got->ok()) << (got ? got->error().Text() : "");
    EXPECT_EQ((*got)->first, 200);
    EXPECT_EQ(std::string((*got)->second.begin(), (*got)->second.end()), "hello from ngtcp2\n");
    ASSERT_FALSE((*c)->WaitHandshake(runtime::Background()));
    auto st = (*c)->TLSState();
    EXPECT_EQ(st.didResume, accepted);
    EXPECT_EQ(st.earlyDataAccepted, accepted);
    EXPECT_TRUE(waitTicket(tickets));
    (*h)->Close();
  };
  {
    SCOPED_TRACE("accepted");
    early(true);
  }
  srv.reset();
  srv = std::make_unique<Ngtcp2Server>(false, port);
  ASSERT_TRUE(srv->Error().empty()) << srv->Error();
  {
    SCOPED_TRACE("rejected after a restart");
    early(false);
  }
}

TEST_F(QuicInterop, TransfersSurviveLossReorderingAndDuplication) {
  // The kernel here has no netem: a relay in front of the peer loses 5 % of
  // the datagrams each way, holds back 10 % behind the next one and sends
  // 1 % twice, with fixed seeds so the pattern repeats.
  net::nettest::LossyRelay relay(peer_->Port(), {.drop = 0.05, .reorder = 0.10, .duplicate = 0.01, .seed = 1});
  auto udp = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(udp.ok());
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 30s);
  Config cfg = TestConfig();
  cfg.handshakeTimeout = 20s;
  auto c = Connection::Dial(ctx, *udp, *net::AddrPort::Parse("127.0.0.1:" + std::to_string(relay.Port())), cfg);
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*c)->OpenStream();
  ASSERT_TRUE(s.ok());
  const uint64_t total = 16 << 20;
  ASSERT_FALSE((*s)->Write(runtime::AsBytes("SIZE " + std::to_string(total) + "\n")).err);
  (*s)->CloseWrite();
  Bytes buf(65536);
  uint64_t got = 0;
  bool intact = true;
  for (;;) {
    auto r = (*s)->Read(buf);
    for (size_t i = 0; i < r.n; i++) intact &= buf[i] == Pattern(got + i);
    got += r.n;
    if (r.err) {
      EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
      break;
    }
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(intact);

  auto up = (*c)->OpenStream();
  ASSERT_TRUE(up.ok());
  Bytes data(4 << 20);
  for (size_t k = 0; k < data.size(); k++) data[k] = Pattern(k);
  ASSERT_FALSE((*up)->Write(runtime::AsBytes("SUM\n")).err);
  ASSERT_FALSE((*up)->Write(data).err);
  (*up)->CloseWrite();
  EXPECT_EQ(ReadLine(**up), std::to_string(data.size()) + " 0");
  EXPECT_GT((*c)->GetStats().packetsLost, 0u);
  (*c)->CloseWithError(0, "");
}

// DNS over QUIC through the test peer relaying to dnsmasq.
TEST(DoQInterop, ResolvesAndReusesTheConnection) {
  peers::ScratchDir dir;
  uint16_t dnsPort = peers::FreePort();
  peers::Dnsmasq dnsmasq(dir, dnsPort, {{"doq.test", "10.1.2.3"}});
  ASSERT_TRUE(dnsmasq.Ready()) << "dnsmasq did not start";
  QuicPeer peer(false, false, {"-doq", "127.0.0.1:" + std::to_string(dnsPort)});
  ASSERT_TRUE(peer.Error().empty()) << peer.Error();
  auto client = dns::newDoQ("127.0.0.1:" + std::to_string(peer.Port()), nullptr, {{"skip-cert-verify", "true"}},
                            nullptr, "");
  for (uint16_t id : {0x1234, 0x4321}) {
    dnsmsg::Msg q;
    q.SetQuestion("doq.test.", dnsmsg::TypeA);
    q.hdr.id = id;
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
    auto r = client->ExchangeContext(ctx, q);
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->hdr.id, id);
    ASSERT_EQ(r->answer.size(), 1u);
    auto* a = std::get_if<dnsmsg::A>(&r->answer[0].data);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->addr, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  }
  EXPECT_EQ(client->Dials(), 1u);
  // A too-large query fails before anything is sent (our packer already
  // refuses messages past 65535 bytes).
  dnsmsg::Msg big;
  big.SetQuestion("doq.test.", dnsmsg::TypeA);
  for (int i = 0; i < 1000; i++) {
    big.answer.push_back(dnsmsg::NewA(std::to_string(i) + std::string(55, 'a') + ".test.", 1, {1, 2, 3, 4}));
  }
  auto r = client->ExchangeContext(runtime::Background(), big);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("too large"), std::string::npos) << r.error().Text();
  EXPECT_EQ(client->Dials(), 1u);
  client->Close();
}

// DNS over HTTP/3 through the test peer's HTTP/3 server relaying to
// dnsmasq: with HTTP/3 alone, and with HTTP/2 offered too but no TLS server
// there (the TLS probe fails, so HTTP/3 is used).
TEST(DoH3Interop, ResolvesOverHttp3) {
  peers::ScratchDir dir;
  uint16_t dnsPort = peers::FreePort();
  peers::Dnsmasq dnsmasq(dir, dnsPort, {{"doh3.test", "10.4.5.6"}});
  ASSERT_TRUE(dnsmasq.Ready()) << "dnsmasq did not start";
  QuicPeer peer(false, true, {"-doq", "127.0.0.1:" + std::to_string(dnsPort)});
  ASSERT_TRUE(peer.Error().empty()) << peer.Error();
  std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/dns-query";
  for (bool h3Only : {true, false}) {
    SCOPED_TRACE(h3Only ? "h3 alone" : "h3 and h2 offered");
    dns::Params params = {{"skip-cert-verify", "true"}};
    if (h3Only) params["h3"] = "true";
    auto client = dns::newDoHClient(url, nullptr, true, params, nullptr, "");
    dnsmsg::Msg q;
    q.SetQuestion("doh3.test.", dnsmsg::TypeA);
    q.hdr.id = 777;
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
    auto r = client->ExchangeContext(ctx, q);
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(client->UsingHTTP3());
    EXPECT_EQ(r->hdr.id, 777);
    ASSERT_EQ(r->answer.size(), 1u);
    auto* a = std::get_if<dnsmsg::A>(&r->answer[0].data);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->addr, (std::array<uint8_t, 4>{10, 4, 5, 6}));
    client->Close();
  }
}

}  // namespace
}  // namespace zantor::platform::quic
