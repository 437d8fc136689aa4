/*
 * Checks the key schedule, the wire encodings, the route choice, the multiplexers and the Morph
 * wrappers without a Kestrav server. Pure functions are compared with fixed bytes and error texts,
 * and the route preparation runs against lambdas in place of real dials. MuxFixture puts a
 * multiplexer on one end of a TCP pair and lets the test read and write raw frames on the other,
 * so both the bytes and their order are visible. The multiplexers and Morph wrappers are also
 * paired with themselves and handed to the shared contract suites.
 */
#include "transport/kestrav/kestrav.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/crypto/keystream.h"
#include "platform/encoding/hex.h"
#include "platform/net/nettest/contract.h"
#include "runtime/context.h"
#include "transport/kestrav/morph.h"
#include "transport/kestrav/mux.h"
#include "transport/kestrav/route.h"
#include "transport/kestrav/test_util.h"

namespace zantor::transport::kestrav {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- key schedule and frames ----

TEST(KestravAuth, KeysAndFrames) {
  auto k1 = deriveKestravAuthKey(KestravTestConstants(), 1, runtime::AsBytes("k"));
  auto k2 = deriveKestravAuthKey(KestravTestConstants(), 2, runtime::AsBytes("k"));
  // The secret is the same in both calls and only the root label behind the salt differs, so
  // unequal keys show that the version reaches the derivation.
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1, deriveKestravAuthKey(KestravTestConstants(), 1, runtime::AsBytes("k")));
  std::array<uint8_t, 16> sid{};
  for (int i = 0; i < 16; i++) sid[i] = uint8_t(i);
  // The content does not matter here, only the length: the frame encoder copies these bytes into
  // the MAC input and does not interpret them.
  Bytes ekm(32, 0x5a);
  auto tls = encodeKestravAuthFrame(kKestravV1, KestravCarrier::TCP, ekm, k1, sid);
  auto quic = encodeKestravAuthFrame(kKestravV1, KestravCarrier::UDP, ekm, k1, sid);
  ASSERT_TRUE(tls.ok() && quic.ok());
  // The first half of a frame is the session id and is equal on both carriers. The second half is
  // the tag, which must differ because the carrier byte, 1 or 2, is part of the MAC input.
  EXPECT_TRUE(std::equal(sid.begin(), sid.end(), tls->begin()));
  EXPECT_TRUE(std::equal(tls->begin(), tls->begin() + 16, quic->begin()));
  EXPECT_FALSE(std::equal(tls->begin() + 16, tls->end(), quic->begin() + 16));
  // One byte below the required size. The expected text also shows that the message takes its
  // prefix from the profile.
  Bytes shortEkm(31);
  EXPECT_EQ(encodeKestravAuthFrame(kKestravV2, KestravCarrier::TCP, shortEkm, k2, sid).error().Text(),
            "KestravV2 TLS exporter must contain 32 bytes");
}

