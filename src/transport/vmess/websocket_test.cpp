#include "transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/net/websocket.h"
#include "component/tls/stream.h"
#include "log/log.h"
#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"
#include "platform/encoding/base64.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/stalled_conn.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "platform/utls/test_support.h"
#include "transport/vmess/contract_pairs.h"

namespace zantor::transport::vmess {
namespace {

namespace net = platform::net;
namespace utlstest = platform::utls::testing;
using Bytes = std::vector<uint8_t>;

runtime::Result<net::nettest::ConnPair> wsTcpPair() {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto c = net::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!c) return c.error();
  auto s = (*ln)->Accept();
  if (!s) return s.error();
  (*ln)->Close();
  return net::nettest::ConnPair{*c, *s, nullptr};
}

// Both ends framed; the frame reader takes masked frames too.
ZANTOR_CONN_CONTRACT(Websocket, [] {
  auto p = wsTcpPair();
  if (!p) return p;
  return runtime::Result<net::nettest::ConnPair>(
      net::nettest::ConnPair{NewWebsocketConn(p->a), NewWebsocketConn(p->b), nullptr});
});

// The server end of an early-data websocket for the contract suite: the
// upgrade is answered on its first read or write (the client sends it with
// its first write), and the early data is read before the frames.
class lazyServer final : public platform::bufio::ForwardingConn<platform::bufio::ExtendedConn> {
 public:
  explicit lazyServer(net::ConnPtr raw) : ForwardingConn(raw) {}

  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (Error e = ready()) return {0, e};
    if (!early_.empty()) {
      size_t n = std::min(p.size(), early_.size());
      std::copy_n(early_.begin(), n, p.begin());
      early_.erase(early_.begin(), early_.begin() + n);
      return {n, {}};
    }
    return ws_->Read(p);
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    if (Error e = ready()) return {0, e};
    return ws_->Write(p);
  }

 private:
  Error ready() {
    std::call_once(once_, [&] { err_ = upgrade(); });
    return err_;
  }
  Error upgrade() {
    std::string head;
    uint8_t c;
    while (!head.ends_with("\r\n\r\n")) {
      if (auto r = inner_->Read({&c, 1}); r.err) return r.err;
      head.push_back(char(c));
    }
    auto field = [&](std::string_view name) {
      size_t at = head.find(std::string(name) + ": ");
      if (at == std::string::npos) return std::string();
      at += name.size() + 2;
      return head.substr(at, head.find("\r\n", at) - at);
    };
    auto early = platform::encoding::RawURLBase64.Decode(field("Sec-WebSocket-Protocol"));
    if (!early) return early.error();
    early_ = *early;
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        common::net::GetWebSocketSecAccept(field("Sec-WebSocket-Key")) + "\r\n\r\n";
    if (auto w = inner_->Write(runtime::AsBytes(answer)); w.err) return w.err;
    ws_ = NewWebsocketConn(inner_);
    return {};
  }

  std::once_flag once_;
  Error err_;
  Bytes early_;
  net::ConnPtr ws_;
};

ZANTOR_CONN_CONTRACT(WebsocketEarlyData, [] {
  auto p = wsTcpPair();
  if (!p) return p;
  WebsocketConfig c;
  c.Host = "example.test";
  c.Port = "80";
  c.Path = "/ws?ed=2048";
  auto client = StreamWebsocketConn(runtime::Background(), p->a, c);
  if (!client) return runtime::Result<net::nettest::ConnPair>(client.error());
  return runtime::Result<net::nettest::ConnPair>(
      net::nettest::ConnPair{*client, std::make_shared<lazyServer>(p->b), nullptr});
});

// The server side of one upgrade, scripted: reads the request head, answers,
// and keeps the connection for frames.
struct upgradePeer {
  net::ConnPtr conn;
  std::string requestLine;
  std::map<std::string, std::string> headers;  // lower-case names
  int hostLines = 0;

