/*
 * Builds an adapter from a raw proxy map and carries its dials through a locally run runtime. The
 * builder checks the common options first, turns the rest into stream settings for one of two
 * admitted transport and security pairs, and creates the adapter only if the runtime's images are
 * present. The first dial starts the runtime, makes a SOCKS5 adapter for the listener it reports
 * and dials through that; a later dial starts it again if it has ended. One mutex guards the
 * runtime, the SOCKS5 adapter and the closed flag, and a closed adapter starts nothing more.
 */
#include "adapter/outbound/pellor.h"

#include <algorithm>
#include <regex>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/socks5.h"
#include "platform/json/writer.h"
#include "platform/net/tcp.h"

namespace zantor::adapter::outbound {

namespace json = platform::json;
namespace net = platform::net;
namespace pellor = transport::pellor;

namespace {

const json::Value* find(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string qzLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// A value's default text form: texts as they are, booleans as true/false,
// integral numbers as plain decimals, other numbers in their shortest form.
std::string textForm(const json::Value* v) {
  if (!v) return "";
  if (const std::string* t = v->AsText()) return *t;
  if (const bool* b = v->AsBool()) return *b ? "true" : "false";
  if (const double* d = v->AsNumber()) {
    std::string out;
    json::AppendDouble(out, *d);
    return out;
  }
  return "";
}

// The opts map: the first key's value when it is a non-empty map, else
// the second's when it is a map, else none.
const json::Map& optsMap(const json::Map& m, std::string_view first, std::string_view second) {
  // Static because a reference is returned, so the fallback must outlive the call. The other two
  // results point into m, which must outlive their use.
  static const json::Map empty;
  // An empty first map does not count, so an empty reality-opts lets realitySettings decide. A
  // first map with even one key hides the second completely; the two are not merged.
  if (const json::Value* v = find(m, first); v && v->IsMap() && !v->AsMap()->empty()) return *v->AsMap();
  if (const json::Value* v = find(m, second); v && v->IsMap()) return *v->AsMap();
  return empty;
}

// qzText over a list of (map, key) candidates.
std::string firstText(std::initializer_list<std::pair<const json::Map*, std::string_view>> candidates) {
  for (const auto& [m, key] : candidates) {
    std::string t = qzText(*m, {key});
    if (!t.empty()) return t;
  }
  return "";
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The PellorRDP/TLS settings: a certificate fingerprint is required, and
// the certificate check may not be turned off.
Result<pellor::RdpTls> rdpSettings(const json::Map& m, std::string serverName, std::string fingerprint) {
  const json::Map& rdp = optsMap(m, "pellorrdp-opts", "pellorrdpSettings");
  std::string certFp = firstText({{&rdp, "certificateFingerprint"}, {&m, "certificateFingerprint"}});
  bool ok = certFp.size() == 64 && isHex(certFp);
  const json::Value* useCert = find(rdp, "useTLSCertificate");
  // The nested setting hides the top-level one, so false inside the options map refuses the proxy
  // even when the top level says true. Leaving out both is accepted.
  if (!useCert) useCert = find(m, "useTLSCertificate");
  if (useCert && !qzBool(useCert)) ok = false;
  if (!ok) {
    return Error::New(
        "PellorRDP/TLS: a SHA256 certificate fingerprint and TLS certificate verification are required");
  }
  pellor::RdpTls s;
  s.serverName = std::move(serverName);
  s.fingerprint = std::move(fingerprint);
  s.username = firstText({{&rdp, "username"}, {&m, "username"}});
  if (s.username.empty()) s.username = "PellorUser";
  s.certificateFingerprint = qzLower(certFp);
  s.fakeTitle = firstText({{&rdp, "fakeTitle"}, {&m, "fakeTitle"}});
  s.fakeMessage = firstText({{&rdp, "fakeMessage"}, {&m, "fakeMessage"}});
  s.acceptProxyProtocol = qzBool(find(rdp, "acceptProxyProtocol")) || qzBool(find(m, "acceptProxyProtocol"));
  return s;
}

// The XHTTP/Reality settings: a well-formed public key and short ID and an
// absolute path are required.
Result<pellor::XhttpReality> xhttpSettings(const json::Map& m, const json::Map& reality,
                                           const std::string& server, std::string serverName,
                                           std::string fingerprint) {
  pellor::XhttpReality s;
  s.publicKey = firstText({{&reality, "public-key"},
                           {&reality, "publicKey"},
                           {&m, "public-key"},
                           {&m, "publicKey"},
                           {&m, "pbk"}});
  s.shortId = firstText(
      {{&reality, "short-id"}, {&reality, "shortId"}, {&m, "short-id"}, {&m, "shortId"}, {&m, "sid"}});
  // 32 key bytes are 256 bits, which take 43 Base64 characters of 6 bits each; one padding sign
  // may follow. Being static, the expression is compiled once.
  static const std::regex kPublicKey("^[A-Za-z0-9_-]{43}=?$");
  // An even count of 2 to 16 hex digits, that is 1 to 8 whole bytes: "abcd" passes, while "abc"
  // and an empty ID are refused.
  bool idOk =
      s.shortId.size() >= 2 && s.shortId.size() <= 16 && s.shortId.size() % 2 == 0 && isHex(s.shortId);
  if (!std::regex_match(s.publicKey, kPublicKey) || !idOk) {
    return Error::New("Pellor XHTTP/Reality: invalid public key or short ID");
  }
  const json::Map& xhttp = optsMap(m, "xhttp-opts", "xhttpSettings");
  s.path = firstText({{&xhttp, "path"}, {&m, "endpoint_path"}, {&m, "path"}});
  if (!s.path.starts_with("/")) return Error::New("Pellor XHTTP/Reality: invalid path");
  s.host = firstText({{&xhttp, "host"}, {&m, "endpoint"}, {&m, "host"}});
  if (s.host.empty()) s.host = server;
  s.mode = firstText({{&xhttp, "mode"}, {&m, "mode"}});
  if (s.mode.empty()) s.mode = "auto";
  if (const json::Value* v = find(xhttp, "extra")) s.extra = *v;
  // split may also stand at the top level, with the options map tried first; extra is read from
  // the options map alone. Both are kept as JSON values, not as text.
  if (const json::Value* v = find(xhttp, "split")) {
    s.split = *v;
  } else if (const json::Value* top = find(m, "split")) {
    s.split = *top;
  }
  s.serverName = std::move(serverName);
  s.fingerprint = std::move(fingerprint);
  s.spiderX = firstText({{&reality, "spider-x"}, {&reality, "spiderX"}, {&m, "spider-x"}, {&m, "spiderX"}});
  if (s.spiderX.empty()) s.spiderX = "/";
  return s;
}

// The stream settings of the one admitted combination the options name.
Result<json::Map> pellorStream(const json::Map& m, const std::string& server) {
  std::string network = qzLower(qzText(m, {"network", "transport", "qz-network"}));
  if (network == "jatp" || network == "splithttp") network = "xhttp";
  const json::Map& reality = optsMap(m, "reality-opts", "realitySettings");
  std::string security = qzLower(qzText(m, {"security"}));
  // An explicit security wins. Without one, a non-empty Reality map means reality, even beside a
  // true tls key. If nothing applies the text stays empty and neither combination below matches.
  if (security.empty()) security = !reality.empty() ? "reality" : qzBool(find(m, "tls")) ? "tls" : "";
  std::string serverName = qzText(m, {"sni", "servername", "server-name", "host"});
  if (serverName.empty()) serverName = server;
  std::string fingerprint = qzText(m, {"client-fingerprint", "fingerprint", "fp"});
  if (fingerprint.empty()) fingerprint = "chrome";

  // Both halves must match: pellorrdp with reality, or xhttp with tls, falls through to the
  // refusal at the end.
  if (network == "pellorrdp" && security == "tls") {
    auto s = rdpSettings(m, std::move(serverName), std::move(fingerprint));
    if (!s) return s.error();
    return pellor::StreamSettings(*s);
  }
  if (network == "xhttp" && security == "reality") {
    auto s = xhttpSettings(m, reality, server, std::move(serverName), std::move(fingerprint));
    if (!s) return s.error();
    return pellor::StreamSettings(*s);
  }
  return Error::New(
      "Pellor: supported identity-verified combinations are PellorRDP/TLS and XHTTP/Reality; other "
      "combinations are unavailable");
}

}  // namespace

std::string qzText(const json::Map& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::Value* v = find(m, k);
    // A value that is not text is passed over, not converted: with password 7 and uuid "u" the
    // result is "u".
    if (!v || !v->AsText()) continue;
    std::string t = trim(*v->AsText());
    if (!t.empty()) return t;
  }
  return "";
}

int64_t qzInt(const json::Value* v) {
  std::string t = textForm(v);
  if (t.empty()) return 0;
  // One leading sign is allowed, but a sign alone gives 0. A fraction fails on its point, so 443.5
  // becomes 0 and the port check refuses it.
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size() || t.size() > 19 ||
      !std::all_of(t.begin() + i, t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(t);
}

bool qzBool(const json::Value* v) {
  // Going through the text form lets the boolean true, the number 1 and the text "TRUE" all count;
  // an absent key (null) reads as false.
  std::string t = qzLower(textForm(v));
  return t == "true" || t == "1";
}

Result<std::shared_ptr<Pellor>> NewPellorWithImages(const json::Map& m, const BasicOption& given,
                                                    const pellor::Images& images) {
  std::string name = qzText(m, {"name"});
  std::string server = qzText(m, {"server"});
  std::string identity = qzText(m, {"password", "uuid", "id"});
  int64_t port = qzInt(find(m, "port"));
  // qzInt gives 0 for a missing or malformed port, so the lower bound catches those too.
  if (name.empty() || server.empty() || identity.empty() || port < 1 || port > 65535) {
    return Error::New("Pellor: missing name, server, port or authentication");
  }
  if (qzBool(find(m, "skip-cert-verify")) || qzBool(find(m, "allowInsecure"))) {
    return Error::New("Pellor: skipping certificate verification is forbidden");
  }
  if (qzBool(find(m, "udp"))) return Error::New("Pellor: UDP is not supported by this adapter");
  if (!qzText(m, {"dialer-proxy"}).empty() || !qzText(m, {"interface-name"}).empty() ||
      qzInt(find(m, "routing-mark")) != 0) {
    return Error::New("Pellor: explicit upstream dialer/interface/routing mark is not supported");
  }
  auto stream = pellorStream(m, server);
  if (!stream) return stream.error();
  // Checked after the options, so that a bad option is reported by its own message even in a build
  // without images.
  if (images.executable.empty() || images.library.empty()) {
    return Error::New("Pellor: native runtime is unavailable on this platform");
  }
  BaseSettings s;
  s.Name = name;
  s.Addr = net::JoinHostPort(server, std::to_string(port));
  s.Type = constant::AdapterType::Pellor;
  s.ProviderName = given.ProviderName;
  return std::make_shared<Pellor>(s, pellor::Endpoint{server, int(port), identity, std::move(*stream)},
                                  images);
}

Result<std::shared_ptr<Pellor>> NewPellor(const json::Map& mapping, const BasicOption& given) {
  return NewPellorWithImages(mapping, given, pellor::CarriedImages());
}

Result<ProxyAdapterPtr> ParsePellor(const json::Map& mapping, const BasicOption& given) {
  auto a = NewPellor(mapping, given);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

Pellor::Pellor(const BaseSettings& s, pellor::Endpoint endpoint, const pellor::Images& images)
    : Base(s), runtime_(std::move(endpoint), images) {}

Pellor::~Pellor() {
  // Runs even after an explicit Close, so stopping the runtime must tolerate a second call.
  Close();
}

pellor::Runtime::State Pellor::running() {
  std::lock_guard lk(mu_);
  return runtime_.state();
}

// Starts the runtime unless it runs, and points the SOCKS5 adapter at its
// listener.
Error Pellor::start(const Context& ctx) {
  // Held through the whole start: dials that arrive together wait here and then find the runtime
  // running, and Close cannot slip in before socks_ is stored.
  std::lock_guard lk(mu_);
  if (closed_) return Error::New("Pellor: adapter is closed");
  // Both parts are needed, because the runtime may have ended since the last dial while socks_
  // still points at its old listener.
  if (socks_ && runtime_.Alive()) return {};
  // Dropped before the start, so that a failed start leaves no adapter for a listener that is
  // gone.
  socks_.reset();
  auto listener = runtime_.Start(ctx);
  if (!listener) return listener.error();
  Socks5Option so;
  so.Name = name_;
  so.Server = "127.0.0.1";
  so.Port = listener->port;
  so.UserName = pellor::kListenerUser;
  so.Password = listener->password;
  auto socks = NewSocks5(so);
  if (!socks) {
    runtime_.Stop();
    return socks.error();
  }
  socks_ = *socks;
  return {};
}

Result<constant::ConnPtr> Pellor::DialContext(const Context& ctx, Metadata& m) {
  if (Error e = start(ctx)) return e;
  std::shared_ptr<Socks5> socks;
  {
    // start has released the lock, so Close may have cleared socks_ since; the null check below
    // covers that. The copied pointer keeps the SOCKS5 adapter alive while the dial runs outside
    // the lock, so a slow dial does not hold up others.
    std::lock_guard lk(mu_);
    socks = socks_;
  }
  if (!socks) return Error::New("Pellor: runtime stopped");
  auto c = socks->DialContext(ctx, m);
  if (!c) return c.error();
  (*c)->AppendToChains(*this);
  return c;
}

Error Pellor::Close() {
  std::lock_guard lk(mu_);
  // Set under the lock that start takes before reading it, so a later dial is refused and cannot
  // bring the runtime back.
  closed_ = true;
  runtime_.Stop();
  socks_.reset();
  return {};
}

}  // namespace zantor::adapter::outbound