TEST(KestravFlow, TargetsOpeningsAndResults) {
  struct Case {
    std::string host;
    std::string ip;
    uint16_t port;
    std::string want;  // hex, or the error
  };
  // 253 is 0xfd in the length byte and the longest name accepted. 254 would still fit into that
  // byte, so this pair tests the hostname limit and not an overflow.
  std::string h253(253, 'a'), h254(254, 'a');
  std::vector<Case> cases = {
      {"gateway", "", 443, "0307676174657761790" "1bb"},
      {"[2001:db8::1]", "", 80, "0420010db80000000000000000000000010050"},
      {"::ffff:192.0.2.1", "", 80, "01c00002010050"},
      {" 10.0.0.1 ", "", 1, "010a0000010001"},
      {"", "192.0.2.7", 8080, "01c00002071f90"},
      {"", "", 80, "Kestrav target address is missing"},
      {"gateway", "", 0, "Kestrav target port is missing"},
      {h253, "", 1, "03fd" + platform::encoding::HexEncode(runtime::AsBytes(h253)) + "0001"},
      {h254, "", 1, "Kestrav target domain must be a 1..253-byte ASCII hostname"},
      {"h\xc3\xa9", "", 1, "Kestrav target domain must be a 1..253-byte ASCII hostname"},
      {"a:b", "", 1, "Kestrav target domain must be a 1..253-byte ASCII hostname"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    // DstIP stays invalid when the row gives no address, which is how the row with neither host
    // nor address reaches the missing-address error.
    if (!c.ip.empty()) m.DstIP = *platform::net::IP::Parse(c.ip);
    m.DstPort = c.port;
    auto t = encodeKestravTarget(kKestravV1, m);
    // A failed result tests false, so one comparison serves both the encoded bytes and the error
    // text.
    EXPECT_EQ(t ? platform::encoding::HexEncode(*t) : t.error().Text(), c.want) << c.host;
  }
  // top has only bits 30 and 31 set. The version 2 mask clears both, leaving 0, which becomes 1;
  // version 1 keeps them.
  std::array<uint8_t, 4> zero{}, top{0xC0, 0, 0, 0};
  EXPECT_EQ(kestravFlowIDFromBytes(kKestravV1, zero), 1u);
  EXPECT_EQ(kestravFlowIDFromBytes(kKestravV2, top), 1u);
  EXPECT_EQ(kestravFlowIDFromBytes(kKestravV1, top), 0xC0000000u);
  // A packet flow's down lane of a QUIC up lane and a TLS down lane.
  auto op = encodeKestravOpening(2, true, KestravCarrier::UDP, KestravCarrier::TCP, 0x01020304, {});
  // 0e is role 2, plus 4 for packets, plus 8 for UDP up; TCP down adds nothing. With no target the
  // record is five bytes long.
  EXPECT_EQ(platform::encoding::HexEncode(op), "0e01020304");
  EXPECT_FALSE(checkKestravSetupResult(kKestravV1, 0));
  EXPECT_EQ(checkKestravSetupResult(kKestravV1, 6).Text(), "Kestrav flow rejected: SESSION_REPLACED");
  // 9 lies outside the eight known results, so the number itself is reported where 6 above has a
  // name.
  EXPECT_EQ(checkKestravSetupResult(kKestravV2, 9).Text(), "KestravV2 flow rejected with invalid result 9");
}

// ---- routes ----

TEST(KestravRoute, SplitMixBitsAndPlans) {
  std::array<uint8_t, 16> zero{}, seq{};
  for (int i = 0; i < 16; i++) seq[i] = uint8_t(i);
  // The lowest bit decides a mixed carrier: the first value ends in C1 and is odd, which gives UDP
  // below, while the second ends in CE and is even, which gives TCP.
  EXPECT_EQ(kestravRouteMix(zero, 1), 0x910A2DEC89025CC1ull);
  EXPECT_EQ(kestravRouteMix(zero, 2), 0x975835DE1C9756CEull);
  EXPECT_EQ(kestravRouteMix(seq, 0x01020304) & 1, 0u);
  // Only the up direction is mixed, so the bit picks it and the fallback flips it, while the down
  // carrier stays UDP in both routes.
  auto p = planKestravRoute(KestravCarrier::Mix, KestravCarrier::UDP, 1, zero);  // bit 1
  EXPECT_EQ(p.primary.up, KestravCarrier::UDP);
  EXPECT_EQ(p.primary.down, KestravCarrier::UDP);
  ASSERT_TRUE(p.fallback);
  EXPECT_EQ(p.fallback->up, KestravCarrier::TCP);
  EXPECT_EQ(p.fallback->down, KestravCarrier::UDP);
  // Both mixed directions follow the same bit and come out as one carrier, so such a flow needs a
  // single lane.
  p = planKestravRoute(KestravCarrier::Mix, KestravCarrier::Mix, 2, zero);  // bit 0
  EXPECT_EQ(p.primary.up, KestravCarrier::TCP);
  EXPECT_EQ(p.primary.down, KestravCarrier::TCP);
  // With two fixed carriers there is no alternative to try, so the plan holds no fallback.
  EXPECT_FALSE(planKestravRoute(KestravCarrier::TCP, KestravCarrier::UDP, 1, zero).fallback);
  // An id equal to the profile's mask wraps to 1 and skips 0, which the multiplexers use for the
  // connection as a whole.
  EXPECT_EQ(nextKestravFlowID(kKestravV1, 0xFFFFFFFF), 1u);
  EXPECT_EQ(nextKestravFlowID(kKestravV2, 0x3FFFFFFF), 1u);
  EXPECT_EQ(nextKestravFlowID(kKestravV2, 7), 8u);
}

TEST(KestravRoute, Durations) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<runtime::Duration> want;
  };
  // A bare 0 is accepted without a unit, but a bare 1 is not. Digits may be missing on one side of
  // the point, yet a unit alone is refused. The last row is about 3.6e23 nanoseconds, beyond a
  // 64-bit count of them.
  std::vector<Case> cases = {
      {"500ms", milliseconds(500)}, {"1.5s", milliseconds(1500)},   {"1m30s", seconds(90)},
      {"2h", hours(2)},             {"10us", microseconds(10)},     {"10\xc2\xb5s", microseconds(10)},
      {"7ns", nanoseconds(7)},      {"-1s", -seconds(1)},           {"0", runtime::Duration::zero()},
      {"abc", std::nullopt},        {"1", std::nullopt},            {"", std::nullopt},
      {"1.s", seconds(1)},          {".5s", milliseconds(500)},     {"s", std::nullopt},
      {"99999999999h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKestravDuration(c.text), c.want) << c.text;

  struct Env {
    const char* value;  // null: unset
    std::string want;   // the duration in ms, or the error
  };
  // Unset and empty both give the default of one second. 0 and -1s are valid durations in the
  // table above, but they are refused here because a fallback timeout has to be positive.
  for (const Env& e : std::vector<Env>{{nullptr, "1000"}, {"", "1000"}, {"500ms", "500"},
                                       {"0", "invalid KES_MIX_FALLBACK_TIMEOUT"},
                                       {"-1s", "invalid KES_MIX_FALLBACK_TIMEOUT"},
                                       {"abc", "invalid KES_MIX_FALLBACK_TIMEOUT"}}) {
    if (e.value) {
      setenv("KES_MIX_FALLBACK_TIMEOUT", e.value, 1);
    } else {
      unsetenv("KES_MIX_FALLBACK_TIMEOUT");
    }
    auto d = kestravFallbackTimeout();
    EXPECT_EQ(d ? std::to_string(duration_cast<milliseconds>(*d).count()) : d.error().Text(), e.want)
        << (e.value ? e.value : "unset");
  }
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  unsetenv("KES_MIX_FALLBACK_TIMEOUT");
}

TEST(KestravRoute, PreparationFallsBackOnceWithTheNextFlowID) {
  std::array<uint8_t, 16> zero{};
  // The plan starts from the largest version 2 id, so the fallback's next id shows the wrap to 1.
  auto plan = planKestravRoute(KestravCarrier::Mix, KestravCarrier::Mix, 0x3FFFFFFF, zero);
  struct Attempt {
    KestravCarrier up;
    uint32_t flowID;
    bool hadDeadline;
  };
  std::vector<Attempt> attempts;
  auto failing = [&](const Context& ctx, KestravCarrier up, KestravCarrier, uint32_t id) -> Result<KestravFlow> {
    attempts.push_back({up, id, ctx.Deadline() != runtime::kNoDeadline});
    // The text names the carrier that was tried, so the combined error below also proves which
    // attempt was the primary one.
    return Error::New(up == KestravCarrier::UDP ? "udp down" : "tcp down");
  };
  auto r = prepareKestravRoute(kKestravV2, runtime::Background(), plan, 0x3FFFFFFF, std::chrono::milliseconds(300),
                               std::chrono::seconds(12), failing);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].flowID, 0x3FFFFFFFu);
  EXPECT_EQ(attempts[1].flowID, 1u);
  EXPECT_NE(attempts[0].up, attempts[1].up);
  // Which carrier goes first depends on the mixed bit, so the expected message is built from the
  // recorded attempts and not written out.
  std::string first = attempts[0].up == KestravCarrier::UDP ? "udp down" : "tcp down";
  std::string second = attempts[1].up == KestravCarrier::UDP ? "udp down" : "tcp down";
  EXPECT_EQ(r.error().Text(), "KestravV2 primary preparation: " + first + "; fallback preparation: " + second);

  // The fallback wins: its flow and carriers come back.
  attempts.clear();
  auto second_ok = [&](const Context& ctx, KestravCarrier up, KestravCarrier down, uint32_t id) -> Result<KestravFlow> {
    attempts.push_back({up, id, true});
    // The attempt is recorded before this test, so the size is 1 during the first call alone and
    // the second call succeeds.
    if (attempts.size() == 1) return Error::New("refused");
    (void)ctx;
    (void)down;
    // Null lanes are enough, as the checks below read only the flow id and the chosen carrier.
    return KestravFlow{nullptr, nullptr, id};
  };
  auto ok = prepareKestravRoute(kKestravV1, runtime::Background(), plan, 0xFFFFFFFF, std::chrono::seconds(1),
                                std::chrono::seconds(12), second_ok);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->flow.flowID, 1u);
  EXPECT_EQ(ok->route.up, attempts[1].up);

  // A caller that gave up gets the primary error and no fallback.
  attempts.clear();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  auto gone = prepareKestravRoute(kKestravV1, ctx, plan, 5, std::chrono::seconds(1), std::chrono::seconds(12), failing);
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_FALSE(gone.ok());
}

