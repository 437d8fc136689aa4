/*
 * Tests the client from its settings up to live echo traffic over loopback UDP. The configuration
 * tests run FillDefaults, Client::New and NewBlock on tables of inputs. The connection tests hand
 * OpenStream a dial function that binds a fresh UDP socket and returns it with the address of the
 * peer socket. EchoServer supplies the far end where a test needs one, and its cipher, compression
 * and smux version must match the client's for streams to be readable. Session reuse is judged by
 * counting dials or comparing local addresses.
 */
#include "transport/kcptun/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"
#include "transport/kcptun/comp_stream.h"

namespace zantor::transport::kcptun {
namespace {

using platform::net::AddrPort;
using platform::net::ListenUdp;

// Each row starts with NoDelay 1 and Resend 5, so the table shows which modes override the
// caller's values. The "normal" row must come out as 0 and 2, while "manual" keeps 1 and 5 and
// gets an interval of 50 for the one left at zero. An empty mode must give the same numbers as
// "fast".
TEST(KcptunConfig, DefaultsAndPresets) {
  struct Case {
    std::string mode;
    int nodelay, interval, resend, nc;
  } cases[] = {{"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1},   {"fast2", 1, 20, 2, 1},
               {"fast3", 1, 10, 2, 1},  {"manual", 1, 50, 5, 0}, {"", 0, 30, 2, 1}};
  for (auto& c : cases) {
    Config cfg;
    cfg.Mode = c.mode;
    cfg.NoDelay = 1;
    cfg.Resend = 5;
    FillDefaults(cfg);
    EXPECT_EQ(cfg.NoDelay, c.nodelay) << c.mode;
    EXPECT_EQ(cfg.Interval, c.interval) << c.mode;
    EXPECT_EQ(cfg.Resend, c.resend) << c.mode;
    EXPECT_EQ(cfg.NoCongestion, c.nc) << c.mode;
  }
  Config cfg;
  // A version above 2 is lowered to 2 here, whereas the table of refused counts below expects -1
  // to be rejected by Client::New.
  cfg.SmuxVer = 3;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.SmuxVer, 2);
  EXPECT_EQ(cfg.Key, "no one guesses");
  EXPECT_EQ(cfg.Crypt, "aes");
  EXPECT_EQ(cfg.Conn, 1);
  EXPECT_EQ(cfg.MTU, 1350);
}

// The built-in key is public: a client that falls back to it says so.
TEST(KcptunConfig, EmptyKeyFallsBackWithAWarning) {
  // The mutex guards text, because a log writer may be called from more than one thread; the check
  // below takes the same lock before reading.
  struct Capture final : runtime::Writer {
    std::mutex mu;
    std::string text;
    runtime::IoResult Write(std::span<const uint8_t> p) override {
      std::lock_guard lk(mu);
      text.append(p.begin(), p.end());
      return {p.size(), {}};
    }
  };
  for (std::string key : {"", "own key"}) {
    auto capture = std::make_shared<Capture>();
    log::SetOutput(capture);
    Config cfg;
    cfg.Key = key;
    FillDefaults(cfg);
    // The capture is replaced before its text is examined, so the result covers the FillDefaults
    // call and nothing logged after it.
    log::SetOutput(nullptr);
    std::lock_guard lk(capture->mu);
    EXPECT_EQ(cfg.Key, key.empty() ? "no one guesses" : key);
    // Compares two booleans, so the test fails both when an empty key gives no warning and when a
    // key of the caller's own gives one.
    EXPECT_EQ(capture->text.find("public") != std::string::npos, key.empty()) << capture->text;
  }
}

// Counts no session could use are refused before the first dial, the smux
// session's own settings (frame size, buffers, version) included: those
// once failed every dial instead.
TEST(KcptunConfig, RejectsUnusableCountsAtConstruction) {
  // A zero stands for "use the default" and must build, as the first row shows. The second row
  // sits on the upper limits, 65535 for both the conn count and the frame size, and 65536 in the
  // third is the first count refused. In the 1024 and 2048 row each buffer is valid alone, but one
  // stream may not buffer more than the whole session.
  struct Case {
    int conn, keepalive, frameSize, smuxBuf, streamBuf, smuxVer;
    const char* err;  // nullptr: built
  } cases[] = {
      {0, 0, 0, 0, 0, 0, nullptr},
      {65535, 10, 65535, 0, 4194304, 2, nullptr},
      {65536, 10, 0, 0, 0, 0, "kcptun: conn 65536 out of range 1-65535"},
      {-1, 10, 0, 0, 0, 0, "kcptun: conn -1 out of range 1-65535"},
      {1, -1, 0, 0, 0, 0, "kcptun: keepalive -1 must not be negative"},
      {1, 10, 70000, 0, 0, 0, "kcptun: smux: max frame size must not be larger than 65535"},
      {1, 10, -1, 0, 0, 0, "kcptun: smux: max frame size must be positive"},
      {1, 10, 0, -1, 0, 0, "kcptun: smux: max receive buffer must be positive"},
      {1, 10, 0, 0, -1, 0, "kcptun: smux: max stream buffer must be positive"},
      {1, 10, 0, 1024, 2048, 0, "kcptun: smux: max stream buffer must not be larger than max receive buffer"},
      {1, 10, 0, 0, 0, -1, "kcptun: smux: unsupported protocol version"},
  };
  for (auto& c : cases) {
    Config cfg;
    cfg.Conn = c.conn;
    cfg.KeepAlive = c.keepalive;
    cfg.FrameSize = c.frameSize;
    cfg.SmuxBuf = c.smuxBuf;
    cfg.StreamBuf = c.streamBuf;
    cfg.SmuxVer = c.smuxVer;
    auto client = Client::New(cfg);
    if (!c.err) {
      EXPECT_TRUE(client) << c.conn << ": " << client.error().Text();
    } else {
      // A client that was built by mistake is compared as the text "built", so the failure output
      // shows it beside the expected error and error() is not called on a success.
      EXPECT_EQ(client ? "built" : client.error().Text(), c.err);
    }
  }
}

// The header size tells the ciphers apart without encrypting anything. "null" yields no cipher and
// no header, while "none" still costs 20 bytes per packet, so the two do not interoperate. Names
// are matched with their case: "AES" is unknown, just like "rot13", and NewBlock writes the
// fallback "aes" back into the config.
TEST(KcptunConfig, CipherNames) {
  struct Case {
    std::string name;
    size_t header;  // 0: no cipher
    std::string after;
  } cases[] = {{"null", 0, "null"},        {"none", 20, "none"}, {"aes-128-gcm", 12, "aes-128-gcm"},
               {"salsa20", 20, "salsa20"}, {"xor", 20, "xor"},   {"twofish", 20, "twofish"},
               {"sm4", 20, "sm4"},         {"AES", 20, "aes"},   {"rot13", 20, "aes"}};
  for (auto& c : cases) {
    Config cfg;
    cfg.Crypt = c.name;
    cfg.Key = "k";
    auto b = NewBlock(cfg);
    EXPECT_EQ(protocol::kcp::CryptHeaderSize(b.get()), c.header) << c.name;
    EXPECT_EQ(cfg.Crypt, c.after);
  }
}

// A datagram of Debian's kcptun-client with crypt xor and key "kcp secret":
// it must pass the CRC once decrypted, and read as the first FEC data shard
// (sequence 0, flag 0xf1, size 44) carrying a KCP push (command 81).
TEST(KcptunConfig, XorTableMatchesTheServersOwnClient) {
  Config cfg;
  cfg.Crypt = "xor";
  cfg.Key = "kcp secret";
  auto b = NewBlock(cfg);
  ASSERT_TRUE(b);
  std::vector<uint8_t> dg = {
      0xb5, 0x6b, 0x64, 0xb4, 0x4c, 0x4b, 0xb3, 0x9e, 0xae, 0x88, 0xa6, 0xb8, 0xf7, 0x90, 0xe7, 0x55, 0x53, 0xda,
      0xee, 0xb0, 0xa9, 0x86, 0x48, 0x11, 0x8f, 0x37, 0x8f, 0x7d, 0x5e, 0xc5, 0x27, 0x4f, 0x9c, 0xb3, 0x72, 0x83,
      0xb8, 0x65, 0x01, 0x0b, 0x8d, 0x7b, 0x2a, 0xae, 0xe2, 0xb3, 0x61, 0x46, 0x71, 0xd8, 0x09, 0xeb, 0x57, 0x1c,
      0x5a, 0x3b, 0x26, 0x0a, 0xd2, 0xb3, 0xaa, 0x0a, 0x20, 0x1b, 0x12, 0xfb, 0x0c, 0x3e, 0x17, 0x9f};
  auto payload = protocol::kcp::OpenDatagram(b.get(), dg);
  ASSERT_TRUE(payload) << "the CRC does not pass";
  // All fields are little-endian: four bytes of sequence, two of flag, two of size. The KCP
  // segment follows at offset 8 and opens with a four-byte conversation id, which puts its command
  // byte at index 12.
  const std::vector<uint8_t> head = {0, 0, 0, 0, 0xf1, 0, 44, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), payload->begin()));
  EXPECT_EQ((*payload)[12], 81);
}

