/*
 * Sends DNS queries to one upstream over QUIC, each as a length-prefixed message on its own
 * stream. ExchangeContext drives exchangeQUIC, which gets a connection from getConnection, opens a
 * stream, writes the query, ends the sending side and reads one framed reply. openConnection dials
 * when no connection is held or the held one gives no stream. Concurrent queries share conn_ under
 * connMu_, and a failed query drops it so that a later one dials again.
 */
#include "dns/doq.h"

#include <fmt/format.h>

#include <algorithm>

#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "dns/log.h"
#include "platform/buf/buf.h"
#include "platform/net/addr.h"
#include "runtime/errorf.h"

namespace zantor::dns {

namespace net = platform::net;
namespace quic = platform::quic;

bool isQUICRetryError(const Error& err) {
  if (!err) return false;
  if (auto* a = runtime::As<quic::ApplicationErrorDetail>(err); a && a->code == 0) return true;
  if (quic::IsIdleTimeout(err) || quic::IsStatelessReset(err)) return true;
  if (auto* t = runtime::As<quic::TransportErrorDetail>(err); t && t->code == quic::TransportErrorCode::NoError) {
    return true;
  }
  // Other errors, such as a query that is too large or a reply that does not unpack, go back to
  // the caller without another try.
  return false;
}

Result<platform::utls::Config> quicTLSConfig(const std::string& serverName, bool skipCertVerify,
                                            const std::string& alpn) {
  auto cfg = std::make_shared<platform::tls::Config>();
  cfg->serverName = serverName;
  cfg->insecureSkipVerify = skipCertVerify;
  component::ca::Option opt;
  opt.TLSConfig = cfg;
  auto tlsCfg = component::ca::GetTLSConfig(opt);
  if (!tlsCfg) return tlsCfg.error();
  // This is a separate copy, so the name and protocol set below do not change the converted
  // configuration itself.
  platform::utls::Config out = *component::tls::UConfig(**tlsCfg);
  out.serverName = serverName;
  out.nextProtos = {alpn};
  return out;
}

Result<quic::Config> quicConfig(const std::string& serverName, bool skipCertVerify, const std::string& alpn) {
  auto tlsCfg = quicTLSConfig(serverName, skipCertVerify, alpn);
  if (!tlsCfg) return tlsCfg.error();
  quic::Config cfg;
  cfg.tls = std::move(*tlsCfg);
  cfg.keepAlive = kDoQKeepAlive;
  return cfg;
}

dnsOverQUIC::dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify)
    : addr_(std::move(addr)), dialer_(std::move(dialer)), skipCertVerify_(skipCertVerify) {}

dnsOverQUIC::~dnsOverQUIC() { Close(); }

// A second call finds conn_ empty and returns no error, so the destructor may follow an explicit
// Close.
Error dnsOverQUIC::Close() {
  std::unique_lock lk(connMu_);
  if (!conn_) return {};
  Error err = conn_->CloseWithError(0, "");
  conn_.reset();
  return err;
}

Result<Msg> dnsOverQUIC::ExchangeContext(const Context& ctx, const Msg& query) {
  Msg q = query.Copy();
  uint16_t id = q.hdr.id;
  // RFC 9250 requires message ID 0 on the wire. The caller's ID is put back into the reply at the
  // end.
  q.hdr.id = 0;
  bool hadConn;
  {
    std::unique_lock lk(connMu_);
    // Read before the first try, because only a connection that was already held can have gone
    // stale. If there was none, the first failure is final.
    hadConn = conn_ != nullptr;
  }
  auto r = exchangeQUIC(ctx, q);
  // At most three tries in all, and no new one once the context has ended. The close must come
  // before the next try, or getConnection would hand out the same connection again.
  for (int i = 0; i < 2 && hadConn && !r && isQUICRetryError(r.error()) && !ctx.Err(); i++) {
    logDebug("re-creating the QUIC connection and retrying due to {}", r.error());
    closeConnWithError(r.error());
    r = exchangeQUIC(ctx, q);
  }
  if (!r) {
    closeConnWithError(r.error());
    return r.error();
  }
  r->hdr.id = id;
  return r;
}

