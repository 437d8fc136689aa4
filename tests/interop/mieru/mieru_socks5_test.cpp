// The SOCKS5 upstream dialer of a Mieru profile against real SOCKS5
// servers: CONNECT with user and password through microsocks, UDP
// ASSOCIATE through dante (which also carries the association's packet
// connection through the contract suite). No adapter path reaches this
// dialer, so the tests call it directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "interop.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/mieru/socks5/client.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace net = zantor::platform::net;
namespace socks5 = zantor::protocol::mieru::socks5;
using namespace std::chrono_literals;

// Starts the two SOCKS5 servers and owns what they need: the scratch directory, the processes and
// a system user for dante. Start brings up microsocks first, as it needs no root, then stops with
// a skip reason if the process is not root. The fixture and the contract pair each use an
// instance, and both reach dante through danteDialer. Teardown stops the daemons before it deletes
// the user they depend on.
struct Socks5Peers {
  pp::ScratchDir dir;
  std::vector<pp::DaemonPtr> daemons;
  uint16_t microsocks = 0, dante = 0;
  std::string danteUser, failure, skip;
  bool userMade = false;

  void start(const std::string& name, std::vector<std::string> argv, uint16_t port) {
    // The shared daemon list and failure text are passed along, so both servers are owned and
    // reported in one place.
    pp::StartDaemon(daemons, failure, dir, name, std::move(argv), port);
  }
  void Start() {
    microsocks = pp::FreePort();
    start("microsocks", {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(microsocks), "-u", "user", "-P", "pass"},
          microsocks);
    if (!pp::IsRoot()) {
      skip = "dante needs root (it switches users and checks the system password database)";
      return;
    }
    // dante checks the system password database: a throwaway user of this
    // run, removed again when the peers stop.
    static int runs = 0;
    // The process id separates parallel runs, the counter separates instances within one process:
    // with pid 4321 the fixture and the contract peers get qfmieru4321x0 and qfmieru4321x1, in the
    // order they start.
    danteUser = "qfmieru" + std::to_string(getpid()) + "x" + std::to_string(runs++);
    if (std::system(("useradd -M " + danteUser + " && echo '" + danteUser + ":pass' | chpasswd").c_str()) != 0) {
      failure = "cannot create the SOCKS test user";
      return;
    }
    // Set only after the commands succeeded, so the destructor does not try to delete an account
    // that this instance failed to create.
    userMade = true;
    dante = pp::FreePort();
    // Traffic is limited to loopback on both sides. The separate udpreply rule lets answers travel
    // back to the client; without it questions would pass and replies would be blocked.
    dir.Write("danted.conf",
              "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(dante) +
                  "\nexternal: 127.0.0.1\nsocksmethod: username\nclientmethod: none\n"
                  "user.privileged: root\nuser.unprivileged: nobody\n"
                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                  "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
                  "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n");
    start("danted", {"danted", "-f", dir.File("danted.conf"), "-p", dir.File("danted.pid"), "-N", "1"}, dante);
  }
  ~Socks5Peers() {
    daemons.clear();  // dante first of all, before its user goes
    if (userMade) std::system(("userdel " + danteUser + " >/dev/null 2>&1").c_str());
  }
};

Socks5Peers* gPeers = nullptr;
using MieruSocks5Upstream = peers::PeersTest<Socks5Peers, &gPeers>;

// The password must match the one given to chpasswd in Start.
socks5::ClientDialer danteDialer(const Socks5Peers& p) {
  socks5::ClientDialer d;
  d.ProxyAddress = "127.0.0.1:" + std::to_string(p.dante);
  d.Cred = socks5::Credential{p.danteUser, "pass"};
  d.Socks5UDPAssociate = true;
  return d;
}

