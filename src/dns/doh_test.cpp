#include "dns/doh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "runtime/signal.h"

namespace zantor::dns {
namespace {

using namespace std::chrono_literals;
namespace dm = platform::dnsmsg;
namespace net = platform::net;

std::vector<uint8_t> base64URLDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return {};
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

// A DNS-over-HTTPS server speaking plain HTTP/1.1 with keep-alive on
// 127.0.0.1 (the client's "http" scheme). Each GET's "dns" parameter is
// decoded and handed to the handler, which gives the status and the body;
// with hang set the server never answers (until it stops).
class DoHServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;
  };
  using Handler = std::function<Answer(const Msg& query, const std::string& head)>;

  explicit DoHServer(Handler h)
      : handler_(std::move(h)), peer_([this](net::nettest::PeerSession& s) { serve(s); }) {}
  std::string Url(const std::string& pathAndQuery = "/dns-query") const {
    return "http://" + peer_.Addr().String() + pathAndQuery;
  }
  int Conns() const { return peer_.Accepted(); }
  int Requests() const { return requests_.load(); }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  std::vector<uint16_t> Ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  static std::string reason(int status) { return status == 200 ? "OK" : "Status"; }

  void serve(net::nettest::PeerSession& s) {
    for (;;) {
      auto in = s.ReadUntil("\r\n\r\n");
      if (!in) return;
      std::string head = in->substr(0, in->size() - 4);
      ++requests_;
      std::string target = head.substr(4, head.find(' ', 4) - 4);
      auto q = target.find("?dns=");
      auto msg = Msg::Unpack(base64URLDecode(q == std::string::npos ? "" : target.substr(q + 5)));
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
        if (msg.ok()) ids_.push_back(msg->hdr.id);
      }
      Answer a = msg.ok() ? handler_(*msg, head) : Answer{400, "bad query"};
      if (a.hang) {
        s.Hang();
        return;
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
          "\r\nContent-Type: application/dns-message\r\nContent-Length: " + std::to_string(a.body.size()) +
          "\r\n\r\n" + a.body;
      if (!s.Send(out)) return;
    }
  }

  Handler handler_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<uint16_t> ids_;
  // Last: it stops (and joins its connections) before the state they use goes.
  net::nettest::ScriptedPeer peer_;
};

std::string packed(const Msg& m) {
  auto w = *m.Pack();
  return std::string(w.begin(), w.end());
}

// The usual reply: one A record, with the id the query carried.
DoHServer::Answer dohAnswerA(const Msg& q) {
  Msg r;
  r.SetReply(q);
  r.answer.push_back(dm::NewA(q.question[0].name, 60, {192, 0, 2, 1}));
  return {200, packed(r)};
}

Msg dohQuery(uint16_t id = 4660) {
  Msg q;
  q.SetQuestion("example.test.", dm::TypeA);
  q.hdr.id = id;
  return q;
}