Result<Msg> dnsOverQUIC::exchangeQUIC(const Context& ctx, Msg& query) {
  std::vector<uint8_t> wire;
  if (Error e = query.PackTo(wire)) return runtime::Wrapf(e, "failed to pack DNS message for DoQ");
  size_t n = wire.size();
  if (n > kMaxDoQMessage) return runtime::Errorf("DNS message is too large: {} > {}", n, kMaxDoQMessage);
  // The framed query, and later the reply, in pooled buffers sized to them.
  platform::buf::Buffer frame = platform::buf::NewSize(n + 2);
  auto out = frame.Extend(n + 2);
  // The length goes first, high byte before low: 300 is 0x012C and is sent as 01 2C. The size
  // check above keeps it within these two bytes.
  out[0] = uint8_t(n >> 8);
  out[1] = uint8_t(n);
  std::copy(wire.begin(), wire.end(), out.begin() + 2);
  auto conn = getConnection(ctx, true);
  if (!conn) return conn.error();
  auto stream = openStream(ctx, *conn);
  if (!stream) return stream.error();
  quic::StreamPtr s = *stream;
  // An ended context reaches a blocked read or write through the deadline.
  auto stop = runtime::AfterFunc(ctx, [s] { s->SetDeadline(runtime::Now()); });
  // Runs the stop function on every return below, so the deadline callback does not stay
  // registered after the exchange.
  struct Stop {
    std::function<bool()> f;
    ~Stop() { f(); }
  } stopGuard{stop};
  if (auto w = s->Write(frame.Bytes()); w.err) {
    return runtime::Wrapf(w.err, "failed to write to a QUIC stream");
  }
  frame.Release();
  // Ending the sending side tells the server that the query is complete; the reply can still be
  // read.
  s->CloseWrite();
  uint8_t lenBuf[2];
  if (auto r = runtime::ReadFull(*s, lenBuf); r.err) return runtime::Wrapf(r.err, "reading response length from {}", addr_);
  size_t len = size_t(lenBuf[0]) << 8 | lenBuf[1];
  if (len == 0) return runtime::Errorf("received empty response from {}", addr_);
  platform::buf::Buffer answer = platform::buf::NewSize(len);
  if (auto r = answer.ReadFullFrom(*s, len); r.err) {
    return runtime::Wrapf(r.err, "reading response from {}", addr_);
  }
  s->Close();
  auto reply = Msg::Unpack(answer.Bytes());
  if (!reply) return runtime::Wrapf(reply.error(), "unpacking response from {}", addr_);
  return reply;
}

Result<std::shared_ptr<quic::Connection>> dnsOverQUIC::getConnection(const Context& ctx, bool reuse) {
  {
    std::shared_lock lk(connMu_);
    if (conn_ && reuse) return conn_;
    if (conn_) conn_->CloseWithError(0, "");
  }
  // The exclusive lock is held for the whole dial, so other queries of this client wait until it
  // ends.
  std::unique_lock lk(connMu_);
  auto c = openConnection(ctx);
  if (!c) return c.error();
  conn_ = *c;
  return conn_;
}

Result<quic::StreamPtr> dnsOverQUIC::openStream(const Context& ctx, std::shared_ptr<quic::Connection> c) {
  auto s = c->OpenStream();
  if (s) return s;
  // A connection that refuses a stream is replaced once; if the new one refuses too, that error is
  // returned.
  auto fresh = getConnection(ctx, false);
  if (!fresh) return fresh.error();
  return (*fresh)->OpenStream();
}

Result<std::shared_ptr<quic::Connection>> dnsOverQUIC::openConnection(const Context& ctx) {
  ++dials_;
  // This first connection only serves to learn the remote address, and it is closed before the
  // packet socket is opened.
  auto probe = dialer_->DialContext(ctx, "udp", addr_);
  if (!probe) return runtime::Wrapf(probe.error(), "failed to open a QUIC connection");
  std::string remote = (*probe)->RemoteAddr().String();
  (*probe)->Close();
  auto dst = net::AddrPort::Parse(remote);
  if (!dst) return runtime::Errorf("invalid remote address {}", remote);
  auto pc = dialer_->ListenPacket(ctx, "udp", remote);
  if (!pc) return pc.error();
  auto hp = net::SplitHostPort(addr_);
  // The packet socket belongs to this function until Dial takes it, so each earlier failure has to
  // close it.
  if (!hp) {
    (*pc)->Close();
    return runtime::Errorf("address {}: missing port", addr_);
  }
  // The TLS name is the host part of addr_, not the remote address found above: "dns.example:853"
  // gives "dns.example".
  auto cfg = quicConfig(hp->first, skipCertVerify_, "doq");
  if (!cfg) {
    (*pc)->Close();
    return cfg.error();
  }
  auto c = quic::Connection::Dial(ctx, *pc, *dst, std::move(*cfg));  // closes pc on failure
  if (!c) return runtime::Wrapf(c.error(), "opening quic connection to {}", addr_);
  return c;
}

// An error closes with code 1, an empty one, as from ResetConnection, with code 0. A failing close
// is only logged, and the connection is dropped anyway.
void dnsOverQUIC::closeConnWithError(const Error& err) {
  std::unique_lock lk(connMu_);
  if (!conn_) return;
  if (Error e = conn_->CloseWithError(err ? 1 : 0, "")) logWarn("failed to close the conn: {}", e);
  conn_.reset();
}

std::shared_ptr<dnsOverQUIC> newDoQ(const std::string& addr, component::resolver::ResolverPtr r, const Params& params,
                                    constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
  auto it = params.find("skip-cert-verify");
  bool skip = it != params.end() && it->second == "true";
  return std::make_shared<dnsOverQUIC>(addr, tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName),
                                       skip);
}

}  // namespace zantor::dns
