/*
 * Runs the plain client end to end against a fake server whose callback decides the reply, and
 * checks the exchange task and the TLS parameters without a network. A network test builds the
 * callback, points a client at the server's address, exchanges a query and judges the result.
 * Where the transport matters, the server's counts of UDP and TCP queries show which one was used
 * and whether a retry took place. Resolver and proxy adapter are null, since the servers dialled
 * have literal IP addresses.
 */
#include "dns/upstream.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dns/doq.h"
#include "dns/fakeserver_test.h"
#include "dns/util.h"
#include "runtime/context.h"

namespace zantor::dns {
namespace {

namespace dm = platform::dnsmsg;
using dnstest::answerA;
using dnstest::Bytes;
using dnstest::FakeServer;
using dnstest::pack;

Msg query(const std::string& name = "example.test.", uint16_t type = dm::TypeA) {
  Msg q;
  q.SetQuestion(name, type);
  return q;
}

TEST(PlainClient, SchemaAndAddressFromNetwork) {
  FakeServer srv([](const Msg& q, bool) { return std::vector<Bytes>{pack(answerA(q))}; });
  struct Case {
    std::string network, schema;
  };
  // The last name shows that only the prefix is looked at. Two of the four go over UDP and two
  // over TCP, which gives the counts of 2 and 2 below.
  for (const Case& c : {Case{"", "udp"}, Case{"udp", "udp"}, Case{"tcp", "tcp"}, Case{"tcp-tls?", "tcp"}}) {
    auto cl = newClient(srv.Addr(), nullptr, c.network, {}, nullptr, "");
    EXPECT_EQ(cl->Address(), c.schema + "://" + srv.Addr()) << c.network;
    auto r = cl->ExchangeContext(runtime::Background(), query());
    ASSERT_TRUE(r.ok()) << c.network << ": " << r.error().Text();
    EXPECT_EQ(msgToIP(*r).at(0).String(), "192.0.2.1");
  }
  EXPECT_EQ(srv.UdpQueries(), 2);
  EXPECT_EQ(srv.TcpQueries(), 2);

  EXPECT_EQ(newClient("[2001:db8::1]:53", nullptr, "", {}, nullptr, "")->Address(), "udp://[2001:db8::1]:53");
  // An address without a port cannot be dialled: every exchange fails.
  auto bad = newClient("no-port", nullptr, "udp", {}, nullptr, "");
  EXPECT_FALSE(bad->ExchangeContext(runtime::Background(), query()).ok());
}

TEST(PlainClient, TruncatedUdpReplyIsRetriedOverTcp) {
  FakeServer srv([](const Msg& q, bool udp) {
    Msg r = answerA(q);
    if (udp) {
      // The UDP reply carries no record, so the one answer found below must have come over TCP.
      r.answer.clear();
      r.hdr.truncated = true;
    }
    return std::vector<Bytes>{pack(r)};
  });
  auto r =
      newClient(srv.Addr(), nullptr, "udp", {}, nullptr, "")->ExchangeContext(runtime::Background(), query());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->hdr.truncated);
  EXPECT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(srv.UdpQueries(), 1);
  EXPECT_EQ(srv.TcpQueries(), 1);
}

TEST(PlainClient, TruncatedTcpReplyIsReturnedAsItIs) {
  FakeServer srv([](const Msg& q, bool) {
    Msg r = answerA(q);
    // There is no further transport to try after TCP, so the flag causes no retry and reaches the
    // caller.
    r.hdr.truncated = true;
    return std::vector<Bytes>{pack(r)};
  });
  auto r =
      newClient(srv.Addr(), nullptr, "tcp", {}, nullptr, "")->ExchangeContext(runtime::Background(), query());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->hdr.truncated);
  EXPECT_EQ(srv.TcpQueries(), 1);
}

