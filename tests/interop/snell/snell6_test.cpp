// End-to-end proof of Snell version 6 against the Go test server of
// tests/peers/snellpeer (its version 6 modes are written from the wire
// description; only the fixed wire constants are generated from our
// header): the shaping profile field by field, fetches with the binary in
// modes default and unshaped with and without reuse, the handshake's
// writes, the server's faults, a UDP tunnel carrying DNS, and reused
// sessions with their draining. Everything listens on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "adapter/parser.h"
#include "dns_question.h"
#include "interop.h"
#include "platform/bufio/forward.h"
#include "platform/json/reader.h"
#include "platform/net/tcp.h"
#include "protocol/snell/snellv6/client.h"
#include "protocol/snell/snellv6/profile.h"
#include "proxy_peers.h"
#include "reuse_fixture.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace v6 = zantor::protocol::snell::snellv6;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// gPeer is run in two ways: as a long-lived server by Peers::snell, and as a one-shot command by
// goDump, which prints a profile and exits.
std::string gFetch, gOrigin, gPeer;
// One key for every server and client here; the servers get it through -psk, the adapter through
// its map and the library client through its options.
const std::string kPsk = "snell-v6-interop-psk";

// dir is declared first and so destroyed last, after the daemons and dnsmasq that were given it.
// An empty failure means that everything started.
struct Peers {
  pp::ScratchDir dir;
  pp::Pki pki;
  uint16_t originHttp = 0, originHttps = 0, dns = 0;
  std::map<std::string, uint16_t> port;  // servers by name
  std::vector<pp::DaemonPtr> daemons;
  std::unique_ptr<peers::Dnsmasq> dnsmasq;
  std::string failure;

  void start(const std::string& name, std::vector<std::string> argv, uint16_t p) {
    pp::StartDaemon(daemons, failure, dir, name, std::move(argv), p);
  }

  // Starts one Go server and files its port under name. The name has to begin with the mode's
  // word, since modeOf derives the client's mode from it; a server named otherwise would be
  // dialled in default mode. The extra arguments select the fault or filler.
  void snell(const std::string& name, const std::string& mode, std::vector<std::string> extra = {}) {
    uint16_t p = pp::FreePort();
    port[name] = p;
    std::vector<std::string> argv = {gPeer, "-listen", "127.0.0.1:" + std::to_string(p), "-psk", kPsk, "-mode", mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(name, argv, p);
  }

  // Brings up the origin, then 21 Snell servers, ten for each mode and one more, and dnsmasq last.
  void Start() {
    pki = pp::MakePki(dir);
    originHttp = pp::FreePort();
    originHttps = pp::FreePort();
    start("origin",
          {"/usr/bin/python3", gOrigin, std::to_string(originHttp), std::to_string(originHttps), pki.cert, pki.key},
          originHttps);
    // k is the name prefix and the client's word for the mode, m the Go server's word: default and
    // v6-default.
    for (const char* mode : {"default", "unshaped"}) {
      std::string m = std::string("v6-") + mode, k = mode;
      snell(k, m);
      snell(k + "-opcode", m, {"-reply-byte", "7"});
      snell(k + "-reply-error", m, {"-reply-error", "7:bad"});
      snell(k + "-reply-data", m, {"-reply-data", "0123456789"});
      snell(k + "-version", m, {"-header-version", "5"});
      snell(k + "-reserved", m, {"-header-reserved", "1"});
      snell(k + "-flip-header", m, {"-flip", "header"});
      snell(k + "-flip-payload", m, {"-flip", "payload"});
      // 102400 bytes stay below the 512 KiB (524288 bytes) that a closed stream may leave to be
      // drained, and the 614400 of the next line exceed it. ReuseDrainsWhatAClosedStreamLeft needs
      // one on each side.
      snell(k + "-flood-100k", m, {"-flood", "102400"});
      snell(k + "-flood-600k", m, {"-flood", "614400"});
    }
    // There is no default counterpart, because padding is an error only in records that are not
    // shaped.
    snell("unshaped-padding", "v6-unshaped", {"-header-padding", "1"});
    // Leaving here keeps the first message, which the dnsmasq check below would otherwise replace.
    if (!failure.empty()) return;
    dns = pp::FreePort(true);
    dnsmasq = std::make_unique<peers::Dnsmasq>(dir, dns, std::map<std::string, std::string>{{"example.test", "192.0.2.10"}});
    if (!dnsmasq->Ready()) failure = "dnsmasq did not start";
  }
};

// PeersTest takes the address of this pointer as a template argument, which requires static
// storage.
Peers* gPeers = nullptr;

// Records what each connection of an adapter writes, write by write.
class recordingConn final : public zantor::platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  // The copy is made before the bytes are passed on, so a failing write is recorded too. The lock
  // is held across both steps, which keeps the recorded order equal to the order on the wire.
  zantor::runtime::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    writes.emplace_back(p.begin(), p.end());
    return inner_->Write(p);
  }
  // Returns a copy, so a test can examine it while the connection goes on writing.
  std::vector<Bytes> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<Bytes> writes;
};

