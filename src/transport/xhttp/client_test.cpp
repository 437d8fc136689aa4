#include "transport/xhttp/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "transport/xhttp/transport.h"
#include "runtime/task.h"

namespace zantor::transport::xhttp {
namespace {

namespace net = platform::net;
namespace http = platform::http;
using namespace std::chrono_literals;

// ---- An XHTTP server in memory, behind a round-tripper: each session has
// a server-side connection (what the client uploads it reads; what it
// writes is the download).

struct seen {
  std::string method, path, query;
  http::Header header;
  size_t bodySize = 0;
  bool streamed = false;
};

struct session;

class emptyBody final : public http::Body {
 public:
  runtime::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
  Error Close() override { return {}; }
};

struct session {
  std::shared_ptr<Pipe> up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
  std::atomic<bool> streamed{false};  // its upload is a streamed body
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::string> pending;
};

// A download: its end also ends a packet-up session's upload (a streamed
// upload ends with its own body).
class pipeBody final : public http::Body {
 public:
  explicit pipeBody(std::shared_ptr<session> s) : s_(std::move(s)) {}
  runtime::IoResult Read(std::span<uint8_t> b) override { return s_->down->Read(b); }
  Error Close() override {
    s_->down->CloseRead();
    if (!s_->streamed.load()) s_->up->CloseWrite();
    return {};
  }

 private:
  std::shared_ptr<session> s_;
};

// The server's end of one session.
class serverConn final : public net::Conn {
 public:
  explicit serverConn(std::shared_ptr<session> s) : s_(std::move(s)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override { return s_->up->Read(p); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return s_->down->Write(p); }
  Error Close() override {
    s_->up->CloseRead();
    s_->down->CloseWrite();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  std::shared_ptr<session> s_;
};

class memServer : public std::enable_shared_from_this<memServer> {
 public:
  int downloadStatus = 200;
  int uploadStatus = 200;
  bool holdDownload = false;  // answer downloads only once released
  runtime::Signal release;
  // Take packet uploads and never answer them (until their request ends).
  bool holdUploads = false;
  std::atomic<int> uploadsHeld{0}, uploadsEnded{0};

  std::vector<seen> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The server's end of the next session.
  std::shared_ptr<serverConn> Accept() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return !accepted_.empty(); });
    if (accepted_.empty()) return nullptr;
    auto c = accepted_.front();
    accepted_.erase(accepted_.begin());
    return c;
  }
  TransportMaker Maker() {
    return [self = shared_from_this()] { return std::make_shared<rt>(self); };
  }
  std::atomic<int> made{0}, closed{0}, idleClosed{0};

 private:
  class rt final : public RoundTripper,
                   public common::httputils::IdleConnectionsCloser,
                   public common::httputils::TransportCloser {
   public:
    explicit rt(std::shared_ptr<memServer> s) : s_(std::move(s)) { ++s_->made; }
    Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req) override {
      return s_->roundTrip(ctx, req);
    }
    void CloseIdleConnections() override { ++s_->idleClosed; }
    Error Close() override {
      ++s_->closed;
      return {};
    }

   private:
    std::shared_ptr<memServer> s_;
  };

  std::shared_ptr<session> sessionOf(const std::string& id) {
    std::lock_guard lk(mu_);
    auto& s = sessions_[id];
    if (!s) {
      s = std::make_shared<session>();
      accepted_.push_back(std::make_shared<serverConn>(s));
      cv_.notify_all();
    }
    return s;
  }

  static Response answer(int code, std::shared_ptr<http::Body> body = std::make_shared<emptyBody>()) {
    Response r;
    r.statusCode = code;
    r.status = std::to_string(code) + (code == 200 ? " OK" : code == 204 ? " No Content" : "");
    r.body = std::move(body);
    return r;
  }