  void readRequest() {
    std::string head;
    uint8_t c;
    while (!head.ends_with("\r\n\r\n")) {
      if (conn->Read({&c, 1}).err) return;
      head.push_back(char(c));
    }
    size_t pos = head.find("\r\n");
    requestLine = head.substr(0, pos);
    for (pos += 2; pos < head.size() - 2;) {
      size_t nl = head.find("\r\n", pos);
      std::string line = head.substr(pos, nl - pos);
      pos = nl + 2;
      std::string name = line.substr(0, line.find(':'));
      for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      headers[name] = line.substr(line.find(':') + 2);
      hostLines += name == "host";
    }
  }
  void send(std::string_view s) { conn->Write(runtime::AsBytes(s)); }
  // A 101 answer; accept overrides the computed Sec-WebSocket-Accept.
  void accept(std::optional<std::string> acceptValue = std::nullopt, std::string connection = "Upgrade") {
    std::string a =
        acceptValue ? *acceptValue : common::net::GetWebSocketSecAccept(headers["sec-websocket-key"]);
    send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: " + connection +
         "\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n");
  }
  Bytes read(size_t n) {
    Bytes b(n);
    conn->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
    if (runtime::ReadFull(*conn, b).err) b.clear();
    return b;
  }
  // One client frame: header checked by the caller, payload unmasked.
  std::pair<Bytes, Bytes> readFrame() {
    Bytes h = read(2);
    if (h.size() < 2) return {};
    size_t len = h[1] & 0x7f;
    Bytes ext = read(len == 126 ? 2 : len == 127 ? 8 : 0);
    h.insert(h.end(), ext.begin(), ext.end());
    if (len >= 126) {
      len = 0;
      for (uint8_t b : ext) len = len << 8 | b;
    }
    Bytes key = read(4);
    h.insert(h.end(), key.begin(), key.end());
    Bytes payload = read(len);
    uint32_t k = key[0] | key[1] << 8 | key[2] << 16 | uint32_t(key[3]) << 24;
    common::net::MaskWebSocket(k, payload);
    return {h, payload};
  }
};

struct session {
  runtime::Result<net::ConnPtr> client = Error::New("not run");
  upgradePeer peer;
  net::ConnPtr raw;
};

// Runs the client handshake against the script; the script runs on a task
// of its own while StreamWebsocketConn (and, with early data, first) runs.
session run(WebsocketConfig c, std::function<void(upgradePeer&)> script,
            std::function<void(net::ConnPtr)> first = nullptr) {
  session s;
  auto p = wsTcpPair();
  EXPECT_TRUE(p);
  s.raw = p->a;
  s.peer.conn = p->b;
  std::thread server([&] { script(s.peer); });
  s.client = StreamWebsocketConn(runtime::Background(), p->a, std::move(c));
  if (s.client && first) first(*s.client);
  server.join();
  return s;
}

WebsocketConfig config(std::string path = "/ws") {
  WebsocketConfig c;
  c.Host = "example.test";
  c.Port = "443";
  c.Path = std::move(path);
  return c;
}

TEST(Websocket, RequestAndFramesOnTheWire) {
  auto c = config("ws");
  c.Headers.Add("Host", "cdn.example.test");
  c.Headers.Add("X-Extra", "1");
  Bytes payload(126);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  std::pair<Bytes, Bytes> frame;
  auto s = run(
      c,
      [&](upgradePeer& p) {
        p.readRequest();
        p.accept();
        frame = p.readFrame();
      },
      [&](net::ConnPtr ws) { ASSERT_FALSE(ws->Write(payload).err); });
  ASSERT_TRUE(s.client) << s.client.error().Text();
  EXPECT_EQ(s.peer.requestLine, "GET /ws HTTP/1.1");
  EXPECT_EQ(s.peer.headers["host"], "cdn.example.test");
  EXPECT_EQ(s.peer.hostLines, 1);
  EXPECT_EQ(s.peer.headers["x-extra"], "1");
  EXPECT_EQ(s.peer.headers["sec-websocket-version"], "13");
  EXPECT_EQ(s.peer.headers["sec-websocket-key"].size(), 24u);
  EXPECT_EQ(s.peer.headers["upgrade"], "websocket");
  // A 126-byte payload takes the 16-bit length form.
  ASSERT_EQ(frame.first.size(), 8u);
  EXPECT_EQ(Bytes(frame.first.begin(), frame.first.begin() + 4), (Bytes{0x82, 0xfe, 0x00, 0x7e}));
  EXPECT_EQ(frame.second, payload);

  // The same frame built inside the caller's buffer room.
  auto b = platform::buf::NewSize(WebsocketFrontHeadroom + payload.size());
  b.Advance(WebsocketFrontHeadroom);
  b.Write(payload);
  auto ext = std::dynamic_pointer_cast<platform::bufio::ExtendedConn>(*s.client);
  ASSERT_TRUE(ext);
  ASSERT_FALSE(ext->WriteBuffer(b));
  frame = s.peer.readFrame();
  EXPECT_EQ(Bytes(frame.first.begin(), frame.first.begin() + 4), (Bytes{0x82, 0xfe, 0x00, 0x7e}));
  EXPECT_EQ(frame.second, payload);

  // Close sends one close frame with status 1000.
  (*s.client)->Close();
  frame = s.peer.readFrame();
  ASSERT_EQ(frame.first.size(), 6u);
  EXPECT_EQ(frame.first[0], 0x88);
  EXPECT_EQ(frame.second, (Bytes{0x03, 0xe8}));
  s.peer.conn->Close();
}

