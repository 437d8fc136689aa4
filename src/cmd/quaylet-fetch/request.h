// The fetch command: one JSON request on standard input, one JSON answer on
// standard output. This header holds the request and answer records, the
// limits, the fixed answer texts, and the steps of the command that tests
// drive directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace quaylet {

inline constexpr size_t kMaxInputBytes = 20971520;  // 20 MiB
inline constexpr size_t kMaxURLBytes = 16384;
inline constexpr size_t kMaxRequestBodyBytes = 524288;  // 512 KiB
inline constexpr size_t kMaxHeaders = 64;
inline constexpr size_t kMaxHeaderNameBytes = 128;
inline constexpr size_t kMaxHeaderValueBytes = 16384;
inline constexpr int64_t kDefaultTimeoutMs = 15000;
inline constexpr int64_t kMaxTimeoutMs = 120000;
inline constexpr int64_t kDefaultMaxBodyBytes = 4194304;  // 4 MiB
inline constexpr int64_t kMaxMaxBodyBytes = 16777216;     // 16 MiB
inline constexpr size_t kMaxResponseHeaderBytes = 16384;
inline constexpr std::string_view kDefaultProxyName = "quaylet-fetch";
// The structural bounds of a proxy map: values at any depth and levels of
// nesting (the map itself the first). Real maps hold tens of values a few
// levels deep; a map past these is refused as an invalid configuration
// without ever being held whole, so its size costs neither memory nor time.
inline constexpr size_t kMaxProxyValues = 16384;
inline constexpr size_t kMaxProxyDepth = 16;
// And the bytes of its keys and texts. The same bound holds for the headers
// map, where 64 entries of the longest accepted name and value stay below
// it.
inline constexpr size_t kMaxProxyTextBytes = size_t{2} << 20;
// Records the request's JSON may take (one per value and per key): far above
// any request the checks accept, and it bounds what a request made of
// thousands of repeated keys can cost.
inline constexpr size_t kMaxRequestNodes = size_t{1} << 18;

// The answer texts.
namespace msg {
inline constexpr std::string_view InputTooLarge = "Request input exceeds the allowed size";
inline constexpr std::string_view InvalidJSON = "Request input is invalid JSON";
inline constexpr std::string_view OnlyOne = "Only one request is supported";
inline constexpr std::string_view Method = "Only GET and POST are supported";
inline constexpr std::string_view URL = "A valid request URL is required";
inline constexpr std::string_view Account =
    "HTTP account request is outside the permitted brand origin or route";
inline constexpr std::string_view HTTPS = "HTTPS is required for this request";
inline constexpr std::string_view Subscription = "HTTP subscriptions only support GET without a body";
inline constexpr std::string_view Size = "Request size or method is invalid";
inline constexpr std::string_view Timeout = "Timeout is outside the supported range";
inline constexpr std::string_view Limit = "Response limit is outside the supported range";
inline constexpr std::string_view Headers = "Request headers are invalid";
inline constexpr std::string_view SubscriptionHeaders = "HTTP subscription headers are restricted";
inline constexpr std::string_view Listener = "Proxy types requiring a local listener are unavailable";
inline constexpr std::string_view UnsafeProxy = "Proxy must verify certificates and use its own dialer";
inline constexpr std::string_view ProxyConfig = "Proxy configuration is invalid";
inline constexpr std::string_view TLS = "TLS certificate verification failed";
inline constexpr std::string_view Request = "The request could not be completed";
inline constexpr std::string_view ResponseSize = "Response exceeds the allowed size";
inline constexpr std::string_view ResponseRead = "The response could not be read";
inline constexpr std::string_view UTF8 = "Response is not valid UTF-8";
inline constexpr std::string_view Fault = "Request configuration is invalid";
}  // namespace msg

struct Request {
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::optional<zantor::platform::json::Map> Proxy;
  // Set by the decoder for a headers map or a proxy map past the bounds it
  // reads them within; the map itself is then not kept.
  bool TooManyHeaders = false;
  bool HeadersTooLong = false;
  bool ProxyTooLarge = false;
  int64_t TimeoutMS = 0;
  int64_t MaxBodyBytes = 0;
  bool AllowHTTPSubscription = false;
  bool AllowHTTPAccount = false;
  std::string Brand;
};

struct Failure {
  std::string Code;
  std::string Message;
};

