/*
 * Checks port expansion, profile validation, the SOCKS5 dialer and the client's state errors on
 * plain data, then runs real dials over a connection that stalls. goodProfile gives a valid
 * baseline, and the tests change it to reach one rule at a time. The last test blocks the shared
 * timer thread and has to release it on every way out, or later timers in the process would not
 * run.
 */
#include "protocol/mieru/apis/client/client.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/net/nettest/stalled_conn.h"
#include "runtime/context.h"
#include "runtime/timer.h"

namespace zantor::protocol::mieru::apis::client {
namespace {

using appctl::PortBinding;
using appctl::TransportProtocol;

// Each row gives either the expected ports or, when err is not empty, the exact error text. The
// first row reaches the range once through a missing port and once through a zero port, and the
// two equal ranges must collapse into three ports.
TEST(MieruClientAPI, FlatPortBindings) {
  struct Case {
    const char* name;
    std::vector<PortBinding> in;
    std::vector<std::pair<int, TransportProtocol>> want;
    const char* err;
  } cases[] = {
      {"range twice", {{std::nullopt, TransportProtocol::TCP, "1000-1002"}, {0, TransportProtocol::TCP, "1000-1002"}},
       {{1000, TransportProtocol::TCP}, {1001, TransportProtocol::TCP}, {1002, TransportProtocol::TCP}}, ""},
      {"tcp before udp", {{53, TransportProtocol::UDP, {}}, {53, TransportProtocol::TCP, {}}},
       {{53, TransportProtocol::TCP}, {53, TransportProtocol::UDP}}, ""},
      {"plus sign", {{0, TransportProtocol::TCP, "+1-2"}}, {}, "unable to parse port range \"+1-2\""},
      {"spaces", {{0, TransportProtocol::TCP, "1 - 2"}}, {}, "unable to parse port range \"1 - 2\""},
      {"reversed", {{0, TransportProtocol::TCP, "5-4"}}, {}, "begin of port range 5 is bigger than end of port range 4"},
      {"port too big", {{70000, TransportProtocol::TCP, {}}}, {}, "port number 70000 is invalid"},
      {"no protocol", {{80, std::nullopt, {}}}, {}, "protocol is not set"},
  };
  for (const auto& c : cases) {
    auto got = FlatPortBindings(c.in);
    if (*c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<std::pair<int, TransportProtocol>> flat;
    for (const auto& b : *got) flat.emplace_back(*b.port, *b.protocol);
    // Comparing vectors checks the order too, so TCP before UDP is part of what is tested.
    EXPECT_EQ(flat, c.want) << c.name;
  }
}

// Has both a domain name and an IP address, so a test can show which one is used. MTU,
// multiplexing and traffic pattern stay unset, which exercises their defaults.
appctl::ClientProfile goodProfile() {
  appctl::ClientProfile p;
  p.profileName = "p";
  appctl::User u;
  u.name = "alice";
  u.password = "pw";
  p.user = u;
  appctl::ServerEndpoint ep;
  ep.domainName = "example.com";
  ep.ipAddress = "127.0.0.1";
  ep.portBindings.push_back({8964, TransportProtocol::TCP, std::nullopt});
  p.servers.push_back(ep);
  return p;
}

TEST(MieruClientAPI, ProfileRules) {
  // An empty Error converts to false, so EXPECT_FALSE here means that the profile was accepted.
  EXPECT_FALSE(ValidateClientConfigSingleProfile(goodProfile()));
  auto p = goodProfile();
  // 64 bytes is the longest name allowed; 65 below is the first length refused.
  p.user->name = std::string(64, 'u');
  EXPECT_FALSE(ValidateClientConfigSingleProfile(p));
  p.user->name = std::string(65, 'u');
  EXPECT_EQ(ValidateClientConfigSingleProfile(p).Text(), "user name exceeds 64 bytes");
  p = goodProfile();
  // One below the smallest MTU allowed.
  p.mtu = 1279;
  EXPECT_EQ(ValidateClientConfigSingleProfile(p).Text(), "MTU value 1279 is out of range, valid range is [1280, 1500]");
  p = goodProfile();
  p.servers[0].ipAddress = "300.1.1.1";
  // Leaves the bad address as the server's only host.
  p.servers[0].domainName.reset();
  EXPECT_EQ(ValidateClientConfigSingleProfile(p).Text(), "failed to parse IP address \"300.1.1.1\"");
  p = goodProfile();
  p.user->quotas.push_back({1, 100});
  EXPECT_EQ(ValidateClientConfigSingleProfile(p).Text(), "user quota is not supported by proxy client");

  // The domain name wins over the IP address.
  auto eps = clientEndpointsFromProfile(goodProfile());
  ASSERT_TRUE(eps);
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ((*eps)[0].remoteAddr.String(), "example.com:8964");
  // The profile sets no MTU, so this is the default.
  EXPECT_EQ((*eps)[0].mtu, 1400);

  // Without a level the multiplexing block is left out entirely, so the first check covers a
  // missing block, not an empty one.
  auto level = [](std::optional<appctl::MultiplexingLevel> l) {
    auto q = goodProfile();
    if (l) q.multiplexing = appctl::MultiplexingConfig{*l};
    return multiplexFactor(q);
  };
  EXPECT_EQ(level(std::nullopt), 1);
  EXPECT_EQ(level(appctl::MultiplexingLevel::MULTIPLEXING_OFF), 0);
  EXPECT_EQ(level(appctl::MultiplexingLevel::MULTIPLEXING_HIGH), 3);
}

TEST(MieruClientAPI, ProfileDialerBecomesSocks5Upstream) {
  appctl::ClientDialer d;
  d.protocol = appctl::ProxyProtocol::SOCKS5_PROXY_PROTOCOL;
  // An IPv6 literal shows that the proxy address gets its brackets.
  d.host = "::1";
  d.port = 1080;
  d.socks5Authentication = appctl::Auth{};
  d.socks5Authentication->user = "u";
  d.socks5Authentication->password = "p";
  auto s5 = newSocks5Dialer(d, nullptr);
  EXPECT_EQ(s5->ProxyAddress, "[::1]:1080");
  ASSERT_TRUE(s5->Cred.has_value());
  EXPECT_EQ(s5->Cred->User, "u");
  EXPECT_EQ(s5->Cred->Password, "p");
  EXPECT_FALSE(s5->Socks5UDPAssociate);
  // newSocks5Dialer does not set a timeout, so the field keeps its initial zero.
  EXPECT_EQ(s5->Timeout.count(), 0);
  d.host = "proxy.test";
  // The second pass covers the opposite choices: a host name, no credentials, and UDP associate
  // turned on.
  d.socks5Authentication.reset();
  d.socks5UDPAssociate = true;
  s5 = newSocks5Dialer(d, nullptr);
  EXPECT_EQ(s5->ProxyAddress, "proxy.test:1080");
  EXPECT_FALSE(s5->Cred.has_value());
  EXPECT_TRUE(s5->Socks5UDPAssociate);
}

// The client is never started here, so each call shows what it does without a multiplexer.
TEST(MieruClientAPI, StoppedClient) {
  auto c = NewClient();
  EXPECT_TRUE(runtime::Is(c->Load().error(), ErrNoClientConfig));
  model::NetAddrSpec dst;
  dst.Net = "tcp";
  // The destination has no address, which does not matter because the running state is checked
  // first.
  EXPECT_TRUE(runtime::Is(c->DialContext(runtime::Background(), dst).error(), ErrClientIsNotRunning));
  auto cfg = std::make_shared<ClientConfig>();
  // The configuration exists but has no profile. The same object is accepted below once a profile
  // is filled in.
  EXPECT_TRUE(runtime::Is(c->Store(cfg), ErrInvalidConfigConfig));
  cfg->Profile = goodProfile();
  EXPECT_FALSE(c->Store(cfg));
  EXPECT_FALSE(c->Stop());
}

// The dial's handshake ends at the dial's deadline on the session's own
// clock. Here the server never reads (the session's output task stays in its
// first write, mostly before the request's own segment is queued: that
// follows the open request apart with low-entropy payloads), and the shared
// timer thread is held, so the end of the context, and the close it brings,
// never come: each dial fails at its deadline all the same. (Without its
// deadline the write waited in 28 of 40 such dials on a busy machine, so
// the five rounds below all but always meet one.)
TEST(MieruClientAPI, TheHandshakeEndsAtTheDialsDeadlineOnItsOwnClock) {
  struct stalledDialer final : common::Dialer {
    runtime::Result<net::ConnPtr> DialContext(const runtime::Context&, std::string_view,
                                              std::string_view) override {
      return net::ConnPtr(std::make_shared<net::nettest::StalledConn>());
    }
  };
  auto held = runtime::NewSignal(), release = runtime::NewSignal();
  // This callback occupies the timer thread until release fires.
  runtime::AfterFunc(std::chrono::milliseconds(0), [held, release] {
    held->Fire();
    release->Wait();
  });
  // Makes sure the timer thread is really blocked before the first dial; otherwise a context timer
  // could still run and end the dial by the other route.
  ASSERT_TRUE(held->Wait(runtime::DeadlineAfter(std::chrono::seconds(20))));
  // Fires from the destructor because a failed ASSERT returns early and would otherwise leave the
  // timer thread blocked.
  struct releaseTimers {
    runtime::SignalPtr s;
    ~releaseTimers() { s->Fire(); }
  } releaseOnExit{release};
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    auto c = NewClient();
    auto cfg = std::make_shared<ClientConfig>();
    cfg->Profile = goodProfile();
    // Low-entropy payloads make the request travel apart from the open request, so its write can
    // be the one left waiting.
    cfg->Profile->trafficPattern.emplace().lowEntropy.emplace().mode =
        appctl::LowEntropyMode::LOW_ENTROPY_MODE_32;
    cfg->Dialer = std::make_shared<stalledDialer>();
    cfg->DNSConfig = common::ClientDNSConfig{true};
    ASSERT_FALSE(c->Store(cfg));
    ASSERT_FALSE(c->Start());
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(100));
    model::NetAddrSpec dst;
    dst.Net = "tcp";
    dst.Addr.FQDN = "origin.test";
    dst.Addr.Port = 443;
    // Runs on its own thread so that the test can time it. ctx is copied by name because it is a
    // structured binding, which some compilers do not let a lambda capture directly.
    auto dial = std::async(std::launch::async, [&, ctx = ctx] { return c->DialContext(ctx, dst); });
    // Real time: with the timer thread held, nothing else ends the dial.
    const bool ended = dial.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // After an overrun, freeing the timer thread lets the context expire and close the session, so
    // the get below can return and not hang.
    if (!ended) release->Fire();
    auto r = dial.get();
    EXPECT_TRUE(ended) << "the handshake outlived the dial's deadline";
    ASSERT_FALSE(r);
    // A timeout, not a cancellation, shows that the deadline ended the dial; cancel is called only
    // after this check.
    EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();
    cancel();
    EXPECT_FALSE(c->Stop());
    // The timer thread is no longer held after an overrun, so further rounds would not test the
    // same thing.
    if (!ended) break;
  }
}

}  // namespace
}  // namespace zantor::protocol::mieru::apis::client
