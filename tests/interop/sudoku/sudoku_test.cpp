// End-to-end proof of the Sudoku adapter against the Go Sudoku server of
// tests/peers (written from the protocol's description): the binary fetches
// through every table type, custom tables (the hint sent), the packed
// downlink, each record method, with the legacy HTTP mask and without; two
// dials share one multiplex connection; a DNS question travels as UDP over
// TCP; a 64 MiB download crosses the record layer's epoch change; and the
// server's faults end the dial with clear errors.
#include <gtest/gtest.h>

#include <fstream>

#include "adapter/outbound/sudoku.h"
#include "adapter/parser.h"
#include "inprocess.h"
#include "interop.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/wait.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin, gPeer;
const std::string kKey = "sudoku interop key";
const std::string kCustoms = "xxppvvvv,vxpvxvvp,ppvvvvxx";

struct Peers : pp::SuitePeers {
  std::map<std::string, uint16_t> port;
  std::map<std::string, std::string> log;

  void server(const std::string& name, std::vector<std::string> extra = {}) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    log[name] = dir.File(name + ".log");
    std::vector<std::string> argv = {gPeer, "-listen", "127.0.0.1:" + std::to_string(p), "-seed", kKey,
                                     "-log", log[name]};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  void Start() {
    StartOrigin(gOrigin);
    server("plain");
    server("ascii", {"-table-type", "prefer_ascii"});
    server("updown", {"-table-type", "up_ascii_down_entropy"});
    server("custom", {"-custom-tables", kCustoms});
    server("packed", {"-packed"});
    server("aes", {"-aead", "aes-128-gcm"});
    server("none", {"-aead", "none"});
    server("mux");
    server("big", {"-packed", "-padding", "0"});
    for (const char* f : {"flip", "len11", "len12", "jump9", "badmagic", "hello51", "nonce", "type16", "mapmiss",
                          "muxflood", "eof-record"}) {
      server(std::string("fault-") + f, {"-fault", f});
    }
    if (failure.empty() && NeedRoot("dnsmasq")) StartExampleDns();
    server("udp");
  }
};

Peers* gPeers = nullptr;

std::string readLog(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

class SudokuTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  pp::RunResult fetch(const std::string& url, const std::string& proxy) {
    std::string req =
        "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":20000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {}, 60s);
  }

  std::string proxyMap(const std::string& name, const std::string& extra = "") {
    return R"({"type":"sudoku","name":"s","server":"127.0.0.1","key":")" + kKey + R"(","port":)" +
           std::to_string(P().port[name]) + extra + "}";
  }

  zantor::constant::ProxyPtr parse(const std::string& text) {
    return peers::ParseOrFail(text);
  }

  Metadata toOrigin() {
    Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().originHttp;
    return m;
  }

  ::testing::AssertionResult logHas(const std::string& name, const std::string& text) {
    return net::nettest::Eventually([&] { return readLog(P().log[name]).find(text) != std::string::npos; },
                                    "\"" + text + "\" in the log of " + name);
  }

  // One GET through a connection, read to the end of stream with reads of
  // `chunk` bytes; the error that ended it goes to *err.
  static std::string get(const zantor::constant::ConnPtr& c, const std::string& path, std::string* err,
                         size_t chunk = 65536) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
    if (auto w = c->Write(zantor::runtime::AsBytes(req)); w.err) {
      *err = w.err.Text();
      return "";
    }
    c->SetReadDeadline(zantor::runtime::DeadlineAfter(120s));
    std::string got;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
      auto r = c->Read(buf);
      if (r.err) {
        *err = r.err.Text();
        return got;
      }
      got.append(buf.begin(), buf.begin() + ptrdiff_t(r.n));
    }
  }
};

TEST_F(SudokuTest, FetchesThroughEveryConfiguration) {
  struct Case {
    std::string server, extra, logLine;
  } cases[] = {
      {"plain", "", "legacy header"},
      {"plain", R"(,"http-mask":false)", "conn 2 table entropy/entropy"},
      {"plain", R"(,"httpmask":{"disable":true},"padding-min":0,"padding-max":0)", "conn 3 hello 68"},
      {"ascii", R"(,"table-type":"prefer_ascii")", "table ascii/ascii"},
      {"updown", R"(,"table-type":"UP_ASCII_DOWN_ENTROPY")", "table ascii/entropy"},
      {"custom", R"(,"custom-tables":["xxppvvvv","vxpvxvvp","ppvvvvxx"],"custom-table":"vvvvppxx")", "hello 72"},
      {"packed", R"(,"enable-pure-downlink":false,"padding-min":100,"padding-max":100)", "hello 68"},
      {"aes", R"(,"aead-method":"aes-128-gcm")", "open 127.0.0.1"},
      {"none", R"(,"aead-method":"none")", "open 127.0.0.1"},
  };
  for (const auto& c : cases) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      std::string url = std::string("http://") + host + ":" + std::to_string(P().originHttp) + "/sudoku";
      auto r = fetch(url, proxyMap(c.server, c.extra));
      EXPECT_EQ(r.exitCode, 0) << c.server << c.extra;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << c.server << c.extra << ": " << r.out;
      EXPECT_NE(r.out.find("/sudoku"), std::string::npos) << c.server << c.extra << ": " << r.out;
    }
    EXPECT_TRUE(logHas(c.server, c.logLine)) << c.server << c.extra << ": " << readLog(P().log[c.server]);
  }
  // The HTTP mask off: no header reached the server for those dials.
  EXPECT_EQ(count(readLog(P().log["plain"]), "legacy header"), 2u);
  // Several custom tables: every dial picked one of them and sent its hint.
  EXPECT_EQ(count(readLog(P().log["custom"]), "hello 72"), 2u);
  // A wrong key: the server finds no table; a clear failure, not a hang.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                 R"({"type":"sudoku","name":"s","server":"127.0.0.1","key":"wrong","port":)" +
                     std::to_string(P().port["plain"]) + "}");
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
  // A tunnel mode against a server without the tunnel (it takes the upgrade
  // request for a legacy header and waits): the caller's deadline ends it.
  auto p = parse(proxyMap("plain", R"(,"http-mask-mode":"ws")"));
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), std::chrono::seconds(2));
  auto c = p->DialContext(ctx, m);
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().Text().empty());
}