// A response body. A body of many MiB is read straight into this storage,
// which is neither zeroed first nor copied afterwards (a std::string could
// only grow by filling or appending).
class BodyText {
 public:
  BodyText() = default;
  BodyText(std::string_view s) { assign(s); }  // NOLINT: a body is text
  BodyText(const BodyText& o) { assign(o.view()); }
  BodyText(BodyText&& o) noexcept = default;
  BodyText& operator=(const BodyText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  BodyText& operator=(BodyText&& o) noexcept = default;
  BodyText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }

  std::string_view view() const { return {data_.get(), size_}; }
  char* data() { return data_.get(); }
  operator std::string_view() const { return view(); }  // NOLINT
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for at least cap bytes in all; false when memory runs out.
  bool Reserve(size_t cap);
  size_t Capacity() const { return cap_; }
  // The free room after the bytes so far; Commit(n) adds n bytes written
  // there.
  char* End() { return data_.get() + size_; }
  void Commit(size_t n) { size_ += n; }

 private:
  void assign(std::string_view s);
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

struct Response {
  bool OK = false;
  int Status = 0;
  std::map<std::string, std::string> Headers;
  BodyText Body;
  int64_t ElapsedMS = 0;
  std::optional<Failure> Error;
};

Response Fail(std::string_view code, std::string_view message);

// The request after its checks: what the fetch run needs.
struct CheckedRequest {
  // When fetch began: elapsedMs counts from here.
  std::chrono::steady_clock::time_point Started;
  std::string Method;  // "GET" or "POST"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int64_t TimeoutMS = 0;
  int64_t MaxBodyBytes = 0;
  zantor::platform::json::Map Proxy;
};

// The fetch run: builds the proxy, performs the request, answers.
using FetchRun = std::function<Response(const zantor::runtime::Context&, const CheckedRequest&)>;

// Decodes one request (keys matched without regard to case, unknown keys
// refused). The error is only a reason for the answer's "invalid JSON".
zantor::runtime::Result<Request> DecodeRequest(const zantor::platform::json::Node& root);

// Reads and checks the whole input, then runs the fetch.
Response ReadAndFetch(const zantor::runtime::Context& ctx, std::string_view input, const FetchRun& run);

// The first half of ReadAndFetch: the decoded request, or the answer when
// the input is refused. Nothing of it refers to the input, so a caller can
// free the input before the fetch.
std::variant<Request, Response> ReadRequest(std::string_view input);

// The checks of one request, then the fetch run. Faults inside become the
// "Request configuration is invalid" answer; elapsedMs is set on every way
// out.
Response Fetch(const zantor::runtime::Context& ctx, Request req, const FetchRun& run);

// False when the value, at any depth, switches certificate checks off or
// names another dialer, interface or routing mark. Explicitly-off check
// switches are rewritten to the boolean false, and dialer settings that name
// none to null.
bool SafeProxy(zantor::platform::json::Value& v);
// False for an ssh map that pins no server host key: every key the option
// decoder's matching reads as host-key must hold a non-empty list, and one
// must be there.
bool PinsHostKey(const zantor::platform::json::Value& v);
bool ExplicitFalse(const zantor::platform::json::Value& v);

// A failure answer line, newline included, built without the heap: for the
// moments when memory may have run out, or another task may hold the
// allocator's lock. code and message are the fixed texts of this file (none
// needs escaping); elapsedMs as given.
struct FixedLine {
  char bytes[192];
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
FixedLine FailureLine(std::string_view code, std::string_view message, int64_t elapsedMs);

// Writes the one answer line of the run: what answer() gives, quoted, then a
// newline, through emit. Whatever escapes answer() or the quoting (memory
// for the request, its proxy map or the quoted body ran out, say) still ends
// in exactly one line: the "Request configuration is invalid" answer, made
// without taking memory.
void AnswerOnce(const std::function<Response()>& answer, const std::function<void(std::string_view)>& emit);

// The answer as one JSON line (without the newline).
std::string WriteAnswer(const Response& r);
// The same text handed out in pieces, for answers too large to build twice;
// end (a newline, say) is added to the last piece. A small answer is one
// piece.
void StreamAnswer(const Response& r, const std::function<void(std::string_view)>& emit,
                  std::string_view end = {});

// The brand origins of the account mode (deployment settings).
struct BrandOrigins {
  std::string Tolvin;
  std::string Brenhaxel;
};
const BrandOrigins& Origins();
void SetOriginsForTest(BrandOrigins o);

}  // namespace quaylet
