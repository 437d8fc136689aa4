/*
 * Carries a DNS query to a server over UDP, TCP or TLS and accepts a reply only if it answers the
 * question asked. Both clients copy the query and call runExchangeTask, whose task runs
 * exchangeOnConn on a connection from the DNS dialer. The plain client dials before the task
 * starts and opens a new connection for each exchange. The TLS client dials inside the task and
 * shares a pool of idle connections, guarded by access_, which is not held during network calls.
 */
#include "dns/upstream.h"

#include <fmt/format.h>
#include <strings.h>

#include <array>

#include "common/singleflight/singleflight.h"
#include "component/ca/ca.h"
#include "dns/log.h"
#include "platform/tls/tls.h"
#include "runtime/io.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::dns {

namespace dm = platform::dnsmsg;
namespace net = platform::net;

namespace {

const Error ErrIdMismatch = Error::New("dns: id mismatch");
const Error ErrQuestionMismatch = Error::New("dns: reply does not answer the question asked");
const Error ErrNotResponse = Error::New("dns: reply is not a response");

// DNS names compare without regard to case, and a server may change the case of the name it sends
// back. The sizes go first because strncasecmp reads a.size() bytes from both strings.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The reply must answer what was asked. A reply without a question section
// is accepted only as an error answer (some servers drop the question from
// FORMERR and similar replies).
Error checkReply(const Msg& query, const Msg& reply) {
  if (!reply.hdr.response) return ErrNotResponse;
  if (query.question.empty()) return {};
  if (reply.question.empty()) {
    return reply.hdr.rcode == dm::RcodeSuccess ? ErrQuestionMismatch : Error{};
  }
  const auto& q = query.question[0];
  const auto& r = reply.question[0];
  if (q.qtype != r.qtype || q.qclass != r.qclass || !sameName(q.name, r.name)) return ErrQuestionMismatch;
  return {};
}

// An EDNS0 size of 512 or more in the query sets the buffer, so 1232 gives 1232 bytes; a smaller
// size or no OPT record gives 4096.
size_t udpReceiveSize(const Msg& query) {
  if (const dm::RR* opt = query.IsEdns0()) {
    uint16_t size = dm::OptUDPSize(*opt);
    if (size > 511) return size;
  }
  return kUDPReceiveSize;
}

std::string questionText(const Msg& m) {
  return m.question.empty() ? std::string() : m.question[0].String();
}

struct splitAddr {
  std::string host, port;
};
splitAddr split(const std::string& addr) {
  if (auto hp = net::SplitHostPort(addr)) return {hp->first, hp->second};
  return {};
}

}  // namespace

Result<Msg> exchangeOnConn(net::Conn& conn, const Msg& query, bool udp, runtime::Duration timeout) {
  auto wire = query.Pack();
  if (!wire.ok()) return wire.error();
  // One deadline covers the write and all the reads below, so skipped datagrams do not extend the
  // wait. Setting it at each call also replaces the one an earlier exchange left on a pooled
  // connection.
  conn.SetDeadline(runtime::DeadlineAfter(timeout));
  if (udp) {
    if (auto w = conn.Write(*wire); w.err) return w.err;
    std::vector<uint8_t> buf(udpReceiveSize(query));
    for (;;) {
      auto r = conn.Read(buf);
      if (r.err) return r.err;
      // A datagram for an older query on this socket is not ours: skip it
      // and keep reading until the deadline.
      if (r.n >= 2 && ((uint16_t(buf[0]) << 8) | buf[1]) != query.hdr.id) continue;
      auto reply = Msg::Unpack(std::span<const uint8_t>(buf.data(), r.n));
      if (!reply.ok()) return reply.error();
      if (Error e = checkReply(query, *reply)) return e;
      return reply;
    }
  }
  if (wire->size() > dm::MaxMsgSize) return Error::New("dns: message too large");
  // Prefix and message go out in one write; a message of 300 bytes starts with 0x01 0x2C.
  std::vector<uint8_t> framed;
  framed.reserve(wire->size() + 2);
  framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
  framed.push_back(static_cast<uint8_t>(wire->size()));
  framed.insert(framed.end(), wire->begin(), wire->end());
  if (auto w = conn.Write(framed); w.err) return w.err;
  std::array<uint8_t, 2> lenBuf{};
  if (Error e = runtime::ReadFull(conn, lenBuf).err) return e;
  size_t n = (size_t(lenBuf[0]) << 8) | lenBuf[1];
  // A DNS header alone takes 12 bytes. The body stays unread, so the callers here close the
  // connection.
  if (n < 12) return Error::New("dns: short reply");
  std::vector<uint8_t> buf(n);  // at most 64 KiB: the prefix is 16 bits
  if (Error e = runtime::ReadFull(conn, buf).err) return e;
  auto reply = Msg::Unpack(buf);
  if (!reply.ok()) return reply.error();
  // A stream connection carries one exchange at a time and is pooled only after a whole reply, so
  // there is no older reply to skip as there is over UDP.
  if (reply->hdr.id != query.hdr.id) return ErrIdMismatch;
  if (Error e = checkReply(query, *reply)) return e;
  return reply;
}

