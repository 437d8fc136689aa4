/*
 * Checks the system DNS client against a resolver configuration file that each ResolvConf test
 * writes for itself, and the Tailscale registry against stub clients. The fixture redirects the
 * process-wide path to a temporary file and puts it back afterwards, so a test writes the file
 * first and asks the client second. The refresh test hands the client a clock that it moves by
 * hand, so it needs no waiting. One fixture test gets a real DNS answer, from a fake server on a
 * local port.
 */
#include "dns/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "dns/fakeserver_test.h"
#include "dns/util.h"
#include "runtime/context.h"

namespace zantor::dns {
namespace {

namespace dm = platform::dnsmsg;
using namespace std::chrono_literals;

// An empty net falls through to the last branch of transform and gives a plain UDP client.
NameServer systemServer(std::string net, std::string addr) {
  NameServer s;
  s.Net = std::move(net);
  s.Addr = std::move(addr);
  return s;
}
// A resolver configuration file of the test's own, restored afterwards.
class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/resolvconf-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    old_ = ResolvConfPath();
    SetResolvConfPath(path_);
  }
  void TearDown() override {
    SetResolvConfPath(old_);
    SetSystemNameServerPort("53");
    unlink(path_.c_str());
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next look-up reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  std::string path_, old_;
};

std::vector<std::string> addresses(const std::vector<ClientPtr>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c->Address());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ResolvConf, ReadsNameserverLinesOnly) {
  Write(
      "# nameserver 192.0.2.1\n"
      "; nameserver 192.0.2.2\n"
      "search example.test\n"
      "nameserver\n"
      "nameserver not-an-ip\n"
      "nameserver 192.0.2.53\n"
      "nameserver   fe80::1%en0  # trailing words are ignored\n"
      "options ndots:2\n");
  auto got = dnsReadConfig();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.53", "fe80::1%en0"}));
  systemClient sys;
  auto [clients, err] = sys.getDnsClients();
  EXPECT_FALSE(err);
  EXPECT_EQ(addresses(clients), (std::vector<std::string>{"udp://192.0.2.53:53", "udp://[fe80::1%en0]:53"}));
}

TEST_F(ResolvConf, MissingFile) {
  // path_ itself stays as it was, so TearDown still unlinks the real file and restores the old
  // path.
  SetResolvConfPath(path_ + ".missing");
  auto got = dnsReadConfig();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("failed to read " + path_ + ".missing: ", 0), 0u) << got.error().Text();

  systemClient bare;
  Msg q;
  q.SetQuestion("x.test.", dm::TypeA);
  auto r = bare.ExchangeContext(runtime::Background(), q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("failed to read", 0), 0u);

  systemClient withDefaults;
  withDefaults.defaultNS = transform({systemServer("", "198.51.100.1:53"), systemServer("", "198.51.100.2:53")}, nullptr);
  EXPECT_EQ(withDefaults.Address(), "system[defaultNS](udp://198.51.100.1:53,udp://198.51.100.2:53)");
}

TEST_F(ResolvConf, RefreshDropsAndRestoresServers) {
  runtime::TimePoint now = runtime::Now();
  // The lambda captures now by reference, so adding to now moves the client's time.
  systemClient sys([&] { return now; });
  Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  auto [first, e1] = sys.getDnsClients();
  ASSERT_EQ(first.size(), 2u);
  ClientPtr second = first[1];  // 192.0.2.2 (the table is ordered)
  ASSERT_EQ(second->Address(), "udp://192.0.2.2:53");

  Write("nameserver 192.0.2.1\n");
  // Not yet due: the table is unchanged.
  EXPECT_EQ(sys.getDnsClients().first.size(), 2u);
  // One second more than the 300 second interval, so the refresh is due.
  now += 301s;
  EXPECT_EQ(addresses(sys.getDnsClients().first), (std::vector<std::string>{"udp://192.0.2.1:53"}));
  for (int i = 0; i < 10; ++i) {
    now += 301s;
    sys.getDnsClients();
  }
  // Back within 13 refreshes: the same client as before.
  Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  now += 301s;
  auto [back, e2] = sys.getDnsClients();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], second);

  // Missing for 14 refreshes: forgotten, and a new client when it returns.
  Write("nameserver 192.0.2.1\n");
  for (int i = 0; i < 14; ++i) {
    now += 301s;
    sys.getDnsClients();
  }
  Write("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  now += 301s;
  auto [fresh, e3] = sys.getDnsClients();
  ASSERT_EQ(fresh.size(), 2u);
  // second still owns the old client, so the new one cannot happen to get the same address in
  // memory.
  EXPECT_NE(fresh[1], second);
}

TEST_F(ResolvConf, SystemClientAsksTheListedServer) {
  dnstest::FakeServer srv(
      [](const Msg& q, bool) { return std::vector<dnstest::Bytes>{dnstest::pack(dnstest::answerA(q, 9))}; });
  Write("nameserver 127.0.0.1\n");
  // Set before the first look-up builds the table, as the port becomes part of each server's
  // client.
  SetSystemNameServerPort(std::to_string(srv.Port()));
  systemClient sys;
  EXPECT_EQ(sys.Address(), "system(udp://" + srv.Addr() + ")");
  Msg q;
  q.SetQuestion("sys.test.", dm::TypeA);
  auto r = sys.ExchangeContext(runtime::Background(), q);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(msgToIP(*r).at(0).String(), "192.0.2.9");
}

// Answers with a fixed rcode, which tells the test whose registration got the query.
class EchoClient final : public dnsClient {
 public:
  explicit EchoClient(uint8_t rcode) : rcode_(rcode) {}
  std::string Address() const override { return "echo://"; }
  Result<Msg> ExchangeContext(const Context&, const Msg& q) override {
    Msg r;
    r.SetReply(q);
    r.hdr.rcode = rcode_;
    return r;
  }
  void ResetConnection() override {}

 private:
  uint8_t rcode_;
};

TEST(Tailscale, RegistrationsReplaceAndUnregisterOnlyThemselves) {
  tailscaleDNSClient c("ts1");
  EXPECT_EQ(c.Address(), "tailscale://ts1");
  Msg q;
  q.SetQuestion("t.test.", dm::TypeA);
  auto unregister1 = RegisterTailscaleDnsClient("ts1", std::make_shared<EchoClient>(1));
  auto unregister2 = RegisterTailscaleDnsClient("ts1", std::make_shared<EchoClient>(3));
  // The second registration has already replaced the first, so this must leave client 3 in place,
  // as the rcode below shows.
  unregister1();
  auto r = c.ExchangeContext(runtime::Background(), q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hdr.rcode, 3);
  unregister2();
  unregister2();
  auto gone = c.ExchangeContext(runtime::Background(), q);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "proxy \"ts1\" does not provide Tailscale DNS");
  tailscaleDNSClient odd("a\"b");
  EXPECT_EQ(odd.ExchangeContext(runtime::Background(), q).error().Text(),
            "proxy \"a\\\"b\" does not provide Tailscale DNS");
}

}  // namespace
}  // namespace zantor::dns