TEST_F(MieruSocks5Upstream, ConnectThroughMicrosocks) {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  socks5::ClientDialer d;
  d.ProxyAddress = "127.0.0.1:" + std::to_string(P().microsocks);
  d.Cred = socks5::Credential{"user", "pass"};
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 10s);
  auto c = d.DialContext(ctx, "tcp", (*ln)->Addr().String());
  // The context bounds the dial alone. The exchange below runs after the cancel, so it also shows
  // that an open connection does not depend on the dial's context.
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Accepting after the dial works on a single thread, because the kernel completes the handshake
  // and queues the connection on the listener.
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*c)->Write(zantor::runtime::AsBytes("hello")).err);
  uint8_t buf[5];
  ASSERT_FALSE(zantor::runtime::ReadFull(**s, buf).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  (*c)->Close();
  (*s)->Close();

  // Same server and target with only the password changed, so the error must come from the login
  // step; the text check below tells it apart from a failed connect.
  d.Cred = socks5::Credential{"user", "wrong"};
  auto bad = d.DialContext(zantor::runtime::Background(), "tcp", (*ln)->Addr().String());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("socks5 username password authentication failed"), std::string::npos)
      << bad.error().Text();
}

TEST_F(MieruSocks5Upstream, UdpAssociateThroughDante) {
  auto echo = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(echo.ok());
  auto d = danteDialer(P());
  auto pc = d.ListenPacket(zantor::runtime::Background(), "udp", "", (*echo)->LocalAddr().String());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  // The address is left empty: the datagram has to reach the destination that was given to
  // ListenPacket.
  ASSERT_FALSE((*pc)->WriteTo(zantor::runtime::AsBytes("question"), net::Addr{}).err);
  uint8_t buf[64];
  (*echo)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  // The sender seen here is dante's relay socket, not the client, and the answer has to go back to
  // that address.
  auto q = (*echo)->ReadFrom(buf);
  ASSERT_FALSE(q.err) << q.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), q.n), "question");
  ASSERT_FALSE((*echo)->WriteTo(zantor::runtime::AsBytes("answer"), q.addr).err);
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  auto a = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(a.err) << a.err.Text();
  // The buffer still holds the tail of the question, so the length counts: "answer" covers 6 of
  // the 8 bytes, and a full compare would see "answeron".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), a.n), "answer");
  // The reported sender must be the echo socket, as named in the SOCKS5 UDP header, and not the
  // relay that delivered the datagram.
  EXPECT_EQ(a.addr.String(), (*echo)->LocalAddr().String());
  (*pc)->Close();
}

// The association's packet connection in the contract suite, through dante.
zantor::runtime::Result<net::nettest::PacketPair> danteAssociationPair() {
  // Peers of their own: the fixture's come and go with its suite.
  // Stopped (and its user removed) when the program ends.
  static std::unique_ptr<Socks5Peers> contractPeers = [] {
    auto p = std::make_unique<Socks5Peers>();
    p->Start();
    return p;
  }();
  // Both a failed start and a skip reason come back as errors, so no dial is tried without a
  // running dante.
  if (!contractPeers->failure.empty()) return zantor::runtime::Error::New(contractPeers->failure);
  if (!contractPeers->skip.empty()) return zantor::runtime::Error::New(contractPeers->skip);
  // Each call opens a fresh peer socket and association, while dante itself is started once and
  // shared by all pairs.
  auto peer = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!peer) return peer.error();
  auto d = danteDialer(*contractPeers);
  auto pc = d.ListenPacket(zantor::runtime::Background(), "udp", "", (*peer)->LocalAddr().String());
  if (!pc) return pc.error();
  // The dialer is a local that ends with this call, so the packet connection has to work without
  // it. The last field, for an owner to keep alive, stays null.
  return net::nettest::PacketPair{*pc, *peer, (*peer)->LocalAddr(), nullptr};
}

ZANTOR_PACKET_CONTRACT(MieruSocks5Association, danteAssociationPair);

}  // namespace

int main(int argc, char** argv) {
  // No flags are registered, since the daemons are started by their bare names and not from paths
  // given on the command line.
  return peers::InteropMain(argc, argv, {});
}