// When ctx ends first, fn goes on running after this has returned, so it must own or share all it
// uses and hold no reference to the caller's locals.
Result<Msg> runExchangeTask(const Context& ctx, std::function<Result<Msg>()> fn) {
  struct Out {
    Msg msg;
    Error err;
  };
  auto ch = std::make_shared<runtime::Chan<Out>>(1);
  auto task = [ch, fn = std::move(fn)] {
    Out out;
    try {
      auto r = fn();
      if (r.ok()) {
        out.msg = std::move(*r);
      } else {
        out.err = r.error();
      }
    } catch (...) {
      out.err = common::singleflight::NewPanicError();
    }
    ch->TrySend(std::move(out));
  };
  if (Error e = runtime::Go(task)) return e;
  Out out;
  if (ch->Recv(out, ctx) != runtime::ChanStatus::Ok) {
    // Should Recv fail while ctx holds no error, the fallback keeps the result from carrying an
    // empty one.
    Error e = ctx.Err();
    return e ? e : runtime::ErrCanceled;
  }
  if (out.err) return out.err;
  return std::move(out.msg);
}

// ---- plain client ----

std::string client::Address() const {
  return schema_ + "://" + net::JoinHostPort(host_, port_);
}

Result<Msg> client::ExchangeContext(const Context& ctx, const Msg& query) {
  std::string addr = net::JoinHostPort(host_, port_);
  auto conn = dialer_->DialContext(ctx, schema_, addr);
  if (!conn.ok()) return conn.error();
  net::ConnPtr c = *conn;
  auto q = std::make_shared<const Msg>(query.Copy());
  // The task captures the dialer and the address parts by value and not the client, so it can
  // finish after the client is gone.
  auto r = runExchangeTask(ctx,
                           [c, q, ctx, addr, host = host_, port = port_, dialer = dialer_,
                            udp = schema_ != "tcp"]() -> Result<Msg> {
                             auto reply = exchangeOnConn(*c, *q, udp);
                             if (!udp || !reply.ok() || !reply->hdr.truncated) return reply;
                             logDebug("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP",
                                      host, port, questionText(*q));
                             // The retry gets a time limit of its own, so the two exchanges can
                             // take 5 + 5 seconds plus this dial. If the dial fails, its error is
                             // returned and not the truncated reply.
                             auto tcp = dialer->DialContext(ctx, "tcp", addr);
                             if (!tcp.ok()) return tcp.error();
                             auto again = exchangeOnConn(**tcp, *q, false);
                             (*tcp)->Close();
                             return again;
                           });
  // Closing ends an exchange still running in the task when the asker left.
  c->Close();
  return r;
}

std::shared_ptr<client> newClient(const std::string& addr, component::resolver::ResolverPtr r,
                                  const std::string& network, const Params&,
                                  constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
  auto [host, port] = split(addr);
  std::string schema = network.rfind("tcp", 0) == 0 ? "tcp" : "udp";
  return std::make_shared<client>(
      host, port, tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName), schema);
}

// ---- DNS over TLS ----

dnsOverTLS::dnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skipCertVerify,
                       bool disableReuse)
    : port_(std::move(port)),
      host_(std::move(host)),
      dialer_(std::move(dialer)),
      skipCertVerify_(skipCertVerify),
      disableReuse_(disableReuse),
      connections_(kMaxIdleConns) {}

// An exchange task holds a shared_ptr to the client, so none can be using the pool by the time
// this runs.
dnsOverTLS::~dnsOverTLS() {
  ResetConnection();
}

