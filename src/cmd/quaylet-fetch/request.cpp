#include "cmd/quaylet-fetch/request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "common/structure/structure.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/jsontext/quote.h"
#include "runtime/errorf.h"

namespace quaylet {

namespace json = zantor::platform::json;
namespace jsontext = zantor::platform::jsontext;
using zantor::runtime::Error;
using zantor::runtime::Result;

Response Fail(std::string_view code, std::string_view message) {
  Response r;
  r.Error = Failure{std::string(code), std::string(message)};
  return r;
}

namespace {

Error TypeError(std::string_view key, std::string_view want) {
  return zantor::runtime::Errorf("json: cannot decode {} into field {}", want, key);
}

Error DecodeText(const json::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) return {};
  auto t = n.AsText();
  if (!t) return TypeError(key, "a non-string");
  out = std::string(*t);
  return {};
}

Error DecodeBool(const json::Node& n, std::string_view key, bool& out) {
  if (n.IsNull()) return {};
  auto b = n.AsBool();
  if (!b) return TypeError(key, "a non-boolean");
  out = *b;
  return {};
}

// Integers must be written as integers and fit 64 bits.
Error DecodeInt(const json::Node& n, std::string_view key, int64_t& out) {
  if (n.IsNull()) return {};
  auto i = n.AsInt64();
  if (!i) return TypeError(key, "a non-integer");
  out = *i;
  return {};
}

}  // namespace

Result<Request> DecodeRequest(const json::Node& root) {
  Request req;
  if (root.IsNull()) return req;  // a null request decodes to an empty one
  if (!root.IsMap()) return zantor::runtime::Error::New("json: request is not an object");
  using zantor::common::structure::EqualFold;
  for (const auto& m : root.members()) {
    const json::Node& v = m.value;
    Error e;
    if (EqualFold(m.key, "url")) {
      e = DecodeText(v, "url", req.URL);
    } else if (EqualFold(m.key, "method")) {
      e = DecodeText(v, "method", req.Method);
    } else if (EqualFold(m.key, "body")) {
      e = DecodeText(v, "body", req.Body);
    } else if (EqualFold(m.key, "brand")) {
      e = DecodeText(v, "brand", req.Brand);
    } else if (EqualFold(m.key, "timeoutMs")) {
      e = DecodeInt(v, "timeoutMs", req.TimeoutMS);
    } else if (EqualFold(m.key, "maxBodyBytes")) {
      e = DecodeInt(v, "maxBodyBytes", req.MaxBodyBytes);
    } else if (EqualFold(m.key, "allowHttpSubscription")) {
      e = DecodeBool(v, "allowHttpSubscription", req.AllowHTTPSubscription);
    } else if (EqualFold(m.key, "allowHttpAccount")) {
      e = DecodeBool(v, "allowHttpAccount", req.AllowHTTPAccount);
    } else if (EqualFold(m.key, "headers")) {
      req.TooManyHeaders = false;
      req.HeadersTooLong = false;
      if (v.IsNull()) {
        req.Headers.clear();
        continue;
      }
      if (!v.IsMap()) return TypeError("headers", "a non-object");
      if (v.IsPruned()) {
        // Far more headers than the checks allow; still decoded as far as
        // types go, so a non-text value stays a decoding error.
        if (!v.PrunedEntriesAllText()) return TypeError("headers", "a non-string");
        req.Headers.clear();
        // Few entries holding that much text: names or values past their
        // lengths.
        (v.size() > kMaxHeaders ? req.TooManyHeaders : req.HeadersTooLong) = true;
        continue;
      }
      std::map<std::string, std::string> headers;
      for (const auto& h : v.members()) {
        std::string value;
        if (Error he = DecodeText(h.value, "headers", value)) return he;
        headers[std::string(h.key)] = std::move(value);
      }
      req.Headers = std::move(headers);
    } else if (EqualFold(m.key, "proxy")) {
      req.ProxyTooLarge = false;
      if (v.IsNull()) {
        req.Proxy.reset();
        continue;
      }
      if (!v.IsMap()) return TypeError("proxy", "a non-object");
      if (v.IsPruned()) {
        req.Proxy = json::Map();
        req.ProxyTooLarge = true;
        continue;
      }
      req.Proxy = std::move(*v.ToValue().AsMap());
    } else {
      return zantor::runtime::Errorf("json: unknown field \"{}\"", m.key);
    }
    if (e) return e;
  }
  return req;
}

std::variant<Request, Response> ReadRequest(std::string_view input) {
  if (input.size() > kMaxInputBytes) return Fail("INPUT", msg::InputTooLarge);
  std::string_view rest;
  json::ReadOptions opts;
  opts.maxBytes = kMaxInputBytes;
  opts.maxDepth = json::kMaxDepthLimit;
  opts.memberMaxValues = kMaxProxyValues;
  opts.memberMaxDepth = kMaxProxyDepth;
  opts.memberMaxTextBytes = kMaxProxyTextBytes;
  opts.maxNodes = kMaxRequestNodes;
  // The document lives only while the request is decoded from it: the
  // checks and the fetch run on the request alone.
  // No memory for the decoded request is a decoding failure, as it is
  // inside the reader.
  try {
    auto doc = json::ReadFirst(input, rest, opts);
    if (!doc) return Fail("INPUT", msg::InvalidJSON);
    auto req = DecodeRequest(doc->Root());
    if (!req) return Fail("INPUT", msg::InvalidJSON);
    if (!rest.empty()) return Fail("INPUT", msg::OnlyOne);
    return std::move(req).value();
  } catch (const std::bad_alloc&) {
    return Fail("INPUT", msg::InvalidJSON);
  }
}

