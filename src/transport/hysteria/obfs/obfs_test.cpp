/*
 * Tests the datagram wrappers over real loopback UDP sockets, and the bounded queue on its own.
 * The salted wrapper is checked first on plain buffers against a fixed vector, then inside a
 * connection whose peer is a raw socket, so exact wire bytes can be sent and inspected. The queue
 * test drives one blocked Pop from a second thread. At the end the shared packet-connection
 * contract runs with both ends wrapped by the same layer.
 */
#include "transport/hysteria/obfs/obfs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"
#include "transport/hysteria/obfs/packet_queue.h"

namespace zantor::transport::hysteria::obfs {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so sockets of parallel tests do not collide.
std::shared_ptr<net::UdpConn> localUdp() { return *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0")); }

// Two digits make one byte: "0fae" gives 0x0f, 0xae. An odd last digit is ignored.
std::vector<uint8_t> hexBytes(std::string_view h) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

TEST(HysteriaObfs, XPlusVectorAndSizes) {
  XPlusObfuscator x("k");
  uint8_t salt[kXPlusSaltLen];
  for (size_t i = 0; i < kXPlusSaltLen; ++i) salt[i] = uint8_t(i);
  std::vector<uint8_t> out(64);
  // SHA-256("k" || 00..0f) XOR "hello", computed apart from this code.
  size_t n = x.ObfuscateWithSalt(runtime::AsBytes("hello"), salt, out);
  // The salt leads the output in clear: 16 salt bytes and 5 encoded bytes give 21.
  out.resize(n);
  EXPECT_EQ(out, hexBytes("000102030405060708090a0b0c0d0e0faeac3ed068"));

  std::vector<uint8_t> payload(100);
  // As 31 is odd, the 100 bytes all differ modulo 256, so a shifted or swapped byte would show.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31);
  std::vector<uint8_t> wire(200), back(200);
  // 116 is the 16-byte salt and 100 payload bytes.
  ASSERT_EQ(x.Obfuscate(payload, wire), 116u);
  ASSERT_EQ(x.Deobfuscate(std::span(wire.data(), 116), back), 100u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back.begin()));
  // Salt only, or an output too short: nothing.
  EXPECT_EQ(x.Deobfuscate(std::span(wire.data(), 16), back), 0u);
  EXPECT_EQ(x.Deobfuscate(std::span(wire.data(), 116), std::span(back.data(), 99)), 0u);
  // Two datagrams of one payload differ (fresh salt each).
  std::vector<uint8_t> again(200);
  x.Obfuscate(payload, again);
  EXPECT_NE(std::vector<uint8_t>(wire.begin(), wire.begin() + 116), std::vector<uint8_t>(again.begin(), again.begin() + 116));

  DummyObfuscator d;
  // The dummy kind also returns 0 when the output is one byte short for decoding, while encoding
  // reports just the 10 bytes that fit.
  EXPECT_EQ(d.Deobfuscate(payload, std::span(back.data(), 99)), 0u);
  EXPECT_EQ(d.Obfuscate(payload, std::span(back.data(), 10)), 10u);
}

TEST(HysteriaObfs, ObfsConnDropsWhatDeobfuscatesToNothing) {
  auto a = localUdp(), b = localUdp();
  auto obfs = std::make_shared<XPlusObfuscator>("key");
  ObfsUDPConn c(a, obfs);
  // The deadline turns a lost datagram into a failed test instead of an endless wait.
  c.SetReadDeadline(runtime::DeadlineAfter(10s));
  // A bare salt first, then a real datagram.
  ASSERT_FALSE(b->WriteTo(std::vector<uint8_t>(16, 7), a->LocalAddr()).err);
  std::vector<uint8_t> wire(64);
  size_t n = obfs->Obfuscate(runtime::AsBytes("data"), wire);
  ASSERT_FALSE(b->WriteTo(std::span(wire.data(), n), a->LocalAddr()).err);
  std::vector<uint8_t> buf(100);
  // One call must skip the bare salt, which decodes to 0 bytes, and return the datagram behind it.
  // An empty result here would mean that the first one was passed on.
  auto r = c.ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "data");
  EXPECT_EQ(r.addr, b->LocalAddr());
  // Written: 16 bytes longer than the payload.
  ASSERT_FALSE(c.WriteTo(runtime::AsBytes("0123456789"), b->LocalAddr()).err);
  b->SetReadDeadline(runtime::DeadlineAfter(10s));
  auto got = b->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  // 16 bytes of salt and 10 of payload.
  EXPECT_EQ(got.n, 26u);
}

