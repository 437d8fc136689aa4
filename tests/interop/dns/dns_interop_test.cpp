// The DNS client against real servers: dnsmasq for plain DNS (with a TXT
// answer too large for a 512-byte UDP reply) and unbound for DNS over TLS,
// with a throwaway CA that the trust store is pointed at.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "dns/log.h"
#include "dns/resolver.h"
#include "dns/system.h"
#include "dns/upstream.h"
#include "dns/util.h"
#include "peers.h"
#include "platform/net/tcp.h"
#include "platform/tls/tlstest/tlstest.h"
#include "runtime/context.h"

namespace zantor::dns {
namespace {

namespace dm = platform::dnsmsg;
namespace tlstest = platform::tls::tlstest;
using peers::FindProgram;
using peers::FreePort;
using Process = peers::Daemon;
using TempDir = peers::ScratchDir;
using peers::WaitTcp;

// Fills in only the protocol and the address; the other fields of NameServer keep their defaults.
NameServer server(std::string net, std::string addr) {
  NameServer s;
  s.Net = std::move(net);
  s.Addr = std::move(addr);
  return s;
}
// The stream is a temporary, so it is flushed and closed at the end of the statement. A daemon
// started on the next line therefore finds the whole text in the file.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string bigTxtRecord() {
  // Eight TXT records of 200 bytes each: about 1.7 KB, far above 512 bytes.
  // (One line each: dnsmasq cuts long configuration lines.)
  std::string lines;
  // Each record has its own letter, from 200 times 'a' for i = 0 to 200 times 'h' for i = 7, so
  // the eight are distinct records of one name and type.
  for (int i = 0; i < 8; ++i) {
    lines += "txt-record=big.test,\"" + std::string(200, static_cast<char>('a' + i)) + "\"\n";
  }
  return lines;
}

// Starts the two servers once for the whole program, before the first test, and stops them after
// the last. Tests read the ports from here and write their own files into the same directory. The
// order in SetUp matters: certificates and ports come first, then the configuration that names
// them, then the daemon that reads it.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<TempDir>();
    const std::string& d = dir->Path();

    // The CA signs the server certificate. The leaf request holds only a pointer to it, so ca has
    // to stay alive until the leaf is made.
    tlstest::CertRequest caReq;
    caReq.commonName = "Test CA";
    caReq.isCA = true;
    auto ca = tlstest::Make(caReq);
    tlstest::CertRequest leafReq;
    leafReq.commonName = "localhost";
    leafReq.dnsNames = {"localhost"};
    leafReq.ips = {"127.0.0.1"};
    leafReq.issuer = &ca;
    auto leaf = tlstest::Make(leafReq);
    tlstest::WriteFile(d + "/ca.crt", ca.certPem);
    tlstest::WriteFile(d + "/server.crt", leaf.certPem);
    tlstest::WriteFile(d + "/server.key", leaf.keyPem);
    // The system trust store is read once, at the first TLS configuration.
    setenv("SSL_CERT_FILE", (d + "/ca.crt").c_str(), 1);

    dnsmasqPort = FreePort();
    // With no-resolv and no-hosts dnsmasq answers from these lines alone, whatever the host's
    // resolv.conf and hosts file say. The name origin.test maps to loopback so that a test can
    // dial a listener of its own by name.
    writeFile(d + "/dnsmasq.conf", "port=" + std::to_string(dnsmasqPort) +
                                       "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                                       "address=/example.test/192.0.2.10\naddress=/origin.test/127.0.0.1\n"
                                       "user=root\n" +
                                       bigTxtRecord());
    std::string dnsmasq = FindProgram("dnsmasq");
    // A fatal failure here leaves SetUp at once, and googletest then runs none of the tests, so
    // they never see a half-built environment. TearDown still runs, and copes with pointers that
    // are still empty.
    ASSERT_FALSE(dnsmasq.empty()) << "dnsmasq is not installed";
    // The -k flag keeps dnsmasq in the foreground, so the process held here is the server itself
    // and not a parent that exits after forking.
    dnsmasqProc = std::make_unique<Process>(std::vector<std::string>{dnsmasq, "-k", "-C", d + "/dnsmasq.conf",
                                                                     "--pid-file=" + d + "/dnsmasq.pid"},
                                            d + "/dnsmasq.log");
    // dnsmasq listens on TCP as well as UDP on its port, so a TCP connection is enough to tell
    // that it is up.
    ASSERT_TRUE(WaitTcp(dnsmasqPort)) << "dnsmasq did not start";