// Given to the adapter through parse, it opens real TCP connections and keeps a shared pointer to
// each. The recorded writes therefore stay readable after the adapter has closed or dropped its
// connection.
class recordingDialer final : public zantor::constant::Dialer {
 public:
  zantor::constant::Result<net::ConnPtr> DialContext(const zantor::constant::Context& ctx, std::string_view,
                                                    std::string_view address) override {
    // Only a literal address with a port is accepted; nothing here resolves names, which is why
    // snellMap uses 127.0.0.1.
    auto ap = net::AddrPort::Parse(address);
    if (!ap) return zantor::runtime::Error::New("recording dialer: not an IP address");
    auto c = net::DialTcp(ctx, *ap);
    if (!c) return c.error();
    auto rc = std::make_shared<recordingConn>(*c);
    // Locked only after the dial is done, so a slow dial does not hold up Dials or another dial.
    std::lock_guard lk(mu);
    conns.push_back(rc);
    return net::ConnPtr(rc);
  }
  zantor::constant::Result<net::PacketConnPtr> ListenPacket(const zantor::constant::Context&, std::string_view,
                                                           std::string_view, const net::AddrPort&) override {
    return zantor::runtime::Error::New("no packets");
  }
  // Failed dials are not counted, because a connection is stored only once it is open.
  size_t Dials() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<recordingConn>> conns;
};

