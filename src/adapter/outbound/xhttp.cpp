/*
 * Turns an adapter's XHTTP options into a client whose HTTP connections run over the adapter's
 * dialer and TLS settings. NewXHTTPClient builds the main config and a sideMaker for the main
 * side, plus a second pair when download-settings are given. Each sideMaker has its TLS settings
 * converted while it is built, so an error in them comes back at construction and not at a dial.
 * Its maker() then puts a copy behind a factory, and the transports made there share that copy
 * through their raw, TLS and QUIC callbacks. DialXHTTP opens a stream on the finished client.
 */
#include "adapter/outbound/xhttp.h"

#include "adapter/outbound/util.h"

#include "component/tls/tls.h"
#include "platform/net/addr.h"
#include "platform/h3/client.h"
#include "platform/quic/connection.h"
#include "runtime/errorf.h"
#include "transport/tuic/common/quic.h"

namespace zantor::adapter::outbound {

namespace xhttp = transport::xhttp;
namespace net = platform::net;

namespace {

// The limits go on as text, unparsed. They are filled in by position and are all strings, so a
// swapped pair would still compile. HKeepAlivePeriod is left out because keepAliveOf hands it to
// the transport.
std::optional<xhttp::ReuseConfig> reuseOf(const std::optional<XHTTPReuseSettings>& r) {
  if (!r) return std::nullopt;
  return xhttp::ReuseConfig{r->MaxConcurrency, r->MaxConnections, r->CMaxReuseTimes, r->HMaxRequestTimes,
                            r->HMaxReusableSecs};
}

// Counts whole seconds, so a period of 30 gives 30 s. Missing settings give 0, the same as a
// record that leaves the period out.
runtime::Duration keepAliveOf(const std::optional<XHTTPReuseSettings>& r) {
  return r ? runtime::Duration(std::chrono::seconds(r->HKeepAlivePeriod)) : runtime::Duration(0);
}

// A value that is present wins even when it is false or empty: `tls: false` on the download side
// beats a main side with TLS. Only an absent one takes the fallback.
template <class T>
T orElse(const std::optional<T>& v, const T& fallback) {
  return v ? *v : fallback;
}

// The transport maker of one side: raw dials to addr through the adapter's
// dialer, and the side's TLS layer (ALPN "h2" only when the transport asks
// for HTTP/2); for HTTP/3, QUIC dials to addr with the side's TLS settings
// and ALPN "h3", made when the ALPN list asks for HTTP/3.
struct sideMaker {
  std::string addr;
  bool tls = false;
  // For connections over a stream: h2 equals plain except for its ALPN list.
  component::tls::TLSConfig plain, h2;
  // plainStd and h2Std are set only when tls is true, h3Std only when the ALPN list is exactly
  // "h3"; otherwise they stay null.
  std::shared_ptr<platform::tls::Config> plainStd, h2Std, h3Std;
  // Read by dialQUIC alone; the stream path finds ECH inside plain and h2.
  component::ech::ConfigPtr ech;
  std::vector<std::string> alpn;
  runtime::Duration keepAlive{0};
  constant::DialerPtr dialer;
  // Used by the QUIC dial only; raw dials call the dialer without them.
  std::vector<component::dialer::Option> dialOptions;

  Result<std::shared_ptr<platform::quic::Connection>> dialQUIC(const runtime::Context& ctx,
                                                               const xhttp::QUICSettings& qs) const {
    // makeSide leaves h3Std null unless the ALPN list is exactly "h3", so a QUIC dial on another
    // side ends here with an error.
    if (!h3Std) return Error::New("xhttp HTTP/3: no TLS settings for HTTP/3");
    // The shared settings stay as they are: ECH fills a copy per dial.
    platform::tls::Config std = *h3Std;
    // Has to run before UConfig reads std, or the QUIC handshake would go out without the ECH
    // settings.
    if (Error e = component::ech::ClientHandle(ech, ctx, std)) return e;
    platform::quic::Config qc;
    qc.tls = *component::tls::UConfig(std);
    qc.keepAlive = qs.keepAlive;
    qc.idleTimeout = qs.idleTimeout;
    platform::h3::SetServerStreamLimits(qc);
    // Set after SetServerStreamLimits, so the transport's number stands whatever the helper writes
    // there.
    qc.maxIncomingStreams = qs.maxIncomingStreams;
    auto r = transport::tuic::common::DialQuic(
        ctx, addr, dialOptions, NewAdapterPacketDialer(dialer), std::move(qc), true);
    if (!r) return r.error();
    return r->conn;
  }

