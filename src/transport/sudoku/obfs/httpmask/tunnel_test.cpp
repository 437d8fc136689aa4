/*
 * Checks the tunnel's pure helpers against tables of inputs and expected results, then the parts
 * that hold state: the transport cache, the shared client and the pool of prepared connections. No
 * server is needed: a dial goes either to port 1 of the loopback address, where a refusal is
 * expected, or to a function the test supplies. The pool test runs dials on other threads, so it
 * orders them with signals and polls with Eventually. Lifetimes there pass by advancing a manual
 * clock instead of sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/net/deadline/pipe.h"
#include "platform/net/nettest/wait.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/signal.h"
#include "transport/sudoku/obfs/httpmask/tunnel.h"
#include "transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace zantor::transport::sudoku::obfs::httpmask {
namespace {

using platform::net::nettest::Eventually;

TEST(TunnelModes, NormaliseAndReuseWords) {
  EXPECT_EQ(normalizeTunnelMode("  Stream "), "stream");
  for (const char* m : {"poll", "AUTO", "ws"}) EXPECT_NE(normalizeTunnelMode(m), "legacy") << m;
  // An unknown word falls back to legacy instead of failing here, "websocket" included. A misspelt
  // mode therefore surfaces only when DialTunnel refuses it, as with "split" below.
  for (const char* m : {"", "legacy", "split", "websocket"}) EXPECT_EQ(normalizeTunnelMode(m), "legacy") << m;
  for (const char* m : {"", " ON ", "auto"}) EXPECT_TRUE(multiplexEnabled(m)) << m;
  // Words outside the accepted set count as off, so "yes" disables reuse while an empty setting
  // enables it.
  for (const char* m : {"off", "no", "yes"}) EXPECT_FALSE(multiplexEnabled(m)) << m;
  auto r = DialTunnel(runtime::Background(), "127.0.0.1:1", TunnelDialOptions{.Mode = "split"});
  EXPECT_EQ(r.error().Text(), "legacy mode does not use http tunnel");
}

// An override changes what the request names (URL host, server name, Host header) but never the
// dial address in these cases. An override without a port borrows the server's: "h.example" over
// s.example:8443 gives h.example:8443.
TEST(TunnelAddressing, DialTargetAndHostHeader) {
  struct Case {
    std::string server, override;
    bool tls;
    std::string urlHost, dialAddr, serverName, hostHeader;
  } cases[] = {
      {"s.example:8443", "", false, "s.example:8443", "s.example:8443", "s.example", "s.example:8443"},
      {"s.example:8443", "h.example", false, "h.example:8443", "s.example:8443", "h.example", "h.example:8443"},
      {"s.example:8443", "h.example:443", true, "h.example:443", "s.example:8443", "h.example", "h.example"},
      {"s.example:80", "", true, "s.example:80", "s.example:80", "s.example", "s.example:80"},
      {"[2001:db8::1]:80", "", false, "[2001:db8::1]:80", "[2001:db8::1]:80", "2001:db8::1", "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    auto t = normalizeHTTPDialTarget(c.server, c.tls, c.override);
    ASSERT_TRUE(t) << c.server;
    EXPECT_EQ(t->scheme, c.tls ? "https" : "http");
    EXPECT_EQ(t->urlHost, c.urlHost) << c.server << " " << c.override;
    EXPECT_EQ(t->dialAddr, c.dialAddr) << c.server << " " << c.override;
    EXPECT_EQ(t->serverName, c.serverName) << c.server << " " << c.override;
    // The header drops a port only when it is the default of the scheme in use: 443 goes under
    // https, but 80 stays there because it is the default of http alone. An IPv6 host keeps its
    // brackets in the header and loses them in the server name.
    EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme), c.hostHeader) << c.server << " " << c.override;
  }
  // Only the start of the text is compared, since what follows is the cause reported by the
  // address split.
  auto bad = normalizeHTTPDialTarget("no-port", false, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("invalid server address \"no-port\": ", 0), 0u) << bad.error().Text();
}

// The token ends at the first character that does not fit it, so "tok.more" gives "tok". The
// prefix is found even inside a line, which is why "xtoken=" reports an empty token and not a
// missing one. The capability must match whole: "upload-seqs" is refused. The early payload is
// unpadded base64, so "aGk" is "hi" and "aGk=" fails.
TEST(TunnelAuthorize, BodyParsing) {
  struct Case {
    std::string body, token, early, err;
  } cases[] = {
      {"token=abc_-9\ncap=upload-seq", "abc_-9", "", ""},
      {"  token=tok.more\ncap=upload-seq\n", "tok", "", ""},
      {"token=t\ned=aGk\ncap=upload-seq", "t", "hi", ""},
      {"cap=upload-seq\nxtoken=", "", "", "empty token"},
      {"cap=upload-seq", "", "", "missing token"},
      {"token=t", "", "", "server does not support HTTPMask v0.5 upload sequencing"},
      {"token=t\ncap=upload-seqs", "", "", "server does not support HTTPMask v0.5 upload sequencing"},
      {"token=t\ned=aGk=\ncap=upload-seq", "", "", "decode early authorize payload failed"},
  };
  for (const auto& c : cases) {
    auto r = parseAuthorizeResponse(c.body);
    // A non-empty err is the expected beginning of the error text; an empty one means the body
    // must parse.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << c.body << ": " << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(std::string(r->earlyPayload.begin(), r->earlyPayload.end()), c.early);
  }
}

TEST(TunnelURLs, QueryKeysInSortedOrder) {
  EXPECT_EQ(*uploadURL("http://h:1/r/api/v1/upload?token=T", 1), "http://h:1/r/api/v1/upload?seq=1&token=T");
  // An existing seq is replaced, not repeated, so a push URL can be numbered again from an already
  // numbered one.
  EXPECT_EQ(*uploadURL("http://h:1/u?token=T&seq=3", 4), "http://h:1/u?seq=4&token=T");
  const uint8_t p[] = {0xfb, 0xff};
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which are "-", "_" and "8" in the
  // URL alphabet. They cover both characters that differ from standard base64.
  EXPECT_EQ(*setEarlyDataQuery("http://h:1/ws?auth=A", p), "http://h:1/ws?auth=A&ed=-_8");
  // An empty payload leaves the URL untouched, without a bare "ed=" in the query.
  EXPECT_EQ(*setEarlyDataQuery("http://h:1/session", {}), "http://h:1/session");
}

// The two deadline errors part ways here: an expired I/O deadline may be tried again, while an
// expired or cancelled context means the caller has stopped waiting. Statuses follow the same
// split, with 429 and 503 retried and 400 final. The idle-connection message is recognised by its
// text, whatever its case.
TEST(TunnelRetry, Classification) {
  struct Case {
    Error err;
    bool retry;
  } cases[] = {
      {runtime::ErrEOF, true},
      {Error::Wrap(runtime::ErrUnexpectedEOF, "read body"), true},
      {common::net::deadline::ErrClosedPipe, true},
      {runtime::ErrnoError("read", ECONNRESET), true},
      {runtime::ErrnoError("write", ECONNABORTED), true},
      {Error::New("http: Server Closed Idle Connection"), true},
      {runtime::ErrDeadlineExceeded, true},
      {httpStatusError(503, "503 Service Unavailable"), true},
      {httpStatusError(429, ""), true},
      {httpStatusError(400, "400 Bad Request"), false},
      {runtime::ErrContextDeadlineExceeded, false},
      {runtime::ErrCanceled, false},
      {Error::New("tls: bad certificate"), false},
      {Error{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableHTTPTransportError(c.err), c.retry) << c.err.Text();
  EXPECT_EQ(httpStatusError(404, "404 Not Found").Text(), "bad status: 404 Not Found");
  // Without a status line the text ends before the colon.
  EXPECT_EQ(httpStatusError(404, "").Text(), "bad status");
  // Being worth a retry does not make an error a dial error; the two questions are answered
  // separately.
  EXPECT_FALSE(isDialError(runtime::ErrEOF));
}

TEST(TunnelPollLines, SplitDecodeAndBound) {
  std::vector<std::string> got;
  auto emit = [&](std::vector<uint8_t> c) {
    got.emplace_back(c.begin(), c.end());
    return true;
  };
  // One reader keeps the unfinished line between calls: "aGVs" waits until "bG8=" completes
  // "aGVsbG8=", which is "hello". The second call also leaves "d29y" behind, and atEnd finishes it
  // as "d29ybGQ=", "world", without a newline.
  pollLineReader r;
  EXPECT_FALSE(r.take("aGVs", false, emit));
  EXPECT_FALSE(r.take("bG8=\r\n\nd29y", false, emit));
  EXPECT_FALSE(r.take("bGQ=", true, emit));
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "world"}));
  pollLineReader bad;
  Error e = bad.take("aGk\n", false, emit);  // no padding
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("decode: ", 0), 0u) << e.Text();
  // A line past 64 KiB fails while it arrives, without waiting for its end.
  pollLineReader huge;
  // Two parts of 40 KiB make 80 KiB: the first fits under the 64 KiB bound and the second crosses
  // it.
  std::string part(40 * 1024, 'A');
  EXPECT_FALSE(huge.take(part, false, emit));
  EXPECT_EQ(huge.take(part, false, emit), pollLineReader::ErrLineTooLong());
}

TEST(TunnelTransportCache, LeastRecentlyUsedLeaves) {
  transportCache cache(8);
  std::vector<std::shared_ptr<tunnelTransport>> built;
  // Each build is appended to the list, so its size counts the cache misses and its entries show
  // whether a hit returned the same object.
  auto get = [&](int i) {
    return cache.getOrCreate("http|s" + std::to_string(i), [&] {
      httpDialTarget t{"http", "s:1", "s:1", "s"};
      built.push_back(buildTunnelTransport(t, 0, {}, nullptr));
      return built.back();
    });
  };
  for (int i = 0; i < 8; i++) get(i);
  EXPECT_EQ(get(0), built[0]);  // server 0 becomes the most recent
  get(8);                       // the ninth: server 1 leaves
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(built.size(), 9u);
  get(1);
  // Bringing server 1 back pushes out server 2, by then the least recently used. Server 0 stays
  // because of its earlier hit, so the next lookup builds nothing.
  EXPECT_EQ(built.size(), 10u);  // rebuilt
  EXPECT_EQ(get(0), built[0]);
  cache.close();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(TunnelSharedClient, KeepsItsOwnSettings) {
  // The address is checked when the client is made, before any tunnel is dialled.
  EXPECT_FALSE(TunnelClient::New("no-port", {}));
  auto c = TunnelClient::New("127.0.0.1:1", {.TLSEnabled = false});
  ASSERT_TRUE(c);
  TunnelDialOptions o{.Mode = "stream", .TLSEnabled = true, .HostOverride = "other:2"};
  // The client's plain setting holds: a refused plain dial, not a TLS one.
  auto r = (*c)->DialTunnel(runtime::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isDialError(r.error())) << r.error().Text();
  // A failed dial leaves its transport in the cache, ready for the next attempt.
  EXPECT_EQ((*c)->cachedTransportsForTest(), 1u);
}

}  // namespace
// Vectors computed apart from this code (Python's hashlib and hmac).
TEST(TunnelAuth, TokenVectors) {
  auto a = tunnelAuth::New("  my key ", std::chrono::seconds(0));
  ASSERT_TRUE(a);
  // A skew of zero selects the default of 60 seconds; a positive one is kept, as the 5 seconds
  // further down show.
  EXPECT_EQ(a->skew(), std::chrono::seconds(60));
  // 1700000000 is 0x6553F100, so the raw token starts with the bytes 00 00 00 00 65 53 F1 00,
  // which gives the leading "AAAAAGVT8Q".
  struct Case {
    int64_t t;
    std::string mode, method, path, token;
  } cases[] = {
      {1700000000, "ws", "GET", "/ws", "AAAAAGVT8QDonlxeaV0eVz-gzG8cMZvV"},
      {1700000000, "ws", "get", " /ws ", "AAAAAGVT8QDonlxeaV0eVz-gzG8cMZvV"},  // trimmed, upper-cased
      {1700000059, "ws", "", "/ws", "AAAAAGVT8Tv8V18sYDddr6yLzSNNsoQL"},       // empty method is GET
      {0, "stream", "POST", "/x", "AAAAAAAAAAB94wv66-kHZxBVJDt4cejN"},
  };
  for (const auto& c : cases) {
    std::string tok = a->token(c.mode, c.method, c.path, c.t);
    EXPECT_EQ(tok, c.token) << c.t << " " << c.method << " " << c.path;
    EXPECT_EQ(tok.size(), 32u);
  }
  // The first 10 characters come from the time alone.
  auto other = tunnelAuth::New("another key", std::chrono::seconds(5));
  EXPECT_EQ(other->skew(), std::chrono::seconds(5));
  // Ten characters carry 60 of the 64 time bits. The eleventh mixes the last 4 with the first 2 of
  // the signature, so it already depends on the key.
  EXPECT_EQ(other->token("ws", "GET", "/ws", 1700000000).substr(0, 10), "AAAAAGVT8Q");
  EXPECT_NE(other->token("ws", "GET", "/ws", 1700000000), cases[0].token);
  EXPECT_FALSE(tunnelAuth::New(" \t ", std::chrono::seconds(0)));
}

TEST(TunnelWS, TargetsAndHeaders) {
  struct Case {
    std::string server, override;
    bool tls;
    std::string scheme, urlHost, dialAddr, serverName;
  } cases[] = {
      {"ws://s.example:8080", "", true, "ws", "s.example:8080", "s.example:8080", "s.example"},
      {"wss://s.example", "", false, "wss", "s.example:443", "s.example:443", "s.example"},
      {"s.example", "", false, "ws", "s.example:80", "s.example:80", "s.example"},
      {"s.example", "", true, "wss", "s.example:443", "s.example:443", "s.example"},
      {"s.example:8443", "front.example", true, "wss", "front.example:8443", "s.example:8443", "front.example"},
      {"[2001:db8::1]:80", "", false, "ws", "[2001:db8::1]:80", "[2001:db8::1]:80", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto t = normalizeWSDialTarget(c.server, c.tls, c.override);
    if (c.dialAddr.empty()) {
      EXPECT_FALSE(t) << c.server;
      continue;
    }
    ASSERT_TRUE(t) << c.server << ": " << t.error().Text();
    EXPECT_EQ(t->scheme, c.scheme) << c.server;
    EXPECT_EQ(t->urlHost, c.urlHost) << c.server;
    EXPECT_EQ(t->dialAddr, c.dialAddr) << c.server;
    EXPECT_EQ(t->serverName, c.serverName) << c.server;
  }
  // An IPv6 address without brackets is refused and not given a default port, since its last group
  // could not be told from a port.
  auto bad = normalizeWSDialTarget("2001:db8::1", false, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid server address \"2001:db8::1\": address 2001:db8::1: too many colons in address");
  EXPECT_TRUE(bad.error().Cause());

  platform::http::Header h;
  applyWSHeaders(h, "front.example");
  EXPECT_EQ(h.Get("Host"), "front.example");
  EXPECT_EQ(h.Get("X-Sudoku-Tunnel"), "ws");
  EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
  // The user agent is drawn anew for each request, so only its presence can be checked.
  EXPECT_FALSE(h.Get("User-Agent").empty());
  EXPECT_FALSE(h.Has("Connection"));
}

// A connection that only records its close.
struct markedConn final : platform::net::Conn {
  // Atomic because a close may come from another thread while the test polls the flag.
  std::atomic<bool> closed{false};
  runtime::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error Close() override {
    closed = true;
    return {};
  }
  platform::net::Addr LocalAddr() const override { return platform::net::Addr::Named("m", "m"); }
  platform::net::Addr RemoteAddr() const override { return platform::net::Addr::Named("m", "m"); }
  Error SetDeadline(runtime::TimePoint) override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// Prepared connections live 4 s on the runtime's clock: untaken ones are
// closed then, a taken one is the caller's; a cancelled preparation or a
// closed pool leaves nothing to wait for.
TEST(TunnelPreparedConns, ExpiryTakeCancelAndClose) {
  // Made before any connection, so that the lifetimes below are measured on it.
  runtime::ManualClock clock;
  std::vector<std::shared_ptr<markedConn>> made;
  std::mutex mu;
  // The three dials of the first preparation run at once and end in any
  // order; each waits for its gate, so the test picks the order in which
  // they join the pool.
  std::vector<runtime::SignalPtr> gates{runtime::NewSignal(), runtime::NewSignal(), runtime::NewSignal()};
  auto dial = [&](const runtime::Context&) -> Result<platform::net::ConnPtr> {
    auto c = std::make_shared<markedConn>();
    runtime::SignalPtr gate;
    {
      // Recording the connection and choosing its gate happen under one lock, which ties gates[i]
      // to made[i]. Dials after the third find no gate and return at once; the closed-pool check
      // at the end relies on that.
      std::lock_guard lk(mu);
      made.push_back(c);
      if (made.size() <= gates.size()) gate = gates[made.size() - 1];
    }
    // The wait is outside the lock; otherwise the first dial would keep the other two from being
    // recorded and madeCount from reading.
    if (gate) gate->Wait();
    return platform::net::ConnPtr(c);
  };
  auto madeCount = [&] {
    std::lock_guard lk(mu);
    return made.size();
  };
  auto pool = std::make_shared<preparedConnPool>();
  std::atomic<bool> done{false};
  pool->prepare(runtime::Background(), 3, dial, [&] { done = true; });
  ASSERT_TRUE(Eventually([&] { return madeCount() == 3; }, "three dials"));
  // The last one made joins first: the oldest in the pool is the one a
  // take hands out, whatever the order of the dials.
  for (size_t i = 0; i < 3; ++i) {
    // The first round fires gate 2, so made[2] joins first, then made[1] and made[0]. Waiting for
    // the count before the next gate is fired fixes that order.
    gates[2 - i]->Fire();
    ASSERT_TRUE(Eventually([&] { return pool->readyCount() == i + 1; }, "one more ready"));
  }
  ASSERT_TRUE(Eventually([&] { return done.load(); }, "the preparation done"));
  auto taken = pool->take(runtime::Background());
  // The outer check is for an error, the inner one for a null connection, which take also returns
  // as a success.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(taken->get(), made[2].get()) << "not the oldest ready connection";
  clock.Advance(std::chrono::milliseconds(3900));
  EXPECT_EQ(pool->readyCount(), 2u);
  // 3900 ms plus 100 ms reaches the 4 s lifetime exactly. All the connections joined while the
  // clock stood still, so both remaining ones fall due together.
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Eventually([&] { return pool->readyCount() == 0; }, "the untaken ones expired"));
  // Leaving the pool and being closed are polled separately, as the one may be visible before the
  // other.
  EXPECT_TRUE(Eventually([&] { return made[0]->closed && made[1]->closed; }, "the expired ones closed"));
  EXPECT_FALSE(made[2]->closed);  // taken: no longer the pool's
  // Nothing ready and nothing coming: no wait.
  auto none = pool->take(runtime::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A dial that hangs until its context ends: the cancel function of a
  // preparation ends it, and a taker waiting on it gets nothing.
  auto d = std::make_shared<preconnectDialer>();
  // The URL host and the dial address differ on purpose: the dial function below checks that
  // prepared connections go to the second.
  d->urlHost = "u.example:80";
  d->dialAddr = "127.0.0.1:1";
  std::atomic<int> dials{0};
  d->dial = [&](const runtime::Context& ctx, const std::string&, const std::string& to) -> Result<platform::net::ConnPtr> {
    EXPECT_EQ(to, "127.0.0.1:1");
    dials++;
    ctx.Done()->Wait(runtime::kNoDeadline);
    return ctx.Err();
  };
  auto cancel = d->preconnect(runtime::Background(), false, 3);
  ASSERT_TRUE(Eventually([&] { return dials.load() == 3; }, "three dials"));
  EXPECT_EQ(d->pool->pendingCount(), 3);
  std::thread canceller([&] {
    // Cancelling before the taker blocks could empty the pool early, and take would return null
    // without ever having waited. This thread holds the cancel back until the main thread is
    // inside take.
    EXPECT_TRUE(Eventually([&] { return d->pool->waitingTakers() == 1; }, "the taker waiting"));
    cancel();
  });
  auto waited = d->pool->take(runtime::Background());
  canceller.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  // Failed dials must be counted down as well, or a later taker would wait for connections that
  // cannot come.
  EXPECT_EQ(d->pool->pendingCount(), 0);

  // A closed pool closes what it holds and prepares nothing more.
  auto p2 = std::make_shared<preparedConnPool>();
  done = false;
  p2->prepare(runtime::Background(), 1, dial, [&] { done = true; });
  ASSERT_TRUE(Eventually([&] { return done.load(); }, "the preparation done"));
  p2->close();
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(made.back()->closed);
  }
  done = false;
  p2->prepare(runtime::Background(), 2, dial, [&] { done = true; });
  // Read without polling: on a closed pool, done has run by the time prepare returns.
  EXPECT_TRUE(done);
  EXPECT_EQ(p2->readyCount(), 0u);
}

}  // namespace zantor::transport::sudoku::obfs::httpmask
