#include "protocol/hysteria2/realm/control.h"

#include <set>

#include "component/dialer/dialer.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/url/url.h"
#include "protocol/hysteria2/realm/discover.h"
#include "runtime/errorf.h"
#include "runtime/io.h"

namespace zantor::protocol::hysteria2::realm {

namespace http = platform::http;
namespace json = platform::json;
using runtime::Errorf;
using runtime::Wrapf;

Error JoinErrors(std::vector<Error> errs) {
  std::vector<Error> kept;
  std::set<std::string> seen;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    kept.push_back(e);
    if (!seen.insert(e.Text()).second) continue;
    if (!text.empty()) text += " | ";
    text += e.Text();
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept[0];
  return Error::WithCause(std::move(text), runtime::Join(std::move(kept)));
}

std::string StatusError::Error() const {
  std::string s = fmt::format("control {}/{}", StatusCode, ErrorCode);
  if (!Message.empty()) s += ": " + Message;
  return s;
}

Result<std::shared_ptr<ControlClient>> NewControlClient(std::string serverURL, std::string token,
                                                        HTTPClient httpClient) {
  if (serverURL.empty()) return Error::New("control server URL is required");
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.pop_back();
  if (!httpClient) {
    http::TransportOptions o;
    o.dial = [](const Context& ctx, const std::string& network, const std::string& address) {
      return component::dialer::DialContext(ctx, network, address);
    };
    o.forceAttemptHTTP2 = true;
    httpClient = http::Transport::New(std::move(o));
  }
  auto c = std::make_shared<ControlClient>();
  c->serverURL_ = std::move(serverURL);
  c->token_ = std::move(token);
  c->httpClient_ = std::move(httpClient);
  return c;
}

Result<std::shared_ptr<ControlClient>> NewClientControl(const Options& opts, bool portHopping) {
  if (portHopping) return Error::New("realm and port hopping are mutually exclusive");
  // A STUN server's port is checked with the map, as every server port is:
  // a bad one refuses the proxy before any request is made.
  for (const auto& server : opts.STUNServers) {
    if (auto hp = ParseSTUNServer(server); !hp) return hp.error();
  }
  auto c = NewControlClient(opts.ServerURL, opts.Token, opts.HTTPClient);
  if (!c) return Error::Wrap(c.error(), "create control client");
  return c;
}

Result<PunchMetadata> GeneratePunchMetadata() {
  // The system's source aborts rather than fail, so neither "generate
  // nonce" nor "generate obfuscation key" can happen here.
  PunchMetadata m;
  platform::crypto::RandomBytes(m.Nonce);
  platform::crypto::RandomBytes(m.ObfuscationKey);
  return m;
}

std::string ConnectURL(std::string_view serverURL, std::string_view realmID) {
  // One path segment: the path escaping, with the characters that would
  // split or end a segment ("/", and ";" and "," of segment parameters)
  // escaped too.
  std::string seg;
  for (char c : platform::url::EscapePath(realmID)) {
    if (c == '/' || c == ';' || c == ',') {
      seg += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      seg += c;
    }
  }
  return std::string(serverURL) + "/v1/" + seg + "/connect";
}

std::string EncodeConnectRequest(const std::vector<AddrPort>& addrs, const PunchMetadata& meta) {
  json::Writer w;
  w.BeginObject().Key("addresses").BeginList();
  for (const auto& a : addrs) w.String(a.String());
  w.EndList();
  w.Key("nonce").String(platform::encoding::HexEncode(meta.Nonce));
  w.Key("obfs").String(platform::encoding::HexEncode(meta.ObfuscationKey));
  w.EndObject();
  auto s = std::move(w).Finish();
  return s ? *s : std::string();
}

namespace {

// Tells the two failures of an answer apart: the JSON itself, and the
// metadata in it.
struct decodedAnswer {
  Result<ConnectResponse> resp = Error::New("empty");
  bool metadataFault = false;
};

template <size_t N>
Error controlDecodeHex(std::optional<std::string_view> text, std::array<uint8_t, N>& out, const char* what,
                       const char* lengthWhat) {
  auto b = platform::encoding::HexDecode(text.value_or(""));
  if (!b) return Error::Wrap(b.error(), what);
  if (b->size() != N) return Errorf("{}: {}", lengthWhat, b->size());
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

decodedAnswer decodeAnswer(std::string_view body) {
  decodedAnswer out;
  auto fail = [&](const Error& e) {
    out.resp = Error::Wrap(e, "decode response");
    return out;
  };
  json::ReadOptions ro;
  ro.maxBytes = kMaxControlBody;
  auto doc = json::Read(body, ro);
  if (!doc) return fail(doc.error());
  json::Node root = doc->Root();
  // As a JSON decoder into a record: null is the empty record, unknown
  // keys are skipped, a key of the wrong type fails.
  if (root.IsNull()) return fail(Error::New("answer is null"));
  if (!root.IsMap()) return fail(Error::New("answer is not a JSON object"));
  ConnectResponse r;
  std::optional<std::string_view> nonce, obfs;
  for (const auto& m : root.members()) {
    if (m.key == "addresses") {
      if (m.value.IsNull()) continue;
      if (!m.value.IsList()) return fail(Error::New("\"addresses\" is not a list"));
      for (const json::Node& a : m.value.elements()) {
        auto t = a.AsText();
        if (!t) return fail(Error::New("an address is not a text"));
        auto ap = AddrPort::Parse(*t);
        if (!ap) return fail(Errorf("invalid address {}", json::Quote(*t)));
        r.Addresses.push_back(*ap);
      }
    } else if (m.key == "nonce" || m.key == "obfs") {
      if (m.value.IsNull()) continue;
      auto t = m.value.AsText();
      if (!t) return fail(Errorf("\"{}\" is not a text", m.key));
      (m.key == "nonce" ? nonce : obfs) = *t;
    }
  }
  out.metadataFault = true;
  if (Error e = controlDecodeHex(nonce, r.PunchMetadata.Nonce, "decode nonce", "invalid nonce length")) {
    out.resp = Error::Wrap(e, "decode connect response metadata");
    return out;
  }
  if (Error e = controlDecodeHex(obfs, r.PunchMetadata.ObfuscationKey, "decode obfs", "invalid obfs length")) {
    out.resp = Error::Wrap(e, "decode connect response metadata");
    return out;
  }
  out.metadataFault = false;
  out.resp = std::move(r);
  return out;
}

// Reads at most limit bytes of the body; more is left unread. A read error
// ends the reading with what came so far.
std::string readAtMost(http::Body& body, size_t limit) {
  std::string out;
  uint8_t buf[8192];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto r = body.Read({buf, want});
    if (r.err) break;
    out.append(reinterpret_cast<const char*>(buf), r.n);
  }
  return out;
}

}  // namespace

Result<ConnectResponse> DecodeConnectResponse(std::string_view body) {
  return decodeAnswer(body).resp;
}

Result<ConnectResponse> ControlClient::Connect(const Context& ctx, std::string_view realmID,
                                               const std::vector<AddrPort>& addrs,
                                               const PunchMetadata& meta) const {
  auto fail = [](const Error& e) { return Error::Wrap(e, "connect"); };
  http::Request req;
  req.method = "POST";
  auto u = platform::url::Parse(ConnectURL(serverURL_, realmID));
  if (!u) return fail(Error::Wrap(u.error(), "create request"));
  req.url = std::move(*u);
  req.body = EncodeConnectRequest(addrs, meta);
  req.hasBody = true;
  req.header.Set("Content-Type", "application/json");
  if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);