    // Two ports because unbound speaks TLS on the interface whose port equals tls-port and plain
    // DNS on the other.
    unboundPort = FreePort();
    dotPort = FreePort();
    // The root zone is set to refuse, so a name outside example.test gets REFUSED without any
    // outside lookup; a test below relies on that. The module list has the iterator but no
    // validator, so DNSSEC plays no part in the answers.
    writeFile(d + "/unbound.conf",
              "server:\n"
              "  interface: 127.0.0.1@" +
                  std::to_string(unboundPort) +
                  "\n"
                  "  interface: 127.0.0.1@" +
                  std::to_string(dotPort) +
                  "\n"
                  "  tls-port: " +
                  std::to_string(dotPort) +
                  "\n"
                  "  tls-service-key: \"" +
                  d +
                  "/server.key\"\n"
                  "  tls-service-pem: \"" +
                  d +
                  "/server.crt\"\n"
                  "  username: \"\"\n  chroot: \"\"\n"
                  "  directory: \"" +
                  d +
                  "\"\n"
                  "  pidfile: \"" +
                  d +
                  "/unbound.pid\"\n"
                  "  use-syslog: no\n  verbosity: 1\n  do-ip6: no\n"
                  // Room for every connection the parallel questions open
                  // at once. With the default 10, over half of unbound's
                  // TCP buffers are busy, and it then cuts the time it
                  // waits for a connection's query from 30 s to 0.2-0.3 s:
                  // on a slow machine it closes connections whose TLS
                  // handshake or query is a little late.
                  "  incoming-num-tcp: 64\n"
                  "  module-config: \"iterator\"\n"
                  "  access-control: 127.0.0.0/8 allow\n"
                  "  outgoing-interface: 127.0.0.1\n"
                  "  local-zone: \".\" refuse\n"
                  "  local-zone: \"example.test.\" static\n"
                  "  local-data: \"example.test. 60 IN A 192.0.2.10\"\n"
                  "  local-data: \"example.test. 60 IN AAAA 2001:db8::10\"\n"
                  "remote-control:\n  control-enable: no\n");
    startUnbound();
  }

  // Serves both as the first start and as a restart in the middle of a test. The configuration
  // file is not rewritten, so the server comes back on the same ports and existing clients can
  // reach it again. A failed assertion leaves only this method; the caller goes on.
  void startUnbound() {
    std::string unbound = FindProgram("unbound");
    ASSERT_FALSE(unbound.empty()) << "unbound is not installed";
    // The old process has to end before the new one starts, because both bind the same ports.
    // Plain assignment would build the new one first.
    unboundProc.reset();
    unboundProc = std::make_unique<Process>(
        std::vector<std::string>{unbound, "-d", "-c", dir->Path() + "/unbound.conf"},
        dir->Path() + "/unbound.log");
    ASSERT_TRUE(WaitTcp(dotPort)) << "unbound did not start";
  }

  // The daemons go before the directory that holds their configuration, logs and pid files.
  void TearDown() override {
    unboundProc.reset();
    dnsmasqProc.reset();
    dir.reset();
  }

  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Process> dnsmasqProc, unboundProc;
  uint16_t dnsmasqPort = 0, unboundPort = 0, dotPort = 0;
};

// Set in main and owned by googletest once it is registered. The ports behind it are zero until
// SetUp has run, so read them inside test bodies only.
Peers* peers = nullptr;

std::string addr(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Names are passed in full, with the trailing dot.
Msg query(const std::string& name, uint16_t type) {
  Msg q;
  q.SetQuestion(name, type);
  return q;
}

// Collects the DNS client's log lines.
struct LogLines {
  // The sink captures this, so the object must stay where it is while it is installed. The call
  // hands back the previous sink, which the destructor restores; without that, later log lines
  // would be written into a dead object.
  LogLines() {
    old = SetLogSink([this](LogLevel, const std::string& line) {
      std::lock_guard lk(mu);
      lines.push_back(line);
    });
  }
  ~LogLines() { SetLogSink(old); }
  // Compares whole lines, not parts of them. The lock lets a line arrive from another thread
  // during the search.
  bool Has(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  LogSink old;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(SystemResolver, ResolvesThroughTheListedServerAndTheEngineDialerUsesIt) {
  std::string conf = peers->dir->Path() + "/resolv.conf";
  writeFile(conf, "# test resolver\nnameserver 127.0.0.1\n");
  SetResolvConfPath(conf);
  // A nameserver line in resolv.conf carries no port, so dnsmasq's is given separately. Both
  // settings are made before the resolver is set up.
  SetSystemNameServerPort(std::to_string(peers->dnsmasqPort));
  SetupSystemResolver();

  auto ips = component::resolver::LookupIPv4WithResolver(runtime::Background(), "example.test", nullptr);
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].String(), "192.0.2.10");

  // The engine dialer resolves a host name through the system resolver.
  auto ln = platform::net::ListenTcp(platform::net::AddrPort{platform::net::IP::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(ln.ok());
  auto conn = component::dialer::DialContext(runtime::Background(), "tcp",
                                             "origin.test:" + std::to_string((*ln)->Addr().port));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Accepting after the dial works in one thread because the kernel completes the connection and
  // queues it on the listener.
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted.ok());
  (*conn)->Close();
}

TEST(PlainDNS, LargeTxtOverUdpIsRetriedOverTcp) {
  LogLines log;
  auto c = newClient(addr(peers->dnsmasqPort), nullptr, "udp", {}, nullptr, "");
  auto r = c->ExchangeContext(runtime::Background(), query("big.test.", dm::TypeTXT));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // A reply cut to fit UDP would have this flag set, so a clear flag together with all eight
  // records shows that the full reply was returned.
  EXPECT_FALSE(r->hdr.truncated);
  ASSERT_EQ(r->answer.size(), 8u);
  for (const auto& rr : r->answer) {
    // Gives null when the record holds another type, which the next check turns into a failure.
    const auto* txt = std::get_if<dm::TXT>(&rr.data);
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(txt->txt.at(0).size(), 200u);
  }
  // The records alone do not show how they came; this line proves that UDP was tried first and TCP
  // second.
  EXPECT_TRUE(log.Has("[DNS] Truncated reply from 127.0.0.1:" + std::to_string(peers->dnsmasqPort) +
                      " for big.test.\tIN\tTXT over UDP, retrying over TCP"));
}

TEST(PlainDNS, UdpAndTcpAgainstUnbound) {
  auto udp = newClient(addr(peers->unboundPort), nullptr, "udp", {}, nullptr, "");
  auto tcp = newClient(addr(peers->unboundPort), nullptr, "tcp", {}, nullptr, "");
  auto a = udp->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(msgToIP(*a).at(0).String(), "192.0.2.10");
  auto aaaa = tcp->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeAAAA));
  ASSERT_TRUE(aaaa.ok()) << aaaa.error().Text();
  EXPECT_EQ(msgToIP(*aaaa).at(0).String(), "2001:db8::10");
  // Unbound refuses names outside its zones: a failure of that server.
  auto refused = batchExchange(runtime::Background(), {udp}, query("www.example.org.", dm::TypeA));
  // The name lies outside example.test, so the refusing root zone answers. With one client in the
  // batch, its failure is also the failure of the whole batch.
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Text(), "all DNS requests failed, first error: server failure: REFUSED");
}