// Replies that must be refused (never trusted, never a crash).
TEST(PlainClient, BadRepliesAreErrors) {
  struct Case {
    std::string name;
    bool udp;
    std::function<Bytes(const Msg&)> reply;
  };
  std::vector<Case> cases = {
      {"garbage udp", true,
       [](const Msg& q) {
         // The right id keeps this 3-byte datagram from being skipped as a stray, so it reaches
         // the parser.
         return Bytes{uint8_t(q.hdr.id >> 8), uint8_t(q.hdr.id), 0xff};
       }},
      {"garbage tcp", false,
       [](const Msg& q) {
         Bytes b = pack(answerA(q));
         b.resize(b.size() - 3);  // cut inside the record
         return b;
       }},
      {"id mismatch tcp", false,
       [](const Msg& q) {
         Msg r = answerA(q);
         // Flipping one bit makes the id differ whatever it was. Over UDP such a reply would be
         // skipped until the 5 second deadline; over TCP it fails at once.
         r.hdr.id ^= 1;
         return pack(r);
       }},
      {"other question", true,
       [](const Msg& q) {
         Msg r = answerA(q);
         r.question[0].name = "attacker.test.";
         return pack(r);
       }},
      {"other type", false,
       [](const Msg& q) {
         Msg r = answerA(q);
         r.question[0].qtype = dm::TypeAAAA;
         return pack(r);
       }},
      {"not a response", true, [](const Msg& q) { return pack(q); }},
      {"no question in a success", false,
       [](const Msg& q) {
         Msg r = answerA(q);
         // The rcode stays at success; with an error rcode checkReply would accept the empty
         // question section.
         r.question.clear();
         return pack(r);
       }},
  };
  for (const auto& c : cases) {
    // A new server for each case, so no reply from one case can reach the next.
    FakeServer srv([&](const Msg& q, bool) { return std::vector<Bytes>{c.reply(q)}; });
    auto cl = newClient(srv.Addr(), nullptr, c.udp ? "udp" : "tcp", {}, nullptr, "");
    auto r = cl->ExchangeContext(runtime::Background(), query());
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

TEST(PlainClient, UdpSkipsRepliesWithAnotherIdAndAcceptsCaseChanges) {
  FakeServer srv([](const Msg& q, bool) {
    Msg stray = answerA(q, 66);
    stray.hdr.id ^= 0x8000;
    Msg good = answerA(q);
    good.question[0].name = "ExAmPlE.TeSt.";
    return std::vector<Bytes>{pack(stray), pack(good)};
  });
  auto r =
      newClient(srv.Addr(), nullptr, "", {}, nullptr, "")->ExchangeContext(runtime::Background(), query());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(msgToIP(*r).at(0).String(), "192.0.2.1");
}

TEST(PlainClient, FrameTooShortForAHeaderIsAnError) {
  // Two bytes cannot hold the 12-byte header of a DNS message.
  FakeServer srv([](const Msg&, bool) { return std::vector<Bytes>{Bytes{0xff, 0xff}}; });
  auto r =
      newClient(srv.Addr(), nullptr, "tcp", {}, nullptr, "")->ExchangeContext(runtime::Background(), query());
  EXPECT_FALSE(r.ok());
}

TEST(PlainClient, CallerContextEndingReturnsAtOnce) {
  FakeServer srv([](const Msg&, bool) { return std::vector<Bytes>{}; });  // never answers
  for (const char* network : {"udp", "tcp"}) {
    // 100 ms is far below the 5 second exchange limit, so the error must come from ctx and not
    // from the socket's deadline.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(100));
    auto r = newClient(srv.Addr(), nullptr, network, {}, nullptr, "")->ExchangeContext(ctx, query());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << r.error().Text();
    cancel();
  }
}

TEST(ExchangeTask, FaultInsideTheTaskIsDeliveredAsAnError) {
  // A lambda that only throws would get the return type void, so the type is spelled out.
  auto r = runExchangeTask(runtime::Background(), []() -> Result<Msg> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("boom"), std::string::npos);
}

TEST(DoTClient, ParametersAndAddress) {
  auto c = newDoTClient("dns.test:853", nullptr, {{"skip-cert-verify", "true"}, {"disable-reuse", "True"}},
                        nullptr, "");
  EXPECT_EQ(c->Address(), "tls://dns.test:853");
  EXPECT_TRUE(c->SkipCertVerify());
  EXPECT_FALSE(c->DisableReuse());  // only the exact text "true" counts
}

}  // namespace
}  // namespace zantor::dns

namespace zantor::dns {
namespace {

// The QUIC upstreams (DoQ, DoH over HTTP/3) check the server against the
// engine's trust pool like every other TLS client of the engine, not
// against whatever the TLS layer would pick with no verifier set.
TEST(QuicUpstreamTLS, UsesTheEngineTrustPool) {
  // Of the fields checked, only insecureSkipVerify follows skip; the verifier is set in both
  // rounds, even when the check is turned off.
  for (bool skip : {false, true}) {
    auto cfg = quicTLSConfig("dns.example.test", skip, "doq");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_NE(cfg->verifier, nullptr);
    EXPECT_TRUE(cfg->time);
    EXPECT_EQ(cfg->insecureSkipVerify, skip);
    EXPECT_EQ(cfg->serverName, "dns.example.test");
    EXPECT_EQ(cfg->nextProtos, std::vector<std::string>{"doq"});
  }
}

}  // namespace
}  // namespace zantor::dns
