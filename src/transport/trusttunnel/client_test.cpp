/*
 * Checks the client, its pool and the HTTP/2 lane against a local test server, or against dialers
 * that refuse or record connections. Tests of limits and counting need no server, since a tunnel
 * whose dial failed still counts until it is closed. Tests of the wire send a CONNECT and look at
 * what the server received or at the relayed peer. The lane tests go below the client and open
 * exchanges directly, and the last block runs the shared connection contract over a whole tunnel.
 * HTTP/3 appears just in the ALPN cases.
 */
#include "transport/trusttunnel/client.h"

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "platform/http/h2test/server.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/watched_conn.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "transport/trusttunnel/lane.h"

namespace zantor::transport::trusttunnel {
namespace {

namespace net = platform::net;
namespace h2test = platform::http::h2test;
using namespace std::chrono_literals;

// A dialer that fails every dial: tunnels are still counted until closed.
class refusingDialer final : public constant::Dialer {
 public:
  // This text travels through the lane into the tunnel's recorded outcome, where the tests look
  // for it.
  Result<net::ConnPtr> DialContext(const Context&, std::string_view, std::string_view) override {
    return Error::New("refused");
  }
  Result<net::PacketConnPtr> ListenPacket(const Context&, std::string_view, std::string_view,
                                          const net::AddrPort&) override {
    return Error::New("refused");
  }
};

// QUIC stays off, so these options lead to the HTTP/2 lane. The certificate is not verified, so
// the test server's own will do.
ClientOptions optionsFor(uint16_t port) {
  ClientOptions o;
  o.Dialer = std::make_shared<component::dialer::Dialer>();
  o.Server = "127.0.0.1:" + std::to_string(port);
  o.TLSConfig.Host = "localhost";
  o.TLSConfig.SkipCertVerify = true;
  return o;
}

ClientOptions offline() {
  // The port number is a placeholder: the refusing dialer fails before any connection is tried.
  ClientOptions o = optionsFor(1);
  o.Dialer = std::make_shared<refusingDialer>();
  return o;
}

TEST(TrustTunnelClient, AlpnListMustHoldTheLanesProtocol) {
  struct Case {
    bool quic;
    std::vector<std::string> alpn;
    std::string err;
  } cases[] = {
      {false, {}, ""},
      {false, {"http/1.1", "h2"}, ""},
      {false, {"http/1.1"}, "require alpn h2"},
      {true, {}, ""},
      {true, {"h2"}, "require alpn h3"},
  };
  for (const auto& c : cases) {
    ClientOptions o = offline();
    o.QUIC = c.quic;
    o.TLSConfig.NextProtos = c.alpn;
    // Creating the pool is enough to see an ALPN error, because it builds its first client at
    // once. An empty expected text means success.
    auto p = PoolClient::New(runtime::Background(), o);
    EXPECT_EQ(p.ok() ? "" : p.error().Text(), c.err);
  }
}

// Worked example for the last case: dial 1 goes to the first client, dial 2 finds it at the
// minimum of 1 and opens the second, and dials 3 to 5 alternate, giving {3, 2}. In the 42-dial
// case, 40 dials bring eight clients to five each, and the two left over go to the two oldest.
TEST(TrustTunnelClient, PoolGrowsByItsLimits) {
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    int dials;
    std::vector<int64_t> counts;  // tunnels per client afterwards
  } cases[] = {
      {"defaults: five per client before the next", 0, 0, 0, 6, {5, 1}},
      {"defaults: the newer client fills while it has fewer", 0, 0, 0, 11, {5, 5, 1}},
      {"defaults: at most eight clients", 0, 0, 0, 42, {6, 6, 5, 5, 5, 5, 5, 5}},
      {"min-streams 3, no connection limit: one tunnel per client", 0, 3, 0, 3, {1, 1, 1}},
      {"max-streams 2", 0, 0, 2, 5, {2, 2, 1}},
      {"max-connections 2, min-streams 1", 2, 1, 0, 5, {3, 2}},
  };
  for (const auto& c : cases) {
    ClientOptions o = offline();
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto p = PoolClient::New(runtime::Background(), o);
    ASSERT_TRUE(p.ok());
    // The tunnels must be kept: a dropped one gives its slot back in its destructor, and the
    // counts would shrink during the loop.
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < c.dials; ++i) {
      // Succeeds although the dialer refuses, since the failure is reported on the tunnel and not
      // by Dial.
      auto t = (*p)->Dial(runtime::Background(), "example.com:80");
      ASSERT_TRUE(t.ok());
      open.push_back(*t);
    }
    std::vector<int64_t> counts;
    // Clients come in the order they were created, so the expected lists compare position by
    // position.
    for (auto& cl : (*p)->Clients()) counts.push_back(cl->Count());
    EXPECT_EQ(counts, c.counts) << c.name;
    for (auto& t : open) t->Close();
    (*p)->Close();
  }
}