// Our profile in the Go server's -dump-profile form.
std::string dump(const v6::Profile& p) {
  // The result is compared with the Go server's text as one string, so line order, names and
  // spacing all matter. A field added here has to be added at the same place in the Go dump.
  std::ostringstream o;
  // Writes a name and its values on one line: a padMin of 3 becomes "padMin 3".
  auto list = [&](const char* name, auto... v) {
    o << name;
    ((o << ' ' << v), ...);
    o << '\n';
  };
  auto table = [&](const char* name, const std::array<int64_t, 8>& a) {
    o << name;
    for (auto v : a) o << ' ' << v;
    o << '\n';
  };
  const auto& n = p.namespaces;
  list("namespaces", n[0], n[1], n[2], n[3], n[4], n[5], n[6]);
  list("generator", p.generator);
  list("padMin", p.padMin);
  list("padMax", p.padMax);
  list("padCount", p.padCount);
  list("padInterval", p.padInterval);
  list("smallLimit", p.smallLimit);
  list("bitMin", p.bitMin);
  list("bitMax", p.bitMax);
  list("prefixMinRecord", p.prefixMinRecord);
  list("prefixMaxRecord", p.prefixMaxRecord);
  list("mixMode", p.mixMode);
  list("mixRounds", p.mixRounds);
  list("mixStride", p.mixStride);
  list("mixOffsetBase", p.mixOffsetBase);
  list("mixBlock", p.mixBlock);
  list("chunkPolicy", p.chunkPolicy);
  list("chunkInitial", p.chunkInitial);
  list("firstRecordCap", p.firstRecordCap);
  list("chunkMax", p.chunkMax);
  list("chunkStep", p.chunkStep);
  list("chunkJitter", p.chunkJitter);
  list("idleResetSec", p.idleResetSec);
  list("writePolicy", p.writePolicy);
  list("writeFirst", p.writeFirst);
  table("chunkBuckets", p.chunkBuckets);
  table("writeBuckets", p.writeBuckets);
  table("writeSeq", p.writeSeq);
  list("writeJitter", p.writeJitter);
  list("writeJitterPct", p.writeJitterPct);
  list("g", p.g1, p.g2, p.g3, p.g4, p.g5, p.g6);
  list("saltBlockLen", p.saltBlockLen);
  list("mixStrideHandshake", p.mixStrideHandshake);
  list("mixRoundsHandshake", p.mixRoundsHandshake);
  list("recordPrefixMax", p.recordPrefixMax);
  list("padMaxHeadroom", p.padMaxHeadroom);
  // Functions cannot be printed like fields, so they are sampled for s from 0 to 11 with fixed
  // arguments, seven numbers a line. Agreement is shown for these arguments only, and the Go side
  // has to use the same ones.
  for (uint32_t s = 0; s < 12; ++s) {
    o << "record" << s;
    for (int64_t v : {p.recordPrefixLen(s), p.chunkPayloadLimit(s, 0), p.chunkPayloadLimit(s, 5000),
                      p.writeTarget(s, 300), p.writeTarget(s, 1200), p.paddingLen(s, 100, p.recordPrefixLen(s), 0, 0),
                      p.paddingLen(s, 0, p.recordPrefixLen(s), p.saltBlockLen - 16, p.saltBlockLen)})
      o << ' ' << v;
    o << '\n';
  }
  // Where each salt byte goes and its mask: a zero salt leaves the masks
  // in a zero block; one salt byte changed at a time shows its position.
  std::array<int, 16> pos{}, mask{};
  // The block has to start out zeroed, here and in each round below, so that two results differ
  // only through the salt.
  Bytes base(size_t(p.saltBlockLen), 0);
  const uint8_t zero[16] = {};
  p.writeSaltBlock(zero, base);
  // Suppose setting salt byte 3 to 0xFF changes index 20, and base holds 0x5A there: pos[3]
  // becomes 20 and mask[3] becomes 90. The arrays hold int because uint8_t values would be
  // streamed as characters.
  for (int x = 0; x < 16; ++x) {
    uint8_t one[16] = {};
    one[x] = 0xFF;
    Bytes b(size_t(p.saltBlockLen), 0);
    p.writeSaltBlock(one, b);
    for (size_t i = 0; i < b.size(); ++i)
      if (b[i] != base[i]) pos[x] = int(i), mask[x] = base[i];
  }
  // The brackets and single spaces follow the way Go's fmt package prints a slice.
  o << "saltPlaces [";
  for (int x = 0; x < 16; ++x) o << (x ? " " : "") << pos[x];
  o << "] [";
  for (int x = 0; x < 16; ++x) o << (x ? " " : "") << mask[x];
  o << "]\n";
  return o.str();
}