// A caller that needs the answer's header fields gets them; a raw path keeps
// an "ed=" value that is no early-data length; a close can carry a status
// and a reason.
TEST(Websocket, ResponseHeadersRawPathAndCloseWithStatus) {
  auto c = config("/ws?auth=abc&ed=123");
  c.RawPath = true;
  std::string early;
  c.OnResponse = [&](const platform::http::Header& h) { early = h.Get("X-Sudoku-Early"); };
  std::pair<Bytes, Bytes> frame;
  auto s = run(c, [&](upgradePeer& p) {
    p.readRequest();
    p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "X-Sudoku-Early: AQID\r\nSec-WebSocket-Accept: " +
           common::net::GetWebSocketSecAccept(p.headers["sec-websocket-key"]) + "\r\n\r\n");
  });
  ASSERT_TRUE(s.client) << s.client.error().Text();
  EXPECT_EQ(s.peer.requestLine, "GET /ws?auth=abc&ed=123 HTTP/1.1");
  EXPECT_EQ(s.peer.headers.count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(early, "AQID");
  // Through the wrappers the connection comes in.
  ASSERT_FALSE(CloseWebsocket(*s.client, 1011, "bad early data"));
  frame = s.peer.readFrame();
  ASSERT_FALSE(frame.first.empty());
  EXPECT_EQ(frame.first[0], 0x88);
  Bytes want = {0x03, 0xf3};
  for (char ch : std::string_view("bad early data")) want.push_back(uint8_t(ch));
  EXPECT_EQ(frame.second, want);
  // Without RawPath the same path asks for 123 bytes of early data.
  auto plain = config("/ws?auth=abc&ed=123");
  std::string line;
  auto p = wsTcpPair();
  ASSERT_TRUE(p);
  auto ws = StreamWebsocketConn(runtime::Background(), p->a, plain);
  ASSERT_TRUE(ws);
  std::thread server([&] {
    upgradePeer peer{p->b};
    peer.readRequest();
    line = peer.requestLine;
    peer.conn->Close();  // the write that waits for an answer fails
  });
  (*ws)->Write(runtime::AsBytes(std::string_view("x")));
  server.join();
  EXPECT_EQ(line, "GET /ws?auth=abc HTTP/1.1");
  (*ws)->Close();
  s.peer.conn->Close();
}

