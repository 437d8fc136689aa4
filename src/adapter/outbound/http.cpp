/*
 * Opens TCP tunnels through an HTTP proxy with the CONNECT method, over cleartext or TLS and in
 * HTTP/1.1 or HTTP/2. NewHttp checks the options once, so the request builders can write
 * credentials and headers without checking them again. DialContext reaches the proxy and
 * StreamConnContext runs the handshake: TLS if configured, then connectHTTP2 or shakeHandContext
 * by the negotiated protocol. Failures leave as stage errors that name the step and a short
 * reason, with the original error kept as their cause.
 */
#include "adapter/outbound/http.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/bufconn.h"
#include "common/net/context.h"
#include "component/dialer/dialer.h"
#include "component/tls/tls.h"
#include "platform/encoding/base64.h"
#include "platform/http/h2.h"
#include "runtime/context.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;

namespace {

// The default identifications of the client libraries the two exchanges
// stand in for.
constexpr std::string_view kUserAgentH1 = "Boost.Beast/351";
constexpr std::string_view kUserAgentH2 = "nghttp2/1.52.0";

// Largest response head accepted; a proxy that never ends its head fails
// here (or at the dial's deadline) instead of growing memory.
constexpr size_t kMaxResponseHead = 64 * 1024;
// Counts the final answer too: fifteen informational heads followed by a 200 succeed, while
// sixteen informational heads fail.
constexpr int kMaxResponses = 16;

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Upper-cases the first letter and each letter after a dash and lowers the rest, so "x-API-key"
// becomes "X-Api-Key". This gives fieldList one spelling per name to compare.
std::string canonicalKey(std::string_view s) {
  std::string out(s);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Header fields in order, a later Set replacing an earlier field of the same
// name (names compared as given, already normalised by the caller). The
// extra headers come from the request's proxy map, so a set is found through
// an index rather than a scan: building the request stays linear in the
// number of headers however many the map holds. The index views the names
// in fields (no second copy of them), so it is rebuilt whenever fields
// grows past its capacity; a caller that gives the final count up front
// never pays for that.
template <class V>
struct fieldList {
  explicit fieldList(size_t capacity) {
    fields.reserve(capacity);
    index.reserve(capacity);
  }
  std::vector<std::pair<std::string, V>> fields;
  std::unordered_map<std::string_view, size_t> index;
  void Set(std::string name, V value) {
    // A replaced field keeps its old position, so the order of first insertion is the order on the
    // wire.
    if (auto it = index.find(name); it != index.end()) {
      fields[it->second].second = std::move(value);
      return;
    }
    // Must be read before emplace_back. Growth moves the strings, and the views in index of short
    // names stored inside the string object would then dangle.
    bool moves = fields.size() == fields.capacity();
    fields.emplace_back(std::move(name), std::move(value));
    if (!moves) {
      index.emplace(fields.back().first, fields.size() - 1);
      return;
    }
    index.clear();
    for (size_t i = 0; i < fields.size(); ++i) index.emplace(fields[i].first, i);
  }
};

// Refuses control characters, tab included; bytes from 0x80 up pass, so UTF-8 credentials work.
bool validCredential(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Host names go into the request line and the Host header as they are; a
// name that could end the line, split the target or add user information
// is refused.
bool validConnectHost(std::string_view h) {
  return std::none_of(h.begin(), h.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f || c == '/' || c == '@';
  });
}

const Error errTCPOnly = Error::New("HTTP CONNECT supports TCP only");
const Error errBadHost = Error::New("invalid HTTP CONNECT destination host");
const Error errTooManyInformational = Error::New("too many informational HTTP CONNECT responses");
const Error errMalformedResponse = Error::New("malformed HTTP CONNECT response");
const Error errResponseHeadTooLarge = Error::New("HTTP CONNECT response head too large");

// Run before dialling, so an unsupported network or a bad host costs no connection. An empty host
// passes, as for a destination given by address.
Error checkDestination(const Metadata& m) {
  if (m.NetWork != constant::NetWork::TCP) return errTCPOnly;
  if (!validConnectHost(m.Host)) return errBadHost;
  return {};
}

}  // namespace

// Builds texts such as "HTTP CONNECT [TCP] failed: timeout". The stage and reason are also
// attached as a detail, which is how httpConnectFailure recognises an error that already has its
// stage. The text is formatted first because both strings are moved afterwards.
Error newHttpConnectStageError(std::string stage, std::string reason, const Error& cause) {
  std::string text = fmt::format("HTTP CONNECT [{}] failed: {}", stage, reason);
  return Error::WithDetail(
      std::move(text), std::make_shared<httpConnectStageError>(std::move(stage), std::move(reason)), cause);
}

// Gives an error its stage and translates it into a short reason, leaving the full error reachable
// as the cause. The branches run from specific to general, and the first match wins.
Error httpConnectFailure(std::string_view stage, const Error& err) {
  // An inner step knows its stage better than the caller does, so its label is kept, as with
  // "CONNECT-H2-SESSION".
  if (runtime::As<httpConnectStageError>(err)) return err;
  std::string reason = "transport or protocol error";
  const auto* errnoDetail = runtime::As<runtime::ErrnoDetail>(err);
  const auto* cert = runtime::As<platform::tls::CertificateError>(err);
  if (runtime::Is(err, runtime::ErrCanceled) || err.HasKind(runtime::ErrorKind::Canceled)) {
    reason = "canceled";
  } else if (runtime::Is(err, runtime::ErrContextDeadlineExceeded) || err.IsTimeout()) {
    reason = "timeout";
  } else if (cert && cert->reason == platform::tls::CertReason::HostnameMismatch) {
    reason = "certificate hostname mismatch";
  } else if (cert && (cert->reason == platform::tls::CertReason::UnknownAuthority ||
                      cert->reason == platform::tls::CertReason::SelfSigned)) {
    reason = "certificate issuer is not trusted";
  } else if (cert || err.HasKind(runtime::ErrorKind::Certificate)) {
    reason = "certificate is invalid";
  } else if (runtime::Is(err, runtime::ErrEOF) || runtime::Is(err, runtime::ErrUnexpectedEOF) ||
             err.HasKind(runtime::ErrorKind::Eof)) {
    reason = "peer closed connection";
  } else if (errnoDetail && errnoDetail->code == ECONNREFUSED) {
    reason = "connection refused";
  } else if (errnoDetail && errnoDetail->code == ECONNRESET) {
    reason = "connection reset";
  } else if (errnoDetail && (errnoDetail->code == ENETUNREACH || errnoDetail->code == EHOSTUNREACH)) {
    reason = "network unreachable";
  }
  // The innermost of these in the chain names the reason.
  for (Error e = err; e; e = e.Cause()) {
    // Walks from the outermost error to the last cause without stopping, so a later match
    // overwrites an earlier one and also the reason chosen above.
    for (const Error& p : {component::dialer::ErrSocketProtectionRejected,
                           component::dialer::ErrSocketProtectionInactive,
                           component::dialer::ErrSocketProtectionFailed}) {
      if (e == p) reason = p.Text();
    }
  }
  return newHttpConnectStageError(std::string(stage), std::move(reason), err);
}

// Accepts letters, digits and the listed signs: "X-Foo" passes, while "X Foo", "X:Foo" and the
// empty name do not.
bool validHTTPHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view tokens = "!#$%&'*+-.^_|~`";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || tokens.find(c) != std::string_view::npos;
  });
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& o) {
  // Basic authentication splits at the first colon, so a colon in the user name would move part of
  // it into the password. In the password it is harmless and allowed.
  if (o.UserName.find(':') != std::string::npos || !validCredential(o.UserName) ||
      !validCredential(o.Password)) {
    return Error::New("invalid HTTP CONNECT credentials");
  }
  std::vector<std::string> seen;
  for (const auto& p : o.ALPN) {
    // The list holds at most two entries, as only two values are known and neither may repeat.
    if ((p != "h2" && p != "http/1.1") || std::find(seen.begin(), seen.end(), p) != seen.end()) {
      return Error::New("HTTP CONNECT alpn must contain unique h2 or http/1.1 values");
    }
    seen.push_back(p);
  }
  // ALPN is negotiated inside the TLS handshake, so without TLS the list could have no effect.
  if (!o.ALPN.empty() && !o.TLS) return Error::New("HTTP CONNECT alpn requires TLS");
  // A line break in a value would end the header line and start another one. The explicit length 3
  // is needed because the literal contains a NUL, at which a plain C string would stop.
  for (const auto& [name, value] : o.Headers) {
    if (!validHTTPHeaderName(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New("invalid HTTP CONNECT header");
    }
  }
  // The name for TLS falls back to the server's own when no SNI is given.
  component::tls::TLSConfig tls = o.TLSOpts.StreamConfig(o.SNI.empty() ? o.Server : o.SNI, o.ALPN);
  std::shared_ptr<platform::tls::Config> tlsConfig;
  // Converting here reports bad TLS settings at construction instead of at each dial. A null
  // tlsConfig is what later tells StreamConnContext to speak cleartext.
  if (o.TLS) {
    auto cfg = tls.ToStdConfig();
    if (!cfg) return cfg.error();
    tlsConfig = *cfg;
  }
  // The last argument is the UDP switch, off because CONNECT tunnels carry only TCP.
  BaseSettings s = o.Basic.Settings(o.Name, net::JoinHostPort(o.Server, std::to_string(o.Port)),
                                    constant::AdapterType::Http, false);
  return std::make_shared<Http>(s, o, std::move(tls), std::move(tlsConfig));
}

Http::Http(const BaseSettings& s, HttpOption option, component::tls::TLSConfig tls,
           std::shared_ptr<platform::tls::Config> tlsConfig)
    : Base(s),
      user_(option.UserName),
      pass_(option.Password),
      tlsSettings_(std::move(tls)),
      tlsConfig_(std::move(tlsConfig)),
      option_(std::move(option)) {}

// User "u" with password "p" gives "Basic dTpw".
std::string Http::basicAuth() const {
  return "Basic " + platform::encoding::StdBase64.Encode(user_ + ":" + pass_);
}

Result<constant::ConnPtr> Http::DialContext(const Context& ctx, Metadata& m) {
  if (Error e = checkDestination(m)) return e;
  auto c = dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return httpConnectFailure("TCP", c.error());
  // From here on the handshake's errors already carry their stage and are returned as they are.
  auto t = StreamConnContext(ctx, *c, m);
  if (!t) {
    (*c)->Close();
    return t.error();
  }
  return NewConn(std::move(t).value(), *this);
}

// Turns a connection to the proxy into a tunnel to the destination. stage follows the step under
// way, so that one exit can label whatever fails. After a failed handshake the connection is
// closed here; a destination refused by the first check leaves c open for the caller.
Result<net::ConnPtr> Http::StreamConnContext(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  if (Error e = checkDestination(m)) return e;
  std::string stage = "CONNECT-H1";
  net::ConnPtr conn = c;
  net::ConnPtr tunnel;
  Error err;
  {
    // Ties the blocking reads and writes below to ctx. done has to run on each way out, which is
    // why the steps break out of a one-pass loop instead of returning.
    auto done = common::net::SetupContextForConn(ctx, c);
    std::string proto;
    do {
      if (tlsConfig_) {
        stage = "TLS";
        auto tc = component::tls::StreamTLSConn(ctx, c, tlsSettings_, *tlsConfig_);
        if (!tc) {
          err = tc.error();
          break;
        }
        conn = *tc;
        // Stays empty in cleartext or when the proxy picked no protocol, and both cases lead to
        // HTTP/1.1 unless the option demands h2.
        proto = component::tls::GetTLSConnectionState(conn).negotiatedProtocol;
      }
      if (proto == "h2") {
        stage = "CONNECT-H2";
        auto r = connectHTTP2(ctx, conn, m);
        if (!r) {
          err = r.error();
          break;
        }
        tunnel = *r;
      } else if (!option_.ALPN.empty() &&
                 std::find(option_.ALPN.begin(), option_.ALPN.end(), "http/1.1") == option_.ALPN.end()) {
        // Reached when the list is only "h2" and the proxy did not choose it; falling back would
        // ignore the setting. With both values listed, the next branch takes over.
        stage = "ALPN";
        err = newHttpConnectStageError("ALPN", "required h2 was not negotiated", {});
      } else if (proto.empty() || proto == "http/1.1") {
        stage = "CONNECT-H1";
        auto r = shakeHandContext(conn, m);
        if (!r) {
          err = r.error();
          break;
        }
        tunnel = *r;
      } else {
        stage = "ALPN";
        err = newHttpConnectStageError("ALPN", "unsupported negotiated protocol", {});
      }
    } while (false);
    // Gets the address of err, so it can still change the outcome before the check below, even
    // with a tunnel already open.
    done(&err);
  }
  if (err) {
    err = httpConnectFailure(stage, err);
    // The tunnel runs on top of conn, so it is closed first.
    if (tunnel) tunnel->Close();
    conn->Close();
    return err;
  }
  return tunnel;
}

namespace {

struct responseHead {
  int status = 0;
  size_t length = 0;  // bytes of the head, terminator included
};

// Parses one response head at the start of data; nullopt while incomplete.
Result<std::optional<responseHead>> parseHead(std::string_view data) {
  // Both CRLF CRLF and bare LF LF end a head, and whichever comes first wins. Their lengths
  // differ, hence termLen: "HTTP/1.1 200\n\n" ends at 12 and has length 14.
  size_t end = data.find("\r\n\r\n");
  size_t termLen = 4;
  if (size_t lf = data.find("\n\n");
      lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
    end = lf;
    termLen = 2;
  }
  if (end == std::string_view::npos) {
    if (data.size() > kMaxResponseHead) return errResponseHeadTooLarge;
    return std::optional<responseHead>();
  }
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // HTTP/1.x SSS reason
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return errMalformedResponse;
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, which makes 12 the
  // shortest valid line.
  std::string_view code = line.substr(9, 3);
  int status = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, status);
  // The character after the code must be a space, so "2000" is not read as 200. Values below 100,
  // negative ones included, are refused.
  if (ec != std::errc() || p != code.data() + 3 || status < 100 || (line.size() > 12 && line[12] != ' ')) {
    return errMalformedResponse;
  }
  return std::optional<responseHead>(responseHead{status, end + termLen});
}

}  // namespace