TEST(HysteriaObfs, WeChatHeaderAndSequence) {
  auto a = localUdp(), b = localUdp();
  auto c = std::make_shared<ObfsWeChatUDPConn>(a, std::make_shared<DummyObfuscator>());
  // NextSequence does not use the number up: the first datagram written below still carries it.
  uint32_t first = c->NextSequence();
  EXPECT_LT(first, 65536u);
  b->SetReadDeadline(runtime::DeadlineAfter(10s));
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(c->WriteTo(runtime::AsBytes("pay"), b->LocalAddr()).err);
    std::vector<uint8_t> buf(100);
    auto r = b->ReadFrom(buf);
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.n, 16u);
    uint32_t sn = first + i;
    // The header takes 13 bytes, with the sequence number big-endian in bytes 2 to 5 and rising by
    // one per datagram. The dummy kind leaves "pay" readable behind it, which makes 16.
    std::vector<uint8_t> want{0xa1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn),
                              0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30, 'p', 'a', 'y'};
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), want) << i;
  }
  // A datagram of the header alone reads as 0 bytes with no error; the
  // header of what is read is not checked.
  c->SetReadDeadline(runtime::DeadlineAfter(10s));
  ASSERT_FALSE(b->WriteTo(std::vector<uint8_t>(13, 0xee), a->LocalAddr()).err);
  std::vector<uint8_t> buf(100);
  auto r = c->ReadFrom(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
  std::vector<uint8_t> any(13, 0x55);
  any.push_back('z');
  ASSERT_FALSE(b->WriteTo(any, a->LocalAddr()).err);
  r = c->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 'z');
}

TEST(HysteriaObfs, PacketQueueDropsWhenFullAndEndsWaits) {
  PacketQueue<int> q(1024);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(q.TryPush(i));
  EXPECT_FALSE(q.TryPush(1024));  // the 1,025th is dropped
  int v = -1;
  // An error that tests false means success. Packets leave oldest first, and taking one frees the
  // slot for the next push.
  ASSERT_FALSE(q.Pop(v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(q.TryPush(7));
  // A wait ends with a deadline moved into the past, and with Close; each
  // comes once the Pop waits.
  PacketQueue<int> empty(4);
  // Runs act on another thread once the queue counts one blocked Pop, so the wake-up path is
  // tested and not the check at Pop's entry. The expectation is not fatal, so act still runs after
  // a failed wait and the main thread's Pop ends.
  auto whenWaiting = [&](std::function<void()> act) {
    return std::thread([&empty, act] {
      EXPECT_TRUE(net::nettest::Eventually([&empty] { return empty.Waiting() == 1; }, "the Pop waiting"));
      act();
    });
  };
  // Pop compares with >=, so a deadline of this very instant has passed when the waiter looks
  // again.
  std::thread mover = whenWaiting([&] { empty.SetDeadline(runtime::Now()); });
  EXPECT_TRUE(runtime::Is(empty.Pop(v), runtime::ErrDeadlineExceeded));
  mover.join();
  // Without this reset the next Pop would fail at once on the old deadline and never be counted as
  // waiting.
  empty.SetDeadline(runtime::kNoDeadline);
  std::thread closer = whenWaiting([&] { empty.Close(); });
  EXPECT_TRUE(runtime::Is(empty.Pop(v), runtime::ErrClosed));
  closer.join();
  // The queue is empty with room for four, so this refusal comes from Close alone.
  EXPECT_FALSE(empty.TryPush(1));
}

// Both ends wrapped alike, so the peer reads what the kind sent.
template <class Layer>
runtime::Result<net::nettest::PacketPair> hy1ObfsPair(ObfuscatorPtr o) {
  // Both ends share the one object o, and so the same key; the address returned is that of the
  // second end.
  auto a = localUdp(), b = localUdp();
  return net::nettest::PacketPair{std::make_shared<Layer>(a, o), std::make_shared<Layer>(b, o), b->LocalAddr()};
}

// The factory lambda builds new sockets and a new key object on every call, so no two pairs share
// state.
ZANTOR_PACKET_CONTRACT(HysteriaXPlusConn, [] { return hy1ObfsPair<ObfsUDPConn>(std::make_shared<XPlusObfuscator>("k")); });
ZANTOR_PACKET_CONTRACT(HysteriaWeChatConn,
                       [] { return hy1ObfsPair<ObfsWeChatUDPConn>(std::make_shared<XPlusObfuscator>("k")); });

}  // namespace
}  // namespace zantor::transport::hysteria::obfs
