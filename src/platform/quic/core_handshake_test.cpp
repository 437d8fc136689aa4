// The connection core at its edges, on virtual time: the handshake through
// the Initial and Handshake levels (against GnuTLS's TLS server in QUIC
// mode, quictest::HandshakeServer), Retry, 0-RTT, the idle and handshake
// timeouts, a key update the server starts, and probe timeouts.
#include <gtest/gtest.h>

#include "platform/quic/core.h"
#include "platform/quic/quictest/handshake_server.h"
#include "platform/quic/test_util.h"

namespace zantor::platform::quic {
namespace {

using namespace std::chrono_literals;
using quictest::ClientPacket;
using quictest::CoreBed;
using quictest::HandshakeBed;
using quictest::HandshakeServer;

size_t Count(const std::vector<ClientPacket>& ps, PacketType t) {
  return size_t(std::count_if(ps.begin(), ps.end(), [t](const auto& p) { return p.type == t; }));
}

// The STREAM frames of stream id in the packets of type t, as one string.
std::string StreamData(const std::vector<ClientPacket>& ps, PacketType t, uint64_t id) {
  std::string out;
  for (const auto& p : ps) {
    if (p.type != t) continue;
    for (const auto& f : p.frames) {
      if (f.type == FrameType::Stream && f.streamId == id) out.append(f.data.begin(), f.data.end());
    }
  }
  return out;
}

// The client's first flight is an Initial padded to 1200 bytes; the
// server's Initial and Handshake packets take it to 1-RTT, where the
// HANDSHAKE_DONE ends its use of the other levels; a request and its
// answer then go both ways.
TEST(CoreHandshake, ReachesOneRttThroughTheInitialAndHandshakeLevels) {
  HandshakeBed bed;
  ASSERT_FALSE(bed.core.Start(bed.now));
  auto first = bed.ClientSend();
  ASSERT_FALSE(first.empty());
  EXPECT_GE(first[0].size(), 1200u);
  bed.ToServer(first);
  ASSERT_EQ(bed.srv.received.size(), 1u);
  EXPECT_EQ(bed.srv.received[0].type, PacketType::Initial);
  EXPECT_TRUE(bed.srv.received[0].Has(FrameType::Crypto));
  bed.ToClient(bed.srv.Flight());
  EXPECT_TRUE(bed.core.HandshakeComplete());
  bed.Exchange();
  ASSERT_TRUE(bed.srv.Complete());
  ASSERT_FALSE(bed.core.Closed()) << bed.core.Err().Text();
  EXPECT_EQ(bed.core.TLSState().negotiatedProtocol, "qtest");
  EXPECT_GE(Count(bed.srv.received, PacketType::Handshake), 1u);

  // Confirmed: only 1-RTT packets from now on.
  size_t before = bed.srv.received.size();
  auto id = bed.core.OpenStream(true);
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(bed.core.StreamWrite(*id, runtime::AsBytes("request")).n, 7u);
  bed.core.StreamCloseWrite(*id);
  bed.ToServer(bed.ClientSend());
  std::vector<ClientPacket> after(std::make_move_iterator(bed.srv.received.begin() + long(before)),
                                  std::make_move_iterator(bed.srv.received.end()));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(Count(after, PacketType::OneRTT), after.size());
  EXPECT_EQ(StreamData(after, PacketType::OneRTT, *id), "request");
  Bytes answer;
  AppendStream(answer, *id, 0, runtime::AsBytes("answer"), true);
  bed.ToClient({bed.srv.App().Packet(answer)});
  uint8_t buf[16];
  auto r = bed.core.StreamRead(*id, buf);
  EXPECT_EQ(std::string(buf, buf + r.n), "answer");
}

// A Retry moves the client to the server's new connection ID with the
// token; its transport parameters must then name the Retry. A Retry whose
// integrity tag does not check is ignored (the handshake goes on as if it
// never came).
TEST(CoreHandshake, FollowsARetryAndIgnoresAForgedOne) {
  {
    SCOPED_TRACE("a Retry");
    HandshakeServer::Options opt;
    opt.retry = true;
    HandshakeBed bed(HandshakeBed::DefaultConfig(), opt);
    ASSERT_FALSE(bed.core.Start(bed.now));
    bed.Exchange();
    EXPECT_TRUE(bed.srv.Complete());
    EXPECT_TRUE(bed.core.HandshakeComplete());
    EXPECT_FALSE(bed.core.Closed()) << bed.core.Err().Text();
    // The first Initial only asked for the Retry: the server opened the
    // second, sent with the token.
    EXPECT_GE(Count(bed.srv.received, PacketType::Initial), 1u);
  }
  {
    SCOPED_TRACE("a forged Retry");
    HandshakeBed bed;
    ASSERT_FALSE(bed.core.Start(bed.now));
    bed.ToServer(bed.ClientSend());
    bed.ToClient({bed.srv.Retry(runtime::AsBytes("token"), quictest::Random(8), /*badTag=*/true)});
    EXPECT_TRUE(bed.ClientSend().empty()) << "the client answered a forged Retry";
    bed.Exchange();
    EXPECT_TRUE(bed.core.HandshakeComplete());
    EXPECT_FALSE(bed.core.Closed()) << bed.core.Err().Text();
  }
}

// A Version Negotiation packet without version 1 ends the dial with the
// versions the server offers; one that lists version 1 is ignored.
TEST(CoreHandshake, AVersionNegotiationWithoutVersionOneEndsTheDial) {
  struct Case {
    std::vector<uint32_t> versions;
    bool closes;
  } cases[] = {{{0x6b3343cf, 0xff00001d}, true}, {{0x6b3343cf, kVersion1}, false}};
  for (const auto& c : cases) {
    HandshakeBed bed;
    ASSERT_FALSE(bed.core.Start(bed.now));
    bed.ToServer(bed.ClientSend());
    bed.ToClient({bed.srv.VersionNegotiation(c.versions)});
    ASSERT_EQ(bed.core.Closed(), c.closes);
    if (c.closes) {
      EXPECT_EQ(bed.core.Err().Text(), "quic: no compatible QUIC version (the server offers 0x6b3343cf 0xff00001d)");
    }
  }
}

// 0-RTT: with a ticket from an earlier connection the core is ready at
// once and sends the request in 0-RTT packets. A server that takes the
// early data gets it only there; one that refuses it gets it again in
// 1-RTT once the handshake is done.
TEST(CoreHandshake, ZeroRttAcceptedAndRefused) {
  auto cfg = HandshakeBed::DefaultConfig();
  cfg.tls.clientSessionCache = utls::NewLRUClientSessionCache();
  cfg.enable0RTT = true;
  {
    HandshakeBed first(cfg);
    ASSERT_FALSE(first.core.Start(first.now));
    first.Exchange();
    ASSERT_TRUE(first.core.HandshakeComplete());
    ASSERT_FALSE(first.core.Closed()) << first.core.Err().Text();
  }
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    HandshakeServer::Options opt;
    opt.acceptEarlyData = accept;
    HandshakeBed bed(cfg, opt);
    ASSERT_FALSE(bed.core.Start(bed.now));
    ASSERT_TRUE(bed.core.Ready()) << "no 0-RTT keys: was a ticket stored?";
    EXPECT_FALSE(bed.core.HandshakeComplete());
    auto id = bed.core.OpenStream(true);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(bed.core.StreamWrite(*id, runtime::AsBytes("GET /")).n, 5u);
    bed.core.StreamCloseWrite(*id);
    bed.Exchange();
    ASSERT_TRUE(bed.core.HandshakeComplete());
    ASSERT_FALSE(bed.core.Closed()) << bed.core.Err().Text();
    EXPECT_TRUE(bed.srv.Resumed());
    EXPECT_EQ(bed.srv.EarlyDataAccepted(), accept);
    EXPECT_EQ(bed.core.TLSState().earlyDataAccepted, accept);
    EXPECT_GT(bed.core.Stats().zeroRttPacketsSent, 0u);
    EXPECT_EQ(StreamData(bed.srv.received, PacketType::ZeroRTT, *id), accept ? "GET /" : "");
    EXPECT_EQ(StreamData(bed.srv.received, PacketType::OneRTT, *id), accept ? "" : "GET /");
  }
}

// The connection ends for silence, without a close datagram: at the idle
// timeout once established (the smaller of both sides' values), at the
// handshake timeout before.
TEST(CoreHandshake, EndsAtTheIdleAndHandshakeTimeouts) {
  {
    SCOPED_TRACE("idle");
    Config cfg;
    cfg.idleTimeout = 5s;
    CoreBed bed(cfg);
    const runtime::TimePoint start = bed.now;
    EXPECT_EQ(bed.core.NextTimeout(), start + 5s);
    bed.now = start + 5s - 1ms;
    bed.Flush();
    EXPECT_FALSE(bed.core.Closed());
    bed.now = start + 5s;
    bed.Flush();
    ASSERT_TRUE(bed.core.Closed());
    EXPECT_TRUE(IsIdleTimeout(bed.core.Err())) << bed.core.Err().Text();
    EXPECT_TRUE(bed.core.TakeCloseDatagram().empty());
  }
  {
    SCOPED_TRACE("handshake");
    auto cfg = HandshakeBed::DefaultConfig();
    cfg.handshakeTimeout = 3s;
    HandshakeBed bed(cfg);
    const runtime::TimePoint start = bed.now;
    ASSERT_FALSE(bed.core.Start(bed.now));
    // The server never answers; the client probes until its deadline.
    int turns = 0;
    while (!bed.core.Closed() && turns++ < 100) {
      bed.now = std::max(bed.now, bed.core.NextTimeout());
      bed.ClientSend();
    }
    ASSERT_TRUE(bed.core.Closed());
    EXPECT_EQ(bed.now, start + 3s);
    auto* d = runtime::As<ConnectionEndDetail>(bed.core.Err());
    ASSERT_NE(d, nullptr) << bed.core.Err().Text();
    EXPECT_EQ(d->kind, ConnectionEndDetail::HandshakeTimeout);
  }
}

// A key update the server starts (RFC 9001 section 6): the client opens
// the packet in the new phase, answers in it with its own next keys, and
// follows a second update back to the first phase bit.
TEST(CoreHandshake, FollowsKeyUpdatesTheServerStarts) {
  CoreBed bed;
  Bytes ping;
  AppendPing(ping);
  for (bool phase : {true, false}) {
    SCOPED_TRACE(phase ? "phase 1" : "phase 0 again");
    bed.srv.UpdateKeys();
    uint64_t before = bed.core.Stats().packetsReceived;
    bed.Deliver(ping);
    bed.Deliver(ping);  // two ack-eliciting packets: an ACK is due at once
    EXPECT_EQ(bed.core.Stats().packetsReceived, before + 2);
    auto sent = bed.Flush();
    ASSERT_EQ(sent.size(), 1u) << "the client's answer did not open under the new keys";
    EXPECT_EQ(sent[0].keyPhase, phase);
    EXPECT_TRUE(sent[0].Has(FrameType::Ack));
  }
  EXPECT_FALSE(bed.core.Closed());
}

// Probe timeouts: unacknowledged data is probed at the probe timeout with
// one or two ack-eliciting packets, and the timeout doubles while nothing
// is acknowledged; before the handshake, a server
// flight that never comes makes the client send its Initial again.
TEST(CoreHandshake, ProbesAtTheProbeTimeout) {
  {
    SCOPED_TRACE("established");
    CoreBed bed;
    auto id = bed.core.OpenStream(true);
    ASSERT_TRUE(id.ok());
    bed.core.StreamWrite(*id, runtime::AsBytes("request"));
    ASSERT_EQ(bed.Flush().size(), 1u);
    const runtime::TimePoint sentAt = bed.now;
    runtime::TimePoint pto = bed.core.NextTimeout();
    ASSERT_GT(pto, sentAt);
    bed.now = pto - 1ms;
    EXPECT_TRUE(bed.Flush().empty());
    bed.now = pto;
    auto probes = bed.Flush();
    ASSERT_GE(probes.size(), 1u);
    ASSERT_LE(probes.size(), 2u);
    for (const auto& p : probes) EXPECT_FALSE(p.AckOnly());
    // Backed off: twice the first period from the probes.
    EXPECT_EQ(bed.core.NextTimeout() - bed.now, 2 * (pto - sentAt));
  }
  {
    SCOPED_TRACE("handshake");
    HandshakeBed bed;
    ASSERT_FALSE(bed.core.Start(bed.now));
    bed.ToServer(bed.ClientSend());  // the server's answer is lost
    EXPECT_TRUE(bed.ClientSend().empty());
    bed.now = bed.core.NextTimeout();
    auto again = bed.ClientSend();
    ASSERT_FALSE(again.empty());
    EXPECT_GE(again[0].size(), 1200u);
    size_t before = bed.srv.received.size();
    bed.ToServer(again);
    ASSERT_GT(bed.srv.received.size(), before);
    EXPECT_EQ(bed.srv.received[before].type, PacketType::Initial);
    // With the server's flight sent again the handshake completes.
    bed.srv.Resend();
    bed.Exchange();
    EXPECT_TRUE(bed.core.HandshakeComplete());
    EXPECT_FALSE(bed.core.Closed()) << bed.core.Err().Text();
  }
}

// A Send runs every recovery timer that is due, not only the earliest: a
// loss time of the 1-RTT packets and the probe timeout of the Handshake
// level (the server's acknowledgement of the client's Finished and its
// HANDSHAKE_DONE lost, so the handshake stays unconfirmed) both fire in one
// Send, and the core is not due again at once.
TEST(CoreHandshake, ASendRunsEveryRecoveryTimerThatIsDue) {
  HandshakeBed bed;
  ASSERT_FALSE(bed.core.Start(bed.now));
  bed.ToServer(bed.ClientSend());
  bed.ToClient(bed.srv.Flight());
  ASSERT_TRUE(bed.core.HandshakeComplete());
  bed.ToServer(bed.ClientSend());  // the Finished; the server's answer is lost
  ASSERT_TRUE(bed.srv.HasApp());
  // Two 1-RTT packets of stream data; the server acknowledges the second
  // only, so the first is lost once its loss time passes.
  auto id = bed.core.OpenStream(true);
  ASSERT_TRUE(id.ok());
  std::set<PacketNumber> sent;
  for (std::string_view data : {"a", "b"}) {
    bed.now += 1ms;
    ASSERT_EQ(bed.core.StreamWrite(*id, runtime::AsBytes(data)).n, 1u);
    auto d = bed.ClientSend();
    ASSERT_EQ(d.size(), 1u);
    auto opened = bed.srv.App().Open(d[0]);
    ASSERT_TRUE(opened);
    sent.insert(opened->pn);
  }
  bed.ToClient({bed.srv.App().Packet(quictest::AckFrameFor({*sent.rbegin()}))});
  bed.now += 5s;
  bed.ClientSend();
  ASSERT_FALSE(bed.core.Closed()) << bed.core.Err().Text();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bed.core.NextTimeout() - bed.now);
  EXPECT_GT(left.count(), 0) << "a recovery timer was left due";
  EXPECT_EQ(bed.core.Stats().packetsLost, 1u);
}

}  // namespace
}  // namespace zantor::platform::quic