// popen passes the command to a shell. The single quotes keep a key with spaces, such as "interop
// psk 0", in one argument, so a test key must not contain a single quote itself.
std::string goDump(const Bytes& psk) {
  // The PSK travels as a command-line argument: test keys are printable.
  std::string cmd = "'" + gPeer + "' -dump-profile '" + std::string(psk.begin(), psk.end()) + "'";
  FILE* f = popen(cmd.c_str(), "r");
  // This text equals no dump, so a command that cannot be launched fails the comparison.
  if (!f) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(Snell6Profile, EveryFieldAgreesWithTheGoServer) {
  // Sixteen keys in all: two of 12 bytes, two of 255 and twelve generated ones. The pairs that
  // differ in one byte test that even a small change in the key gives the same profile on both
  // sides.
  std::vector<Bytes> psks;
  auto text = [](std::string s) { return Bytes(s.begin(), s.end()); };
  psks.push_back(text("twelve bytes"));
  psks.push_back(text("twelve byteS"));  // one byte apart
  psks.push_back(text(std::string(255, 'k')));
  psks.push_back(text(std::string(254, 'k') + "j"));
  // The numbers run from 0 to 11 * 7919 = 87109, so these keys are 13 to 17 bytes long.
  for (int i = 0; i < 12; ++i) psks.push_back(text("interop psk " + std::to_string(i * 7919)));
  for (const Bytes& psk : psks) {
    std::string ours = dump(v6::NewProfile(psk)), theirs = goDump(psk);
    EXPECT_EQ(ours, theirs) << std::string(psk.begin(), psk.end());
  }
}

class Snell6Test : public peers::PeersTest<Peers, &gPeers> {
 protected:
  // Each call runs the binary as a new process, so no Snell session survives from one fetch to the
  // next.
  pp::RunResult fetch(const std::string& url, const std::string& proxy) {
    std::string req =
        "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", P().pki.caCert}}, 30s);
  }

  // The name selects both port and mode. It has to be one that Start registered, because looking
  // up an unknown name in the map yields port 0. As extra follows the mode's closing quote, it has
  // to start with a comma.
  std::string snellMap(const std::string& name, const std::string& extra = "") {
    return R"({"type":"snell","name":"s","server":"127.0.0.1","version":6,"psk":")" + kPsk + R"(","port":)" +
           std::to_string(P().port[name]) + R"(,"mode":")" + modeOf(name) + "\"" + extra + "}";
  }
  // "unshaped-flip-header" gives unshaped; any name without that prefix gives default.
  static std::string modeOf(const std::string& name) { return name.starts_with("unshaped") ? "unshaped" : "default"; }

  zantor::constant::ProxyPtr parse(const std::string& text, zantor::constant::DialerPtr dialer = nullptr) {
    auto v = json::ReadValue(text);
    EXPECT_TRUE(v.ok()) << text;
    if (!v) return nullptr;
    std::vector<zantor::adapter::ProxyOption> opts;
    // The lambda copies the shared pointer, so the dialer lives as long as the option does.
    // Without a dialer no option is added and the adapter dials in its usual way.
    if (dialer) opts.push_back([dialer](zantor::adapter::proxyOption& o) { o.DialerForAPI = dialer; });
    auto p = zantor::adapter::ParseProxy(*v->AsMap(), opts);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
    return p.ok() ? *p : nullptr;
  }

  Metadata toOrigin() {
    Metadata m;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().originHttp;
    return m;
  }

  // One request through a dialled connection, read to the end of stream.
  static std::string exchange(const zantor::constant::ConnPtr& c, const std::string& req, std::string* err) {
    // A fault may surface on the write or on a read, so both paths report through err.
    if (auto w = c->Write(zantor::runtime::AsBytes(req)); w.err) {
      *err = w.err.Text();
      return "";
    }
    c->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    std::string got;
    uint8_t buf[4096];
    // Only an error leaves this loop. A complete reply therefore comes back with err set to "EOF",
    // and the callers compare against that word instead of expecting an empty err.
    for (;;) {
      auto r = c->Read(buf);
      if (r.err) {
        *err = r.err.Text();
        return got;
      }
      got.append(buf, buf + r.n);
    }
  }
  // Connection: close asks the origin to end the stream after its reply. On a connection kept
  // open, exchange would wait for the 10 s deadline.
  static std::string get(const zantor::constant::ConnPtr& c, const std::string& path, std::string* err) {
    return exchange(c, "GET " + path + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n", err);
  }
};

