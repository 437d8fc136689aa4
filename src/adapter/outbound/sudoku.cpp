/*
 * Turns options into one validated base configuration and opens Sudoku connections from it for
 * streams and datagrams. A dial copies the base, adds its target, and either connects directly and
 * runs the handshake, or goes through an HTTP tunnel that runs the handshake as its upgrade step.
 * The first message afterwards says what the connection is for: a TCP target or UDP over the
 * stream. With multiplexing "on", TCP dials instead open streams on one shared session. That
 * session and the reusable HTTP tunnel client are cached, each under its own mutex, and are
 * dropped after a failed dial or on Close.
 */
#include "adapter/outbound/sudoku.h"

#include "adapter/outbound/parse.h"
#include "common/net/context.h"
#include "common/net/packet/packet.h"
#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"

namespace zantor::adapter::outbound {

namespace sudoku = transport::sudoku;
namespace net = platform::net;
using sudoku::connutil::Fold;
using sudoku::connutil::TrimSpace;

namespace {

// Values other than "on" and "auto", including empty and misspelt ones, count as "off". "on"
// shares a Sudoku session between dials, "auto" shares the HTTP tunnel client.
std::string normalizeHTTPMaskMultiplex(std::string_view v) {
  std::string m = Fold(v);
  return m == "on" || m == "auto" ? m : "off";
}

// A disabled mask wins over the mode, and a mode not listed here, such as the default "legacy",
// means a direct connection.
bool isTunnelMode(const sudoku::ProtocolConfig& c) {
  std::string m = Fold(c.HTTPMaskMode);
  return !c.DisableHTTPMask && (m == "stream" || m == "poll" || m == "auto" || m == "ws");
}

}  // namespace

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option) {
  if (option.Server.empty()) return Error::New("server is required");
  if (option.Port <= 0 || option.Port > 65535) return runtime::Errorf("invalid port: {}", option.Port);
  if (option.Key.empty()) return Error::New("key is required");
  auto tableType = sudoku::NormalizeTableType(option.TableType);
  if (!tableType) return tableType.error();

  // One bound given: the other follows it when they would cross.
  int pmin = option.PaddingMin.value_or(10), pmax = option.PaddingMax.value_or(30);
  // With just a maximum of 5, the default minimum of 10 drops to 5, giving 5 to 5. With just a
  // minimum of 40, the next line lifts the default maximum of 30 to 40. If both are given they
  // pass through unchanged.
  if (!option.PaddingMin && option.PaddingMax && pmax < pmin) pmin = pmax;
  if (option.PaddingMin && !option.PaddingMax && pmin > pmax) pmax = pmin;

  sudoku::ProtocolConfig c;
  c.EnablePureDownlink = option.EnablePureDownlink.value_or(true);
  // The option says "enabled" and the field says "disabled", hence the negation. Unset leaves the
  // mask on.
  c.DisableHTTPMask = option.HTTPMask ? !*option.HTTPMask : false;
  c.HTTPMaskMode = option.HTTPMaskMode.empty() ? "legacy" : option.HTTPMaskMode;
  c.HTTPMaskTLSEnabled = option.HTTPMaskTLS;
  c.HTTPMaskHost = option.HTTPMaskHost;
  c.HTTPMaskPathRoot = std::string(TrimSpace(option.PathRoot));
  c.HTTPMaskMultiplex = option.HTTPMaskMultiplex.empty() ? "off" : option.HTTPMaskMultiplex;
  // The nested record overrides the flat keys, but not uniformly. Disable, TLS and Host replace
  // them even when left unset, so a flat TLS of true becomes false if the record omits it. Mode
  // and PathRoot replace them when non-empty, and a blank Multiplex resets to "off".
  if (const auto& hm = option.HTTPMaskOptions) {
    c.DisableHTTPMask = hm->Disable;
    c.HTTPMaskTLSEnabled = hm->TLS;
    c.HTTPMaskHost = hm->Host;
    if (!hm->Mode.empty()) c.HTTPMaskMode = hm->Mode;
    if (!TrimSpace(hm->PathRoot).empty()) c.HTTPMaskPathRoot = std::string(TrimSpace(hm->PathRoot));
    c.HTTPMaskMultiplex = TrimSpace(hm->Multiplex).empty() ? "off" : std::string(TrimSpace(hm->Multiplex));
  }
  // Applied last, so this key beats both the flat mask setting and the nested record.
  if (!TrimSpace(option.Multiplex).empty()) c.HTTPMaskMultiplex = std::string(TrimSpace(option.Multiplex));

  std::string addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  c.ServerAddress = addr;
  c.Key = option.Key;
  c.AEADMethod = option.AEADMethod.empty() ? "chacha20-poly1305" : option.AEADMethod;
  c.PaddingMin = pmin;
  c.PaddingMax = pmax;
  c.HandshakeTimeoutSeconds = 5;

  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(option.Key), *tableType,
                                                    option.CustomTable, option.CustomTables);
  if (!tables) return runtime::Wrapf(tables.error(), "build table(s) failed");
  // A single table goes into Table and any other number into Tables, so one of the two fields is
  // filled.
  if (tables->size() == 1) {
    c.Table = (*tables)[0];
  } else {
    c.Tables = *tables;
  }
  // What every dial checks with its destination, checked once here: a map
  // that no dial could use is refused before anything is sent.
  if (Error e = c.Validate()) return e;
  BaseSettings s = option.Basic.Settings(option.Name, addr, constant::AdapterType::Sudoku, true);
  return std::make_shared<Sudoku>(s, option, std::move(c));
}

