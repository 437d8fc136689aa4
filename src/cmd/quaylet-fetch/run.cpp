// The fetch run: build the proxy from the checked map, send the one request
// through it, and turn the outcome into the answer.
#include "cmd/quaylet-fetch/run.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "adapter/parser.h"
#include "component/http/http.h"
#include "component/proxydialer/proxydialer.h"
#include "platform/http/http.h"
#include "platform/json/writer.h"
#include "platform/jsontext/quote.h"
#include "runtime/scope.h"
#include "runtime/task.h"
#include "runtime/timer.h"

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
void AdviseHugePages(char* data, size_t size) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

constexpr size_t kFirstRead = 64 * 1024;
// The most one read asks for: the UTF-8 check that follows each read finds
// the bytes still in the processor's cache.
constexpr size_t kMostPerRead = 256 * 1024;

// Reads the whole body straight into out, but never more than limit + 1
// bytes: tooLarge when more than limit arrive. The declared length (already
// within the limit) sizes the storage up front. UTF-8 is checked as the
// bytes arrive, while they are still in the cache: validUtf8 tells the
// verdict on the whole body.
Error ReadLimited(zantor::runtime::Reader& body, uint64_t declared, uint64_t limit, BodyText& out,
                  bool& tooLarge, bool& validUtf8) {
  const size_t most = static_cast<size_t>(limit) + 1;
  size_t checked = 0;
  bool bad = false;
  auto grow = [&](size_t cap) {
    if (!out.Reserve(cap)) return false;
    AdviseHugePages(out.data(), out.Capacity());
    return true;
  };
  // One byte past the declared length, so the end of the body is seen
  // without growing the storage.
  size_t first =
      declared ? static_cast<size_t>(std::min<uint64_t>(declared + 1, most)) : std::min(kFirstRead, most);
  if (!grow(first)) return zantor::runtime::Error::New("response body: out of memory");
  for (;;) {
    if (out.size() == out.Capacity() && !grow(std::min(std::max(2 * out.Capacity(), kFirstRead), most))) {
      return zantor::runtime::Error::New("response body: out of memory");
    }
    auto rr = body.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.End()),
                                           std::min(out.Capacity() - out.size(), kMostPerRead)));
    if (rr.err) {
      if (!Is(rr.err, zantor::runtime::ErrEOF)) return rr.err;
      validUtf8 = !bad && checked == out.size();
      return {};
    }
    out.Commit(rr.n);
    if (out.size() > limit) {
      tooLarge = true;
      return {};
    }
    if (!bad) checked += zantor::platform::jsontext::ValidUtf8Prefix(out.view().substr(checked), bad);
  }
}

}  // namespace

Response RunFetch(const zantor::runtime::Context& parent, const CheckedRequest& req,
                  std::chrono::steady_clock::time_point deadline, const std::function<void()>& bodyBegins) {
  // The deadline covers building the proxy too: a map can make that slow
  // (many tasks to start, say), and the caller's time runs all the same.
  auto parsed = zantor::adapter::ParseProxy(req.Proxy);
  if (!parsed) {
    // A task that could not start while the proxy was built (a userspace
    // stack's, say) tells of a machine out of threads, not of a wrong map:
    // the answer of a dial whose task cannot start.
    if (zantor::runtime::Is(parsed.error(), zantor::runtime::ErrNoTask)) return Fail("NETWORK", msg::Request);
    return Fail("INPUT", msg::ProxyConfig);
  }
  zantor::constant::ProxyPtr proxy = std::move(parsed).value();

  // The proxy is closed on every way out, a fault included.
  auto closeProxy = zantor::runtime::Defer([proxy] { proxy->Close(); });
  // Building the proxy is the one step before the dial that outside input
  // drives; a signal that came meanwhile ends the request now.
  if (parent.Err()) return Fail("NETWORK", msg::Request);

  // The request's deadline needs the timer thread: a process that cannot
  // start it (out of threads) could not keep the deadline, and the request
  // ends here as any other failure to start a task does.
  if (zantor::runtime::StartTimers()) return Fail("NETWORK", msg::Request);
  auto [ctx, cancel] = zantor::runtime::WithDeadline(parent, deadline);
  auto cancelOnReturn = zantor::runtime::Defer(cancel);

  http::HeaderMap headers;
  for (const auto& [name, value] : req.Headers) headers[name].push_back(value);
  auto dialer = zantor::component::proxydialer::New(proxy, false);
  http::DialFunc dial = [dialer](const zantor::runtime::Context& c, const std::string& network,
                                 const std::string& address) {
    return dialer->DialContext(c, network, address);
  };
  // Only the fields the answer may carry are held, and of each name no
  // more than its joined value may hold plus the one field that overflows
  // it (so the loop below still sees it too long and drops it): a head of a
  // megabyte of tiny fields costs no more than its own bytes.
  auto joinedLength = std::make_shared<std::map<std::string, size_t>>();
  auto keep = [joinedLength](std::string_view name, std::string_view value) {
    std::string lower = Lower(name);
    if (!AllowedResponseHeader(lower)) return false;
    auto [it, first] = joinedLength->try_emplace(std::move(lower), value.size());
    if (first) return true;
    if (it->second > kMaxResponseHeaderBytes) return false;
    it->second += 2 + value.size();
    return true;
  };
  auto resp = http::HttpRequest(ctx, req.URL, req.Method, headers, req.Body,
                                {http::WithDialer(dial), http::WithNoRedirects(), http::WithDisabledKeepAlives(),
                                 http::WithResponseHeaderFilter(keep)});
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
  if (bodyBegins) bodyBegins();
  BodyText body;
  bool tooLarge = false, validUtf8 = false;
  if (Error e = ReadLimited(*r.body, r.contentLength.value_or(0), limit, body, tooLarge, validUtf8)) {
    return Fail("NETWORK", msg::ResponseRead);
  }
  if (tooLarge) return Fail("INPUT", msg::ResponseSize);
  if (!validUtf8) return Fail("INPUT", msg::UTF8);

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