TEST(TrustTunnelClient, DefaultLimitsAreEightAndFive) {
  auto p = PoolClient::New(runtime::Background(), offline());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->MaxConnections(), 8);
  EXPECT_EQ((*p)->MinStreams(), 5);
  EXPECT_EQ((*p)->MaxStreams(), 0);
}

TEST(TrustTunnelClient, ClosingTwiceCountsOnceAndAFailedDialShowsOnRead) {
  auto c = Client::New(runtime::Background(), offline());
  ASSERT_TRUE(c.ok());
  auto t = (*c)->Dial(runtime::Background(), "example.com:80");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*c)->Count(), 1);
  uint8_t b[4];
  // Read blocks until the outcome is recorded, so this needs no sleep, and the Write after it is
  // sure to find the error.
  EXPECT_EQ((*t)->Read(b).err.Text(), "refused");
  EXPECT_EQ((*t)->Write(b).err.Text(), "refused");
  EXPECT_EQ((*c)->Count(), 1);  // open until closed
  (*t)->Close();
  (*t)->Close();
  // Two closes took off one, not two; a second decrement would show as -1.
  EXPECT_EQ((*c)->Count(), 0);
}

// Each case uses a fresh client on the same relay and passes a byte string each way, then looks at
// the request the server recorded.
TEST(TrustTunnelClient, SendsOneConnectWithBasicAuthEvenWithoutCredentials) {
  h2test::Relay relay(h2test::RawOptions(true));
  struct Case {
    std::string user, pass, auth;
  } cases[] = {{"", "", "Basic Og=="}, {"user", "pass", "Basic dXNlcjpwYXNz"}};
  for (const auto& cs : cases) {
    ClientOptions o = optionsFor(relay.Srv().Port());
    o.Username = cs.user;
    o.Password = cs.pass;
    auto c = Client::New(runtime::Background(), o);
    ASSERT_TRUE(c.ok());
    auto t = (*c)->Dial(runtime::Background(), "example.com:443");
    ASSERT_TRUE(t.ok());
    // Written without waiting for the answer; the tunnel holds the bytes back just until its
    // request stream exists.
    ASSERT_FALSE((*t)->Write(runtime::AsBytes("ping")).err);
    auto peer = relay.Accept();
    ASSERT_TRUE(peer.ok());
    uint8_t b[4];
    ASSERT_FALSE(runtime::ReadFull(**peer, b).err);
    ASSERT_FALSE((*peer)->Write(runtime::AsBytes("pong")).err);
    ASSERT_FALSE(runtime::ReadFull(**t, b).err);
    EXPECT_EQ(std::string(b, b + 4), "pong");
    // The address is that of the connection to the proxy server, not of the target named in the
    // CONNECT.
    EXPECT_EQ((*t)->RemoteAddr().String(), o.Server);
    // The relay serves both cases, so the latest call belongs to this one.
    auto call = relay.Srv().Calls().back();
    EXPECT_EQ(call.fields[":method"], "CONNECT");
    EXPECT_EQ(call.fields[":authority"], "example.com:443");
    EXPECT_EQ(call.fields["user-agent"], "darwin zantor/1.10.0");
    EXPECT_EQ(call.fields["proxy-authorization"], cs.auth);
    (*t)->Close();
    (*peer)->Close();
  }
}