Sudoku::Sudoku(const BaseSettings& s, SudokuOption option, sudoku::ProtocolConfig conf)
    : Base(s), option_(std::move(option)), baseConf_(std::move(conf)) {}

// Works on a copy, which keeps baseConf_ unchanged while dials run side by side. The metadata
// needs a non-zero port and either a host name or a valid IP; otherwise the dial fails before any
// network use.
Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const Metadata& m) const {
  if (m.DstPort == 0 || (m.Host.empty() && !m.DstIP.IsValid())) {
    return Error::New("invalid metadata for sudoku outbound");
  }
  sudoku::ProtocolConfig c = baseConf_;
  c.TargetAddress = m.RemoteAddress();
  if (Error e = c.ValidateClient()) return e;
  return c;
}

// Returns a connection whose handshake is complete, by either route. It sends no target, so
// callers write their own first message or start a multiplex session on it.
Result<net::ConnPtr> Sudoku::dialAndHandshake(const Context& ctx, const sudoku::ProtocolConfig& cfg) {
  sudoku::ProtocolConfig hs = cfg;
  // The error is a placeholder to give raw a value; both branches below overwrite it.
  Result<net::ConnPtr> raw = Error::New("");
  bool tunnel = isTunnelMode(cfg);
  if (tunnel) {
    // Inside the tunnel the handshake writes no legacy HTTP header; it runs
    // as the tunnel's upgrade step, so the tunnel hands back a finished
    // Sudoku connection.
    hs.DisableHTTPMask = true;
    // hs is captured by value, so the step has its own configuration and does not depend on this
    // stack frame.
    auto upgrade = [hs](net::ConnPtr c) -> Result<net::ConnPtr> {
      auto rc = sudoku::ClientHandshake(std::move(c), hs);
      if (!rc) return rc.error();
      return net::ConnPtr(*rc);
    };
    raw = dialTunnel(ctx, cfg, upgrade);
  } else {
    raw = dialer()->DialContext(ctx, "tcp", addr_);
  }
  if (!raw) return runtime::Wrapf(raw.error(), "{} connect error", addr_);
  net::ConnPtr conn = *raw;
  // The upgrade step has already run the handshake; a second one would send handshake bytes into
  // an established session.
  if (tunnel) return conn;
  auto done = common::net::SetupContextForConn(ctx, conn);
  // conn is copied in so that it can still be closed below, either when the handshake fails or
  // when done sets err.
  auto rc = sudoku::ClientHandshake(conn, hs);
  Error err = rc ? Error{} : rc.error();
  done(&err);
  if (err) {
    conn->Close();
    return err;
  }
  return net::ConnPtr(*rc);
}