  // Copies a streamed request body into the session's upload.
  static void pump(std::shared_ptr<runtime::Reader> from, std::shared_ptr<session> s) {
    s->streamed = true;
    (void)runtime::Go([from, s] {
      std::vector<uint8_t> buf(8192);
      for (;;) {
        auto r = from->Read(buf);
        if (r.n && s->up->Write(std::span<const uint8_t>(buf.data(), r.n)).err) return;
        if (r.err) {
          s->up->CloseWrite();
          return;
        }
      }
    });
  }

  // A download body lives as long as its request's scope.
  static std::shared_ptr<http::Body> bodyOf(const runtime::Context& ctx, const std::shared_ptr<session>& s) {
    ctx.Done()->OnFire([down = s->down] { down->CloseRead(runtime::ErrCanceled); });
    return std::make_shared<pipeBody>(s);
  }

  Result<Response> roundTrip(const runtime::Context& ctx, const Request& req) {
    common::httputils::TraceGotConn(ctx, net::Addr::Tcp({net::IP::V4(127, 0, 0, 1), 1111}),
                                    net::Addr::Tcp({net::IP::V4(127, 0, 0, 2), 443}));
    seen sn{req.method, req.path, req.rawQuery, req.header, req.body.size(), req.bodyStream != nullptr};
    {
      std::lock_guard lk(mu_);
      seen_.push_back(sn);
    }
    std::vector<std::string> parts;
    std::string rest = req.path.substr(std::min<size_t>(3, req.path.size()));  // after "/p/"
    for (size_t at = 0; at < rest.size();) {
      size_t sl = rest.find('/', at);
      parts.push_back(rest.substr(at, sl == std::string::npos ? std::string::npos : sl - at));
      at = sl == std::string::npos ? rest.size() : sl + 1;
    }
    if (parts.empty()) {  // stream-one
      auto s = sessionOf(NewSessionID());
      pump(req.bodyStream, s);
      if (downloadStatus != 200) return answer(downloadStatus);
      return answer(200, bodyOf(ctx, s));
    }
    auto s = sessionOf(parts[0]);
    if (parts.size() == 2) {
      if (holdUploads) {
        ++uploadsHeld;
        ctx.Done()->Wait();
        ++uploadsEnded;
        return ctx.Err();
      }
      if (uploadStatus != 200) return answer(uploadStatus);
      std::lock_guard lk(s->mu);
      s->pending[std::stoull(parts[1])] = req.body;
      // An upload stuck on a server that does not read ends with its
      // request's scope.
      auto id = ctx.Done()->OnFire([up = s->up] { up->CloseWrite(runtime::ErrCanceled); });
      while (s->pending.count(s->next)) {
        std::string b = std::move(s->pending[s->next]);
        s->pending.erase(s->next++);
        auto w = s->up->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
        if (w.err) break;
      }
      if (id) ctx.Done()->RemoveCallback(id);
      if (Error e = ctx.Err()) return e;
      return answer(200);
    }
    if (req.method == "GET") {
      if (holdDownload) {
        runtime::SignalPtr done = ctx.Done();
        runtime::SignalPtr rel(std::shared_ptr<runtime::Signal>{}, &release);
        runtime::SignalPtr both[] = {done, rel};
        runtime::WaitAny(both);
        if (Error e = ctx.Err()) return e;
      }
      if (downloadStatus != 200) return answer(downloadStatus);
      return answer(200, bodyOf(ctx, s));
    }
    pump(req.bodyStream, s);  // stream-up upload
    return answer(uploadStatus);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<seen> seen_;
  std::map<std::string, std::shared_ptr<session>> sessions_;
  std::vector<std::shared_ptr<serverConn>> accepted_;
};

ReuseConfig rc(std::string a = "", std::string b = "", std::string c = "", std::string d = "",
               std::string e = "") {
  ReuseConfig r;
  r.MaxConcurrency = a;
  r.MaxConnections = b;
  r.CMaxReuseTimes = c;
  r.HMaxRequestTimes = d;
  r.HMaxReusableSecs = e;
  return r;
}

struct fixture {
  std::shared_ptr<memServer> server = std::make_shared<memServer>();
  std::shared_ptr<Client> client;
};

fixture make(std::function<void(Config&)> edit = {}, bool reality = false, bool split = false) {
  fixture f;
  auto cfg = std::make_shared<Config>();
  cfg->Host = "example.com";
  cfg->Path = "/p/";
  if (edit) edit(*cfg);
  if (split) {
    cfg->DownloadConfig = std::make_shared<Config>(*cfg);
    cfg->DownloadConfig->Host = "down.example.com";
  }
  auto c = Client::New(cfg, f.server->Maker(), split ? f.server->Maker() : TransportMaker{}, reality);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (c.ok()) f.client = *c;
  return f;
}

std::string readN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = runtime::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(r.err) << r.err.Text();
  return out;
}