// Sixteen fetches: two modes, reuse off and on, two schemes, two host forms. With a new process
// for each, this shows that the reuse option does no harm to a single stream;
// ReusedSessionsCarryStreamAfterStream covers the sharing.
TEST_F(Snell6Test, FetchesInBothModesWithAndWithoutReuse) {
  for (const char* mode : {"default", "unshaped"}) {
    for (const char* reuse : {"false", "true"}) {
      std::string proxy = snellMap(mode, std::string(R"(,"reuse":)") + reuse);
      for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
          std::string label = std::string(mode) + "-" + reuse;
          std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/" + label;
          auto r = fetch(url, proxy);
          EXPECT_EQ(r.exitCode, 0) << url;
          EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << url << ": " << r.out;
          EXPECT_NE(r.out.find("/" + label), std::string::npos) << url << ": " << r.out;
        }
      }
    }
  }
}

TEST_F(Snell6Test, HandshakeWritesAndTheReplysFirstBytes) {
  for (const char* mode : {"default", "unshaped"}) {
    SCOPED_TRACE(mode);
    // DialContext then CloseWrite: the request, then the end-of-stream
    // record, in two writes.
    auto dialer = std::make_shared<recordingDialer>();
    auto p = parse(snellMap(mode), dialer);
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // Half-closing is a separate interface, so the connection is cast to it, and a connection
    // without it fails the test.
    auto hc = std::dynamic_pointer_cast<zantor::platform::net::HalfCloser>(*c);
    ASSERT_TRUE(hc);
    ASSERT_FALSE(hc->CloseWrite());
    {
      auto w = dialer->conns.at(0)->Writes();
      // Exactly two writes are required, so sending the salt apart from the request would fail
      // here.
      ASSERT_EQ(w.size(), 2u);
      // Request: 01 05 00, host length, "127.0.0.1", port.
      const size_t request = 3 + 1 + 9 + 2;
      if (std::string(mode) == "unshaped") {
        // 16 bytes of salt, a 23-byte header, the 15-byte request and 16 bytes that sealing adds:
        // 70 in all. The end-of-stream record carries no payload and is the bare 23-byte header.
        EXPECT_EQ(w[0].size(), 16 + 23 + request + 16);
        EXPECT_EQ(w[1].size(), 23u);
      } else {
        // Shaping makes the size depend on the profile, so only a lower bound is checked: more
        // than 70 + 192 = 262 bytes.
        EXPECT_GT(w[0].size(), 16 + 23 + request + 16 + 192);  // salt block, cover bytes
      }
    }
    (*c)->Close();

    // A reply record with 10 bytes after the opcode: they come first.
    auto pr = parse(snellMap(std::string(mode) + "-reply-data"));
    ASSERT_TRUE(pr);
    Metadata m2 = toOrigin();
    auto c2 = pr->DialContext(zantor::runtime::Background(), m2);
    ASSERT_TRUE(c2.ok());
    ASSERT_FALSE((*c2)->Write(zantor::runtime::AsBytes(std::string("GET /r HTTP/1.1\r\nHost: o\r\n\r\n"))).err);
    (*c2)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    uint8_t buf[100];
    auto r = (*c2)->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    // The first read has to deliver these ten bytes alone; the origin's answer follows in the next
    // read.
    EXPECT_EQ(std::string(buf, buf + r.n), "0123456789");
    r = (*c2)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(std::string(buf, buf + r.n).starts_with("HTTP/1")) << std::string(buf, buf + r.n);
    (*c2)->Close();
  }
}