  auto resp = httpClient_->RoundTrip(ctx, req);
  if (!resp) return fail(resp.error());
  struct closer {
    http::Body& b;
    ~closer() { b.Close(); }
  } closeBody{*resp->body};

  if (resp->statusCode < 200 || resp->statusCode > 299) {
    auto d = std::make_shared<StatusError>();
    d->StatusCode = resp->statusCode;
    std::string text = readAtMost(*resp->body, kMaxControlBody);
    if (auto doc = json::Read(text); doc && doc->Root().IsMap()) {
      json::Node root = doc->Root();
      // A field of the wrong type leaves both empty, as a failed decoding.
      auto code = root.Find("error"), msg = root.Find("message");
      bool codeOk = !code || code->IsNull() || code->IsText();
      bool msgOk = !msg || msg->IsNull() || msg->IsText();
      if (codeOk && msgOk) {
        if (code && code->IsText()) d->ErrorCode = std::string(*code->AsText());
        if (msg && msg->IsText()) d->Message = std::string(*msg->AsText());
      }
    }
    std::string t = d->Error();
    return fail(Error::WithDetail(std::move(t), std::move(d)));
  }

  // A success answer is small (a few addresses and two keys): a body past
  // the limit is refused instead of read to its end.
  auto body = http::ReadBody(*resp, kMaxControlBody);
  if (!body) {
    if (runtime::Is(body.error(), http::ErrBodyTooLarge)) {
      return fail(Wrapf(body.error(), "response body over {} bytes", kMaxControlBody));
    }
    return fail(Error::Wrap(body.error(), "decode response"));
  }
  auto dec = decodeAnswer(*body);
  if (!dec.resp && !dec.metadataFault) return fail(dec.resp.error());
  return std::move(dec.resp);
}

}  // namespace zantor::protocol::hysteria2::realm