runtime::IoResult writeText(net::Conn& c, const std::string& s) {
  return c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(XHTTPClient, ModesAndTheirRequests) {
  struct Case {
    const char* mode;
    bool split;
    std::vector<std::pair<const char*, const char*>> want;  // method, path form (S: session, N: seq)
  };
  const Case cases[] = {
      {"stream-one", false, {{"POST", "/p/"}}},
      {"stream-up", false, {{"GET", "/p/S"}, {"POST", "/p/S"}}},
      {"packet-up", false, {{"GET", "/p/S"}, {"POST", "/p/S/0"}, {"POST", "/p/S/1"}}},
      {"packet-up", true, {{"GET", "/p/S"}, {"POST", "/p/S/0"}, {"POST", "/p/S/1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.split ? " split" : ""));
    auto f = make([&](Config& cfg) { cfg.Mode = c.mode; }, false, c.split);
    auto conn = f.client->Dial(runtime::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_EQ((*conn)->RemoteAddr().String(), "127.0.0.2:443");
    auto srv = f.server->Accept();
    ASSERT_TRUE(srv);
    ASSERT_FALSE(writeText(**conn, "hello").err);
    EXPECT_EQ(readN(*srv, 5), "hello");
    ASSERT_FALSE(writeText(**conn, "again").err);
    EXPECT_EQ(readN(*srv, 5), "again");
    // The pipes hand bytes over synchronously: the server writes on a
    // thread of its own.
    std::thread w([srv] { EXPECT_FALSE(writeText(*srv, "answer").err); });
    EXPECT_EQ(readN(**conn, 6), "answer");
    w.join();
    (*conn)->Close();
    srv->Close();

    auto seen = f.server->Seen();
    // The upload starts once the download has its connection, not once the
    // server has its request: the two may arrive in either order.
    std::stable_sort(seen.begin(), seen.end(),
                     [](const auto& a, const auto& b) { return a.method == "GET" && b.method != "GET"; });
    ASSERT_EQ(seen.size(), c.want.size());
    std::string session;
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& s = seen[i];
      EXPECT_EQ(s.method, c.want[i].first);
      std::string form = s.path;
      if (form.size() >= 35) {
        std::string id = form.substr(3, 32);
        if (session.empty()) session = id;
        EXPECT_EQ(id, session);  // one session throughout
        form.replace(3, 32, "S");
      }
      if (form.size() > 5) form.back() = form.back() == '0' || form.back() == '1' ? form.back() : form.back();
      EXPECT_EQ(form, c.want[i].second);
      bool download = s.method == "GET";
      EXPECT_EQ(s.header.Get("Host"), download && c.split ? "down.example.com" : "example.com");
      // Streaming uploads carry the gRPC type; packets and downloads none.
      EXPECT_EQ(s.header.Get("Content-Type"), s.streamed ? "application/grpc" : "");
      EXPECT_TRUE(s.header.Get("Referer").starts_with("https://" + std::string(download && c.split ? "down." : "") +
                                                      "example.com/p/?x_padding="));
    }
    if (std::string(c.mode) == "packet-up") {
      EXPECT_EQ(seen[1].bodySize, 5u);
      EXPECT_EQ(seen[2].bodySize, 5u);
    }
  }
}

// A connection's close closes the transports it was given, with the
// routine of common/httputils (idle connections first, then the whole
// transport): the download side's own one too, and a transport that both
// sides share once.
TEST(XHTTPClient, ClosingAConnectionClosesItsTransports) {
  const struct {
    const char* mode;
    bool split;
    int transports;
  } cases[] = {{"stream-one", false, 1},
               {"stream-up", false, 1},
               {"stream-up", true, 2},
               {"packet-up", false, 1},
               {"packet-up", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.split ? " split" : ""));
    auto f = make([&](Config& cfg) { cfg.Mode = c.mode; }, false, c.split);
    auto conn = f.client->Dial(runtime::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    (*conn)->Close();
    EXPECT_EQ(f.server->made.load(), c.transports);
    EXPECT_EQ(f.server->idleClosed.load(), c.transports);
    EXPECT_EQ(f.server->closed.load(), c.transports);
  }
}

TEST(XHTTPClient, ModeResolutionAndConstructionErrors) {
  struct Case {
    const char* mode;
    bool reality, split;
    const char* want;  // resolved mode, or the error
  };
  const Case cases[] = {
      {"", false, false, "packet-up"},      {"auto", false, true, "packet-up"},
      {"", true, false, "stream-one"},      {"", true, true, "stream-up"},
      {"stream-up", false, false, "stream-up"},
      {"bogus", false, false, "xhttp mode bogus is not implemented yet"},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<Config>();
    cfg->Mode = c.mode;
    if (c.split) cfg->DownloadConfig = std::make_shared<Config>();
    auto m = std::make_shared<memServer>();
    auto r = Client::New(cfg, m->Maker(), c.split ? m->Maker() : TransportMaker{}, c.reality);
    EXPECT_EQ(r.ok() ? (*r)->Mode() : r.error().Text(), c.want) << c.mode;
  }
  auto err = [](std::function<void(Config&)> edit, bool downloadMaker = true) {
    auto cfg = std::make_shared<Config>();
    edit(*cfg);
    auto m = std::make_shared<memServer>();
    auto r = Client::New(cfg, m->Maker(), downloadMaker ? m->Maker() : TransportMaker{}, false);
    return r.ok() ? std::string() : r.error().Text();
  };
  EXPECT_EQ(err([](Config& c) { c.ScMaxEachPostBytes = "0-5"; }),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  EXPECT_EQ(err([](Config& c) { c.UplinkDataPlacement = "trailer"; }), "invalid uplink-data-placement: trailer");
  EXPECT_EQ(err([](Config& c) { c.ReuseConfig = rc("x"); }),
            "invalid max-concurrency: parsing \"x\": invalid syntax");
  EXPECT_EQ(err(
                [](Config& c) {
                  c.ReuseConfig = rc();
                  c.DownloadConfig = std::make_shared<Config>();
                },
                false),
            "xhttp: download manager requires download transport maker");
}

TEST(XHTTPClient, BadStatuses) {
  struct Case {
    const char* mode;
    int code;
    const char* err;  // empty: the dial succeeds
  };
  const Case cases[] = {
      {"stream-up", 204, "xhttp stream-up download bad status: 204 No Content"},
      {"packet-up", 204, "xhttp packet-up download bad status: 204 No Content"},
      {"stream-one", 204, ""},
  };
  for (const auto& c : cases) {
    auto f = make([&](Config& cfg) { cfg.Mode = c.mode; });
    f.server->downloadStatus = c.code;
    // The dial ends once the download has its connection; the status comes
    // to the reader.
    auto conn = f.client->Dial(runtime::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    uint8_t b[4];
    auto r = (*conn)->Read(b);
    EXPECT_EQ(r.err.Text(), *c.err ? c.err : "EOF") << c.mode;
    (*conn)->Close();
  }
  // A rejected upload fails the connection's later writes.
  auto f = make([](Config& cfg) {
    cfg.Mode = "packet-up";
    cfg.ScMinPostsIntervalMs = "1";
  });
  f.server->uploadStatus = 204;
  auto conn = f.client->Dial(runtime::Background());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(writeText(**conn, "abc").err);
  // The answer to an upload comes back behind later writes: they go on
  // until one meets it.
  Error last;
  EXPECT_TRUE(net::nettest::Eventually(
      [&] {
        last = writeText(**conn, "x").err;
        return static_cast<bool>(last);
      },
      "a write to fail"));
  EXPECT_EQ(last.Text(), "xhttp packet-up bad status: 204 No Content");
  (*conn)->Close();
}

TEST(XHTTPClient, PacketUpSplitsLargeWrites) {
  auto f = make([](Config& cfg) {
    cfg.Mode = "packet-up";
    cfg.ScMaxEachPostBytes = "1000000";
  });
  auto conn = f.client->Dial(runtime::Background());
  ASSERT_TRUE(conn.ok());
  auto srv = f.server->Accept();
  std::thread reader([srv] {
    std::vector<uint8_t> buf(2500000);
    EXPECT_FALSE(runtime::ReadFull(*srv, buf).err);
  });
  std::vector<uint8_t> data(2500000, 7);
  auto w = (*conn)->Write(data);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, data.size());
  reader.join();
  (*conn)->Close();
  std::vector<size_t> sizes;
  for (const auto& s : f.server->Seen()) {
    if (s.method == "POST") sizes.push_back(s.bodySize);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000000, 1000000, 500000}));
}

TEST(XHTTPClient, CloseAndDeadlines) {
  // Closing while the download has not been answered: a blocked read ends
  // with the closed error.
  auto f = make([](Config& cfg) { cfg.Mode = "stream-up"; });
  f.server->holdDownload = true;
  auto conn = f.client->Dial(runtime::Background());
  ASSERT_TRUE(conn.ok());
  runtime::IoResult r;
  std::atomic<pid_t> readerId{0};
  std::thread reader([&, c = *conn] {
    readerId = net::nettest::ThreadId();
    uint8_t b[4];
    r = c->Read(b);
  });
  EXPECT_TRUE(net::nettest::Blocked(readerId, "the read"));
  (*conn)->Close();
  reader.join();
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrClosed)) << r.err.Text();
  f.server->release.Fire();

  // A deadline already passed closes the connection at once; the zero
  // deadline afterwards changes nothing.
  auto g = make([](Config& cfg) { cfg.Mode = "stream-one"; });
  auto c2 = g.client->Dial(runtime::Background());
  ASSERT_TRUE(c2.ok());
  (*c2)->SetDeadline(runtime::Now() - 1s);
  uint8_t b[4];
  auto rr = (*c2)->Read(b);
  EXPECT_TRUE(runtime::Is(rr.err, runtime::ErrDeadlineExceeded)) << rr.err.Text();
  (*c2)->SetDeadline(runtime::TimePoint{});
  EXPECT_TRUE((*c2)->Write(b).err);

  // The client's close aborts the requests of its connections.
  auto h = make([](Config& cfg) { cfg.Mode = "packet-up"; });
  auto c3 = h.client->Dial(runtime::Background());
  ASSERT_TRUE(c3.ok());
  h.client->Close();
  EXPECT_TRUE((*c3)->Read(b).err);
  (*c3)->Close();
}

// A server that takes the packet-up POSTs and never answers them: once the
// deadline of the request the connection was dialled for has passed,
// closing the connection (as that deadline does) fails a write blocked
// behind them, aborts them and returns at once, while time stands still.
TEST(XHTTPClient, PacketUpCloseAfterTheRequestsDeadlineWaitsForNoUpload) {
  runtime::ManualClock clock;
  auto f = make([](Config& cfg) {
    cfg.Mode = "packet-up";
    cfg.ScMaxEachPostBytes = "1000";
    cfg.ScMinPostsIntervalMs = "10";
  });
  f.server->holdUploads = true;
  auto [request, cancel] = runtime::WithTimeout(runtime::Background(), 5s);
  auto conn = f.client->Dial(request);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto writer = std::async(std::launch::async, [c = *conn] { return c->Write(std::vector<uint8_t>(5000, 1)); });
  // The first batch leaves and is held; the next fills up behind it.
  EXPECT_TRUE(net::nettest::AdvanceUntil(
      clock, 10ms, [&] { return f.server->uploadsHeld.load() > 0; }, "the first upload"));
  ASSERT_EQ(f.server->uploadsHeld.load(), 1);
  clock.Advance(5s);  // the request's deadline
  auto closing = std::async(std::launch::async, [c = *conn] { return c->Close(); });
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "Close waits for the held upload";
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready) << "a blocked write outlives Close";
  auto w = writer.get();
  EXPECT_TRUE(runtime::Is(w.err, runtime::ErrClosed)) << w.err.Text();
  EXPECT_LT(w.n, 5000u);
  EXPECT_TRUE(net::nettest::Eventually(
      [&] { return f.server->uploadsEnded.load() == f.server->uploadsHeld.load(); }, "the held uploads' end"));
  cancel();
}