// ---- the multiplexers, against a test peer on the lane's other end ----

struct MuxFixture {
  // mux is the end under test, and peer is the bare TCP connection facing it.
  platform::net::ConnPtr mux, peer;
  std::shared_ptr<void> keep;
  bool v2;
  explicit MuxFixture(bool version2, uint32_t flow = 7) : v2(version2) {
    auto pair = platform::net::nettest::TcpPair();
    EXPECT_TRUE(pair.ok());
    keep = pair->keep;
    peer = pair->b;
    mux = v2 ? newKestravV2MuxStreamConn(pair->a, flow) : newKestravMuxStreamConn(pair->a, flow);
    // A frame that does not come makes the read fail after this time, so a broken multiplexer ends
    // the test and does not hang it.
    peer->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
  }
  ~MuxFixture() { mux->Close(); }
  // One frame from the peer's side: kind, flags-or-value, length, flow.
  struct Frame {
    uint8_t kind, flags;
    uint32_t value, flow;
    Bytes payload;
  };
  // Returns kind 0xEE, which neither version uses, when no whole header arrives: the lane has
  // ended or the read deadline has passed.
  Frame read() {
    Frame f{};
    uint8_t h[8];
    // A version 2 header has kind, 16-bit value and 32-bit flow, 7 bytes in all. Version 1 puts a
    // flags byte after the kind, which makes 8.
    size_t hl = v2 ? 7 : 8;
    if (runtime::ReadFull(*peer, std::span<uint8_t>(h, hl)).err) return {0xEE, 0, 0, 0, {}};
    f.kind = h[0];
    if (v2) {
      f.value = uint32_t(h[1]) << 8 | h[2];
      f.flow = uint32_t(h[3]) << 24 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6];
    } else {
      f.flags = h[1];
      f.value = uint32_t(h[2]) << 8 | h[3];
      f.flow = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
    }
    // The value is a payload length only in data frames, which are kind 2 in version 2 and kind 1
    // in version 1. Elsewhere it is a credit or a plain number, and reading that many bytes would
    // swallow the following frames.
    bool data = v2 ? f.kind == 2 : f.kind == 1;
    if (data) {
      f.payload.resize(f.value);
      runtime::ReadFull(*peer, f.payload);
    }
    return f;
  }
  // payload is the number of bytes really sent and is independent of the length in the header, so
  // a test can announce bytes that do not follow. Version 2 has no flags byte and ignores flags.
  void send(uint8_t kind, uint8_t flags, uint32_t value, uint32_t flow, size_t payload = 0) {
    Bytes b;
    if (v2) {
      b = {kind, uint8_t(value >> 8), uint8_t(value), uint8_t(flow >> 24), uint8_t(flow >> 16), uint8_t(flow >> 8),
           uint8_t(flow)};
    } else {
      b = {kind, flags, uint8_t(value >> 8), uint8_t(value), uint8_t(flow >> 24), uint8_t(flow >> 16),
           uint8_t(flow >> 8), uint8_t(flow)};
    }
    b.resize(b.size() + payload, 'p');
    ASSERT_FALSE(writeKestravFull(*peer, b));
  }
  // Reads past any data still waiting and returns the first error. The deadline turns a failure
  // that does not happen into a wrong error text.
  runtime::Error readErr() {
    mux->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
    uint8_t buf[64];
    for (;;) {
      auto r = mux->Read(buf);
      if (r.err) return r.err;
    }
  }
};

