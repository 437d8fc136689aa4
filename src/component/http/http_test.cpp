#include "component/http/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/tcp.h"

namespace zantor::component::http {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// Accepts one connection, records the request head and answers.
class Origin {
 public:
  explicit Origin(std::string answer, bool atOnce = false) {
    listener_ = *net::ListenTcp({net::IP::V4(127, 0, 0, 1), 0});
    th_ = std::thread([this, answer, atOnce] {
      auto c = listener_->Accept();
      if (!c) return;
      std::string in;
      uint8_t buf[4096];
      while (!atOnce && in.find("\r\n\r\n") == std::string::npos) {
        auto r = (*c)->Read(buf);
        if (r.err) break;
        in.append(reinterpret_cast<char*>(buf), r.n);
      }
      {
        std::lock_guard lk(mu_);
        request_ = in;
      }
      (*c)->Write(runtime::AsBytes(answer));
      (*c)->Close();
    });
  }
  ~Origin() {
    listener_->Close();
    th_.join();
  }
  std::string Request() {
    std::lock_guard lk(mu_);
    return request_;
  }
  std::string Addr() const { return listener_->Addr().String(); }

 private:
  std::shared_ptr<net::TcpListener> listener_;
  std::thread th_;
  std::mutex mu_;
  std::string request_;
};

TEST(HttpRequest, HeadersMethodAndRedirects) {
  Origin o("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  int dials = 0;
  DialFunc dial = [&](const runtime::Context& ctx, const std::string& network,
                      const std::string& address) -> runtime::Result<net::ConnPtr> {
    ++dials;
    EXPECT_EQ(network, "tcp");
    auto c = net::DialTcp(ctx, *net::AddrPort::Parse(address));
    if (!c) return c.error();
    return net::ConnPtr(*c);
  };
  auto resp = HttpRequest(runtime::Background(), "http://u:p@" + o.Addr() + "/start", "post",
                          {{"content-type", {"text/plain"}}, {"user-agent", {""}}, {"x-multi", {"a", "b"}}},
                          "", {WithDialer(dial), WithNoRedirects(), WithDisabledKeepAlives()});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 302);
  EXPECT_EQ(resp->header.Get("location"), "/elsewhere");
  EXPECT_EQ(dials, 1);
  std::string got = o.Request();
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "POST /start HTTP/1.1");
  EXPECT_NE(got.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Multi: a\r\nX-Multi: b\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("User-Agent"), std::string::npos) << got;
}

TEST(HttpRequest, ErrorsOfItsSteps) {
  EXPECT_FALSE(HttpRequest(runtime::Background(), "not a url", "GET", {}, ""));
  // Without a dialer the engine's own dialer serves.
  {
    Origin direct("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto r = HttpRequest(runtime::Background(), "http://" + direct.Addr() + "/", "GET", {}, "");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->statusCode, 200);
    r->body->Close();
  }
  // A peer that does not speak TLS fails the handshake, and that is not a
  // certificate failure.
  Origin o("HTTP/1.1 400 Bad Request\r\n\r\n", true);
  auto t = HttpRequest(runtime::Background(), "https://" + o.Addr() + "/", "GET", {}, "");
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().HasKind(runtime::ErrorKind::Certificate)) << t.error().Text();
}

}  // namespace
}  // namespace zantor::component::http