TEST(TrustTunnelClient, AStatusOtherThan200FailsTheFirstReadAndWrite) {
  h2test::Options so = h2test::RawOptions(true);
  so.status = 407;
  h2test::Server srv(so);
  auto c = Client::New(runtime::Background(), optionsFor(srv.Port()));
  ASSERT_TRUE(c.ok());
  auto t = (*c)->Dial(runtime::Background(), "example.com:80");
  ASSERT_TRUE(t.ok());
  uint8_t b[4];
  // Read comes first on purpose: it waits for the 407, whereas a Write made earlier could go out
  // before the answer and succeed.
  EXPECT_EQ((*t)->Read(b).err.Text(), "unexpected status code: 407");
  EXPECT_EQ((*t)->Write(b).err.Text(), "unexpected status code: 407");
  (*t)->Close();
}

TEST(TrustTunnelClient, DeadlinesCloseTheTunnel) {
  h2test::Relay relay(h2test::RawOptions(true));
  auto c = Client::New(runtime::Background(), optionsFor(relay.Srv().Port()));
  ASSERT_TRUE(c.ok());
  // A deadline set, then the zero deadline: the tunnel stays open.
  auto t = (*c)->Dial(runtime::Background(), "example.com:80");
  ASSERT_TRUE(t.ok());
  runtime::ManualClock clock;
  (*t)->SetDeadline(runtime::DeadlineAfter(20ms));
  (*t)->SetDeadline(runtime::kNoDeadline);
  // Goes well past the 20 ms deadline. Had clearing it left the timer in force, the tunnel would
  // close and the count below would be 0.
  clock.Advance(60ms);
  EXPECT_EQ((*c)->Count(), 1);
  ASSERT_FALSE((*t)->Write(runtime::AsBytes("x")).err);
  // A deadline in the past closes it at once.
  (*t)->SetReadDeadline(runtime::Now() - 1s);
  // The read deadline covers the whole tunnel, and a past one closes it within the call, so the
  // slot is free by now.
  EXPECT_EQ((*c)->Count(), 0);
  uint8_t b[1];
  // Holds whether or not the 200 had arrived: the close reason is either the recorded outcome or
  // replaces the stream's error.
  EXPECT_TRUE(runtime::Is((*t)->Read(b).err, runtime::ErrDeadlineExceeded));
}

TEST(TrustTunnelClient, HealthCheckIsAConnectToCheck) {
  h2test::Relay relay(h2test::RawOptions(true));
  ClientOptions o = optionsFor(relay.Srv().Port());
  o.HealthCheck = true;
  auto c = Client::New(runtime::Background(), o);
  ASSERT_TRUE(c.ok());
  // Called directly. No tunnel was dialled, so the health timer was never armed and the server
  // sees exactly one call.
  EXPECT_FALSE((*c)->HealthCheck(runtime::Background()));
  auto calls = relay.Srv().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fields[":authority"], "_check");
  EXPECT_EQ(calls[0].fields["user-agent"], "darwin");
  (*c)->Close();
}

// A dialer that keeps every connection it makes watched.
class watchingDialer final : public constant::Dialer {
 public:
  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network, std::string_view address) override {
    auto c = inner_.DialContext(ctx, network, address);
    if (!c) return c;
    // Locked after the dial, so the mutex covers the list and not the time spent connecting.
    std::lock_guard lk(mu_);
    conns_.push_back(std::make_shared<net::nettest::WatchedConn>(*c));
    // The lane gets the same wrapped object that the list keeps, which lets the test observe the
    // lane's reads.
    return net::ConnPtr(conns_.back());
  }
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network, std::string_view address,
                                          const net::AddrPort& rAddr) override {
    return inner_.ListenPacket(ctx, network, address, rAddr);
  }
  std::vector<std::shared_ptr<net::nettest::WatchedConn>> Conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }

 private:
  component::dialer::Dialer inner_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::nettest::WatchedConn>> conns_;
};