TEST(DoH, IdZeroOnTheWireAndTheCallersIdBack) {
  DoHServer s([](const Msg& q, const std::string&) { return dohAnswerA(q); });
  // The configured query string gives way to the message.
  auto c = newDoHClient(s.Url("/dns-query?x=1&dns=old"), nullptr, false, {}, nullptr, "");
  Msg q = dohQuery(4660);
  std::string before = packed(q);
  auto r = c->ExchangeContext(runtime::Background(), q);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->hdr.id, 4660);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(packed(q), before);
  ASSERT_EQ(s.Ids(), std::vector<uint16_t>{0});
  std::string head = s.Heads()[0];
  EXPECT_EQ(head.rfind("GET /dns-query?dns=", 0), 0u) << head;
  EXPECT_EQ(head.find("x=1"), std::string::npos) << head;
  EXPECT_EQ(head.find('='), head.rfind('=')) << "no padding, one parameter: " << head;
  EXPECT_NE(head.find("\r\nAccept: application/dns-message"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  // Later questions reuse the kept client and its connection.
  ASSERT_TRUE(c->ExchangeContext(runtime::Background(), dohQuery(7)).ok());
  EXPECT_EQ(c->Builds(), 1u);
  EXPECT_EQ(s.Conns(), 1);
}

TEST(DoH, BadAnswersFailAndRebuildTheClient) {
  struct Case {
    const char* name;
    std::function<DoHServer::Answer(const Msg&)> answer;
    std::string want;  // with the request URL in place of {}
  } cases[] = {
      {"reply id not zero",
       [](const Msg& q) {
         Msg r;
         r.SetReply(q);
         r.hdr.id = 99;
         return DoHServer::Answer{200, packed(r)};
       },
       "dns: id mismatch (resErr:<nil>)"},
      {"bad gateway",
       [](const Msg& q) {
         return DoHServer::Answer{502, packed(q)};
       },
       "expected status 200, got 502 from {} (resErr:<nil>)"},
      {"empty body",
       [](const Msg&) {
         return DoHServer::Answer{200, ""};
       },
       "unpacking response from {}: body is : "},
      {"not a message",
       [](const Msg&) {
         return DoHServer::Answer{200, "<html>"};
       },
       "unpacking response from {}: body is <html>: "},
      // No DNS message is longer than 65535 bytes; the body is not read on.
      {"body too long",
       [](const Msg&) {
         return DoHServer::Answer{200, std::string(70000, 'x')};
       },
       "reading {}: "},
  };
  for (const auto& tc : cases) {
    DoHServer s([&](const Msg& q, const std::string&) { return tc.answer(q); });
    auto c = newDoHClient(s.Url(), nullptr, false, {}, nullptr, "");
    auto r = c->ExchangeContext(runtime::Background(), dohQuery());
    ASSERT_FALSE(r.ok()) << tc.name;
    std::string head = s.Heads()[0];
    std::string target = "http://" +
                         head.substr(head.find("Host: ") + 6,
                                     head.find("\r\n", head.find("Host: ")) - head.find("Host: ") - 6) +
                         head.substr(4, head.find(' ', 4) - 4);
    std::string want = tc.want;
    if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, target);
    EXPECT_EQ(r.error().Text().substr(0, want.size()), want) << tc.name << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find("(resErr:<nil>)"), std::string::npos) << tc.name;
    // Not a timeout: no retry, one rebuild for the next question.
    EXPECT_EQ(s.Requests(), 1) << tc.name;
    EXPECT_EQ(c->Builds(), 2u) << tc.name;
  }
}

TEST(DoH, TimeoutRetriedTwiceOnlyOnACachedClient) {
  std::atomic<bool> hang{true};
  std::shared_ptr<dnsOverHTTPS> c;
  std::atomic<int> hung{0};
  DoHServer s([&](const Msg& q, const std::string&) {
    if (hang) {
      // The short limit only has to end the hanging requests. The client
      // built after the last of them answers the final question, and a
      // loaded machine can take longer than that limit for a fresh
      // connection's round trip: give it a limit that cannot run out.
      if (++hung == 4) c->SetRequestTimeout(60s);
      return DoHServer::Answer{200, "", true};
    }
    return dohAnswerA(q);
  });
  c = newDoHClient(s.Url(), nullptr, false, {}, nullptr, "");
  // Long enough for a fresh connection's request to reach the server on a
  // busy machine: each hanging request must be seen before its time ends.
  c->SetRequestTimeout(1s);
  // The first question builds the client: its timeout is not retried, but
  // the client is rebuilt before the failure comes back.
  auto r = c->ExchangeContext(runtime::Background(), dohQuery());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();
  EXPECT_FALSE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("Client.Timeout exceeded while awaiting headers"), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(s.Requests(), 1);
  EXPECT_EQ(c->Builds(), 2u);
  // On the kept client: two retries, each on a fresh client, then the
  // final rebuild.
  r = c->ExchangeContext(runtime::Background(), dohQuery());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(s.Requests(), 4);
  EXPECT_EQ(c->Builds(), 5u);
  // The rebuilt client answers once the server does.
  hang = false;
  auto ok = c->ExchangeContext(runtime::Background(), dohQuery());
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(c->Builds(), 5u);
}