  // The factory and its callbacks hold a shared copy of the side, so they stay valid after the
  // local sideMaker in NewXHTTPClient is gone. Each call of the factory makes a new transport over
  // the same settings.
  xhttp::TransportMaker maker() const {
    auto self = std::make_shared<sideMaker>(*this);
    return [self]() -> xhttp::RoundTripperPtr {
      xhttp::DialRawFunc raw = [self](const runtime::Context& ctx) -> Result<net::ConnPtr> {
        return self->dialer->DialContext(ctx, "tcp", self->addr);
      };
      xhttp::WrapTLSFunc wrap = [self](const runtime::Context& ctx, net::ConnPtr c,
                                       bool http2) -> Result<net::ConnPtr> {
        // Without tls the raw connection is passed through. This return also keeps the line below
        // from dereferencing plainStd and h2Std, which are null in that case.
        if (!self->tls) return c;
        return component::tls::StreamTLSConn(ctx, c, http2 ? self->h2 : self->plain, http2 ? *self->h2Std : *self->plainStd);
      };
      xhttp::DialQUICFunc quic = [self](const runtime::Context& ctx, const xhttp::QUICSettings& qs) {
        return self->dialQUIC(ctx, qs);
      };
      return xhttp::NewTransport(raw, wrap, quic, self->alpn, self->keepAlive);
    };
  }
};

// Fills one side and refuses settings that cannot work together. With tls on, ALPN {"h2",
// "http/1.1"} sets plainStd and h2Std; {"h3"} sets h3Std as well. With tls off, a VMess side with
// {"h3"} gets h3Std alone.
Result<sideMaker> makeSide(const XHTTPAdapterSide& s, const std::vector<std::string>& alpn,
                           runtime::Duration keepAlive, const XHTTPBuild& b) {
  sideMaker m;
  m.addr = net::JoinHostPort(s.Server, std::to_string(s.Port));
  m.tls = s.TLS;
  m.alpn = alpn;
  m.keepAlive = keepAlive;
  m.dialer = b.dialer;
  m.dialOptions = b.dialOptions;
  m.ech = s.ECH;
  // The TLS name falls back to the dialled host: no servername and server a.example gives
  // a.example.
  std::string name = s.ServerName.empty() ? s.Server : s.ServerName;
  m.plain = s.TLSOpts.StreamConfig(name, alpn);
  m.plain.ClientFingerprint = s.ClientFingerprint;
  m.plain.ECH = s.ECH;
  m.plain.Reality = s.Reality;
  // Copied once fingerprint, ECH and Reality are in place; a field set on plain after this line
  // would be missing over HTTP/2.
  m.h2 = m.plain;
  m.h2.NextProtos = {"h2"};
  // A mixed list such as {"h3", "h2"} does not count: it gets no HTTP/3 settings and keeps the
  // check of the stream TLS settings.
  const bool h3Only = alpn.size() == 1 && alpn[0] == "h3";
  if (m.tls) {
    auto p = m.plain.ToStdConfig();
    if (!p) return p.error();
    m.plainStd = *p;
    auto h = m.h2.ToStdConfig();
    if (!h) return h.error();
    m.h2Std = *h;
    // Over HTTP/1.1 and HTTP/2 every request runs this TLS layer.
    if (!h3Only) {
      if (Error e = component::tls::SettingsError(m.plain)) return e;
    }
  }
  if (h3Only) {
    // QUIC always runs TLS, whatever `tls` says, on the engine's own
    // client (ECH needs no preset there); VLESS asks for `tls` all the
    // same. No Reality server speaks QUIC.
    if (b.vless && !s.TLS) return Error::New("xhttp HTTP/3 requires TLS");
    if (s.Reality) return Error::New("xhttp HTTP/3 does not support reality");
    // Starting from plain gives a side without `tls` its server name and certificate settings too.
    component::tls::TLSConfig h3 = m.plain;
    h3.NextProtos = {"h3"};
    h3.Reality = nullptr;
    auto q = h3.ToStdConfig();
    if (!q) return q.error();
    m.h3Std = *q;
  }
  return m;
}

}  // namespace

// Copies the options unparsed. DownloadConfig is not set here; NewXHTTPClient adds it.
xhttp::Config XHTTPMainConfig(const XHTTPOptions& o, const XHTTPAdapterSide& s) {
  xhttp::Config c;
  c.Host = !o.Host.empty() ? o.Host : !s.ServerName.empty() ? s.ServerName : s.Server;
  c.Path = o.Path;
  c.Mode = o.Mode;
  c.Headers = o.Headers;
  c.NoGRPCHeader = o.NoGRPCHeader;
  c.XPaddingBytes = o.XPaddingBytes;
  c.XPaddingObfsMode = o.XPaddingObfsMode;
  c.XPaddingKey = o.XPaddingKey;
  c.XPaddingHeader = o.XPaddingHeader;
  c.XPaddingPlacement = o.XPaddingPlacement;
  c.XPaddingMethod = o.XPaddingMethod;
  c.UplinkHTTPMethod = o.UplinkHTTPMethod;
  c.SessionPlacement = o.SessionPlacement;
  c.SessionKey = o.SessionKey;
  c.SeqPlacement = o.SeqPlacement;
  c.SeqKey = o.SeqKey;
  c.UplinkDataPlacement = o.UplinkDataPlacement;
  c.UplinkDataKey = o.UplinkDataKey;
  c.UplinkChunkSize = o.UplinkChunkSize;
  c.ScMaxEachPostBytes = o.ScMaxEachPostBytes;
  c.ScMinPostsIntervalMs = o.ScMinPostsIntervalMs;
  c.ReuseConfig = reuseOf(o.ReuseSettings);
  return c;
}

// Both sides are built before the client, main side first, and the first error ends the work.
Result<std::shared_ptr<xhttp::Client>> NewXHTTPClient(const XHTTPBuild& b) {
  const XHTTPOptions& o = *b.opts;
  auto cfg = std::make_shared<xhttp::Config>(XHTTPMainConfig(o, b.main));
  auto up = makeSide(b.main, b.main.ALPN, keepAliveOf(o.ReuseSettings), b);
  if (!up) return up.error();

  // Stays empty without download-settings, and cfg->DownloadConfig then stays unset as well; the
  // two are filled in together.
  xhttp::TransportMaker downMaker;
  if (o.DownloadSettings) {
    if (!b.vless) return Error::New("vmess xhttp download-settings is not supported");
    if (o.Mode == "stream-one") {
      return Error::New("xhttp mode \"stream-one\" cannot be used with download-settings");
    }
    const auto& d = *o.DownloadSettings;
    // Begins as a full copy, so a key that is not overridden follows the main side: with only
    // `server` given, port, TLS and ALPN stay the same.
    XHTTPAdapterSide ds = b.main;
    ds.Server = orElse(d.Server, b.main.Server);
    ds.Port = orElse(d.Port, b.main.Port);
    ds.TLS = orElse(d.TLS, b.main.TLS);
    ds.ALPN = orElse(d.ALPN, b.main.ALPN);
    ds.TLSOpts.SkipCertVerify = orElse(d.SkipCertVerify, b.main.TLSOpts.SkipCertVerify);
    ds.TLSOpts.Fingerprint = orElse(d.Fingerprint, b.main.TLSOpts.Fingerprint);
    ds.TLSOpts.Certificate = orElse(d.Certificate, b.main.TLSOpts.Certificate);
    ds.TLSOpts.PrivateKey = orElse(d.PrivateKey, b.main.TLSOpts.PrivateKey);
    ds.ServerName = orElse(d.ServerName, b.main.ServerName);
    ds.ClientFingerprint = orElse(d.ClientFingerprint, b.main.ClientFingerprint);
    // An ECH or Reality block is not merged key by key: the parsed block replaces the main side's,
    // and a missing block leaves the copied one.
    if (d.ECHOpts) {
      auto e = d.ECHOpts->Parse();
      if (!e) return e.error();
      ds.ECH = *e;
    }
    if (d.RealityOpts) {
      auto r = d.RealityOpts->Parse();
      if (!r) return r.error();
      ds.Reality = *r;
    }
    // Taken before cfg gets its DownloadConfig, so the download config carries none of its own.
    auto dcfg = std::make_shared<xhttp::Config>(*cfg);
    std::string host = orElse(d.Host, o.Host);
    // Worked out afresh, because the Host copied from cfg may be the main server's name. With no
    // host or servername given and download server dl.example, the result is dl.example.
    dcfg->Host = !host.empty() ? host : !ds.ServerName.empty() ? ds.ServerName : ds.Server;
    dcfg->Path = orElse(d.Path, o.Path);
    dcfg->Headers = orElse(d.Headers, o.Headers);
    // One block is taken whole: a download block that sets only max-connections inherits no other
    // limit from the main one. Limits and keep-alive both come from the chosen block.
    const auto& reuse = d.ReuseSettings ? d.ReuseSettings : o.ReuseSettings;
    dcfg->ReuseConfig = reuseOf(reuse);
    auto down = makeSide(ds, ds.ALPN, keepAliveOf(reuse), b);
    if (!down) return down.error();
    downMaker = down->maker();
    cfg->DownloadConfig = dcfg;
  }
  return xhttp::Client::New(cfg, up->maker(), downMaker, b.main.Reality != nullptr);
}



Result<net::ConnPtr> DialXHTTP(xhttp::Client& c, const Context& ctx) {
  // The stream is moved out of the result, so the caller becomes its owner.
  auto r = c.Dial(ctx);
  if (!r) return r.error();
  return net::ConnPtr(std::move(r).value());
}

}  // namespace zantor::adapter::outbound
