// DHCP discovery of name servers against dnsmasq. DHCP needs a link of its
// own (broadcasts to port 67, offers to port 68), so the test builds two
// network namespaces joined by a veth pair: dnsmasq serves DHCP and DNS in
// one, and the discovery runs in the other through a small probe program
// started with `ip netns exec`. Nothing reaches the host's own network.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"

namespace {

using std::chrono::milliseconds;

const std::string kServerAddr = "10.232.0.1";
const std::string kDeadServer = "10.232.0.3";  // on the link, answers nothing
const std::string kClientAddr = "10.232.0.2";

peers::RunResult run(const std::vector<std::string>& argv, milliseconds timeout = milliseconds(30000)) {
  peers::RunOptions o;
  o.timeout = timeout;
  return peers::Run(argv, o);
}

// Two namespaces and the veth pair between them, named uniquely for this
// run, removed on every way out (deleting a namespace removes its end of
// the pair, and with it the other end).
class Link {
 public:
  explicit Link(std::string ip) : ip_(std::move(ip)) {
    std::random_device rd;
    std::string tag = std::to_string(::getpid() % 100000) + std::to_string(rd() % 100);
    serverNs = "zq-dhcp-s-" + tag;
    clientNs = "zq-dhcp-c-" + tag;
    serverIf = "zqs" + tag;  // interface names stay within 15 bytes
    clientIf = "zqc" + tag;
    quietIf = "zqq" + tag;
  }
  ~Link() {
    for (const auto& ns : created_) run({ip_, "netns", "del", ns});
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Empty on success, else what failed.
  std::string Up() {
    for (const auto& ns : {serverNs, clientNs}) {
      auto r = run({ip_, "netns", "add", ns});
      if (r.exitCode != 0) return "ip netns add " + ns + ": " + r.err;
      created_.push_back(ns);
    }
    std::vector<std::vector<std::string>> steps = {
        {ip_, "link", "add", serverIf, "netns", serverNs, "type", "veth", "peer", "name", clientIf, "netns",
         clientNs},
        {ip_, "-n", serverNs, "addr", "add", kServerAddr + "/24", "dev", serverIf},
        {ip_, "-n", clientNs, "addr", "add", kClientAddr + "/24", "dev", clientIf},
        {ip_, "-n", serverNs, "link", "set", "lo", "up"},
        {ip_, "-n", clientNs, "link", "set", "lo", "up"},
        {ip_, "-n", serverNs, "link", "set", serverIf, "up"},
        {ip_, "-n", clientNs, "link", "set", clientIf, "up"},
        {ip_, "-n", clientNs, "link", "add", quietIf, "type", "veth", "peer", "name", quietIf + "p"},
        {ip_, "-n", clientNs, "link", "set", quietIf + "p", "up"},
        {ip_, "-n", clientNs, "addr", "add", "10.233.0.2/24", "dev", quietIf},
        {ip_, "-n", clientNs, "link", "set", quietIf, "up"},
    };
    for (const auto& s : steps) {
      auto r = run(s);
      if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : s) cmd += a + " ";
        return cmd + ": " + r.err;
      }
    }
    return "";
  }

  std::string serverNs, clientNs, serverIf, clientIf;
  // A second link of the client, with no DHCP server behind it.
  std::string quietIf;

 private:
  std::string ip_;
  std::vector<std::string> created_;
};

// Runs the probe in the client namespace; its output lines.
std::string probe(const Link& link, const std::string& ip, std::vector<std::string> args) {
  std::vector<std::string> argv = {ip, "netns", "exec", link.clientNs, DHCP_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, milliseconds(60000));
  return r.out + (r.exitCode == 0 ? "" : "exit " + std::to_string(r.exitCode) + ": " + r.err);
}

TEST(DhcpInterop, DiscoversNameServersAndResolvesThroughThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  std::string ip = peers::FindProgram("ip");
  std::string dnsmasq = peers::FindProgram("dnsmasq");
  if (ip.empty()) GTEST_SKIP() << "the ip program (iproute2) is not installed";
  if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed";
  if (run({ip, "netns", "list"}).exitCode != 0) GTEST_SKIP() << "`ip netns` is not available here";

  Link link(ip);
  if (std::string why = link.Up(); !why.empty()) GTEST_SKIP() << "cannot build the test link: " << why;

  // Nobody serves DHCP yet: the discovery gives up when its context ends.
  EXPECT_EQ(probe(link, ip, {"discover", link.clientIf, "700"}), "error DHCP not responding\n");

  peers::ScratchDir dir;
  std::string conf;
  conf += "interface=" + link.serverIf + "\n";
  conf += "listen-address=" + kServerAddr + "\n";
  conf += "bind-interfaces\nno-resolv\nno-hosts\nno-ping\nuser=root\npid-file=\nlog-facility=-\nlog-dhcp\n";
  conf += "dhcp-range=10.232.0.10,10.232.0.20,255.255.255.0,1h\n";
  conf += "dhcp-option=option:dns-server," + kServerAddr + "," + kDeadServer + "\n";
  conf += "dhcp-leasefile=" + dir.File("leases") + "\n";
  conf += "address=/known.test/192.0.2.77\n";
  std::string confPath = dir.Write("dnsmasq.conf", conf);
  peers::Daemon server({ip, "netns", "exec", link.serverNs, dnsmasq, "-k", "-C", confPath},
                       dir.File("dnsmasq.log"));
  // dnsmasq announces its DHCP range once its sockets are open.
  ASSERT_TRUE(server.WaitLog("DHCP, IP range")) << server.Log();

  EXPECT_EQ(probe(link, ip, {"discover", link.clientIf, "10000"}), "servers 10.232.0.1,10.232.0.3\n")
      << server.Log();

  // The socket belongs to its interface: a discovery on the quiet link
  // neither reaches the server nor reads its offers from the other link.
  EXPECT_EQ(probe(link, ip, {"discover", link.quietIf, "700"}), "error DHCP not responding\n");

  // The upstream client discovers on first use and asks both servers at
  // once; the dead one does not hold the answer back.
  std::string out = probe(link, ip, {"lookup", link.clientIf, "known.test."});
  EXPECT_EQ(out, "address udp://10.232.0.1:53,udp://10.232.0.3:53\nanswer 192.0.2.77\n") << server.Log();

  // A discovery on an interface that does not exist fails before sending.
  std::string missing = probe(link, ip, {"discover", "zq-none0", "1000"});
  EXPECT_EQ(missing.rfind("error ", 0), 0u) << missing;
  EXPECT_NE(missing.find("interface not found"), std::string::npos) << missing;
}

}  // namespace