std::string dnsOverTLS::Address() const {
  return "tls://" + net::JoinHostPort(host_, port_);
}

size_t dnsOverTLS::PoolLen() {
  std::lock_guard lk(access_);
  return connections_.Len();
}

Error dnsOverTLS::Close() {
  ResetConnection();
  return {};
}

void dnsOverTLS::ResetConnection() {
  if (disableReuse_) return;
  // Connections leave the pool under the lock and are closed after it, so a slow close does not
  // hold up other exchanges. Those in use are not in the pool and stay open.
  std::vector<net::ConnPtr> drop;
  {
    std::lock_guard lk(access_);
    while (connections_.Len() > 0) drop.push_back(connections_.PopFront());
  }
  for (auto& c : drop) {
    if (runtime::Go([c] { c->Close(); })) c->Close();
  }
}

Result<net::ConnPtr> dnsOverTLS::dialContext(const Context& ctx) {
  // Counted before the dial, so failed attempts count too.
  ++dials_;
  auto raw = dialer_->DialContext(ctx, "tcp", net::JoinHostPort(host_, port_));
  if (!raw.ok()) return raw.error();
  auto cfg = std::make_shared<platform::tls::Config>();
  cfg->serverName = host_;
  cfg->insecureSkipVerify = skipCertVerify_;
  component::ca::Option opt;
  opt.TLSConfig = cfg;
  auto tlsCfg = component::ca::GetTLSConfig(opt);
  // DialClient has not taken over raw yet, so it has to be closed here.
  if (!tlsCfg.ok()) {
    (*raw)->Close();
    return tlsCfg.error();
  }
  auto conn = platform::tls::DialClient(ctx, *raw, **tlsCfg);  // closes raw on failure
  if (!conn.ok()) return conn.error();
  return net::ConnPtr(*conn);
}

Result<Msg> dnsOverTLS::exchange(const Context& ctx, const Msg& query) {
  // A pooled connection that fails is gone from the pool, so the loop moves towards a fresh dial:
  // with 3 idle connections that all fail, the fourth round dials, and an error there is final.
  for (;;) {
    if (Error e = ctx.Err()) return e;
    net::ConnPtr conn;
    bool pooled = false;
    if (!disableReuse_) {
      std::lock_guard lk(access_);
      if (connections_.Len() > 0) {
        // Taking it out gives this exchange sole use of it. The newest has been idle for the
        // shortest time and is the likeliest to be still open.
        conn = connections_.PopBack();
        pooled = true;
      }
    }
    if (!conn) {
      auto c = dialContext(ctx);
      if (!c.ok()) return c.error();
      conn = *c;
    }
    auto reply = exchangeOnConn(*conn, query, false);
    if (reply.ok()) {
      if (disableReuse_) {
        conn->Close();
        return reply;
      }
      net::ConnPtr evicted;
      {
        std::lock_guard lk(access_);
        // With 8 idle already, the oldest leaves first, so the pool stays at 8.
        if (connections_.Len() >= kMaxIdleConns) evicted = connections_.PopFront();
        connections_.PushBack(conn);
      }
      if (evicted && runtime::Go([evicted] { evicted->Close(); })) evicted->Close();
      return reply;
    }
    // After a failure the stream may still hold part of a reply, which the next query would read
    // as its own.
    conn->Close();
    // A pooled connection may have been closed by the server while idle:
    // try the next one, and in the end a fresh one.
    if (!pooled) return reply.error();
  }
}

Result<Msg> dnsOverTLS::ExchangeContext(const Context& ctx, const Msg& query) {
  auto q = std::make_shared<const Msg>(query.Copy());
  // Dialling happens inside the task too, so the asker can leave during the handshake. self keeps
  // the client alive until the task is done.
  return runExchangeTask(ctx, [self = shared_from_this(), ctx, q] { return self->exchange(ctx, *q); });
}

std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& addr, component::resolver::ResolverPtr r,
                                         const Params& params, constant::ProxyAdapterPtr proxyAdapter,
                                         const std::string& proxyName) {
  auto [host, port] = split(addr);
  auto get = [&params](const char* k) {
    auto it = params.find(k);
    return it != params.end() && it->second == "true";
  };
  return std::make_shared<dnsOverTLS>(host, port,
                                      tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName),
                                      get("skip-cert-verify"), get("disable-reuse"));
}

}  // namespace zantor::dns
