/*
 * Encodes relay requests, checks the relay's answers and builds on both to dial TCP streams and
 * UDP associations. Each dial first encodes its request as a trial, then opens the connection to
 * the relay, wraps it in TLS and a one-stream mux session as the options ask, and exchanges
 * request and response over the result. For UDP the stream then carries datagrams, each behind a
 * two-byte length. A connection that fails during setup is not handed to the caller.
 */
#include "transport/gost/relay.h"

#include <charconv>
#include <cstring>

#include "common/net/context.h"
#include "runtime/errorf.h"

namespace zantor::transport::gost {

namespace net = platform::net;

namespace {

// High byte first: 443 becomes 01 BB. Higher bits are dropped silently, so callers check that x
// fits 65535 beforehand.
void put16(std::vector<uint8_t>& v, size_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// The host and port of "host:port" / "[host]:port", or why the text is not
// of that form (the reasons the engine's other address parsers give).
struct SplitResult {
  // Views into the text that was split, valid only as long as that text; they count only when why
  // is null.
  std::string_view host, port;
  const char* why = nullptr;
};

// Splits at the last colon. "[::1]:53" gives "::1" and "53", while "::1:53" is refused because the
// host left of the last colon still holds colons. The port is returned unchecked and may be empty.
SplitResult splitHostPort(std::string_view hp) {
  SplitResult r;
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return {{}, {}, "missing port in address"};
  // Where the searches for stray brackets begin: j just past a leading '[' and k just past its
  // ']', so the legitimate pair is not reported.
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return {{}, {}, "missing ']' in address"};
    if (end + 1 == hp.size()) return {{}, {}, "missing port in address"};
    // The last colon has to follow the ']' directly. "[::1]53" has its last colon inside the
    // brackets and lacks a port; "[::1]:5:3" has one colon too many.
    if (end + 1 != i) return {{}, {}, hp[end + 1] == ':' ? "too many colons in address" : "missing port in address"};
    r.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    r.host = hp.substr(0, i);
    if (r.host.find(':') != std::string_view::npos) return {{}, {}, "too many colons in address"};
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return {{}, {}, "unexpected '[' in address"};
  if (hp.substr(k).find(']') != std::string_view::npos) return {{}, {}, "unexpected ']' in address"};
  r.port = hp.substr(i + 1);
  return r;
}

// The text in double quotes with quotes, backslashes and unprintable bytes
// escaped, so an error shows exactly what it was given.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x7f up are escaped one by one, so a UTF-8 letter shows as several \x groups.
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// The request's user feature gives the user name and the password a
// length byte each.
Error checkUserLengths(std::string_view username, std::string_view password) {
  // A length of 256 would be stored as 0 in its byte, and the relay would take the name's own
  // bytes for the fields after it.
  if (username.size() > 255 || password.size() > 255)
    return Error::New("gost relay username or password too long");
  return {};
}

}  // namespace

// Wording for error messages only; a status without an entry still appears there by its number.
std::string_view RelayStatusText(uint8_t status) {
  switch (status) {
    case 0x00: return "success";
    case 0x01: return "bad request";
    case 0x02: return "unauthorized";
    case 0x03: return "forbidden";
    case 0x04: return "timeout";
    case 0x05: return "service unavailable";
    case 0x06: return "host unreachable";
    case 0x07: return "network unreachable";
    case 0x08: return "internal server error";
    default: return "unknown";
  }
}

// Layout is the type, a two-byte length and the data, so a 2-byte payload makes 5 bytes. Empty
// data is valid and leaves just the 3-byte head.
Result<std::vector<uint8_t>> EncodeRelayFeature(uint8_t type, std::span<const uint8_t> data) {
  if (data.size() > 65535) return Error::New("gost relay feature payload too large");
  std::vector<uint8_t> out;
  out.reserve(3 + data.size());
  out.push_back(type);
  put16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target) {
  SplitResult hp = splitHostPort(target);
  if (hp.why) return runtime::Errorf("invalid relay target address {}: address {}: {}", quote(target), target, hp.why);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  // The parse has to consume the whole text, so "53x" fails, and from_chars takes no plus sign or
  // leading blank. Port 0 is let through.
  if (hp.port.empty() || ec != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535)
    return runtime::Errorf("invalid relay target port in {}", quote(target));
  std::vector<uint8_t> out;
  if (auto ip = net::IP::Parse(hp.host)) {
    // An IPv4 address written in its IPv6-mapped form is sent as kind 1, like the plain address.
    net::IP v = ip->Unmap();
    out.push_back(v.Is4() ? 1 : 4);
    auto b = v.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    if (hp.host.size() >= 256) return Error::New("relay target host too long");
    out.push_back(3);
    out.push_back(uint8_t(hp.host.size()));
    out.insert(out.end(), hp.host.begin(), hp.host.end());
  }
  put16(out, port);
  return out;
}

// Puts a 4-byte header (version, command, total feature length) before the features, in the order
// user, address, network. Without credentials and target only the 5-byte network feature remains,
// 9 bytes in all.
Result<std::vector<uint8_t>> EncodeRelayRequest(uint8_t cmd, std::string_view target, uint16_t network,
                                                std::string_view username, std::string_view password) {
  std::vector<std::vector<uint8_t>> features;
  // One non-empty half is enough to send the feature; the other then goes out with length 0.
  if (!username.empty() || !password.empty()) {
    if (Error e = checkUserLengths(username, password)) return e;
    std::vector<uint8_t> d;
    d.push_back(uint8_t(username.size()));
    d.insert(d.end(), username.begin(), username.end());
    d.push_back(uint8_t(password.size()));
    d.insert(d.end(), password.begin(), password.end());
    auto f = EncodeRelayFeature(kFeatureUser, d);
    if (!f) return f.error();
    features.push_back(std::move(f).value());
  }
  // Dials in forward mode pass an empty target, and the request then names none.
  if (!target.empty()) {
    auto a = EncodeRelayAddr(target);
    if (!a) return a.error();
    auto f = EncodeRelayFeature(kFeatureAddr, *a);
    if (!f) return f.error();
    features.push_back(std::move(f).value());
  }
  const uint8_t nw[2] = {uint8_t(network >> 8), uint8_t(network)};
  auto f = EncodeRelayFeature(kFeatureNetwork, nw);
  if (!f) return f.error();
  features.push_back(std::move(f).value());

  size_t total = 0;
  for (const auto& x : features) total += x.size();
  // Each feature fits its own length field, but their sum must fit the header's two bytes as well.
  if (total > 65535) return Error::New("gost relay feature list too large");
  std::vector<uint8_t> out{kRelayVersion, cmd};
  put16(out, total);
  for (const auto& x : features) out.insert(out.end(), x.begin(), x.end());
  return out;
}

// The request leaves in one write: the same bytes as header and features
// one by one, in one TLS record or smux frame rather than several.
Error WriteRelayRequest(runtime::Writer& w, uint8_t cmd, std::string_view target, uint16_t network,
                        std::string_view username, std::string_view password) {
  auto req = EncodeRelayRequest(cmd, target, network, username, password);
  if (!req) return req.error();
  return w.Write(*req).err;
}

// Consumes exactly one response: the 4-byte head, then as many feature bytes as it announces. A
// bad version or status returns with the rest unread, so the stream is of no further use and the
// caller closes it.
Error ReadRelayConnectResponse(runtime::Reader& r) {
  uint8_t head[4];
  if (auto rr = runtime::ReadFull(r, head); rr.err) return rr.err;
  if (head[0] != kRelayVersion) return runtime::Errorf("gost relay bad version: {}", head[0]);
  if (head[1] != 0)
    return runtime::Errorf("gost relay connect failed with status 0x{:02x} ({})", head[1], RelayStatusText(head[1]));
  size_t left = size_t(head[2]) << 8 | head[3];
  uint8_t scratch[512];
  while (left > 0) {
    // The cap keeps the read inside the response, since the bytes behind it are already the
    // tunnel's data. With 600 bytes left, at most 512 and then the remainder are asked for; short
    // reads just loop again.
    auto rr = r.Read(std::span(scratch, std::min(left, sizeof scratch)));
    if (rr.err) return rr.err;
    left -= rr.n;
  }
  return {};
}

MuxConn::~MuxConn() {
  // A dropped connection must not leave its session's tasks running.
  session_->Close();
}

// The session is closed even when closing the stream fails; the stream's error is the one reported
// if both fail.
Error MuxConn::Close() {
  Error se = inner_->Close();
  Error ss = session_->Close();
  return se ? se : ss;
}

// Takes over conn: on failure the cleanup happens here and callers only pass the error on. On
// success the returned connection holds both the stream and its session.
Result<net::ConnPtr> NewSingleStreamMux(net::ConnPtr conn) {
  auto s = protocol::smux::Session::Client(conn, protocol::smux::ClientConfig());
  if (!s) {
    conn->Close();
    return s.error();
  }
  auto st = (*s)->OpenStream();
  if (!st) {
    (*s)->Close();
    return st.error();
  }
  return net::ConnPtr(std::make_shared<MuxConn>(std::move(st).value(), std::move(s).value()));
}

// Progress through a frame lives in the members, so when a read fails partway the next call
// resumes at the bytes already counted. They are used without a lock, which allows one reader at a
// time.
net::PacketResult RelayPacketConn::ReadFrom(std::span<uint8_t> p) {
  while (headHave_ < 2) {
    auto r = stream_->Read(std::span(head_ + headHave_, 2 - headHave_));
    if (r.err) return {0, {}, r.err};
    headHave_ += r.n;
    if (headHave_ == 2) {
      // Runs once per frame, when the second length byte arrives: 01 02 asks for 258 bytes. A
      // resumed call finds the head complete and goes straight to the body.
      body_.resize(size_t(head_[0]) << 8 | head_[1]);
      bodyHave_ = 0;
    }
  }
  while (bodyHave_ < body_.size()) {
    auto r = stream_->Read(std::span(body_).subspan(bodyHave_));
    if (r.err) return {0, {}, r.err};
    bodyHave_ += r.n;
  }
  // A datagram longer than p is cut to p's size; its rest is dropped.
  size_t n = std::min(p.size(), body_.size());
  // For an empty datagram either pointer may be null, which memcpy does not permit even for zero
  // bytes.
  if (n > 0) std::memcpy(p.data(), body_.data(), n);
  // Only a fully read frame clears the progress, so the next call starts at a new length.
  headHave_ = 0;
  bodyHave_ = 0;
  return {n, raddr_, {}};
}

// Frames carry no address, so only the bound target is accepted; an address whose text is empty
// counts as that target.
IoResult RelayPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (p.size() > 65535) return {0, runtime::Errorf("gost relay udp packet too large: {}", p.size())};
  std::string to = addr.String();
  if (!to.empty() && to != raddr_.String())
    return {0, runtime::Errorf("gost relay udp association is bound to {}, got {}", raddr_.String(), to)};
  std::vector<uint8_t> frame;
  frame.reserve(2 + p.size());
  put16(frame, p.size());
  frame.insert(frame.end(), p.begin(), p.end());
  // One lock spans the whole write, so frames of concurrent senders cannot mix on the stream.
  std::lock_guard lock(wmu_);
  if (writeErr_) return {0, writeErr_};
  auto w = stream_->Write(frame);
  if (w.err) {
    // After a partial frame the peer still waits for the rest and would take the next frame's
    // bytes for it, so the error is kept and refuses later writes. If nothing was written the
    // stream is still at a frame boundary and sending may go on.
    if (w.n > 0) writeErr_ = w.err;
    return {0, w.err};
  }
  // Counts the datagram alone, without the two length bytes.
  return {p.size(), {}};
}

RelayDialer::RelayDialer(constant::DialerPtr base, RelayOption option)
    : base_(std::move(base)), option_(std::move(option)) {
  // With SNI or Server set the TLS name is the same for every dial, so the configuration is built
  // once here. Otherwise the name comes from the dialed address and each dial makes its own. A
  // failure is kept for SettingsError and the dials to return.
  if (option_.TLS && (!option_.SNI.empty() || !option_.Server.empty())) {
    auto cfg = tlsSettings(serverName("")).ToStdConfig();
    if (cfg) {
      tlsConfig_ = *cfg;
    } else {
      tlsConfigErr_ = cfg.error();
    }
  }
}

Error RelayDialer::SettingsError() const {
  if (option_.TLS && tlsConfigErr_) return tlsConfigErr_;
  return checkUserLengths(option_.Username, option_.Password);
}

component::tls::TLSConfig RelayDialer::tlsSettings(std::string host) const {
  component::tls::TLSConfig t;
  t.Host = std::move(host);
  t.SkipCertVerify = option_.SkipCertVerify;
  t.FingerPrint = option_.Fingerprint;
  t.Certificate = option_.Certificate;
  t.PrivateKey = option_.PrivateKey;
  t.ClientFingerprint = option_.ClientFingerprint;
  return t;
}

// The order is SNI, then Server, then the host of address, so "example.com:443" gives
// "example.com". Text that does not split is used whole.
std::string RelayDialer::serverName(std::string_view address) const {
  if (!option_.SNI.empty()) return option_.SNI;
  if (!option_.Server.empty()) return option_.Server;
  if (auto hp = net::SplitHostPort(address)) return hp->first;
  return std::string(address);
}

Result<net::ConnPtr> RelayDialer::dialRelayServer(const Context& ctx, std::string_view target) {
  std::string addr;
  // Server and Port go together: one without the other is an error even in forward mode. With
  // neither, forward mode connects to the target itself.
  if (!option_.Server.empty() || option_.Port > 0) {
    if (option_.Server.empty() || option_.Port <= 0) return Error::New("gost relay server and port are required");
    addr = net::JoinHostPort(option_.Server, std::to_string(option_.Port));
  } else if (option_.Forward) {
    addr = target;
  }
  if (addr.empty()) return Error::New("gost relay server and port are required");

  // Settings that cannot make a TLS client fail before a connection is made.
  if (option_.TLS && tlsConfigErr_) return tlsConfigErr_;
  auto c = base_->DialContext(ctx, "tcp", addr);
  if (!c) return c.error();
  net::ConnPtr conn = std::move(c).value();
  if (option_.TLS) {
    component::tls::TLSConfig cfg = tlsSettings(serverName(addr));
    auto tc = tlsConfig_ ? component::tls::StreamTLSConn(ctx, conn, cfg, *tlsConfig_) : component::tls::StreamTLSConn(ctx, conn, cfg);
    if (!tc) {
      // The TLS step was given a copy of the pointer, so closing the raw connection is still up to
      // this function.
      conn->Close();
      return tc.error();
    }
    conn = std::move(tc).value();
  }
  // No close is needed after a failure here, because the mux setup took the connection over.
  if (option_.Mux) return NewSingleStreamMux(std::move(conn));
  return conn;
}

// Owns conn until it succeeds: any error closes it, as the stream's position is then unknown.
Result<net::ConnPtr> RelayDialer::handshake(const Context& ctx, net::ConnPtr conn, uint8_t cmd,
                                            std::string_view target, uint16_t network) {
  auto done = common::net::SetupContextForConn(ctx, conn);
  Error err = WriteRelayRequest(*conn, cmd, target, network, option_.Username, option_.Password);
  if (!err) err = ReadRelayConnectResponse(*conn);
  // Gets err by address and may change it, so the test has to come after this call.
  done(&err);
  if (err) {
    conn->Close();
    return err;
  }
  return conn;
}

Result<net::ConnPtr> RelayDialer::DialContext(const Context& ctx, std::string_view network,
                                              std::string_view address) {
  if (!network.starts_with("tcp")) return runtime::Errorf("gost relay only supports tcp dial, got {}", network);
  std::string_view target = option_.Forward ? std::string_view() : address;
  // A request the relay would never get (credentials or a target over the
  // limits) is refused before any connection is made.
  if (auto req = EncodeRelayRequest(kCmdConnect, target, kNetworkTCP, option_.Username, option_.Password); !req)
    return req.error();
  // Gets the address even in forward mode, where the request leaves it out but the dial may need
  // it.
  auto conn = dialRelayServer(ctx, address);
  if (!conn) return conn.error();
  return handshake(ctx, std::move(conn).value(), kCmdConnect, target, kNetworkTCP);
}

Result<net::PacketConnPtr> RelayDialer::ListenPacket(const Context& ctx, std::string_view network,
                                                     std::string_view, const constant::AddrPort& target) {
  if (!network.starts_with("udp"))
    return runtime::Errorf("gost relay only supports udp packet dial, got {}", network);
  if (!target.IsValid()) return Error::New("gost relay udp target address is required");
  // Has to outlive reqTarget, which is a view into it.
  std::string text = target.String();
  std::string_view reqTarget = option_.Forward ? std::string_view() : std::string_view(text);
  const uint8_t cmd = kCmdConnect | kFlagUDP;
  if (auto req = EncodeRelayRequest(cmd, reqTarget, kNetworkUDP, option_.Username, option_.Password); !req)
    return req.error();
  auto conn = dialRelayServer(ctx, text);
  if (!conn) return conn.error();
  auto c = handshake(ctx, std::move(conn).value(), cmd, reqTarget, kNetworkUDP);
  if (!c) return c.error();
  return net::PacketConnPtr(std::make_shared<RelayPacketConn>(std::move(c).value(), target));
}

}  // namespace zantor::transport::gost
