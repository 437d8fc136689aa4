// The whole path of one request, from the bytes of standard input to the
// first bytes the proxy receives: decoding, checks, the proxy parser and
// adapter, the fetch's HTTP client and the adapter's own request. Every
// address the request names is turned into a local sink before the run
// (the proxy's server and port, and the URL's host and port for proxies
// that connect straight to it), so nothing leaves the machine; the timeout
// is cut to a quarter of a second, so an input that runs for seconds (the
// per-input limit) is a fault of its own.
//
// The sink reads what arrives and checks any HTTP head in it: every line of
// a CONNECT or a request head must be a well-formed field, whatever the
// request's or the proxy map's headers held. The answer must be one of the
// fixed failures or a success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "../common/check.h"
#include "cmd/quaylet-fetch/request.h"
#include "cmd/quaylet-fetch/run.h"
#include "platform/json/value.h"

namespace json = zantor::platform::json;

namespace {

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// An HTTP/1.1 head as a client writes it: a request line, then fields of a
// token name, a colon and a value without CR, LF or NUL.
void checkHead(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return;  // cut short by the sink's limit
  std::string_view head = data.substr(0, end + 2);
  bool first = true;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    fuzzing::Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    if (first) {
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    fuzzing::Check(colon != std::string_view::npos && isToken(line.substr(0, colon)));
  }
}

// Accepts connections on 127.0.0.1 one after another; reads each until its
// head has ended, 64 KiB have come, or it has been quiet for 100 ms, then
// checks and closes it.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    fuzzing::Check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      while (data.size() < 65536 && data.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      for (std::string_view verb : {"CONNECT ", "GET ", "POST "}) {
        if (data.rfind(verb, 0) == 0) checkHead(data);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
};

Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}

quaylet::Response localRun(const zantor::runtime::Context& ctx, const quaylet::CheckedRequest& checked) {
  quaylet::CheckedRequest r = checked;
  r.TimeoutMS = std::min<int64_t>(r.TimeoutMS, 250);
  if (r.Proxy.count("server")) r.Proxy.insert_or_assign("server", json::Value("127.0.0.1"));
  if (r.Proxy.count("port")) r.Proxy.insert_or_assign("port", json::Value(sink().port()));
  auto u = boost::urls::parse_uri(r.URL);
  if (!u) return quaylet::Fail("INPUT", quaylet::msg::URL);
  boost::urls::url local(*u);
  local.set_host_ipv4(boost::urls::ipv4_address(0x7f000001));
  local.set_port_number(sink().port());
  r.URL = std::string(local.buffer());
  return quaylet::RunFetch(ctx, r, std::chrono::steady_clock::now() + std::chrono::milliseconds(r.TimeoutMS));
}

const std::set<std::string_view>& pathMessages() {
  namespace m = quaylet::msg;
  static const std::set<std::string_view> s = {
      m::InputTooLarge, m::InvalidJSON,  m::OnlyOne,      m::Method,       m::URL,
      m::Account,       m::HTTPS,        m::Subscription, m::Size,         m::Timeout,
      m::Limit,         m::Headers,      m::SubscriptionHeaders,           m::Listener,
      m::UnsafeProxy,   m::ProxyConfig,  m::TLS,          m::Request,      m::ResponseSize,
      m::ResponseRead,  m::UTF8,         m::Fault};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quaylet::Response r = quaylet::ReadAndFetch(zantor::runtime::Background(), input, localRun);
  if (r.OK) {
    fuzzing::Check(!r.Error && r.Status != 0);
  } else {
    fuzzing::Check(r.Error && pathMessages().count(r.Error->Message) == 1);
    fuzzing::Check(r.Error->Code == "INPUT" || r.Error->Code == "NETWORK" || r.Error->Code == "TLS");
  }
  return 0;
}
