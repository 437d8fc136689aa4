/*
 * Carries a byte stream inside HTTP, either as the bodies of one HTTP/2 PUT exchange or, for
 * HTTP/1.1, raw behind a request head one way and a response head the other. On the HTTP/2 side
 * reads and writes pass through ready(), which opens the stream on first use and starts
 * awaitAnswer; that task reports back through state kept under mu_ and wakes blocked readers with
 * cv_. The HTTP/1.1 side needs no task and no lock, because its writing and reading halves share
 * no state of their own. Settings are checked before a request is built from them, since hosts,
 * paths and header values are copied into it as they stand.
 */
#include "transport/vmess/h2.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "common/net/context.h"
#include "platform/bufio/forward.h"
#include "platform/http/h2.h"
#include "platform/http/http.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::transport::vmess {

namespace net = platform::net;
namespace h2 = platform::http;
using runtime::IoResult;
using runtime::TimePoint;

namespace {

// The choices only need to vary; they protect nothing.
size_t pick(size_t n) {
  // One generator per thread, seeded on first use, so picks need no lock. An n of 0 also gives 0,
  // so callers must rule out an empty list before they index with the result.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return n < 2 ? 0 : size_t(rng() % n);
}

// The cause is ErrClosed, so callers can recognise a local close by it as well as by the text.
const Error& closedConn() {
  static const Error e = Error::WithCause("use of closed network connection", runtime::ErrClosed);
  return e;
}

// ---------------------------------------------------------------- HTTP/2

// The stream opens with the first read or write; a task then waits for the
// answer's header, which reads wait for (within their deadline) while
// writes go ahead.
class h2Conn final : public net::Conn, public net::HalfCloser, public std::enable_shared_from_this<h2Conn> {
 public:
  // Must be owned by a shared_ptr, as StreamH2Conn arranges: ready() calls shared_from_this.
  h2Conn(std::shared_ptr<h2::H2Session> s, net::ConnPtr below, H2Config cfg)
      : s_(std::move(s)), below_(std::move(below)), cfg_(std::move(cfg)) {}
  // The answer task holds a reference to the connection, so this cannot run while that task still
  // uses it.
  ~h2Conn() override { Close(); }

  // An empty read returns before ready(), so it does not open the stream.
  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {0, {}};
    auto st = ready(true);
    if (!st) return {0, st.error()};
    auto r = (*st)->Read(p);
    if (r.err) return {0, why(r.err)};
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {0, {}};
    auto st = ready(false);
    if (!st) return {0, st.error()};
    auto r = (*st)->Write(p);
    // Keeps the count of bytes the stream took before it failed; only the error is exchanged.
    if (r.err) return {r.n, why(r.err)};
    return r;
  }
  Error Close() override {
    std::shared_ptr<h2::H2Stream> st;
    {
      // The first call does the teardown and later ones return at once. The lock covers just the
      // flag and the copy of st_: awaitAnswer and why() need mu_ while the stream and session are
      // being shut.
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      st = st_;
    }
    cv_.notify_all();
    // The request body ends cleanly before the connection goes.
    if (st) st->CloseWrite();
    // The session closes the connection below with it; no task of the
    // session outlives this connection.
    s_->Close(runtime::ErrClosed);
    below_->Close();
    s_->Wait();
    return {};
  }
  // Goes through ready(false), so a half close with no write before it still opens the stream and
  // sends the request.
  Error CloseWrite() override {
    auto st = ready(false);
    if (!st) return st.error();
    return (*st)->CloseWrite();
  }
  Error CloseRead() override { return platform::bufio::ErrNoHalfClose; }
  net::Addr LocalAddr() const override { return below_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return below_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return setDeadline(t, true); }
  Error SetWriteDeadline(TimePoint t) override { return setDeadline(t, false); }

