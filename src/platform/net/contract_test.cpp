// The operating system's sockets in the connection contract suite.
#include "platform/net/nettest/contract.h"

#include <gtest/gtest-spi.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/net/nettest/lossy.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"

namespace zantor::platform::net {
namespace {

// A dialled UDP socket's stream face: one datagram a read or a write.
runtime::Result<nettest::DatagramPair> dialedUdpPair() {
  auto peer = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto c = DialUdp((*peer)->LocalAddr().addrPort);
  if (!c) return c.error();
  return nettest::DatagramPair{*c, *peer, nullptr};
}

// Sends n bytes from `from` to `to` and waits until to has something to read,
// so that whatever is sent to it next queues behind them.
runtime::Error sendAndWait(UdpConn& from, UdpConn& to, size_t n) {
  if (auto w = from.WriteTo(std::vector<uint8_t>(n, 0xee), to.LocalAddr()); w.err) return w.err;
  pollfd p{to.Fd(), POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return runtime::Error::New("test: the datagram did not arrive");
  return {};
}

// The same pairs with a datagram from a third socket already waiting at the
// peer, as when the port was another socket's a moment ago and traffic for
// that one is still coming.
runtime::Error strayTo(const PacketConnPtr& peer) {
  auto stray = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
  if (!stray) return stray.error();
  auto err = sendAndWait(**stray, dynamic_cast<UdpConn&>(*peer), 45);
  (*stray)->Close();
  return err;
}
runtime::Result<nettest::PacketPair> udpPairAmidStrays() {
  auto p = nettest::UdpPair();
  if (!p) return p;
  if (auto err = strayTo(p->peer)) return err;
  return p;
}
runtime::Result<nettest::DatagramPair> dialedUdpPairAmidStrays() {
  auto p = dialedUdpPair();
  if (!p) return p;
  if (auto err = strayTo(p->peer)) return err;
  return p;
}

ZANTOR_CONN_CONTRACT(Tcp, [] { return nettest::TcpPair(); });
ZANTOR_PACKET_CONTRACT(Udp, nettest::UdpPair);
ZANTOR_PACKET_CONTRACT(UdpAmidStrays, udpPairAmidStrays);
ZANTOR_DATAGRAM_CONTRACT(UdpDialed, dialedUdpPair);
ZANTOR_DATAGRAM_CONTRACT(UdpDialedAmidStrays, dialedUdpPairAmidStrays);

// What the suite's datagram read passes over and what fails it: a datagram
// other than the one sent may come first from a third socket, never from
// the path itself.
TEST(ExpectDatagram, PassesOverOnlyWhatAnotherSourceSent) {
  struct Case {
    const char* name;
    bool strayFromPath;   // the odd datagram comes from the path's socket
    bool sendWant;        // the path's datagram follows
    const char* failure;  // what the failure says; null: none
  } cases[] = {
      {"another source, then the datagram", false, true, nullptr},
      {"the path's own odd datagram first", true, true, "a torn, merged or extra datagram"},
      {"another source and nothing else", false, false, "came instead: 45 bytes from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    auto other = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    auto peer = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(path && other && peer);
    ASSERT_FALSE(sendAndWait(c.strayFromPath ? **path : **other, **peer, 45));
    const std::vector<uint8_t> want{1, 2, 3};
    if (c.sendWant) ASSERT_FALSE((*path)->WriteTo(want, (*peer)->LocalAddr()).err);
    // Only the case that waits for a datagram that never comes meets it.
    (*peer)->SetReadDeadline(
        runtime::DeadlineAfter(c.sendWant ? std::chrono::seconds(30) : std::chrono::milliseconds(200)));

    Addr from;
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      nettest::ExpectDatagram(**peer, want, &from);
    }
    if (!c.failure) {
      EXPECT_EQ(failures.size(), 0u);
      EXPECT_EQ(from, (*path)->LocalAddr());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.failure), std::string::npos)
        << failures.GetTestPartResult(0).message();
  }
}

// A kind that keeps one lock for the whole of a read and of a write: a
// write waits until a waiting read ends.
class oneLockPacketConn final : public PacketConn {
 public:
  explicit oneLockPacketConn(PacketConnPtr inner) : inner_(std::move(inner)) {}
  PacketResult ReadFrom(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    return inner_->ReadFrom(p);
  }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& addr) override {
    std::lock_guard lk(mu_);
    return inner_->WriteTo(p, addr);
  }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  PacketConnPtr inner_;
  std::mutex mu_;
};

// What the suite's case of a read beside a write fails: a path that loses
// most datagrams, and a kind whose write waits for a waiting read.
TEST(ExpectReadAndWriteAtOnce, FailsAKindThatLosesMostOrHoldsAWriteBehindARead) {
  struct Case {
    const char* name;
    std::function<PacketConnPtr(PacketConnPtr)> wrap;
    bool fails;
  } cases[] = {
      {"a socket", [](PacketConnPtr c) { return c; }, false},
      {"three in four lost",
       [](PacketConnPtr c) {
         return std::make_shared<nettest::LossyPacketConn>(c, nettest::Lossy{.drop = 0.75});
       },
       true},
      {"one lock for reads and writes",
       [](PacketConnPtr c) { return std::make_shared<oneLockPacketConn>(c); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = nettest::UdpPair();
    ASSERT_TRUE(p) << p.error().Text();
    p->conn = c.wrap(p->conn);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      nettest::ExpectReadAndWriteAtOnce(*p);
    }
    p->conn->Close();
    if (!c.fails) {
      EXPECT_EQ(failures.size(), 0u);
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("echoes of 200 datagrams"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
  }
}

}  // namespace
}  // namespace zantor::platform::net
