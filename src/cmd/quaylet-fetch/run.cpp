// The fetch run: build the proxy from the checked map, send the one request
// through it, and turn the outcome into the answer.
#include "cmd/quaylet-fetch/run.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "adapter/parser.h"
#include "component/http/http.h"
#include "component/proxydialer/proxydialer.h"
#include "platform/http/http.h"
#include "platform/json/writer.h"
#include "runtime/scope.h"

namespace quaylet {

namespace http = zantor::component::http;
using zantor::runtime::Error;

namespace {

bool AllowedResponseHeader(const std::string& lower) {
  static constexpr std::string_view kSuffix = "-vantro-subscription-userinfo";
  return lower == "content-type" || lower == "subscription-userinfo" || lower == "profile-update-interval" ||
         (lower.size() >= kSuffix.size() &&
          lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A body of several MiB is held whole (the answer must check and carry it).
// Touching it page by page costs one fault per 4 KiB, which dominates a
// large fetch; asking for transparent huge pages on the untouched reserve
// turns thousands of faults into a handful. Only advice: it may be ignored.
void AdviseHugePages(std::string& s) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (s.capacity() < 2 * kHuge) return;
  auto begin = reinterpret_cast<uintptr_t>(s.data());
  uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (begin + s.capacity()) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reads the whole body, but never more than limit + 1 bytes: tooLarge when
// more than limit arrive. The declared length (already within the limit)
// sizes the text up front, so a large body is not copied while it grows.
Error ReadLimited(zantor::runtime::Reader& body, uint64_t declared, uint64_t limit, std::string& out,
                  bool& tooLarge) {
  out.reserve(static_cast<size_t>(std::min(declared, limit)));
  AdviseHugePages(out);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit + 1 - out.size()));
    auto rr = body.Read(std::span<uint8_t>(buf.data(), want));
    if (rr.err) return Is(rr.err, zantor::runtime::ErrEOF) ? Error() : rr.err;
    out.append(reinterpret_cast<const char*>(buf.data()), rr.n);
    if (out.size() > limit) {
      tooLarge = true;
      return {};
    }
  }
}

}  // namespace

Response RunFetch(const zantor::runtime::Context& parent, const CheckedRequest& req) {
  auto parsed = zantor::adapter::ParseProxy(req.Proxy);
  if (!parsed) return Fail("INPUT", msg::ProxyConfig);
  zantor::constant::ProxyPtr proxy = std::move(parsed).value();

  // The proxy is closed on every way out, a fault included.
  auto closeProxy = zantor::runtime::Defer([proxy] { proxy->Close(); });
  // Building the proxy is the one step before the dial that outside input
  // drives; a signal that came meanwhile ends the request now.
  if (parent.Err()) return Fail("NETWORK", msg::Request);

  auto [ctx, cancel] = zantor::runtime::WithTimeout(parent, std::chrono::milliseconds(req.TimeoutMS));
  auto cancelOnReturn = zantor::runtime::Defer(cancel);

  http::HeaderMap headers;
  for (const auto& [name, value] : req.Headers) headers[name].push_back(value);
  auto dialer = zantor::component::proxydialer::New(proxy, false);
  http::DialFunc dial = [dialer](const zantor::runtime::Context& c, const std::string& network,
                                 const std::string& address) {
    return dialer->DialContext(c, network, address);
  };
  auto resp =
      http::HttpRequest(ctx, req.URL, req.Method, headers, req.Body,
                        {http::WithDialer(dial), http::WithNoRedirects(), http::WithDisabledKeepAlives()});
  if (!resp) {
    // A certificate failure anywhere in the chain, also inside a proxy's own
    // error, is a TLS answer.
    if (resp.error().HasKind(zantor::runtime::ErrorKind::Certificate)) return Fail("TLS", msg::TLS);
    // A declared length too large even to read (beyond 64 bits) is over
    // any limit.
    if (zantor::runtime::Is(resp.error(), zantor::platform::http::ErrBodyTooLarge)) {
      return Fail("INPUT", msg::ResponseSize);
    }
    return Fail("NETWORK", msg::Request);
  }
  zantor::platform::http::Response& r = resp.value();
  auto closeBody = zantor::runtime::Defer([b = r.body] { b->Close(); });

  const uint64_t limit = static_cast<uint64_t>(req.MaxBodyBytes);
  if (r.contentLength && *r.contentLength > limit) return Fail("INPUT", msg::ResponseSize);
  std::string body;
  bool tooLarge = false;
  if (Error e = ReadLimited(*r.body, r.contentLength.value_or(0), limit, body, tooLarge)) {
    return Fail("NETWORK", msg::ResponseRead);
  }
  if (tooLarge) return Fail("INPUT", msg::ResponseSize);
  if (!zantor::platform::json::IsValidUtf8(body)) return Fail("INPUT", msg::UTF8);

  Response out;
  out.OK = true;
  out.Status = r.statusCode;
  out.Body = std::move(body);
  std::map<std::string, std::vector<std::string>> kept;
  for (const auto& [name, value] : r.header.Fields()) {
    std::string lower = Lower(name);
    if (AllowedResponseHeader(lower)) kept[lower].push_back(value);
  }
  for (auto& [name, values] : kept) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined += "; ";
      joined += values[i];
    }
    if (joined.size() <= kMaxResponseHeaderBytes) out.Headers[name] = std::move(joined);
  }
  return out;
}

}  // namespace quaylet