 private:
  // The stream, made by the first caller; reads also wait for the answer.
  Result<std::shared_ptr<h2::H2Stream>> ready(bool forRead) {
    std::unique_lock lk(mu_);
    // requested_ is set before Open and not reset, so the request is tried once. If it fails, err_
    // stays and later calls get the same error. mu_ is held throughout, so a second caller finds
    // either st_ or err_ set.
    if (!requested_ && !closed_) {
      requested_ = true;
      h2::H2Request req;
      // The list is tested first because pick(0) returns 0, which would index an empty vector. The
      // conditional yields a temporary string, and binding it to the reference keeps it alive to
      // the end of the block.
      const std::string& host = cfg_.Hosts.empty() ? std::string() : cfg_.Hosts[pick(cfg_.Hosts.size())];
      req.fields = {{":method", "PUT"},
                    {":scheme", "https"},
                    {":authority", host},
                    {":path", cfg_.Path.empty() ? "/" : cfg_.Path},
                    {"accept-encoding", "identity"}};
      req.streamBody = true;
      auto st = s_->Open(runtime::Background(), std::move(req));
      if (!st) {
        err_ = st.error();
      } else {
        st_ = *st;
        // Deadlines set before the stream existed were only stored; they take effect on it here.
        st_->SetReadDeadline(readDl_);
        st_->SetWriteDeadline(writeDl_);
        auto self = shared_from_this();
        // The captured self keeps the connection alive until the answer is in. If the task cannot
        // start, nobody would ever set answered_, so the error is recorded for readers to find.
        if (Error e = runtime::Go([self] { self->awaitAnswer(); })) err_ = e;
      }
    }
    for (;;) {
      // The order of the checks matters: a close wins over a recorded error, and an error wins
      // over an existing stream, so a refused answer fails later writes too. A writer gets past
      // these lines without waiting, since st_ or err_ is set by now.
      if (closed_) return closedConn();
      if (err_) return err_;
      if (st_ && (!forRead || answered_)) return st_;
      TimePoint dl = forRead ? readDl_ : writeDl_;
      // The predicate also fires when the deadline differs from the one being waited on; the loop
      // then waits again with the new one. Without that, a deadline moved earlier would not cut
      // short a read already blocked here.
      if (!runtime::detail::WaitUntil(cv_, lk, dl, [&] {
            return closed_ || err_ || answered_ || (forRead ? readDl_ : writeDl_) != dl;
          })) {
        return runtime::ErrDeadlineExceeded;
      }
    }
  }

  void awaitAnswer() {
    std::shared_ptr<h2::H2Stream> st;
    {
      std::lock_guard lk(mu_);
      st = st_;
    }
    // Waits without mu_, so writes, deadline changes and Close go on meanwhile.
    auto head = st->ReadResponse();
    Error err = head ? Error{} : head.error();
    // Anything but a 200 is not the tunnel's answer (an error page of the
    // server, say), and its body must not be taken for stream data.
    if (head && head->status != 200) err = runtime::Errorf("http2 transport: response status {} (want 200)", head->status);
    {
      // Sets either err_ or answered_, not both, before the wakeup below, so a woken reader sees
      // the outcome.
      std::lock_guard lk(mu_);
      if (err) {
        err_ = err;
      } else {
        answered_ = true;
      }
    }
    cv_.notify_all();
    if (err) st->Close();
  }

  // Picks the error to report when the stream fails: a local close or a recorded cause, such as a
  // wrong status, says more than the stream's own error, which may only be its consequence.
  Error why(const Error& e) {
    std::lock_guard lk(mu_);
    if (closed_) return closedConn();
    if (err_) return err_;
    return e;
  }

  Error setDeadline(TimePoint t, bool forRead) {
    std::shared_ptr<h2::H2Stream> st;
    {
      // Stores the time even when there is no stream yet, for ready() to apply. The notify then
      // lets a blocked read pick up the new deadline.
      std::lock_guard lk(mu_);
      (forRead ? readDl_ : writeDl_) = t;
      st = st_;
    }
    cv_.notify_all();
    if (st) {
      if (forRead) {
        st->SetReadDeadline(t);
      } else {
        st->SetWriteDeadline(t);
      }
    }
    return {};
  }

  std::shared_ptr<h2::H2Session> s_;
  net::ConnPtr below_;
  H2Config cfg_;
  // Guards the fields below it; those above are set in the constructor and not replaced.
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<h2::H2Stream> st_;
  bool requested_ = false, answered_ = false, closed_ = false;
  Error err_;
  TimePoint readDl_ = runtime::kNoDeadline, writeDl_ = runtime::kNoDeadline;
};

// ---------------------------------------------------------------- HTTP/1.1

bool validToken(std::string_view s) {
  // Bytes are taken as unsigned char so that those from 0x80 up compare as large and are refused,
  // not as negative numbers. A blank or line break in the method would split the request line.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

// The writing side uses cfg_ and sent_, the reading side headRead_, rest_ and off_, so one reader
// and one writer can run at once without a lock.
class httpConn final : public platform::bufio::ForwardingConn<> {
 public:
  httpConn(net::ConnPtr c, HTTPConfig cfg) : ForwardingConn(std::move(c)), cfg_(std::move(cfg)) {}

  IoResult Write(std::span<const uint8_t> p) override {
    if (sent_) return inner_->Write(p);
    // A failed request is tried again by the next write.
    auto req = HTTPObfsRequest(cfg_, p);
    if (!req) return {0, req.error()};
    auto w = inner_->Write(runtime::AsBytes(*req));
    if (w.err) return {0, w.err};
    sent_ = true;
    // Reports the caller's bytes, not the request's: a first write of 10 bytes returns 10 although
    // the head went out too.
    return {p.size(), {}};
  }

  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {0, {}};
    if (!headRead_) {
      if (Error e = readHead()) return {0, e};
    }
    // Bytes that arrived together with the response head come first. Such a read may be short; it
    // does not go on to the connection, which could block.
    if (off_ < rest_.size()) {
      size_t n = std::min(p.size(), rest_.size() - off_);
      std::memcpy(p.data(), rest_.data() + off_, n);
      off_ += n;
      if (off_ == rest_.size()) {
        rest_.clear();
        rest_.shrink_to_fit();
        off_ = 0;
      }
      return {n, {}};
    }
    return inner_->Read(p);
  }

 private:
  // The status is not examined: the server's answer is whatever its
  // configuration says, and only the blank line after it matters.
  Error readHead() {
    std::string head;
    uint8_t buf[4096];
    for (;;) {
      auto r = inner_->Read(buf);
      if (r.err) return r.err;
      // The blank line may be split between two reads, so the search backs up 3 bytes. With 10
      // bytes held, the last three being CR LF CR, it starts at 7 and finds the mark once the LF
      // arrives.
      size_t from = head.size() < 3 ? 0 : head.size() - 3;
      head.append(reinterpret_cast<char*>(buf), r.n);
      size_t end = head.find("\r\n\r\n", from);
      if (end != std::string::npos) {
        rest_.assign(head.begin() + std::ptrdiff_t(end + 4), head.end());
        headRead_ = true;
        return {};
      }
      // Tested after the search, so a head whose end lies in the latest chunk still passes; at
      // most 65536 + 4096 bytes are held.
      if (head.size() > MaxHTTPResponseHead) {
        return runtime::Errorf("http obfuscation: response head exceeds {} bytes", MaxHTTPResponseHead);
      }
    }
  }

  HTTPConfig cfg_;
  bool sent_ = false, headRead_ = false;
  std::string rest_;
  size_t off_ = 0;
};

}  // namespace