// A round-tripper that obtains its connection, then fails before any task
// reads the request body (an HTTP/2 session that breaks between the
// connection and the stream, say).
class failsAfterConnecting final : public RoundTripper {
 public:
  Result<Response> RoundTrip(const runtime::Context& ctx, const Request&) override {
    common::httputils::TraceGotConn(ctx, {}, {});
    return Error::New("http2: session ended");
  }
};

// A streaming upload whose request fails under it: the connection's writes
// fail instead of waiting for a reader that is gone. Over HTTP/1.1 the
// server answers, then closes; or the round trip fails after the
// connection was obtained, before the body was ever read.
TEST(XHTTPClient, WritesFailOnceTheStreamingUploadHasEnded) {
  net::nettest::ScriptedPeer peer(
      {{net::nettest::ReadUntil("\r\n\r\n"), net::nettest::Send("HTTP/1.1 200 OK\r\n\r\n"), net::nettest::Close()}});
  TransportMaker overHttp1 = [&peer] {
    return NewTransport(
        [&peer](const runtime::Context& ctx) -> Result<net::ConnPtr> {
          auto c = net::DialTcp(ctx, peer.Addr());
          if (!c) return c.error();
          return net::ConnPtr(*c);
        },
        [](const runtime::Context&, net::ConnPtr c, bool) { return Result<net::ConnPtr>(std::move(c)); }, {},
        {"http/1.1"}, runtime::Duration(-1));
  };
  TransportMaker failing = [] { return std::make_shared<failsAfterConnecting>(); };
  for (const auto& maker : {overHttp1, failing}) {
    auto cfg = std::make_shared<Config>();
    cfg->Host = "example.com";
    cfg->Path = "/p/";
    cfg->Mode = "stream-one";
    auto client = Client::New(cfg, maker, {}, false);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto conn = (*client)->Dial(runtime::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    auto writes = std::async(std::launch::async, [c = *conn] {
      std::vector<uint8_t> chunk(1024, 'u');
      for (int i = 0; i < 10000; ++i) {
        if (auto r = c->Write(chunk); r.err) return r.err;
      }
      return Error();
    });
    bool ended = writes.wait_for(20s) == std::future_status::ready;
    (*conn)->Close();  // sets a waiting write free
    ASSERT_TRUE(ended) << "a write waits for an upload that has ended";
    Error err = writes.get();
    EXPECT_TRUE(runtime::Is(err, ErrUploadEnded)) << err.Text();
    (*client)->Close();
  }
}

// A dial whose context ends while the download waits for its answer
// returns the abort.
TEST(XHTTPClient, DialContextAborts) {
  auto f = make([](Config& cfg) { cfg.Mode = "packet-up"; });
  f.server->holdDownload = true;
  // The hook fires before the answer, so the dial itself succeeds; the
  // held answer then ends with the dial's own scope only when the
  // connection closes.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto conn = f.client->Dial(ctx);
  ASSERT_TRUE(conn.ok());
  cancel();  // after Dial it changes nothing
  f.server->release.Fire();
  auto srv = f.server->Accept();
  std::thread w([srv] { EXPECT_FALSE(writeText(*srv, "ok").err); });
  EXPECT_EQ(readN(**conn, 2), "ok");
  w.join();
  (*conn)->Close();
}

TEST(XHTTPReuse, Handouts) {
  struct Case {
    ReuseConfig cfg;
    int dials;
    bool closeEach;   // release each handout before the next
    int wantMade;     // transports made
  };
  const Case cases[] = {
      {rc(), 4, false, 1},                // one transport for everyone
      {rc("", "2"), 3, false, 2},         // two made, then reuse
      {rc("1", "1"), 2, false, 2},        // concurrency 1 forces a second
      {rc("", "", "1"), 3, true, 2},      // one reuse each: two handouts per transport
      {rc("", "", "", "3"), 4, true, 2},  // three handouts in all
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<memServer>();
    auto mgr = ReuseManager::New(c.cfg, m->Maker());
    ASSERT_TRUE(mgr.ok());
    std::vector<RoundTripperPtr> held;
    for (int i = 0; i < c.dials; ++i) {
      auto t = (*mgr)->GetTransport();
      if (c.closeEach) {
        CloseTransport(t);
      } else {
        held.push_back(t);
      }
    }
    EXPECT_EQ(m->made.load(), c.wantMade) << c.cfg.MaxConcurrency << "/" << c.cfg.MaxConnections << "/"
                                           << c.cfg.CMaxReuseTimes << "/" << c.cfg.HMaxRequestTimes;
  }
  // Three handouts in all: the transport closes with its last release.
  auto m = std::make_shared<memServer>();
  auto mgr = *ReuseManager::New(rc("", "", "", "3"), m->Maker());
  auto a = mgr->GetTransport(), b = mgr->GetTransport(), c = mgr->GetTransport();
  CloseTransport(a);
  CloseTransport(a);  // twice releases once
  CloseTransport(b);
  EXPECT_EQ(m->closed.load(), 0);
  CloseTransport(c);
  EXPECT_EQ(m->closed.load(), 1);
  // A range of connections is drawn once per manager.
  auto r = *ReuseManager::New(rc("", "2-5"), m->Maker());
  EXPECT_GE(r->MaxConnections(), 2);
  EXPECT_LE(r->MaxConnections(), 5);
  // Without settings there is no manager.
  EXPECT_FALSE(*ReuseManager::New(std::nullopt, m->Maker()));
}

TEST(XHTTPReuse, AgeClosesIdleTransports) {
  runtime::ManualClock clock;
  auto m = std::make_shared<memServer>();
  auto mgr = *ReuseManager::New(rc("", "", "", "", "60"), m->Maker());
  auto a = mgr->GetTransport();
  CloseTransport(a);
  EXPECT_EQ(m->closed.load(), 0);  // idle, young: kept
  clock.Advance(61s);
  auto b = mgr->GetTransport();  // the clean-up closes the old one
  EXPECT_EQ(m->closed.load(), 1);
  EXPECT_EQ(m->made.load(), 2);
  CloseTransport(b);
}

TEST(XHTTPReuse, ClientSharesTransportsOnlyWithUploadSettings) {
  auto f = make([](Config& cfg) {
    cfg.Mode = "packet-up";
    cfg.ReuseConfig = rc();
  });
  for (int i = 0; i < 3; ++i) {
    auto c = f.client->Dial(runtime::Background());
    ASSERT_TRUE(c.ok());
    (*c)->Close();
  }
  EXPECT_EQ(f.server->made.load(), 1);
  // Reuse settings of the download side alone pool nothing.
  auto g = make([](Config& cfg) { cfg.Mode = "packet-up"; }, false, true);
  // (make copies the main settings to the download side before this edit)
  auto cfg = std::make_shared<Config>();
  cfg->Mode = "packet-up";
  cfg->DownloadConfig = std::make_shared<Config>();
  cfg->DownloadConfig->ReuseConfig = rc();
  auto m = std::make_shared<memServer>();
  auto client = *Client::New(cfg, m->Maker(), m->Maker(), false);
  for (int i = 0; i < 2; ++i) {
    auto c = client->Dial(runtime::Background());
    ASSERT_TRUE(c.ok());
    (*c)->Close();
  }
  EXPECT_EQ(m->made.load(), 4);
}

// The ALPN list alone picks the HTTP version; HTTP/3 dials QUIC with its own
// settings (no streams from the server, idle connections dropped after
// 300 s, keep-alive by the reuse setting) and returns the dial's error.
TEST(XHTTPTransport, KindByALPNAndQUICSettings) {
  struct Kind {
    std::vector<std::string> alpn;
    const char* want;
  } kinds[] = {{{"h3"}, "h3"}, {{"http/1.1"}, "h1"}, {{"h2"}, "h2"},
               {{}, "h2"},     {{"h3", "h2"}, "h2"}, {{"h2", "http/1.1"}, "h2"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(TransportKind(NewTransport(nullptr, nullptr, nullptr, k.alpn, {})), k.want) << k.alpn.size();
  }
  struct KeepAlive {
    runtime::Duration given, want;
  } keepAlives[] = {{0s, 10s}, {-1s, 0s}, {5s, 5s}};
  for (const auto& ka : keepAlives) {
    std::optional<QUICSettings> got;
    DialQUICFunc dial = [&](const runtime::Context&,
                            const QUICSettings& qs) -> Result<std::shared_ptr<platform::quic::Connection>> {
      got = qs;
      return Error::New("no server here");
    };
    auto t = NewTransport(nullptr, nullptr, dial, {"h3"}, ka.given);
    Request req;
    req.host = "example.com";
    auto r = t->RoundTrip(runtime::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no server here");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->keepAlive, ka.want) << ka.given.count();
    EXPECT_EQ(got->idleTimeout, runtime::Duration(300s));
    EXPECT_EQ(got->maxIncomingStreams, 0u);
  }
}

net::nettest::ConnPairFactory pairOf(const char* mode) {
  return [mode]() -> runtime::Result<net::nettest::ConnPair> {
    auto server = std::make_shared<memServer>();
    auto cfg = std::make_shared<Config>();
    cfg->Host = "example.com";
    cfg->Path = "/p/";
    cfg->Mode = mode;
    cfg->ScMinPostsIntervalMs = "1";
    auto client = Client::New(cfg, server->Maker(), {}, false);
    if (!client) return client.error();
    auto conn = (*client)->Dial(runtime::Background());
    if (!conn) return conn.error();
    auto srv = server->Accept();
    if (!srv) return Error::New("no session");
    return net::nettest::ConnPair{*conn, srv, std::make_shared<std::pair<std::shared_ptr<memServer>, std::shared_ptr<Client>>>(server, *client)};
  };
}

ZANTOR_CONN_CONTRACT(XHTTPStreamOne, pairOf("stream-one"));
ZANTOR_CONN_CONTRACT(XHTTPStreamUp, pairOf("stream-up"));
ZANTOR_CONN_CONTRACT(XHTTPPacketUp, pairOf("packet-up"));

}  // namespace
}  // namespace zantor::transport::xhttp