Response ReadAndFetch(const zantor::runtime::Context& ctx, std::string_view input, const FetchRun& run) {
  auto read = ReadRequest(input);
  if (auto* answer = std::get_if<Response>(&read)) return std::move(*answer);
  return Fetch(ctx, std::move(std::get<Request>(read)), run);
}

namespace {

// Everything of the answer but the body, as its own object.
std::string answerWithoutBody(const Response& r) {
  json::Writer w;
  // Keys in byte order: (body,) elapsedMs, error, headers, ok, status.
  w.BeginObject();
  w.Key("elapsedMs").Int(r.ElapsedMS);
  if (r.Error) {
    w.Key("error")
        .BeginObject()
        .Key("code")
        .String(r.Error->Code)
        .Key("message")
        .String(r.Error->Message)
        .EndObject();
  }
  if (!r.Headers.empty()) w.Key("headers").SortedMap(r.Headers);
  w.Key("ok").Bool(r.OK);
  if (r.Status != 0) w.Key("status").Int(r.Status);
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text) {
    // Only numbers can fail the writer and ours are integers; keep an answer
    // all the same.
    return fmt::format(R"({{"elapsedMs":{},"error":{{"code":"INPUT","message":"{}"}},"ok":false}})",
                       r.ElapsedMS, msg::Fault);
  }
  return std::move(text).value();
}

constexpr size_t kBodyPiece = 256 * 1024;

}  // namespace

bool BodyText::Reserve(size_t cap) {
  if (cap <= cap_) return true;
  // realloc moves a large block by remapping its pages, not by copying.
  auto* p = static_cast<char*>(std::realloc(data_.get(), cap));
  if (!p) return false;
  (void)data_.release();
  data_.reset(p);
  cap_ = cap;
  return true;
}

void BodyText::assign(std::string_view s) {
  size_ = 0;
  if (s.empty()) return;
  if (!Reserve(s.size())) throw std::bad_alloc();
  std::memcpy(data_.get(), s.data(), s.size());
  size_ = s.size();
}

void StreamAnswer(const Response& r, const std::function<void(std::string_view)>& emit,
                  std::string_view end) {
  std::string rest = answerWithoutBody(r);
  rest.append(end);
  if (r.Body.empty()) {
    emit(rest);
    return;
  }
  // The body is quoted piece by piece straight into one output buffer, so a
  // body of many MiB never exists a second time as one quoted text. Pieces
  // end on a character boundary: the quoting reads whole UTF-8 sequences
  // (an invalid one, which a checked body never has, would still be
  // replaced the same way at any cut). The answer's other keys follow the
  // last piece in the same buffer.
  static constexpr std::string_view kHead = "{\"body\":\"";
  std::string_view body = r.Body;
  size_t room = kHead.size() + jsontext::MaxEscapedSize(std::min(kBodyPiece, body.size())) + 1 + rest.size();
  std::unique_ptr<char[]> buf(new char[room]);
  char* p = buf.get();
  std::memcpy(p, kHead.data(), kHead.size());
  p += kHead.size();
  while (!body.empty()) {
    size_t n = jsontext::CutAtCharBoundary(body, kBodyPiece);
    p = jsontext::EscapeTo(p, body.substr(0, n));
    body.remove_prefix(n);
    if (body.empty()) {
      *p++ = '"';
      *p++ = ',';
      std::memcpy(p, rest.data() + 1, rest.size() - 1);  // the other keys, after "{"
      p += rest.size() - 1;
    }
    emit(std::string_view(buf.get(), static_cast<size_t>(p - buf.get())));
    p = buf.get();
  }
}

FixedLine FailureLine(std::string_view code, std::string_view message, int64_t elapsedMs) {
  // As the writer puts it: keys in byte order, ok after error.
  FixedLine line;
  char* p = line.bytes;
  char* const end = line.bytes + sizeof line.bytes;
  auto put = [&](std::string_view s) {
    size_t n = std::min(s.size(), static_cast<size_t>(end - p));
    p = std::copy_n(s.data(), n, p);
  };
  put(R"({"elapsedMs":)");
  char digits[24];
  char* const digitsEnd = std::to_chars(digits, digits + sizeof digits, elapsedMs).ptr;
  put(std::string_view(digits, static_cast<size_t>(digitsEnd - digits)));
  put(R"(,"error":{"code":")");
  put(code);
  put(R"(","message":")");
  // The tail always has its room: the longest fixed message fits with room
  // to spare, and a longer text would be cut rather than the line.
  constexpr std::string_view kTail = "\"},\"ok\":false}\n";
  size_t room = static_cast<size_t>(end - p) > kTail.size() ? static_cast<size_t>(end - p) - kTail.size() : 0;
  put(message.substr(0, room));
  put(kTail);
  line.size = static_cast<size_t>(p - line.bytes);
  return line;
}

void AnswerOnce(const std::function<Response()>& answer, const std::function<void(std::string_view)>& emit) {
  const auto start = std::chrono::steady_clock::now();
  bool emitted = false;
  try {
    Response r = answer();
    StreamAnswer(
        r,
        [&](std::string_view piece) {
          emitted = true;
          emit(piece);
        },
        "\n");
    return;
  } catch (...) {
    // Everything the answer needs is made before its first piece goes out;
    // a second line after a partial one would only make it worse.
    if (emitted) return;
  }
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  emit(FailureLine("INPUT", msg::Fault, ms).view());
}

std::string WriteAnswer(const Response& r) {
  std::string out;
  StreamAnswer(r, [&out](std::string_view s) { out.append(s); });
  return out;
}

}  // namespace quaylet