Result<net::ConnPtr> StreamH2Conn(const Context& ctx, net::ConnPtr conn, H2Config cfg) {
  if (Error e = CheckH2Config(cfg)) return e;
  // Lets ctx bound the session's setup. done() must run before err is judged: it gets the address
  // of err and may set it, which is why a session can exist in the error branch and has to be
  // closed there.
  auto done = common::net::SetupContextForConn(ctx, conn);
  h2::H2SessionOptions opts = h2::H2TunnelOptions();
  // The connection is closed by the stream's Close, not by its end.
  opts.closeWhenIdle = false;
  auto s = h2::H2Session::New(conn, std::move(opts));
  Error err = s ? Error{} : s.error();
  done(&err);
  if (err) {
    if (s) {
      (*s)->Close(err);
      (*s)->Wait();
    }
    return err;
  }
  return net::ConnPtr(std::make_shared<h2Conn>(*s, conn, std::move(cfg)));
}

Result<std::string> HTTPObfsRequest(const HTTPConfig& cfg, std::span<const uint8_t> payload) {
  if (Error e = CheckHTTPConfig(cfg)) return e;
  std::string path = cfg.Path.empty() ? "/" : cfg.Path[pick(cfg.Path.size())];
  std::string host = cfg.Host;
  std::map<std::string, std::string> headers;
  for (const auto& [name, values] : cfg.Headers) {
    // A name with no values sends no header. Names are brought to canonical form, so "user-agent"
    // is found as User-Agent below.
    if (values.empty()) continue;
    std::string key = h2::CanonicalHeaderKey(name);
    std::string value = values[pick(values.size())];
    if (name == "Host") host = value;
    headers[key] = value;
  }
  std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (auto ua = headers.find("User-Agent"); ua != headers.end()) out += "User-Agent: " + ua->second + "\r\n";
  out += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  // The map gives the remaining headers in sorted order. Those skipped are already written or
  // would contradict the length written above.
  for (const auto& [k, v] : headers) {
    if (k == "Host" || k == "User-Agent" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer") {
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

// Looks at every value, not only one that would be picked, so the result does not depend on
// chance. A name without values is not checked, as it is not sent.
Error CheckHTTPConfig(const HTTPConfig& cfg) {
  // A Host among the headers replaces cfg.Host; the header check covers it.
  for (const auto& [name, values] : cfg.Headers) {
    std::string key = h2::CanonicalHeaderKey(name);
    for (const auto& value : values) {
      if (!h2::ValidHeaderFieldName(key) || !h2::ValidHeaderFieldValue(value)) {
        return runtime::Errorf("http obfuscation: invalid header {}", key);
      }
    }
  }
  std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  // An empty list passes, as it means "/", but an empty string inside the list is refused.
  bool paths = std::all_of(cfg.Path.begin(), cfg.Path.end(),
                           [](const std::string& p) { return !p.empty() && h2::ValidRequestTarget(p); });
  if (!validToken(method) || !paths || !h2::ValidHeaderFieldValue(cfg.Host)) {
    return Error::New("http obfuscation: invalid method, path or host");
  }
  return {};
}

// An empty host list passes and leads to an empty :authority.
Error CheckH2Config(const H2Config& cfg) {
  for (const auto& host : cfg.Hosts) {
    if (!h2::ValidHeaderFieldValue(host)) return Error::New("http2 transport: invalid host");
  }
  if (!h2::ValidRequestTarget(cfg.Path)) return Error::New("http2 transport: invalid path");
  return {};
}

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<httpConn>(std::move(conn), std::move(cfg));
}

}  // namespace zantor::transport::vmess