TEST_F(Snell6Test, ServerFaultsAreClearErrors) {
  // Errors of the reply record come under "read reply: ".
  struct Case {
    // want is only a part of the error text, since other words may come before it, so it is
    // searched for and not compared whole.
    std::string server, want;
  } cases[] = {
      {"default-opcode", "snell: unexpected reply opcode: 7"},
      {"unshaped-opcode", "snell: unexpected reply opcode: 7"},
      {"default-reply-error", "snell: server error 7: bad"},
      {"default-version", "snell: bad header version: 5"},
      {"unshaped-version", "snell: bad header version: 5"},
      {"unshaped-reserved", "snell: reserved header octet is non-zero"},
      {"unshaped-padding", "snell: unexpected padding in non-default record"},
      {"default-flip-header", "open shaped header: "},
      {"unshaped-flip-header", "open record header: "},
      {"default-flip-payload", "open shaped payload: "},
      {"unshaped-flip-payload", "open record payload: "},
  };
  // Each fault is met twice: through the adapter, where the wording is checked, and through the
  // binary, where only the NETWORK code is.
  for (const auto& c : cases) {
    auto p = parse(snellMap(c.server));
    ASSERT_TRUE(p);
    Metadata m = toOrigin();
    auto conn = p->DialContext(zantor::runtime::Background(), m);
    // The dial succeeds even against a faulty server, because the reply is not examined until the
    // stream is used. The fault then appears in get.
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::string err;
    get(*conn, "/fault", &err);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.server << ": " << err;
    (*conn)->Close();
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x", snellMap(c.server));
    // A failed fetch still exits with 0; the failure is told only in the JSON output.
    EXPECT_EQ(r.exitCode, 0) << c.server;
    EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << c.server << ": " << r.out;
  }
  // The shaped layer leaves the reserved octets alone.
  auto p = parse(snellMap("default-reserved"));
  ASSERT_TRUE(p);
  Metadata m = toOrigin();
  auto conn = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(conn.ok());
  std::string err, got = get(*conn, "/reserved", &err);
  // In default mode a set reserved octet must not disturb the stream, while unshaped-reserved
  // above has to be refused.
  EXPECT_EQ(err, "EOF");
  EXPECT_NE(got.find("/reserved"), std::string::npos) << got;
}

TEST_F(Snell6Test, UdpTunnelCarriesDns) {
  for (const char* mode : {"default", "unshaped"}) {
    SCOPED_TRACE(mode);
    auto p = parse(snellMap(mode, R"(,"udp":true)"));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SupportUDP());
    Metadata m;
    m.NetWork = zantor::constant::NetWork::UDP;
    m.DstIP = net::IP::V4(127, 0, 0, 1);
    m.DstPort = P().dns;
    auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    auto dnsAddr = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), P().dns});
    ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, P().dns));
    // 0x01 and an IPv4 destination take 9 bytes: 65526 more make the
    // largest record, one byte more is refused unsent.
    std::vector<uint8_t> big(65526, 1);
    // 9 + 65526 = 65535, the largest 16-bit length. No answer is awaited: an IPv4 UDP datagram
    // carries at most 65507 bytes of payload, so this one could not be forwarded.
    EXPECT_FALSE((*pc)->WriteTo(big, dnsAddr).err);
    big.push_back(1);
    EXPECT_EQ((*pc)->WriteTo(big, dnsAddr).err.Text(), "snell: payload length exceeds maximum");
    (*pc)->Close();
  }
}