// A kcptun server in the test: one KCP session per client socket, smux
// over it (with Snappy unless disabled), echoing every stream.
struct EchoServer {
  std::shared_ptr<platform::net::UdpConn> sock;
  std::shared_ptr<protocol::smux::Session> mux;
  std::thread th;

  // Port 0 lets the system choose a free port, which tests read back through LocalAddr. Defaults
  // are filled in on a copy before NewBlock runs, so that the key, cipher and shard counts are
  // those the client derives from the same config. The session uses conversation id 0, and a
  // client that wants its streams answered has to use that id too.
  EchoServer(const Config& cfg) {
    sock = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    Config c = cfg;
    FillDefaults(c);
    auto block = NewBlock(c);
    auto s = *protocol::kcp::UDPSession::New(0, c.DataShard, c.ParityShard, sock, Addr{}, block);
    s->SetStreamMode(true);
    s->SetNoDelay(1, 10, 2, 1);
    s->SetWindowSize(512, 512);
    protocol::smux::Config sc;
    sc.Version = c.SmuxVer;
    sc.MaxStreamBuffer = c.StreamBuf;
    platform::net::ConnPtr over = s;
    // The layers must be stacked as on the client: smux on top, Snappy below it, KCP at the
    // bottom. With NoComp set on one side alone, one end would parse smux frames as Snappy chunks.
    if (!c.NoComp) over = std::make_shared<CompStream>(s);
    auto m = protocol::smux::Session::Server(over, sc);
    EXPECT_TRUE(m) << m.error().Text();
    mux = *m;
    // The accept loop owns a reference to the session and ends when AcceptStream fails. Each
    // stream is echoed on its own detached thread, so a slow stream does not hold up the next
    // accept; the thread's copy of the stream pointer keeps the stream alive until the echo ends.
    th = std::thread([m = mux] {
      for (;;) {
        auto st = m->AcceptStream();
        if (!st) return;
        std::thread([st = *st] {
          runtime::Copy(*st, *st);
          st->Close();
        }).detach();
      }
    });
  }
  // Closing comes first because it is what makes AcceptStream fail; joining before it would wait
  // forever.
  ~EchoServer() {
    mux->Close();
    th.join();
  }
};

