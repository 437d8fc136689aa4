/*
 * Runs a single HTTP request over a connection dialled for it, with the header and syntax checks
 * that come before. Client::Do rejects a bad request before dialling, adds TLS for https, and
 * hands the connection to RoundTrip2 or RoundTrip1 depending on the protocol the handshake settled
 * on. The Exchange carries the connection, the context and its watch through those steps, and
 * failures after the dial close it. Header lookups ignore case, and ReadBody collects a response
 * body up to a limit.
 */
#include <algorithm>
#include <cctype>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "runtime/errorf.h"

namespace zantor::platform::http {

const Error ErrBodyTooLarge = Error::New("http: response body too large");

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must match first, since std::equal reads as many characters of b as a has. tolower
  // needs the unsigned cast because a negative char is undefined there.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string methodWord(std::string_view m) {
  // "GET" -> "Get", as the error texts of the client write it.
  std::string out(m);
  // Starts at 1, so the first letter keeps its case and an empty method passes through.
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

void Header::Set(std::string name, std::string value) {
  // Removes all spellings of the name, so setting "accept" replaces "Accept". It must run before
  // name is moved from.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// The first match wins. An absent field and an empty value both give "", and Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// CR, LF and NUL fail, so a value cannot start a header line of its own. Tab, bytes from 0x80 up
// and an empty value pass.
bool ValidHeaderFieldValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// A space would split the request line, so it and non-ASCII bytes must already be percent-encoded.
// An empty target passes.
bool ValidRequestTarget(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f;
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A name that is no token comes back unchanged; otherwise "content-TYPE" becomes "Content-Type".
  if (!ValidHeaderFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

namespace internal {

Error CheckHeader(const Header& h) {
  for (const auto& [name, value] : h.Fields()) {
    if (!ValidHeaderFieldName(name))
      return runtime::Errorf("net/http: invalid header field name \"{}\"", name);
    if (!ValidHeaderFieldValue(value)) {
      // Names the field but leaves out its value, which may be a credential.
      return runtime::Errorf("net/http: invalid header field value for \"{}\"", name);
    }
  }
  return {};
}

std::string HostHeader(const url::URL& u) {
  std::string h = u.hostPort;
  // An empty port loses its colon: "example.com:" gives "example.com".
  if (!h.empty() && h.back() == ':') h.pop_back();
  return h;
}

}  // namespace internal

Result<Response> Client::Do(const runtime::Context& ctx, const Request& req) const {
  const url::URL& u = req.url;
  auto fail = [&](const Error& e) {
    return Error::Wrap(e, methodWord(req.method) + " \"" + u.String() + "\"");
  };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(Error::New("unsupported protocol scheme \"" + u.scheme + "\""));
  }
  if (u.host.empty()) return fail(Error::New("http: no Host in request URL"));
  // Methods share the token grammar of field names, so a space or line break is caught here.
  if (req.method.empty() || !ValidHeaderFieldName(req.method)) {
    return fail(Error::New("net/http: invalid method \"" + req.method + "\""));
  }
  if (Error e = internal::CheckHeader(req.header)) return fail(e);
  if (!opts_.dial) return fail(Error::New("http: no dial function"));
  if (Error e = ctx.Err()) return fail(e);

  auto conn = opts_.dial(ctx, "tcp", u.DialAddress());
  if (!conn) return fail(conn.error());
  auto ex = std::make_shared<internal::Exchange>();
  ex->conn = *conn;
  ex->ctx = ctx;
  // Ending the context closes the connection, which wakes every blocked
  // read or write of this exchange (the body's included).
  ex->stopWatch = runtime::AfterFunc(ctx, [c = ex->conn] { c->Close(); });

  bool h2 = false;
  if (u.scheme == "https") {
    // A copy, so the changes below stay out of the options shared by other requests.
    tls::Config cfg = opts_.tlsConfig ? *opts_.tlsConfig : tls::Config{};
    if (cfg.serverName.empty()) cfg.serverName = u.host;
    cfg.nextProtos =
        opts_.enableHTTP2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
    auto tc = tls::Conn::Client(ex->conn, cfg);
    if (!tc) {
      ex->Close();
      return fail(tc.error());
    }
    auto [hctx, cancel] = runtime::WithTimeout(ctx, opts_.tlsHandshakeTimeout);
    Error he = (*tc)->Handshake(hctx);
    cancel();
    if (he) {
      ex->Close();
      // When ctx itself ended, its error replaces whatever the handshake reported, and the timeout
      // text below is kept for the handshake's own limit.
      if (Error ce = ctx.Err()) he = ce;
      return fail(runtime::Is(he, runtime::ErrContextDeadlineExceeded) && !ctx.Err()
                      ? Error::Wrap(he, "net/http: TLS handshake timeout")
                      : he);
    }
    h2 = (*tc)->State().negotiatedProtocol == "h2";
    // The context's watch captured the raw connection, so it still closes that one.
    ex->conn = *tc;
  }
  auto resp = h2 ? internal::RoundTrip2(ex, req, opts_) : internal::RoundTrip1(ex, req, opts_);
  if (!resp) {
    ex->Close();
    return fail(ex->Translate(resp.error()));
  }
  return resp;
}

Result<std::string> ReadBody(Response& resp, uint64_t limit) {
  if (resp.contentLength && *resp.contentLength > limit) return ErrBodyTooLarge;
  std::string out;
  // One allocation for a declared length (the limit bounds it).
  if (resp.contentLength) out.reserve(*resp.contentLength);
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto r = resp.body->Read(buf);
    if (r.err) {
      if (runtime::Is(r.err, runtime::ErrEOF)) return out;
      return r.err;
    }
    // Checked before appending, so out never outgrows the limit: with a limit of 100 and 90 bytes
    // held, 10 more fit and 11 fail.
    if (out.size() + r.n > limit) return ErrBodyTooLarge;
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
}

}  // namespace zantor::platform::http
