// The whole request check: arbitrary standard-input bytes through decoding
// and every check to an answer, with a fetch run that answers success
// without touching the network. Whatever reaches the run must satisfy what
// the checks promise, and every answer must be one line of valid JSON that
// carries one of the fixed failures or the run's success.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "../common/check.h"
#include "cmd/quaylet-fetch/request.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace json = zantor::platform::json;

namespace {

bool hasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

quaylet::Response stubRun(const zantor::runtime::Context&, const quaylet::CheckedRequest& r) {
  fuzzing::Check(r.Method == "GET" || r.Method == "POST");
  fuzzing::Check(!r.URL.empty() && r.URL.size() <= quaylet::kMaxURLBytes);
  fuzzing::Check(r.Body.size() <= quaylet::kMaxRequestBodyBytes);
  fuzzing::Check(r.Method == "POST" || r.Body.empty());
  fuzzing::Check(r.TimeoutMS >= 1 && r.TimeoutMS <= quaylet::kMaxTimeoutMs);
  fuzzing::Check(r.MaxBodyBytes >= 1 && r.MaxBodyBytes <= quaylet::kMaxMaxBodyBytes);
  fuzzing::Check(r.Headers.size() <= quaylet::kMaxHeaders);
  for (const auto& [name, value] : r.Headers) {
    fuzzing::Check(name.size() <= quaylet::kMaxHeaderNameBytes &&
                   value.size() <= quaylet::kMaxHeaderValueBytes);
    fuzzing::Check(!hasControl(name) && !hasControl(value));
    fuzzing::Check(!name.empty() && name.find_first_of(" \t:\x7f") == std::string::npos);
    for (char c : name)
      fuzzing::Check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
    for (char c : value) {
      auto b = static_cast<unsigned char>(c);
      fuzzing::Check(b >= 0x20 || b == '\t');
      fuzzing::Check(b != 0x7f);
    }
  }
  fuzzing::Check(r.Proxy.count("name") == 1);
  auto t = r.Proxy.find("type");
  fuzzing::Check(t == r.Proxy.end() || !t->second.AsText() || *t->second.AsText() != "qz");
  // The map handed on is safe as it stands: the rewrite of explicit-off
  // switches is final, so a second check changes nothing and passes.
  json::Value again(r.Proxy);
  fuzzing::Check(quaylet::SafeProxy(again));
  quaylet::Response ok;
  ok.OK = true;
  ok.Status = 200;
  ok.Body = "ok";
  return ok;
}

const std::set<std::string_view>& requestMessages() {
  namespace m = quaylet::msg;
  static const std::set<std::string_view> s = {m::InputTooLarge,
                                               m::InvalidJSON,
                                               m::OnlyOne,
                                               m::Method,
                                               m::URL,
                                               m::Account,
                                               m::HTTPS,
                                               m::Subscription,
                                               m::Size,
                                               m::Timeout,
                                               m::Limit,
                                               m::Headers,
                                               m::SubscriptionHeaders,
                                               m::Listener,
                                               m::UnsafeProxy,
                                               m::ProxyConfig,
                                               m::Fault};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quaylet::Response r = quaylet::ReadAndFetch(zantor::runtime::Background(), input, stubRun);
  if (r.OK) {
    fuzzing::Check(!r.Error && r.Status == 200);
  } else {
    fuzzing::Check(r.Error && r.Error->Code == "INPUT" && requestMessages().count(r.Error->Message) == 1);
  }
  std::string line = quaylet::WriteAnswer(r);
  fuzzing::Check(line.find('\n') == std::string::npos);
  fuzzing::Check(line.find('<') == std::string::npos && line.find('>') == std::string::npos &&
                 line.find('&') == std::string::npos);
  auto doc = json::Read(line);
  fuzzing::Check(doc.ok() && doc->Root().IsMap());
  return 0;
}