// RFC 6455 section 5.7's examples as the server's frames.
TEST(Websocket, ReadsTheRFCExamples) {
  struct Case {
    const char* name;
    Bytes frames;
    std::string want;
  } cases[] = {
      {"unmasked text", {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}, "Hello"},
      {"masked text", {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}, "Hello"},
      {"fragmented", {0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}, "Hello"},
      {"pong, then data", {0x8a, 0x05, 'H', 'e', 'l', 'l', 'o', 0x82, 0x02, 'o', 'k'}, "ok"},
      {"empty data frame, then data", {0x82, 0x00, 0x82, 0x02, 'o', 'k'}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = run(config(), [&](upgradePeer& p) {
      p.readRequest();
      p.accept();
      p.conn->Write(c.frames);
    });
    ASSERT_TRUE(s.client) << s.client.error().Text();
    std::string got;
    uint8_t buf[64];
    (*s.client)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
    while (got.size() < c.want.size()) {
      auto r = (*s.client)->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(got, c.want);
    s.peer.conn->Close();
    (*s.client)->Close();
  }

  // A ping is answered with a masked pong carrying its payload; 256 bytes
  // and 64 KiB take the 16- and 64-bit length forms.
  Bytes big(65536, 'b');
  Bytes frames = {0x89, 0x05, 'H', 'e', 'l', 'l', 'o', 0x82, 0x7e, 0x01, 0x00};
  frames.insert(frames.end(), 256, 'a');
  frames.insert(frames.end(), {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0});
  frames.insert(frames.end(), big.begin(), big.end());
  std::pair<Bytes, Bytes> pong;
  auto s = run(config(), [&](upgradePeer& p) {
    p.readRequest();
    p.accept();
    p.conn->Write(frames);
  });
  ASSERT_TRUE(s.client);
  Bytes got(256 + big.size());
  (*s.client)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
  ASSERT_FALSE(runtime::ReadFull(**s.client, got).err);
  EXPECT_EQ(std::count(got.begin(), got.begin() + 256, 'a'), 256);
  EXPECT_EQ(std::count(got.begin() + 256, got.end(), 'b'), 65536);
  pong = s.peer.readFrame();
  ASSERT_EQ(pong.first.size(), 6u);
  EXPECT_EQ(pong.first[0], 0x8a);
  EXPECT_EQ(pong.first[1], 0x85);
  EXPECT_EQ(std::string(pong.second.begin(), pong.second.end()), "Hello");
  s.peer.conn->Close();
  (*s.client)->Close();
}

TEST(Websocket, RefusesAnAnswerThatIsNoUpgradeOfThisRequest) {
  struct Case {
    const char* name;
    std::function<void(upgradePeer&)> answer;
    std::string want;  // "" : accepted
  } cases[] = {
      {"Connection in capitals", [](upgradePeer& p) { p.accept(std::nullopt, "UPGRADE"); }, ""},
      {"status 200", [](upgradePeer& p) { p.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "unexpected status: 200 OK"},
      {"wrong accept", [](upgradePeer& p) { p.accept("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); },
       "unexpected Sec-Websocket-Accept"},
      {"accept of another length", [](upgradePeer& p) { p.accept("abc"); },
       "unexpected Sec-Websocket-Accept length: 3"},
      {"no accept",
       [](upgradePeer& p) {
         p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
       },
       "unexpected Sec-Websocket-Accept length: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = run(config(), [&](upgradePeer& p) {
      p.readRequest();
      c.answer(p);
    });
    if (c.want.empty()) {
      EXPECT_TRUE(s.client) << s.client.error().Text();
      if (s.client) (*s.client)->Close();
    } else {
      ASSERT_FALSE(s.client);
      EXPECT_EQ(s.client.error().Text(), c.want);
    }
    s.raw->Close();
    s.peer.conn->Close();
  }
}

TEST(Websocket, EarlyData) {
  Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  struct Case {
    const char* name;
    std::string path;
    int maxEarly;
    Bytes first;
    std::string wantLine;
    std::string wantProtocol;  // Sec-WebSocket-Protocol
    size_t wantFrame;          // bytes in a frame after the upgrade
  } cases[] = {
      {"in the path", "/ws", 2048, {0xfb, 0xff, 0x00}, "GET /ws-_8A HTTP/1.1", "", 0},
      {"ed in the query, short write", "/ws?ed=2048", 0, Bytes(big.begin(), big.begin() + 100),
       "GET /ws HTTP/1.1", platform::encoding::RawURLBase64.Encode(std::span(big).first(100)), 0},
      {"ed in the query, long write", "/ws?x=1&ed=2048", 0, big, "GET /ws?x=1 HTTP/1.1",
       platform::encoding::RawURLBase64.Encode(std::span(big).first(2048)), 952},
      {"ed that is no number", "/ws?ed=abc", 0, {1, 2, 3}, "GET /ws?ed=abc HTTP/1.1", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.path);
    cfg.MaxEarlyData = c.maxEarly;
    std::pair<Bytes, Bytes> frame;
    auto s = run(
        cfg,
        [&](upgradePeer& p) {
          p.readRequest();
          p.accept();
          if (c.wantFrame) frame = p.readFrame();
        },
        [&](net::ConnPtr ws) {
          auto w = ws->Write(c.first);
          EXPECT_FALSE(w.err) << w.err.Text();
          EXPECT_EQ(w.n, c.first.size());
        });
    ASSERT_TRUE(s.client) << s.client.error().Text();
    EXPECT_EQ(s.peer.requestLine, c.wantLine);
    EXPECT_EQ(s.peer.headers["sec-websocket-protocol"], c.wantProtocol);
    EXPECT_EQ(frame.second.size(), c.wantFrame);
    if (c.wantFrame) {
      EXPECT_TRUE(std::equal(frame.second.begin(), frame.second.end(), c.first.end() - c.wantFrame));
    }
    (*s.client)->Close();
    s.peer.conn->Close();
  }
}

TEST(Websocket, EarlyDataConnectionWaitsForItsFirstWrite) {
  auto p = wsTcpPair();
  ASSERT_TRUE(p);
  auto cfg = config("/ws?ed=16");
  auto ws = StreamWebsocketConn(runtime::Background(), p->a, cfg);
  ASSERT_TRUE(ws);
  // A read waits for the upgrade; closing ends it with the closed-pipe error.
  std::atomic<pid_t> readerId{0};
  std::thread reader([c = *ws, &readerId] {
    readerId = net::nettest::ThreadId();
    uint8_t b[8];
    auto r = c->Read(b);
    EXPECT_TRUE(r.err.HasKind(runtime::ErrorKind::Closed)) << r.err.Text();
  });
  EXPECT_TRUE(net::nettest::Blocked(readerId, "the read"));
  (*ws)->Close();
  reader.join();
  EXPECT_TRUE((*ws)->Write(runtime::AsBytes("x")).err.HasKind(runtime::ErrorKind::Closed));
  p->b->Close();

  // A failed upgrade ends in "failed to dial WebSocket" and closes the stream.
  upgradePeer peer;
  auto q = wsTcpPair();
  ASSERT_TRUE(q);
  peer.conn = q->b;
  auto ws2 = StreamWebsocketConn(runtime::Background(), q->a, config("/ws?ed=16"));
  ASSERT_TRUE(ws2);
  std::thread server([&] {
    peer.readRequest();
    peer.send("HTTP/1.1 403 Forbidden\r\n\r\n");
  });
  auto w = (*ws2)->Write(runtime::AsBytes("hello"));
  server.join();
  EXPECT_EQ(w.err.Text(), "failed to dial WebSocket: unexpected status: 403 Forbidden");
  uint8_t b[1];
  EXPECT_TRUE(q->a->Read(b).err);
  peer.conn->Close();
}

TEST(Websocket, HttpUpgradeVariantCarriesRawBytes) {
  for (bool fastOpen : {false, true}) {
    SCOPED_TRACE(fastOpen ? "fast open" : "waiting for the answer");
    auto cfg = config();
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = fastOpen;
    Bytes got;
    auto s = run(
        cfg,
        [&](upgradePeer& p) {
          p.readRequest();
          p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\nraw!");
          got = p.read(5);
        },
        [](net::ConnPtr c) { c->Write(runtime::AsBytes("hello")); });
    ASSERT_TRUE(s.client) << s.client.error().Text();
    EXPECT_EQ(s.peer.headers.count("sec-websocket-key"), 0u);
    EXPECT_EQ(s.peer.headers.count("sec-websocket-version"), 0u);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    uint8_t b[4];
    (*s.client)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
    ASSERT_FALSE(runtime::ReadFull(**s.client, b).err);
    EXPECT_EQ(std::string(b, b + 4), "raw!");
    (*s.client)->Close();
    s.peer.conn->Close();
  }
}

// Texts that would split or end the upgrade request are refused by the
// dial before anything is sent, and by CheckWebsocketConfig, which adapters
// run when they are built, with the same error.
TEST(Websocket, RefusesHeadersThatWouldSplitTheRequest) {
  struct Case {
    const char* name;
    std::function<void(WebsocketConfig&)> edit;
    const char* err;
    bool early = false;  // the early data waits for the first write: no dial-time refusal
  } cases[] = {
      {"value", [](WebsocketConfig& c) { c.Headers.Add("X-Bad", "a\r\nInjected: 1"); },
       "invalid websocket header X-Bad"},
      {"name", [](WebsocketConfig& c) { c.Headers.Add("X Bad", "a"); }, "invalid websocket header X Bad"},
      {"host", [](WebsocketConfig& c) { c.Headers.Add("Host", "a\nb"); }, "invalid websocket Host header"},
      {"path", [](WebsocketConfig& c) { c.Path = "/a b"; }, "parse url /a b error: invalid URL path"},
      {"path past ASCII", [](WebsocketConfig& c) { c.Path = "/a/\xd0\xbf"; },
       "parse url /a/\xd0\xbf error: invalid URL path"},
      {"early-data header",
       [](WebsocketConfig& c) {
         c.MaxEarlyData = 16;
         c.EarlyDataHeaderName = "X Early";
       },
       "invalid websocket header X Early", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.edit(cfg);
    Error checked = CheckWebsocketConfig(cfg);
    EXPECT_EQ(checked.Text(), c.err);
    if (c.early) continue;
    auto p = wsTcpPair();
    ASSERT_TRUE(p);
    // Bounded, so that an upgrade that does go out fails the test rather
    // than wait for an answer that never comes.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(20));
    auto ws = StreamWebsocketConn(ctx, p->a, cfg);
    cancel();
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().Text(), c.err);
    p->a->Close();
    uint8_t b[1];
    EXPECT_TRUE(p->b->Read(b).err) << "nothing reaches the server";
    p->b->Close();
  }
  auto cfg = config();
  cfg.Path = "/%D0%BF?ed=2048";
  cfg.Headers.Add("X-Tab", "a\tb");
  cfg.MaxEarlyData = 16;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  EXPECT_FALSE(CheckWebsocketConfig(cfg));
}

}  // namespace

// The HTTP/2 and HTTP obfuscation transports (h2_test.cpp) join the
// contract suite here, where its header is included.

namespace {

platform::net::nettest::ConnPairFactory enrol(Result<ContractPair> (*make)()) {
  return [make]() -> Result<platform::net::nettest::ConnPair> {
    auto p = make();
    if (!p) return p.error();
    return platform::net::nettest::ConnPair{p->a, p->b, p->keep};
  };
}

ZANTOR_CONN_CONTRACT(VmessHTTPObfs, enrol(&HTTPObfsPair));
ZANTOR_CONN_CONTRACT(VmessH2Transport, enrol(&H2TransportPair));

// Close never keeps a blocked read waiting, and its close frame takes no
// longer than the write deadline the caller set: against a peer that reads
// nothing, with that deadline passed, Close returns while time stands still.
TEST(Websocket, CloseIsBoundedByTheCallersDeadline) {
  using namespace std::chrono_literals;
  runtime::ManualClock clock;
  auto stalled = std::make_shared<net::nettest::StalledConn>();
  auto ws = NewWebsocketConn(stalled);
  auto reader = std::async(std::launch::async, [ws] {
    uint8_t b[8];
    return ws->Read(b);
  });
  ws->SetWriteDeadline(runtime::Now());
  auto closing = std::async(std::launch::async, [ws] { return ws->Close(); });
  bool closed = closing.wait_for(20s) == std::future_status::ready;
  bool read = reader.wait_for(20s) == std::future_status::ready;
  if (!closed || !read) clock.Advance(10s);  // let the old way finish
  ASSERT_TRUE(closed) << "the close frame outlives the caller's deadline";
  ASSERT_TRUE(read) << "a blocked read outlives Close";
  EXPECT_TRUE(runtime::Is(reader.get().err, runtime::ErrClosed));
  EXPECT_EQ(stalled->writes.load(), 1);  // the close frame was tried
}

// The ALPN list the client offered, as the server's selection callback sees
// it; the handshake is refused right after.
int recordOffer(SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned inLen, void* arg) {
  auto* got = static_cast<std::vector<std::string>*>(arg);
  for (unsigned i = 0; i < inLen && i + 1 + in[i] <= inLen; i += 1 + in[i])
    got->emplace_back(reinterpret_cast<const char*>(in) + i + 1, in[i]);
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A websocket cannot be upgraded from an HTTP/2 stream: over a preset the
// hello offers http/1.1 alone, whatever the list; the standard client
// offers the list as given.
TEST(Websocket, TLSOffersHttp11AloneOnAPreset) {
  log::SetOutput(nullptr);
  auto leaf = utlstest::MakeCert({});
  for (std::string preset : {"", "chrome"}) {
    SCOPED_TRACE(preset);
    component::tls::TLSConfig tls;
    tls.Host = "localhost";
    tls.SkipCertVerify = true;
    tls.NextProtos = {"h2"};
    WebsocketConfig ws;
    ws.Host = "localhost";
    ws.Port = "443";
    ws.TLS = true;
    ws.TLSConfig = *tls.ToStdConfig();
    ws.ClientFingerprint = preset;
    std::vector<std::string> offered;
    auto [conn, fd] = utlstest::SocketPair();
    utlstest::SslServer srv(fd, leaf, nullptr,
                            [&](SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, recordOffer, &offered); });
    EXPECT_FALSE(StreamWebsocketConn(runtime::Background(), conn, ws));
    conn->Close();
    srv.Join();
    EXPECT_EQ(offered, preset.empty() ? std::vector<std::string>{"h2"} : std::vector<std::string>{"http/1.1"});
  }
}

}  // namespace
}  // namespace zantor::transport::vmess
