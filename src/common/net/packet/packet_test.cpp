/*
 * Checks which interfaces survive each wrapper, how long a held reference lives, and that locked
 * writes stay whole. Two fake connections stand in for real transports: one records datagrams in a
 * string, the other adds buffer operations that end in the same string. The UDP test uses real
 * loopback sockets instead. The last test writes from two threads through both write paths and
 * then parses the recorded string.
 */
#include "common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zantor::common::net::packet {
namespace {

using platform::bufio::BufferPacketConn;

// A packet transport carried over a stream: each datagram is written as a
// length byte and then its bytes, in two steps, as a framing layer would.
class streamPacketConn : public platform::net::PacketConn {
 public:
  // Guards one append, not a whole datagram, so concurrent WriteTo calls can still interleave
  // unless the wrapper serialises them.
  std::mutex mu;
  std::string stream;

  PacketResult ReadFrom(std::span<uint8_t>) override { return {0, {}, runtime::ErrEOF}; }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr&) override {
    // A five-byte datagram becomes the byte 5 and then its payload, six bytes in the stream. One
    // byte holds lengths up to 255.
    append(std::string(1, static_cast<char>(p.size())));
    // Invites another thread in between the length and the payload, which makes a missing lock
    // likely to show.
    std::this_thread::yield();
    append(std::string(p.begin(), p.end()));
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  void append(const std::string& s) {
    std::lock_guard lk(mu);
    stream += s;
  }
};

class bufferPacketConn final : public streamPacketConn, public BufferPacketConn {
 public:
  PacketResult ReadPacket(platform::buf::Buffer& b) override {
    b.WriteString("pkt");
    return {3, Addr::Named("udp", "example.com:53"), {}};
  }
  Error WritePacket(platform::buf::Buffer& b, const Addr& a) override {
    // Goes through the two-step WriteTo, so buffer writes can be cut apart just like plain ones.
    WriteTo(b.Bytes(), a);
    b.Release();
    return {};
  }
};

TEST(EnhancePacketConn, WrapsOnceAndKeepsWhatTheConnectionOffers) {
  auto plain = std::make_shared<streamPacketConn>();
  auto e = NewEnhancePacketConn(plain);
  EXPECT_EQ(NewEnhancePacketConn(e).get(), e.get()) << "never two extended wrappers";
  // The plain fake has no buffer operations, and the wrapper must not pretend otherwise.
  EXPECT_EQ(std::dynamic_pointer_cast<BufferPacketConn>(e), nullptr);

  auto withBuffers = NewEnhancePacketConn(std::make_shared<bufferPacketConn>());
  auto bpc = std::dynamic_pointer_cast<BufferPacketConn>(withBuffers);
  ASSERT_NE(bpc, nullptr);
  platform::buf::Buffer b = platform::buf::NewSize(16);
  EXPECT_EQ(bpc->ReadPacket(b).addr.String(), "example.com:53");

  auto up = std::dynamic_pointer_cast<platform::bufio::WithUpstream>(e)->Upstream();
  // The cast to void pointer gives the address of the complete object, whichever base class the
  // pointer came through.
  EXPECT_EQ(up.Identity(), dynamic_cast<const void*>(plain.get()));
}

TEST(EnhancePacketConn, TheUdpSocketKeepsItsOwnFace) {
  auto sock = platform::net::ListenUdp(*platform::net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  auto e = NewEnhancePacketConn(*sock);
  auto sys = std::dynamic_pointer_cast<platform::net::SyscallConn>(e);
  ASSERT_NE(sys, nullptr);
  // The same descriptor shows that the wrapper exposes the original socket and not a new one.
  EXPECT_EQ(sys->Fd(), (*sock)->Fd());
  EXPECT_NE(std::dynamic_pointer_cast<platform::net::Conn>(e), nullptr);
  EXPECT_EQ(e->LocalAddr(), (*sock)->LocalAddr());

  // WaitReadFrom hands a datagram over in pooled storage.
  auto peer = platform::net::ListenUdp(*platform::net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(peer.ok());
  // Sent before WaitReadFrom is called, since that call blocks until a datagram arrives.
  ASSERT_FALSE((*peer)->WriteTo(runtime::AsBytes("datagram"), e->LocalAddr()).err);
  auto r = e->WaitReadFrom();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "datagram");
  EXPECT_EQ(r.addr, (*peer)->LocalAddr());
  // Comes after the last use of r.data, which points into the released storage.
  r.release();
  e->Close();
  (*peer)->Close();
}

TEST(RefPacketConn, HoldsTheReferenceAndKeepsTheShape) {
  auto ref = std::make_shared<int>(7);
  std::weak_ptr<int> weak = ref;
  // Moving ref in leaves the wrapper as sole owner, so the weak pointer tells exactly when the
  // wrapper lets go.
  auto plain = NewRefPacketConn(std::make_shared<streamPacketConn>(), std::move(ref));
  auto buffered = NewRefPacketConn(std::make_shared<bufferPacketConn>(), std::make_shared<int>(8));
  EXPECT_EQ(std::dynamic_pointer_cast<BufferPacketConn>(plain), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<BufferPacketConn>(buffered), nullptr);
  EXPECT_FALSE(weak.expired());
  plain.reset();
  EXPECT_TRUE(weak.expired()) << "the reference goes with the connection";
}

TEST(ThreadSafePacketConn, DatagramsFromManyTasksStayWhole) {
  auto inner = std::make_shared<bufferPacketConn>();
  auto ts = NewThreadSafePacketConn(inner);
  EXPECT_NE(std::dynamic_pointer_cast<BufferPacketConn>(ts), nullptr);
  // Without this interface a copier finds no upstream writer to use in place of the locked one.
  EXPECT_EQ(std::dynamic_pointer_cast<platform::bufio::WriterWithUpstream>(ts), nullptr)
      << "writes are never routed past the lock";
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::bufio::ReaderWithUpstream>(ts)->ReaderReplaceable());
  EXPECT_EQ(std::dynamic_pointer_cast<BufferPacketConn>(
                NewThreadSafePacketConn(std::make_shared<streamPacketConn>())),
            nullptr);

  constexpr int kEach = 1000;
  // One thread uses WriteTo and the other WritePacket, so the check holds only if both methods
  // share one mutex.
  auto writer = [&](char c, bool buffers) {
    std::string d(5, c);
    for (int i = 0; i < kEach; ++i) {
      if (buffers) {
        platform::buf::Buffer b = platform::buf::NewSize(8);
        b.WriteString(d);
        std::dynamic_pointer_cast<BufferPacketConn>(ts)->WritePacket(b, {});
      } else {
        ts->WriteTo(runtime::AsBytes(d), {});
      }
    }
  };
  std::thread t1(writer, 'a', false), t2(writer, 'b', true);
  t1.join();
  t2.join();
  const std::string& s = inner->stream;
  // Two writers of 1000 datagrams at six bytes each make 12000 bytes; a lost append would show
  // here.
  ASSERT_EQ(s.size(), 2u * kEach * 6);
  int whole = 0;
  // Steps from one length byte to the next. An interleaved write would put a payload letter where
  // 5 belongs, or mix both letters in one body.
  for (size_t i = 0; i < s.size(); i += 6) {
    ASSERT_EQ(s[i], 5) << "a length byte at " << i;
    std::string body = s.substr(i + 1, 5);
    ASSERT_TRUE(body == "aaaaa" || body == "bbbbb") << "datagram at " << i << " was cut: " << body;
    ++whole;
  }
  EXPECT_EQ(whole, 2 * kEach);
}

}  // namespace
}  // namespace zantor::common::net::packet