Result<net::ConnPtr> Sudoku::dialTunnel(const Context& ctx, const sudoku::ProtocolConfig& cfg,
                                        const sudoku::obfs::httpmask::UpgradeFunc& upgrade) {
  auto d = dialer();
  platform::http::DialFunc dial = [d](const Context& c, const std::string& network,
                                      const std::string& address) { return d->DialContext(c, network, address); };
  std::string mode = Fold(TrimSpace(cfg.HTTPMaskMode));
  // The cached client serves "auto" in modes other than "ws". The remaining cases, and a failure
  // to create that client, fall through to a one-off tunnel dial at the end.
  if (normalizeHTTPMaskMultiplex(cfg.HTTPMaskMultiplex) == "auto" && mode != "ws") {
    if (auto client = getOrCreateHTTPMaskClient(dial)) {
      sudoku::obfs::httpmask::TunnelDialOptions o;
      o.Mode = cfg.HTTPMaskMode;
      o.PathRoot = cfg.HTTPMaskPathRoot;
      o.AuthKey = sudoku::ClientAEADSeed(cfg.Key);
      o.Upgrade = upgrade;
      o.Multiplex = cfg.HTTPMaskMultiplex;
      auto c = (*client)->DialTunnel(ctx, std::move(o));
      // A failed dial drops the cached client, so the next one starts with a fresh client. This
      // dial is not repeated and its error goes to the caller.
      if (!c) resetHTTPMaskClient();
      return c;
    }
  }
  return sudoku::DialHTTPMaskTunnel(ctx, addr_, &cfg, dial, upgrade);
}

Result<std::shared_ptr<sudoku::obfs::httpmask::TunnelClient>> Sudoku::getOrCreateHTTPMaskClient(
    const platform::http::DialFunc& dial) {
  std::string key = addr_ + "|" + (baseConf_.HTTPMaskTLSEnabled ? "true" : "false") + "|" +
                    std::string(TrimSpace(baseConf_.HTTPMaskHost));
  {
    std::lock_guard lk(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) return httpMaskClient_;
  }
  sudoku::obfs::httpmask::TunnelClientOptions o;
  o.TLSEnabled = baseConf_.HTTPMaskTLSEnabled;
  o.HostOverride = baseConf_.HTTPMaskHost;
  o.DialContext = dial;
  o.MaxIdleConns = 32;
  auto c = sudoku::obfs::httpmask::TunnelClient::New(addr_, std::move(o));
  if (!c) return c.error();
  std::lock_guard lk(httpMaskMu_);
  // The lock was released while the client was being made, so another dial may have stored one
  // meanwhile. That one wins: the new client's idle connections are closed and every caller shares
  // the stored one.
  if (httpMaskClient_ && httpMaskKey_ == key) {
    (*c)->CloseIdleConnections();
    return httpMaskClient_;
  }
  if (httpMaskClient_) httpMaskClient_->CloseIdleConnections();
  httpMaskClient_ = *c;
  httpMaskKey_ = key;
  return httpMaskClient_;
}

// Clears the cache entry and closes idle connections. A dial in progress holds its own shared
// pointer, so the object outlives the reset until that dial lets go.
void Sudoku::resetHTTPMaskClient() {
  std::lock_guard lk(httpMaskMu_);
  if (httpMaskClient_) httpMaskClient_->CloseIdleConnections();
  httpMaskClient_.reset();
  httpMaskKey_.clear();
}

std::shared_ptr<sudoku::obfs::httpmask::TunnelClient> Sudoku::httpMaskClientForTest() {
  std::lock_guard lk(httpMaskMu_);
  return httpMaskClient_;
}