// Closing the HTTP/2 lane, or dropping it, with a tunnel still open returns
// only once its sessions' readers have left their connections.
TEST(TrustTunnelLane, ClosingWaitsForTheSessionsReaders) {
  h2test::Server srv(h2test::RawOptions(true));
  // Runs both ways of ending the lane: false calls Close, true lets go of the last reference and
  // relies on the destructor.
  for (bool drop : {false, true}) {
    auto dialer = std::make_shared<watchingDialer>();
    ClientOptions o = optionsFor(srv.Port());
    o.Dialer = dialer;
    // Set by hand, because filling in a missing ALPN list is the job of Client::New, which is
    // bypassed here.
    o.TLSConfig.NextProtos = {"h2"};
    auto lane = internal::NewH2Lane(o);
    ASSERT_TRUE(lane) << lane.error().Text();
    auto ex = (*lane)->Open(runtime::Background(), {"example.com:80", {}, true});
    ASSERT_TRUE(ex) << ex.error().Text();
    auto status = (*ex)->ReadStatus();
    // Waiting for the 200 makes sure the session is up and the stream is open before the lane goes
    // away.
    ASSERT_TRUE(status && *status == 200) << (status ? std::to_string(*status) : status.error().Text());
    auto conns = dialer->Conns();
    ASSERT_EQ(conns.size(), 1u);
    if (drop) {
      // Resets the shared_ptr inside the result, which destroys the lane while the exchange still
      // holds its stream.
      lane->reset();
    } else {
      (*lane)->Close();
    }
    // Checked right after the close with no wait in between, so a reader still inside the
    // connection would show up here.
    EXPECT_EQ(conns[0]->InRead(), 0) << drop;
    uint8_t b[1];
    // The exchange outlives the lane, but its stream must fail rather than block.
    EXPECT_TRUE((*ex)->Body()->Read(b).err) << drop;
  }
}

// The lane tells the trace of the context it is given (common/httputils)
// which connection an exchange got: the tunnels answer their addresses
// from that record.
TEST(TrustTunnelLane, ReportsTheConnectionToTheTrace) {
  h2test::Server srv(h2test::RawOptions(true));
  ClientOptions o = optionsFor(srv.Port());
  o.TLSConfig.NextProtos = {"h2"};
  auto lane = internal::NewH2Lane(o);
  ASSERT_TRUE(lane) << lane.error().Text();
  auto na = std::make_shared<common::httputils::NetAddr>();
  auto ex = (*lane)->Open(common::httputils::NewAddrContext(na, runtime::Background()),
                          {"example.com:80", {}, true});
  ASSERT_TRUE(ex) << ex.error().Text();
  // Both addresses are there as soon as Open returns; no status has been read yet.
  ASSERT_TRUE(na->RemoteAddr() && na->LocalAddr());
  EXPECT_EQ(na->RemoteAddr()->String(), o.Server);
  EXPECT_EQ(na->LocalAddr()->String(), (*ex)->Body()->LocalAddr().String());
  (*lane)->Close();
}

// The tunnel over HTTP/2 through a relaying server: the peer is the TCP
// connection the server made for the CONNECT.
ZANTOR_CONN_CONTRACT(TrustTunnelH2, []() -> Result<net::nettest::ConnPair> {
  // Shared, because the relay has to live on after this function returns the pair.
  auto relay = std::make_shared<h2test::Relay>(h2test::RawOptions(true));
  auto c = Client::New(runtime::Background(), optionsFor(relay->Srv().Port()));
  if (!c) return c.error();
  auto t = (*c)->Dial(runtime::Background(), "example.com:80");
  if (!t) return t.error();
  // The server makes its connection once the request has arrived.
  if (auto w = (*t)->Write(runtime::AsBytes("x")); w.err) return w.err;
  // Accept follows the write and not the dial, since Dial returns before the request has been
  // sent.
  auto peer = relay->Accept();
  if (!peer) return peer.error();
  uint8_t b[1];
  // Takes the one byte off again, so the contract starts with nothing unread on the peer.
  if (auto r = runtime::ReadFull(**peer, b); r.err) return r.err;
  // Travels with the pair and keeps the relay and the client alive for as long as the contract
  // holds it.
  auto keep = std::make_shared<std::pair<std::shared_ptr<h2test::Relay>, ClientPtr>>(relay, *c);
  return net::nettest::ConnPair{*t, *peer, keep};
});

}  // namespace
}  // namespace zantor::transport::trusttunnel