TEST(KestravMux, V1FramesCreditsAndEdges) {
  {
    MuxFixture f(false);
    auto* opener = dynamic_cast<KestravMuxOpener*>(f.mux.get());
    ASSERT_TRUE(opener);
    // One byte over the limit. The refused opening puts nothing on the wire, since the next frame
    // the peer reads is the valid one of 32768 bytes.
    Bytes big(32769, 'o');
    EXPECT_EQ(opener->Open(big).Text(), "Kestrav mux opening exceeds 32768 bytes");
    ASSERT_FALSE(opener->Open(std::span<const uint8_t>(big).first(32768)));
    auto open = f.read();
    EXPECT_EQ(open.kind, 1);
    EXPECT_EQ(open.flags, 1);
    EXPECT_EQ(open.payload.size(), 32768u);
    // 70000 bytes: three frames; the opening took 32768 of the credit.
    Bytes data(70000, 'd');
    ASSERT_FALSE(f.mux->Write(data).err);
    // 70000 less two full frames of 32768 leaves 4464.
    for (size_t want : {32768u, 32768u, 4464u}) EXPECT_EQ(f.read().payload.size(), want);
    // Reading 200000 bytes gives every byte back, in pairs of WINDOW
    // frames (flow, then connection) of at most 65535.
    for (int i = 0; i < 7; i++) f.send(1, i == 6 ? 2 : 0, i == 6 ? 3392 : 32768, 7, i == 6 ? 3392 : 32768);
    // The frames just sent add up to 6 * 32768 + 3392 = 200000 bytes, and the last one carries
    // flag 2, the FIN. The buffer is larger than that, so each read has room left.
    Bytes in(300000);
    size_t got = 0;
    while (got < 200000) {
      auto r = f.mux->Read(std::span<uint8_t>(in).subspan(got));
      ASSERT_FALSE(r.err) << r.err.Text();
      got += r.n;
    }
    // Each pair returns the same bytes twice, once to the flow and once to the connection, so only
    // one value of the pair is added.
    uint64_t returned = 0;
    while (returned < 200000) {
      auto a = f.read(), b = f.read();
      ASSERT_EQ(a.kind, 2);
      EXPECT_EQ(a.flow, 7u);
      EXPECT_EQ(b.flow, 0u);
      EXPECT_EQ(a.value, b.value);
      EXPECT_LE(a.value, 65535u);
      returned += a.value;
    }
    EXPECT_EQ(returned, 200000u);
    EXPECT_EQ(f.mux->Read(in).err, runtime::ErrEOF);  // FIN after the data
  }
  {
    // Credit: 1000 bytes left on the connection, the flow full.
    MuxFixture f(false);
    Bytes data(524288 - 1000, 'x');
    // The second write blocks until credit arrives, so it needs a thread of its own while this one
    // plays the peer.
    std::thread w([&] {
      EXPECT_FALSE(f.mux->Write(data).err);
      Bytes more(5000, 'y');
      EXPECT_FALSE(f.mux->Write(more).err);
    });
    size_t seen = 0;
    while (seen < data.size()) seen += f.read().payload.size();
    // 5000 bytes are waiting and 1000 of credit remain, so the frame is cut to what the credit
    // allows.
    EXPECT_EQ(f.read().payload.size(), 1000u);  // then it waits
    f.send(2, 0, 524288 - 1000, 7);  // the flow's credit whole again
    // The flow now has ample credit, but the connection gets only 4000. The smaller one sets the
    // limit, and here it is exactly the rest of the 5000 bytes.
    f.send(2, 0, 4000, 0);
    EXPECT_EQ(f.read().payload.size(), 4000u);
    w.join();
  }
  {
    // A WINDOW to exactly the configured credit is fine; one byte more fails.
    MuxFixture f(false);
    // Two bytes have to be spent first: on an unused lane both credits are full, and the first
    // WINDOW would already exceed them.
    ASSERT_FALSE(f.mux->Write(runtime::AsBytes("ab")).err);
    f.read();
    f.send(2, 0, 2, 7);
    f.send(2, 0, 2, 0);
    f.send(2, 0, 1, 0);
    EXPECT_EQ(f.readErr().Text(), "Kestrav mux connection WINDOW exceeds configured credit");
  }
  struct Edge {
    uint8_t kind, flags;
    uint32_t len, flow;
    std::string want;
  };
  // Flag 4 is the reset: alone it is valid and ends the flow, but joined with FIN as 6 it is
  // malformed. Flows 8 and 9 are not the fixture's 7, flag 8 has no accepted meaning, and 32769 is
  // one byte over the frame limit.
  for (const Edge& e : std::vector<Edge>{{1, 6, 0, 7, "invalid Kestrav mux RST frame"},
                                         {1, 4, 0, 7, "Kestrav mux flow reset by peer"},
                                         {1, 0, 1, 8, "invalid Kestrav mux STREAM frame"},
                                         {1, 8, 1, 7, "invalid Kestrav mux STREAM frame"},
                                         {1, 0, 32769, 7, "invalid Kestrav mux STREAM frame"},
                                         {2, 0, 0, 7, "invalid Kestrav mux WINDOW frame"},
                                         {2, 0, 1, 9, "Kestrav mux WINDOW references an unknown flow"},
                                         {3, 0, 0, 7, "unsupported Kestrav mux frame kind 3"}}) {
    MuxFixture f(false);
    // The oversized frame is sent without its body, since the header alone must be enough to
    // refuse it.
    f.send(e.kind, e.flags, e.len, e.flow, e.kind == 1 && e.len <= 32768 ? e.len : 0);
    EXPECT_EQ(f.readErr().Text(), e.want);
  }
  {
    // Open and FIN in one frame deliver the payload, then the end.
    MuxFixture f(false);
    f.send(1, 3, 5, 7, 5);
    uint8_t buf[16];
    EXPECT_EQ(f.mux->Read(buf).n, 5u);
    EXPECT_EQ(f.mux->Read(buf).err, runtime::ErrEOF);
    // A read deadline in the past fails at once and changes nothing.
    MuxFixture g(false);
    g.mux->SetReadDeadline(runtime::Now() - std::chrono::seconds(1));
    EXPECT_TRUE(runtime::Is(g.mux->Read(buf).err, runtime::ErrDeadlineExceeded));
    g.mux->SetReadDeadline(runtime::kNoDeadline);
    g.send(1, 0, 1, 7, 1);
    EXPECT_EQ(g.mux->Read(buf).n, 1u);
    // Close before Open sends nothing and closes the lane; twice is one.
    EXPECT_EQ(g.read().kind, 2);  // the credit for that byte
    // Takes the second WINDOW, the connection's. Left unread, it would be mistaken below for a
    // frame sent by Close.
    g.read();
    Error c1 = g.mux->Close();
    EXPECT_EQ(g.mux->Close(), c1);
    EXPECT_EQ(g.read().kind, 0xEE);  // the lane ended with no frame
  }
}