// Sends the HTTP/1.1 CONNECT request and reads heads until a final one arrives. It does not close
// c on failure; StreamConnContext does.
Result<net::ConnPtr> Http::shakeHandContext(const net::ConnPtr& c, const Metadata& m) {
  const std::string a = m.RemoteAddress();
  const std::string auth = !user_.empty() || !pass_.empty() ? basicAuth() : std::string();
  // The values are views of the option's texts: the extra headers may be
  // many and long, and are copied once, into the request.
  fieldList<std::string_view> h(option_.Headers.size() + 4);
  h.Set("Host", a);
  h.Set("User-Agent", kUserAgentH1);
  h.Set("Proxy-Connection", "Keep-Alive");
  // Set after the defaults, so a configured Host or User-Agent replaces them; the request line
  // still names the real destination.
  for (const auto& [name, value] : option_.Headers) h.Set(canonicalKey(name), value);
  // Set last, so configured credentials win over a Proxy-Authorization among the extra headers.
  // Without credentials that header is sent as given.
  if (!auth.empty()) h.Set("Proxy-Authorization", auth);

  const std::string_view first[] = {"CONNECT ", a, " HTTP/1.1\r\n"};
  // Starts with the closing empty line. Each field adds 4 for ": " and CRLF, so "Host" with "a:1"
  // takes 4 + 3 + 4 = 11 bytes.
  size_t size = 2;
  for (std::string_view part : first) size += part.size();
  for (const auto& [name, value] : h.fields) size += name.size() + value.size() + 4;
  std::string req;
  req.reserve(size);
  for (std::string_view part : first) req += part;
  for (const auto& [name, value] : h.fields) {
    req += name;
    req += ": ";
    req += value;
    req += "\r\n";
  }
  req += "\r\n";
  if (auto w = c->Write(runtime::AsBytes(req)); w.err) return w.err;

  // The answer is read through a buffered reader: what it reads past the
  // head (the destination's first bytes) reaches the caller through it.
  auto reader = std::make_shared<platform::bufio::BufReader>(c);
  std::string buf;
  for (int i = 0; i < kMaxResponses; ++i) {
    std::optional<responseHead> head;
    buf.clear();
    // Taking one byte at a time stops exactly at the end of the head, so anything behind it stays
    // in the reader.
    for (;;) {
      auto b = reader->ReadByte();
      if (!b) {
        // A proxy that closes in the middle of a head reports an unexpected end, while a close
        // before its first byte stays a plain EOF.
        return runtime::Is(b.error(), runtime::ErrEOF) && !buf.empty() ? runtime::ErrUnexpectedEOF
                                                                       : b.error();
      }
      buf.push_back(static_cast<char>(*b));
      // Only a line feed can complete the head's terminator.
      if (*b != '\n' || !(buf.ends_with("\n\n") || buf.ends_with("\r\n\r\n"))) {
        // Checked as the bytes arrive, since parseHead sees the buffer only once the head is
        // complete.
        if (buf.size() > kMaxResponseHead) return errResponseHeadTooLarge;
        continue;
      }
      auto p = parseHead(buf);
      if (!p) return p.error();
      if (!*p) return errMalformedResponse;
      head = **p;
      break;
    }
    // Informational answers are skipped and the next head is read from the same reader.
    if (head->status < 200) continue;
    // Any 2xx opens the tunnel. The reader goes along with c, because it may already hold the
    // destination's first bytes.
    if (head->status < 300) return common::net::WarpConnWithBioReader(c, std::move(reader));
    std::string reason;
    if (head->status == 407) {
      reason = "authentication rejected (407)";
    } else if (head->status == 405) {
      reason = "CONNECT method rejected (405)";
    } else if (head->status < 500) {
      // Covers the remaining 3xx and 4xx answers; redirects are not followed.
      reason = fmt::format("proxy rejected with status {}", head->status);
    } else {
      reason = fmt::format("proxy failed with status {}", head->status);
    }
    return newHttpConnectStageError("CONNECT-H1", reason, {});
  }
  return errTooManyInformational;
}