TEST_F(SudokuTest, MultiplexSharesOneConnection) {
  auto p = parse(proxyMap("mux", R"(,"multiplex":"ON")"));
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto a = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  std::string ea, eb;
  std::string ga = get(*a, "/first", &ea), gb = get(*b, "/second", &eb);
  EXPECT_NE(ga.find("/first"), std::string::npos) << ea;
  EXPECT_NE(gb.find("/second"), std::string::npos) << eb;
  std::string log = readLog(P().log["mux"]);
  EXPECT_EQ(count(log, " mux"), 1u) << log;
  EXPECT_NE(log.find("stream 1 open 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("stream 2 open 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(count(log, " hello "), 1u) << log;  // one Sudoku connection
  // UDP never rides the session: a connection of its own.
  auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/third", proxyMap("mux", R"(,"multiplex":"on")"));
  EXPECT_NE(r.out.find("/third"), std::string::npos) << r.out;
  p->Close();
}

TEST_F(SudokuTest, UdpOverTcpToDnsmasq) {
  auto p = parse(proxyMap("udp", R"(,"multiplex":"on")"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SupportUDP());
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().dns;
  auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  const uint8_t query[] = {0x12, 0x34, 1,   0,   0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
                           'a',  'm',  'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
  auto dnsAddr = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().dns});
  ASSERT_FALSE((*pc)->WriteTo(query, dnsAddr).err);
  uint8_t buf[2048];
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.addr.String(), dnsAddr.String());
  ASSERT_GE(r.n, 16u);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(net::IP::FromBytes(std::span<const uint8_t>(buf + r.n - 4, 4)).String(), "192.0.2.10");
  EXPECT_TRUE(logHas("udp", "uot datagram 30 bytes to 127.0.0.1:" + std::to_string(P().dns)));
  // Its own connection (the first after the start-up probe), not a stream.
  EXPECT_TRUE(logHas("udp", "conn 2 uot")) << readLog(P().log["udp"]);
  (*pc)->Close();
}

// 64 MiB down (packed, no padding) crosses the 32 MiB epoch change of the
// server's record layer.
TEST_F(SudokuTest, LargeDownloadCrossesTheEpochChange) {
  auto p = parse(proxyMap("big", R"(,"enable-pure-downlink":false,"padding-min":0,"padding-max":0)"));
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::string err;
  std::string got = get(*c, "/big?n=67108864", &err);
  EXPECT_EQ(err, "EOF");
  size_t body = got.size() - got.find("\r\n\r\n") - 4;
  EXPECT_EQ(body, 67108864u);
}

TEST_F(SudokuTest, ServerFaultsGiveClearErrors) {
  struct Case {
    std::string fault, err;
  } cases[] = {
      {"flip", "read server hello failed: decryption failed: epoch="},
      {"len11", "read server hello failed: frame too short"},
      {"len12", "read server hello failed: decryption failed: epoch="},
      {"jump9", "read server hello failed: epoch jump too large: got=9 want<=8"},
      {"badmagic", "read server hello failed: kip protocol error: bad magic"},
      {"hello51", "decode server hello failed: kip protocol error: server hello bad len: 51"},
      {"nonce", "handshake nonce mismatch"},
      {"type16", "unexpected handshake message: 16"},
      {"mapmiss", "read server hello failed: INVALID_SUDOKU_MAP_MISS"},
  };
  for (const auto& c : cases) {
    auto p = parse(proxyMap("fault-" + c.fault));
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_FALSE(conn.ok()) << c.fault;
    EXPECT_EQ(conn.error().Text().substr(0, c.err.size()), c.err) << c.fault << ": " << conn.error().Text();
  }
  // An empty record is the end of the stream.
  {
    auto p = parse(proxyMap("fault-eof-record"));
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::string err;
    std::string got = get(*conn, "/eof", &err);
    EXPECT_EQ(err, "EOF");
    EXPECT_TRUE(got.empty()) << got;
  }
  // A flood of 4 MiB and more on one multiplex stream: the stream ends
  // with the queue error after what was queued, and the server is told.
  zantor::adapter::outbound::SudokuOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = P().port["fault-muxflood"];
  o.Key = kKey;
  o.Multiplex = "on";
  auto s = zantor::adapter::outbound::NewSudoku(o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  Metadata m = toOrigin();
  auto conn = (*s)->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Nothing is read until the session has dropped the stream, which only
  // the overflow does (the server never ends it).
  auto sess = (*s)->muxClientForTest()->Session();
  ASSERT_TRUE(
      net::nettest::Eventually([&] { return sess->streamCountForTest() == 0; }, "the stream dropped"));
  std::string got, err;
  (*conn)->SetReadDeadline(zantor::runtime::DeadlineAfter(20s));
  for (uint8_t buf[65536];;) {
    auto r = (*conn)->Read(buf);
    if (r.err) {
      err = r.err.Text();
      break;
    }
    got.append(buf, buf + r.n);
  }
  EXPECT_EQ(err, "mux receive queue full");
  EXPECT_EQ(got.size(), size_t(4) << 20);
  EXPECT_TRUE(logHas("fault-muxflood", "reset \"mux receive queue full\""));
  (*s)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