TEST(KestravMux, V2FramesCreditsAndEdges) {
  {
    // 0x40000000 is one above the 30-bit range. The constructor accepts it without a report, and
    // the error comes from Open.
    MuxFixture bad(true, 0x40000000);
    EXPECT_EQ(dynamic_cast<KestravMuxOpener*>(bad.mux.get())->Open(runtime::AsBytes("x")).Text(),
              "invalid V2 Mux flow ID");
    MuxFixture f(true, 0x3FFFFFFF);
    ASSERT_FALSE(dynamic_cast<KestravMuxOpener*>(f.mux.get())->Open(runtime::AsBytes("opening")));
    auto open = f.read();
    EXPECT_EQ(open.kind, 1);
    EXPECT_EQ(open.flow, 0x3FFFFFFFu);
    std::string opening = "opening";
    // Version 2 splits the opening into an empty frame of kind 1 and a DATA frame, where version 1
    // sends both in one frame.
    EXPECT_EQ(f.read().payload, Bytes(opening.begin(), opening.end()));
  }
  {
    MuxFixture f(true);
    Bytes data(70000, 'd');
    ASSERT_FALSE(f.mux->Write(data).err);
    // Version 2 counts credit in units of 1024 bytes, rounded up per frame: 32 + 32 + 5 = 69
    // units, because 4464 bytes need a fifth unit.
    for (size_t want : {32768u, 32768u, 4464u}) EXPECT_EQ(f.read().payload.size(), want);
    // 4096 - 69 units of flow credit remain: spend all but 3.
    Bytes rest((4096 - 69 - 3) * 1024, 'r');
    std::thread w([&] {
      EXPECT_FALSE(f.mux->Write(rest).err);
      Bytes more(5000, 'y');
      EXPECT_FALSE(f.mux->Write(more).err);
    });
    size_t seen = 0;
    while (seen < rest.size()) seen += f.read().payload.size();
    // Three units carry 3072 of the 5000 bytes. The other 1928 need two units, which the WINDOW
    // frames below give to the flow and to the connection.
    EXPECT_EQ(f.read().payload.size(), 3072u);  // then it waits
    f.send(3, 0, 2, 7);
    f.send(3, 0, 2, 0);
    EXPECT_EQ(f.read().payload.size(), 1928u);
    w.join();
  }
  {
    // Credit goes back per whole frame: nothing until its last byte.
    MuxFixture f(true);
    f.send(2, 0, 2048, 7, 2048);
    uint8_t buf[1000];
    // The frame is taken in parts of 1000, 1000 and 48 bytes, so only the third read finishes it
    // and releases its two units.
    for (int i = 0; i < 3; i++) ASSERT_FALSE(f.mux->Read(buf).err);
    auto a = f.read(), b = f.read();
    EXPECT_EQ(a.kind, 3);
    EXPECT_EQ(a.value, 2u);
    EXPECT_EQ(a.flow, 7u);
    EXPECT_EQ(b.flow, 0u);
    // A WINDOW to exactly the cap is accepted (16384 - 4096 on the flow).
    f.send(3, 0, 16384 - 4096, 7);
    f.send(2, 0, 1, 7, 1);
    // Reading this byte shows that the WINDOW before it was accepted and the lane still works. The
    // next one asks for a single unit above the cap.
    ASSERT_EQ(f.mux->Read(buf).n, 1u);
    f.send(3, 0, 1, 7);
    EXPECT_EQ(f.readErr().Text(), "V2 Mux WINDOW exceeds maximum profile");
  }
  struct Edge {
    uint8_t kind;
    uint32_t value, flow;
    size_t payload;
    std::string want;
  };
  // Flow 0 is valid for WINDOW but not for DATA, as the first row shows. Kind 4 must announce no
  // bytes, so a value of 1 fails although none are sent. Kind 1 exists, but the client side does
  // not expect to receive it.
  for (const Edge& e : std::vector<Edge>{{2, 1, 0, 1, "V2 Mux frame has unknown flow ID"},
                                         {3, 1, 0x40000000, 0, "V2 Mux frame has unknown flow ID"},
                                         {2, 0, 7, 0, "V2 Mux DATA must not be empty"},
                                         {3, 0, 7, 0, "V2 Mux WINDOW must be nonzero"},
                                         {4, 1, 7, 0, "V2 Mux terminal frame has payload"},
                                         {5, 0, 7, 0, "V2 Mux reset by peer"},
                                         {1, 0, 7, 0, "unexpected V2 Mux kind 1"},
                                         {6, 0, 7, 0, "unexpected V2 Mux kind 6"}}) {
    MuxFixture f(true);
    f.send(e.kind, 0, e.value, e.flow, e.payload);
    EXPECT_EQ(f.readErr().Text(), e.want);
    // Every failure closes the lane.
    EXPECT_EQ(f.read().kind, 0xEE);
  }
  {
    // DATA after FIN; and past the window (4096 units of flow credit).
    MuxFixture f(true);
    // Nothing is read until the failure has closed the lane: a read
    // would give the end of stream, or credit back.
    f.send(4, 0, 0, 7);
    f.send(2, 0, 1, 7, 1);
    EXPECT_EQ(f.read().kind, 0xEE);
    EXPECT_EQ(f.readErr().Text(), "V2 Mux DATA exceeds credit or follows FIN");
    MuxFixture g(true);
    // 128 frames of 32 units use up all 4096, so even one more byte is over the limit.
    for (int i = 0; i < 128; i++) g.send(2, 0, 32768, 7, 32768);
    g.send(2, 0, 1, 7, 0);  // the check comes before the payload
    EXPECT_EQ(g.read().kind, 0xEE);
    EXPECT_EQ(g.readErr().Text(), "V2 Mux DATA exceeds credit or follows FIN");
  }
  {
    // Close while a Write waits for credit: the Write ends with the closed
    // error, then FIN goes out.
    MuxFixture f(true);
    ASSERT_FALSE(dynamic_cast<KestravMuxOpener*>(f.mux.get())->Open({}));
    f.read();
    // One byte more than the whole credit: the write sends 4096 units and then waits for a WINDOW
    // that does not come.
    Bytes all(4096 * 1024 + 1, 'z');
    std::atomic<bool> done{false};
    runtime::Error werr;
    std::thread w([&] {
      werr = f.mux->Write(all).err;
      done = true;
    });
    size_t seen = 0;
    while (seen < 4096 * 1024) seen += f.read().payload.size();
    // Once 4 MiB have been seen, everything the credit allows is out, so Close meets a write with
    // one byte left to send.
    f.mux->Close();
    // The thread has to end before werr is read, as it is a plain variable written there.
    w.join();
    EXPECT_EQ(werr, runtime::ErrClosed);
    EXPECT_EQ(f.read().kind, 4);
  }
}