TEST_F(Snell6Test, ReusedSessionsCarryStreamAfterStream) {
  for (const char* mode : {"default", "unshaped"}) {
    SCOPED_TRACE(mode);
    auto dialer = std::make_shared<recordingDialer>();
    auto p = parse(snellMap(mode, R"(,"reuse":true)"), dialer);
    ASSERT_TRUE(p);
    std::vector<size_t> requestWrites;
    // Each stream is read to its end before it is closed, which leaves nothing to drain and lets
    // the next dial take over the session.
    for (int i = 1; i <= 3; ++i) {
      Metadata m = toOrigin();
      auto c = p->DialContext(zantor::runtime::Background(), m);
      ASSERT_TRUE(c.ok()) << c.error().Text();
      std::string err, got = get(*c, "/reused-" + std::to_string(i), &err);
      EXPECT_EQ(err, "EOF");
      EXPECT_NE(got.find("/reused-" + std::to_string(i)), std::string::npos) << got;
      EXPECT_FALSE((*c)->Close());
      // Records the running total of writes on the first connection. If the first stream made two
      // writes, requestWrites[0] is 2, which is also the index of the second stream's first write.
      requestWrites.push_back(dialer->conns.at(0)->Writes().size());
    }
    // Three streams over one TCP connection are the proof of reuse.
    EXPECT_EQ(dialer->Dials(), 1u);
    if (std::string(mode) == "unshaped") {
      // A later stream's request is an ordinary record: no salt in front.
      auto w = dialer->conns[0]->Writes();
      const std::string req = "GET /reused-2 HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
      // 15 bytes of request head and 59 of HTTP make 74. The first write is thus 16 + 23 + 74 + 16
      // = 129 bytes and the later one 113. The same length serves both, as /reused-1 and /reused-2
      // are equally long.
      const size_t request = 3 + 1 + 9 + 2 + req.size();
      ASSERT_GT(w.size(), requestWrites[0]);
      EXPECT_EQ(w[0].size(), 16 + 23 + request + 16);  // the first request of the session, salt first
      EXPECT_EQ(w[requestWrites[0]].size(), 23 + request + 16);
    }
  }
}

// A library client with reuse over the Go server's filler modes.
struct v6ReuseFixture : snell_interop::ReuseFixture<v6::Client, v6::ClientOptions> {
  // options is static because it runs to build the base's argument, before the base exists.
  v6ReuseFixture(uint16_t port, v6::Mode mode) : ReuseFixture(options(mode), port) {}
  static v6::ClientOptions options(v6::Mode mode) {
    // Only key and mode are set here; the base constructor fills in reuse, server and dialer.
    v6::ClientOptions o;
    o.psk.assign(kPsk.begin(), kPsk.end());
    o.mode = mode;
    return o;
  }
};

TEST_F(Snell6Test, ReuseDrainsWhatAClosedStreamLeft) {
  for (auto [mode, name] : {std::pair{v6::Mode::Default, "default"}, std::pair{v6::Mode::Unshaped, "unshaped"}}) {
    SCOPED_TRACE(name);
    {
      // Closed before the server's end: parked draining, idle after the
      // end record arrives, and then reused.
      v6ReuseFixture f(P().port[std::string(name) + "-flood-100k"], mode);
      auto c = f.stream();
      ASSERT_TRUE(c);
      EXPECT_FALSE(c->Close());
      // Draining goes on after Close has returned, so the pool is polled. Dialling at once could
      // find no idle session and open a second connection.
      EXPECT_TRUE(f.waitParked(true));
      auto again = f.stream();
      ASSERT_TRUE(again);
      again->Close();
      EXPECT_EQ(f.dials.load(), 1);
      uint8_t b[4];
      // The session now belongs to later streams, so the old handle must stay closed and never
      // read their bytes.
      EXPECT_EQ(c->Read(b).err.Text(), "use of closed network connection");
    }
    {
      // More than 512 KiB after the close: the session is given up.
      v6ReuseFixture f(P().port[std::string(name) + "-flood-600k"], mode);
      auto c = f.stream();
      ASSERT_TRUE(c);
      EXPECT_FALSE(c->Close());
      // The flood exceeds the limit by 614400 - 524288 = 90112 bytes, so the session has to vanish
      // from the pool instead of becoming idle.
      EXPECT_TRUE(f.waitParked(false));
      auto again = f.stream();
      ASSERT_TRUE(again);
      again->Close();
      // With the first session given up, the second stream needs a dial of its own.
      EXPECT_EQ(f.dials.load(), 2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The flags fill the three paths that Peers::Start, fetch and goDump run.
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}, {"--peer=", &gPeer}});
}