// Runs the four combinations of compression and smux version, each with a new server and client,
// and sends three streams one after another through the single slot.
TEST(KcptunClient, EchoesOverEveryLayerAndSpreadsRoundRobin) {
  for (bool nocomp : {false, true}) {
    for (int ver : {1, 2}) {
      Config cfg;
      cfg.Key = "secret";
      cfg.NoComp = nocomp;
      cfg.SmuxVer = ver;
      cfg.Conn = 1;
      EchoServer server(cfg);
      auto client = *Client::New(cfg);
      client->SetConvSourceForTesting([] { return 0u; });  // the test server's id
      int dials = 0;
      // Captures dials and server by reference, which is sound because both outlive the OpenStream
      // calls in this loop body.
      DialFunc dial = [&](const runtime::Context&) -> runtime::Result<DialResult> {
        dials++;
        auto s = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
        if (!s) return s.error();
        return DialResult{*s, server.sock->LocalAddr()};
      };
      for (int i = 0; i < 3; i++) {
        auto st = client->OpenStream({}, dial);
        ASSERT_TRUE(st) << st.error().Text();
        // 50000 bytes far exceed the default MTU of 1350, so without compression a message has to
        // be split over many packets. The fill letter changes per stream ('a', 'b', 'c'), which
        // would expose bytes left over from an earlier one.
        std::vector<uint8_t> msg(50000, uint8_t('a' + i));
        ASSERT_FALSE((*st)->Write(msg).err);
        std::vector<uint8_t> got(msg.size());
        (*st)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(20)));
        // The echo may come back in pieces, so the read continues until the buffer is full, and
        // the deadline turns a lost echo into an error instead of a hang.
        auto r = runtime::ReadFull(**st, got);
        ASSERT_FALSE(r.err) << r.err.Text() << " nocomp=" << nocomp << " ver=" << ver;
        EXPECT_TRUE(got == msg);
        (*st)->Close();
      }
      EXPECT_EQ(dials, 1);  // one slot: the session is reused
      client->Close();
    }
  }
}