// Two multiplexer ends facing each other over TCP speak the same frames,
// so each version's connection joins the contract suite that way.
runtime::Result<platform::net::nettest::ConnPair> muxPair(bool v2) {
  auto pair = platform::net::nettest::TcpPair();
  if (!pair) return pair.error();
  // Both ends need the same flow id, because each refuses frames that name another flow.
  auto a = v2 ? newKestravV2MuxStreamConn(pair->a, 9) : newKestravMuxStreamConn(pair->a, 9);
  auto b = v2 ? newKestravV2MuxStreamConn(pair->b, 9) : newKestravMuxStreamConn(pair->b, 9);
  if (!v2) {
    // An empty open frame: each end then sends FIN when it closes.
    dynamic_cast<KestravMuxOpener*>(a.get())->Open({});
    dynamic_cast<KestravMuxOpener*>(b.get())->Open({});
  }
  return platform::net::nettest::ConnPair{a, b, pair->keep};
}
ZANTOR_CONN_CONTRACT(KestravMux, [] { return muxPair(false); });
ZANTOR_CONN_CONTRACT(KestravV2Mux, [] { return muxPair(true); });

// ---- Morph ----

KestravMorphKeys testMorphKeys() {
  return deriveKestravMorphKeys(KestravTestConstants().morph, runtime::AsBytes("morph material"));
}