TEST(DoH, EndOfTheCallersContextIsReturnedWithoutRebuild) {
  // The caller's context ends once the server holds the question: the
  // client is waiting for the answer.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  DoHServer s([cancel = cancel](const Msg&, const std::string&) {
    cancel();
    return DoHServer::Answer{200, "", true};
  });
  auto c = newDoHClient(s.Url(), nullptr, false, {}, nullptr, "");
  auto r = c->ExchangeContext(ctx, dohQuery());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("resErr"), std::string::npos) << r.error().Text();
  EXPECT_EQ(c->Builds(), 1u);

  auto [dctx, dcancel] = runtime::WithTimeout(runtime::Background(), 50ms);
  r = c->ExchangeContext(dctx, dohQuery());
  dcancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(c->Builds(), 1u);
}

TEST(DoH, ParallelQuestionsShareAtMostTwoConnections) {
  // No answer leaves before every question has set out, so they all press
  // on the client while the first is still held.
  constexpr int kAskers = 8;
  std::atomic<int> asking{0};
  DoHServer s([&](const Msg& q, const std::string&) {
    EXPECT_TRUE(
        platform::net::nettest::Eventually([&] { return asking.load() == kAskers; }, "every question to set out"));
    return dohAnswerA(q);
  });
  auto c = newDoHClient(s.Url(), nullptr, false, {}, nullptr, "");
  std::vector<std::thread> ths;
  std::atomic<int> ok{0};
  for (int i = 0; i < kAskers; ++i) {
    ths.emplace_back([&, i] {
      ++asking;
      auto r = c->ExchangeContext(runtime::Background(), dohQuery(uint16_t(100 + i)));
      if (r.ok() && r->hdr.id == 100 + i) ++ok;
    });
  }
  for (auto& t : ths) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_LE(s.Conns(), 2);
  EXPECT_EQ(c->Builds(), 1u);
  // Close drops the kept connections.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(c->CurrentTransport()->GetStats().open, 0u);
}

TEST(DoH, VersionsAndParameters) {
  struct Case {
    bool preferH3;
    Params params;
    std::vector<HTTPVersion> want;
    bool skip;
  } cases[] = {
      {false, {}, {"http/1.1", "h2"}, false},
      {true, {{"skip-cert-verify", "true"}}, {"http/1.1", "h2", "h3"}, true},
      {false, {{"h3", "true"}, {"skip-cert-verify", "TRUE"}}, {"h3"}, false},
      {true, {{"h3", "1"}}, {"http/1.1", "h2", "h3"}, false},
  };
  for (const auto& tc : cases) {
    auto c = newDoHClient("https://dns.test/dns-query", nullptr, tc.preferH3, tc.params, nullptr, "");
    EXPECT_EQ(c->HttpVersions(), tc.want);
    EXPECT_EQ(c->SkipCertVerify(), tc.skip);
    EXPECT_EQ(c->Address(), "https://dns.test/dns-query");
  }
}

// HTTP/3 alone goes to QUIC without a probe race; with no server there the
// request fails at its own limit and the rebuilt client is HTTP/3 again.
TEST(DoH, HTTP3AloneUsesQuicAndFailsWithoutAServer) {
  auto c = newDoHClient("https://127.0.0.1:1/dns-query", nullptr, false, {{"h3", "true"}}, nullptr, "");
  c->SetRequestTimeout(std::chrono::milliseconds(300));
  auto r = c->ExchangeContext(runtime::Background(), dohQuery());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("requesting https://127.0.0.1:1/dns-query?dns=", 0), 0u) << r.error().Text();
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();
  EXPECT_TRUE(c->UsingHTTP3());
  auto bad = newDoHClient("not a url", nullptr, false, {}, nullptr, "");
  auto br = bad->ExchangeContext(runtime::Background(), dohQuery());
  ASSERT_FALSE(br.ok());
  EXPECT_EQ(
      br.error().Text().rfind("failed to init http client: [not a url] initializing http transport: ", 0), 0u)
      << br.error().Text();
}

}  // namespace
}  // namespace zantor::dns