// Opens the tunnel as a stream of a new HTTP/2 session on c. The names are lowered because HTTP/2
// allows no upper case in them.
Result<net::ConnPtr> Http::connectHTTP2(const Context&, const net::ConnPtr& c, const Metadata& m) {
  fieldList<std::string> h(option_.Headers.size() + 2);
  h.Set("user-agent", std::string(kUserAgentH2));
  for (const auto& [name, value] : option_.Headers) {
    std::string lname = lowerText(name);
    // HTTP/2 forbids the connection-specific fields, and the destination is passed to H2Connect
    // separately, so a configured host is dropped here although HTTP/1.1 would send it.
    if (lname == "host" || lname == "upgrade" || lname == "connection" || lname == "keep-alive" ||
        lname == "proxy-connection" || lname == "transfer-encoding") {
      continue;
    }
    h.Set(lname, value);
  }
  if (!user_.empty() || !pass_.empty()) h.Set("proxy-authorization", basicAuth());
  auto session = platform::http::H2Session::New(c, platform::http::H2TunnelOptions());
  // Labelled here to tell a session that never started from a refused CONNECT, which
  // StreamConnContext would file under "CONNECT-H2".
  if (!session) return httpConnectFailure("CONNECT-H2-SESSION", session.error());
  auto r = platform::http::H2Connect(*session, m.RemoteAddress(), h.fields);
  if (!r) return r.error();
  if (r->status == 407) return newHttpConnectStageError("CONNECT-H2", "authentication rejected (407)", {});
  // A status of 0 is taken as an open tunnel; any other value is the proxy's refusal.
  if (r->status != 0) {
    return newHttpConnectStageError("CONNECT-H2", fmt::format("proxy rejected with status {}", r->status),
                                    {});
  }
  return r->tunnel;
}

Result<ProxyAdapterPtr> ParseHttp(const platform::json::Map& mapping, const BasicOption& given) {
  HttpOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewHttp(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