TEST(KestravMorph, KeystreamSeeksAndBounds) {
  auto keys = testMorphKeys();
  EXPECT_EQ(deriveKestravMorphKeys(KestravTestConstants().morph, runtime::AsBytes("morph material")).c2s, keys.c2s);
  // The directions have separate keys, so what the client sends and what it receives are not
  // hidden under one keystream.
  EXPECT_NE(keys.c2s, keys.s2c);
  EXPECT_NE(keys.udpC2S, keys.udp);
  std::array<uint8_t, 12> nonce{1, 2, 3};
  // Encrypting zeros gives the keystream itself, so whole serves as the reference for each offset
  // tried below.
  Bytes zeros(300), whole(300);
  ASSERT_FALSE(kestravMorphXOR(whole, zeros, nonce, 0, keys.c2s));
  // The same bytes from any offset (mid-block ones too).
  for (uint64_t off : {1, 63, 64, 65, 130}) {
    // ChaCha20 works in blocks of 64 bytes: 63, 64 and 65 lie around the first boundary, and 130
    // starts two bytes into the third block.
    Bytes part(300 - off);
    ASSERT_FALSE(kestravMorphXOR(part, std::span<const uint8_t>(zeros).first(part.size()), nonce, off, keys.c2s));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + off)) << off;
  }
  // RFC 8439's keystream: block 1 of its test key and nonce.
  std::array<uint8_t, 32> rk{};
  for (int i = 0; i < 32; i++) rk[i] = uint8_t(i);
  std::array<uint8_t, 12> rn{0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  Bytes ks(4);
  // Offset 64 is the first byte of block 1, so the block counter has to follow from the byte
  // offset.
  ASSERT_FALSE(kestravMorphXOR(ks, Bytes(4), rn, 64, rk));
  EXPECT_EQ(platform::encoding::HexEncode(ks), "10f1e7e4");
  Bytes eleven(11);
  // Ten bytes remain before the bound. Eleven are refused as a whole and ten are accepted, so the
  // limit applies to the end of the range and not to its start.
  EXPECT_EQ(kestravMorphXOR(eleven, eleven, nonce, kKestravMorphKeystreamBound - 10, keys.c2s).Text(),
            "Kestrav Morph TCP keystream exhausted");
  EXPECT_FALSE(kestravMorphXOR(std::span<uint8_t>(eleven).first(10), std::span<const uint8_t>(eleven).first(10),
                               nonce, kKestravMorphKeystreamBound - 10, keys.c2s));
}