TEST(DoT, OnePooledConnectionServesSeveralQuestions) {
  auto c = newDoTClient(addr(peers->dotPort), nullptr, {}, nullptr, "");
  for (int i = 0; i < 5; ++i) {
    auto r =
        c->ExchangeContext(runtime::Background(), query("example.test.", i % 2 ? dm::TypeAAAA : dm::TypeA));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(msgToIP(*r).size(), 1u);
  }
  // The questions go one after another, so each finds the connection that the one before put back:
  // five answers, one dial.
  EXPECT_EQ(c->Dials(), 1u);
  EXPECT_EQ(c->PoolLen(), 1u);

  // The server goes away and comes back: the pooled connection fails and a
  // fresh one answers within the same exchange.
  peers->startUnbound();
  auto r = c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // One dial from before the restart and one after it. The dead connection was dropped, not kept
  // beside the new one, so the pool still holds one.
  EXPECT_EQ(c->Dials(), 2u);
  EXPECT_EQ(c->PoolLen(), 1u);
  c->ResetConnection();
  EXPECT_EQ(c->PoolLen(), 0u);
}

// Twelve askers are more than the pool keeps, so the limit is put to the test when they overlap.
// How many really dial depends on timing, so the counts are checked as bounds.
TEST(DoT, ParallelQuestionsLeaveAtMostEightIdleConnections) {
  auto c = newDoTClient(addr(peers->dotPort), nullptr, {}, nullptr, "");
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  for (int i = 0; i < 12; ++i) {
    askers.emplace_back([&] {
      auto r = c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA));
      if (r.ok() && msgToIP(*r).size() == 1) ++good;
    });
  }
  // The threads use c and good by reference, so they must all end before the counts are read and
  // before the test returns.
  for (auto& t : askers) t.join();
  EXPECT_EQ(good.load(), 12);
  EXPECT_GE(c->Dials(), c->PoolLen());
  EXPECT_LE(c->PoolLen(), dnsOverTLS::kMaxIdleConns);
  EXPECT_GE(c->PoolLen(), 1u);
}

TEST(DoT, DisableReuseOpensOneConnectionPerQuestion) {
  auto c = newDoTClient(addr(peers->dotPort), nullptr, {{"disable-reuse", "true"}}, nullptr, "");
  for (int i = 0; i < 3; ++i) {
    auto r = c->ExchangeContext(runtime::Background(), query("example.test.", dm::TypeA));
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Three questions make three dials, and nothing is left in the pool for a later one.
  EXPECT_EQ(c->Dials(), 3u);
  EXPECT_EQ(c->PoolLen(), 0u);
}

TEST(DoT, ResolverOverTls) {
  Config cfg;
  cfg.Main = {server("tls", addr(peers->dotPort))};
  // Main is copied out of the temporary result, so it outlives the statement. The lookup takes a
  // plain host name, without the trailing dot that query uses.
  auto r = NewResolver(cfg).Main;
  auto ips = r->LookupIPv4(runtime::Background(), "example.test");
  ASSERT_TRUE(ips.ok()) << ips.error().Text();
  EXPECT_EQ((*ips)[0].String(), "192.0.2.10");
}

}  // namespace
}  // namespace zantor::dns

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Created before the tests run but started only inside RUN_ALL_TESTS, which calls SetUp.
  // Registering it passes ownership to googletest, so nothing here deletes it.
  zantor::dns::peers = new zantor::dns::Peers();
  ::testing::AddGlobalTestEnvironment(zantor::dns::peers);
  return RUN_ALL_TESTS();
}