Result<constant::ConnPtr> Sudoku::DialContext(const Context& ctx, Metadata& m) {
  auto cfg = buildConfig(m);
  if (!cfg) return cfg.error();
  // On the shared session the target is handed to the stream's Dial, so no open message is written
  // here as it is on the path below.
  if (normalizeHTTPMaskMultiplex(cfg->HTTPMaskMultiplex) == "on") {
    auto st = dialMultiplex(ctx, cfg->TargetAddress);
    if (!st) return st.error();
    return NewConn(*st, *this);
  }
  auto c = dialAndHandshake(ctx, *cfg);
  if (!c) return c.error();
  auto target = sudoku::EncodeAddress(cfg->TargetAddress);
  if (!target) {
    (*c)->Close();
    return runtime::Wrapf(target.error(), "encode target address failed");
  }
  // The server learns the destination from this message, so it has to go out before the connection
  // is returned and the caller's data can follow.
  if (Error e = sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeOpenTCP, *target)) {
    (*c)->Close();
    return runtime::Wrapf(e, "send target address failed");
  }
  return NewConn(*c, *this);
}

Result<std::shared_ptr<sudoku::MultiplexClient>> Sudoku::getOrCreateMuxClient(const Context& ctx) {
  // Held across the dial, so concurrent first dials share one connection.
  std::lock_guard lk(muxMu_);
  if (muxClient_ && !muxClient_->IsClosed()) return muxClient_;
  // Uses the base configuration without a target, since the session serves many destinations and
  // each stream names its own.
  auto c = dialAndHandshake(ctx, baseConf_);
  if (!c) return c.error();
  auto client = sudoku::StartMultiplexClient(*c);
  if (!client) {
    (*c)->Close();
    return client.error();
  }
  const std::string& mode = baseConf_.HTTPMaskMode;
  // The flag is true when the mask is on and the mode is neither "legacy" nor "ws": "stream" gives
  // true, "ws" false.
  bool ping = !baseConf_.DisableHTTPMask && mode != "legacy" && mode != "ws";
  if (Error e = (*client)->Session()->startKeepaliveMode(std::chrono::seconds(15), ping)) {
    (*client)->Close();
    return e;
  }
  // Stored after the keepalive has started, so a half-prepared session is closed above and is not
  // seen by other dials.
  muxClient_ = *client;
  return muxClient_;
}

// Tries twice because a cached session may have died without being marked closed: the first
// failure discards it and the second attempt logs in afresh. Failing to get a session at all ends
// the loop at once with that error, while two failed streams give the general one below.
Result<net::ConnPtr> Sudoku::dialMultiplex(const Context& ctx, const std::string& target) {
  for (int attempt = 0; attempt < 2; attempt++) {
    auto client = getOrCreateMuxClient(ctx);
    if (!client) return client.error();
    auto st = (*client)->Dial(ctx, target);
    if (st) return st;
    resetMuxClient();
  }
  return Error::New("multiplex open stream failed");
}

void Sudoku::resetMuxClient() {
  std::lock_guard lk(muxMu_);
  if (muxClient_) muxClient_->Close();
  muxClient_.reset();
}

std::shared_ptr<sudoku::MultiplexClient> Sudoku::muxClientForTest() {
  std::lock_guard lk(muxMu_);
  return muxClient_;
}

// Datagrams share one Sudoku connection, whatever the multiplex setting. The metadata must still
// pass buildConfig, but the start message has an empty body and carries no target.
Result<constant::PacketConnPtr> Sudoku::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto cfg = buildConfig(m);
  if (!cfg) return cfg.error();
  auto c = dialAndHandshake(ctx, *cfg);
  if (!c) return c.error();
  if (Error e = sudoku::WriteKIPMessage(c->get(), sudoku::KIPTypeStartUoT, {})) {
    (*c)->Close();
    return runtime::Wrapf(e, "start uot failed");
  }
  auto pc = common::net::packet::NewThreadSafePacketConn(std::make_shared<sudoku::UoTPacketConn>(*c));
  return NewPacketConn(std::move(pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

// Both caches are emptied and no error is reported. A later dial would find them empty and build
// new ones.
Error Sudoku::Close() {
  resetMuxClient();
  resetHTTPMaskClient();
  return {};
}

Result<ProxyAdapterPtr> ParseSudoku(const platform::json::Map& mapping, const BasicOption& given) {
  SudokuOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewSudoku(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