// Every dial binds a new socket, so a stream's local address identifies the session that carries
// it. With three slots, streams 0 to 2 dial and streams 3 to 5 must return to the same sockets in
// the same order. No data is exchanged, so the sessions the server does not answer do no harm.
TEST(KcptunClient, ConnSlotsAreDialledInTurn) {
  Config cfg;
  cfg.Conn = 3;
  EchoServer server(cfg);  // only the first session's streams reach it
  auto client = *Client::New(cfg);
  std::vector<std::string> order;
  std::map<std::string, int> seen;
  DialFunc dial = [&](const runtime::Context&) -> runtime::Result<DialResult> {
    auto s = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    if (!s) return s.error();
    return DialResult{*s, server.sock->LocalAddr()};
  };
  for (int i = 0; i < 6; i++) {
    auto st = client->OpenStream({}, dial);
    ASSERT_TRUE(st);
    order.push_back((*st)->LocalAddr().String());
  }
  EXPECT_EQ(client->SessionsDialled(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(order[size_t(i)], order[size_t(i + 3)]);
  EXPECT_NE(order[0], order[1]);
  EXPECT_NE(order[1], order[2]);
}

// A session's lifetime runs on the runtime's clock: a stream opened before
// the session expires reuses it, one opened after gets a fresh session.
TEST(KcptunClient, SessionsExpireOnTheRuntimeClock) {
  // Time moves by Advance alone, so a 30-second lifetime is tested without waiting.
  runtime::ManualClock clock;
  Config cfg;
  cfg.Conn = 1;
  cfg.AutoExpire = 30;
  auto client = *Client::New(cfg);
  auto target = *ListenUdp(*AddrPort::Parse("127.0.0.1:0"));  // nobody answers: no stream needs it to
  DialFunc dial = [&](const runtime::Context&) -> runtime::Result<DialResult> {
    auto s = ListenUdp(*AddrPort::Parse("127.0.0.1:0"));
    if (!s) return s.error();
    return DialResult{*s, target->LocalAddr()};
  };
  ASSERT_TRUE(client->OpenStream({}, dial));
  // At 29 seconds the session is still inside its 30-second lifetime and is reused. The further 2
  // seconds below bring it to 31, past expiry, and the third stream must cause a second dial.
  clock.Advance(std::chrono::seconds(29));
  ASSERT_TRUE(client->OpenStream({}, dial));
  EXPECT_EQ(client->SessionsDialled(), 1u);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(client->OpenStream({}, dial));
  EXPECT_EQ(client->SessionsDialled(), 2u);
  client->Close();
}

}  // namespace
}  // namespace zantor::transport::kcptun