TEST(KestravMorph, TCPSetupPartialWritesAndBound) {
  auto keys = testMorphKeys();
  struct Case {
    int version;
    std::string kind;
    size_t setup;
    std::string want;  // "low7", "any", "fade", or the error
  };
  // setup counts the bytes sent ahead of the first payload byte: a nonce of 12, preceded in
  // versions 2 and 3 by a prelude of 64. Version 1 sends no prelude even when a kind is given,
  // version 0 behaves like it here, and a setup of 0 marks the row that must fail.
  for (const Case& c : std::vector<Case>{{1, "full8", 12, ""},
                                         {0, "", 12, ""},
                                         {2, "", 76, "low7"},
                                         {3, "", 76, "fade"},
                                         {2, "full8", 76, "any"},
                                         {2, "FADE", 0, "invalid Kestrav Morph prelude"}}) {
    auto pair = platform::net::nettest::TcpPair();
    ASSERT_TRUE(pair.ok());
    auto m = newKestravMorphTCPVersion(pair->a, keys, c.version, c.kind);
    if (c.setup == 0) {
      EXPECT_EQ(m.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(m.ok());
    Bytes setup(c.setup);
    ASSERT_FALSE(runtime::ReadFull(*pair->b, setup).err);
    if (c.want == "low7") {
      EXPECT_TRUE(std::all_of(setup.begin(), setup.begin() + 64, [](uint8_t b) { return b < 0x80; }));
    }
    if (c.want == "fade") {
      EXPECT_TRUE(std::all_of(setup.begin(), setup.begin() + 8, [](uint8_t b) { return b >= 0x20 && b <= 0x7E; }));
    }
    // What the client writes decrypts with c2s under the nonce it sent.
    ASSERT_FALSE((*m)->Write(runtime::AsBytes("hello")).err);
    Bytes got(5);
    ASSERT_FALSE(runtime::ReadFull(*pair->b, got).err);
    // The nonce is the last part of the setup, so it starts at 0 without a prelude and at 64 with
    // one.
    std::span<const uint8_t, 12> nonce(setup.data() + c.setup - 12, 12);
    // Decrypting at offset 0 shows that the prelude and the nonce use up no keystream.
    ASSERT_FALSE(kestravMorphXOR(got, got, nonce, 0, keys.c2s));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
  }
  // A lane that takes 1000 bytes per write: the rest is encrypted again at
  // the advanced offset, so the stream stays one keystream.
  struct thousand final : platform::net::Conn {
    Bytes out;
    runtime::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
    runtime::IoResult Write(std::span<const uint8_t> p) override {
      size_t n = std::min<size_t>(p.size(), 1000);
      out.insert(out.end(), p.begin(), p.begin() + n);
      return {n, {}};
    }
    Error Close() override { return {}; }
    platform::net::Addr LocalAddr() const override { return {}; }
    platform::net::Addr RemoteAddr() const override { return {}; }
    Error SetReadDeadline(runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  };
  auto t = std::make_shared<thousand>();
  std::array<uint8_t, 12> nonce{7};
  // Built directly with a given nonce, the connection sends no setup, so t->out holds ciphertext
  // from its first byte.
  KestravMorphTCP m(t, keys, nonce);
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
  Bytes copy = data;
  auto w = m.Write(data);
  EXPECT_EQ(w.n, 5000u);
  EXPECT_EQ(data, copy);  // the caller's bytes stay
  Bytes plain(5000);
  // The 5000 bytes went out in five writes. Decrypting them in one piece works only if each retry
  // continued at the offset the last one had reached.
  ASSERT_FALSE(kestravMorphXOR(plain, t->out, nonce, 0, keys.c2s));
  EXPECT_EQ(plain, data);
  // The bound: 10 bytes left take 10, not 11, and nothing after.
  m.setOffsetsForTesting(kKestravMorphKeystreamBound - 5, kKestravMorphKeystreamBound - 10);
  // The refused write uses up nothing: the ten bytes that remain are still accepted on the next
  // line.
  EXPECT_EQ(m.Write(Bytes(11)).err.Text(), "Kestrav Morph TCP keystream exhausted");
  EXPECT_EQ(m.Write(Bytes(10)).n, 10u);
  EXPECT_EQ(m.Write(Bytes(1)).err.Text(), "Kestrav Morph TCP keystream exhausted");
}

TEST(KestravMorph, UDPDatagrams) {
  auto keys = testMorphKeys();
  auto pair = platform::net::nettest::UdpPair();
  ASSERT_TRUE(pair.ok());
  // The first key is for reading and the second for writing, so the two ends take them in opposite
  // order.
  KestravMorphUDP client(pair->conn, keys.udpS2C, keys.udpC2S);
  KestravMorphUDP server(pair->peer, keys.udpC2S, keys.udpS2C);
  // 65495 bytes and the 12 that Morph adds make 65507, the largest UDP payload over IPv4: 65535
  // less 20 for the IP header and 8 for the UDP header.
  EXPECT_EQ(client.WriteTo(Bytes(65496), pair->peerAddr).err.Text(), "Kestrav Morph UDP packet too large");
  EXPECT_EQ(client.WriteTo(Bytes(65495), pair->peerAddr).n, 65495u);
  Bytes buf(70000);
  server.SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(10)));
  auto r = server.ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 65495u);
  // An empty payload is 12 bytes on the wire, which a reader drops; the
  // next datagram comes through, cut to a small buffer.
  EXPECT_EQ(client.WriteTo({}, pair->peerAddr).n, 0u);
  Bytes payload(1500, 'q');
  client.WriteTo(payload, pair->peerAddr);
  Bytes small(100);
  r = server.ReadFrom(small);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(small, Bytes(100, 'q'));
}

runtime::Result<platform::net::nettest::ConnPair> morphTCPPair() {
  auto pair = platform::net::nettest::TcpPair();
  if (!pair) return pair.error();
  auto keys = testMorphKeys();
  KestravMorphKeys mirrored = keys;
  // The second end plays the server and must read what the first writes with c2s. Sharing one
  // nonce is no clash, because the directions use different keys.
  std::swap(mirrored.c2s, mirrored.s2c);
  std::array<uint8_t, 12> nonce{3};
  return platform::net::nettest::ConnPair{std::make_shared<KestravMorphTCP>(pair->a, keys, nonce),
                                          std::make_shared<KestravMorphTCP>(pair->b, mirrored, nonce), pair->keep};
}
ZANTOR_CONN_CONTRACT(KestravMorphTCP, morphTCPPair);

runtime::Result<platform::net::nettest::PacketPair> morphUDPPair() {
  auto pair = platform::net::nettest::UdpPair();
  if (!pair) return pair.error();
  auto keys = testMorphKeys();
  // Each wrapper replaces the socket it holds, so the suite sees the usual pair while the
  // datagrams between them are encrypted.
  pair->conn = std::make_shared<KestravMorphUDP>(pair->conn, keys.udpS2C, keys.udpC2S);
  pair->peer = std::make_shared<KestravMorphUDP>(pair->peer, keys.udpC2S, keys.udpS2C);
  return pair;
}
ZANTOR_PACKET_CONTRACT(KestravMorphUDP, morphUDPPair);

}  // namespace
}  // namespace zantor::transport::kestrav
