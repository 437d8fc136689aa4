/*
 * Runs HttpRequest against a local scripted peer that sends one canned answer and closes. Origin
 * builds the peer's script and hands back its address and the request head it recorded, so a test
 * can compare the bytes on the wire with the arguments it passed. One test uses its own dial
 * function to count connections, while the other leaves the dialer out and looks at failures.
 */
#include "component/http/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"

namespace zantor::component::http {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

// Records the request head and answers (at once, without reading, with
// atOnce), then closes.
class Origin {
 public:
  explicit Origin(std::string answer, bool atOnce = false) : peer_({script(std::move(answer), atOnce)}) {}
  std::string Request() {
    // The wait comes first because the peer records on its own schedule; reading earlier could
    // return a partial head.
    peer_.WaitFinished(1);
    return peer_.Received(0);
  }
  std::string Addr() const { return peer_.Addr().String(); }

 private:
  static net::nettest::PeerScript script(std::string answer, bool atOnce) {
    net::nettest::PeerScript s;
    // The blank line ends the request head, so the answer goes out only after the whole head has
    // been recorded. With atOnce this step is left out and the answer is sent whatever the client
    // says first.
    if (!atOnce) s.push_back(net::nettest::ReadUntil("\r\n\r\n"));
    s.push_back(net::nettest::Send(std::move(answer)));
    s.push_back(net::nettest::Close());
    return s;
  }
  net::nettest::ScriptedPeer peer_;
};

TEST(HttpRequest, HeadersMethodAndRedirects) {
  Origin o("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  int dials = 0;
  DialFunc dial = [&](const runtime::Context& ctx, const std::string& network,
                      const std::string& address) -> runtime::Result<net::ConnPtr> {
    // Counted on every call, so a followed redirect would show up as a second dial.
    ++dials;
    EXPECT_EQ(network, "tcp");
    // The parse result is dereferenced unchecked, which holds because the URL is built from the
    // peer's numeric address and port.
    auto c = net::DialTcp(ctx, *net::AddrPort::Parse(address));
    if (!c) return c.error();
    return net::ConnPtr(*c);
  };
  // Method and field names are passed in lower case on purpose: the checks below expect POST,
  // Content-Type and X-Multi on the wire. The user info in the URL has to turn into an
  // Authorization field.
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
  // Two values under one name travel as two field lines in their given order, not joined by a
  // comma.
  EXPECT_NE(got.find("\r\nX-Multi: a\r\nX-Multi: b\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << got;
  // The single empty user-agent value suppresses the field altogether, rather than sending it
  // blank.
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
    // The caller closes the body even though the test doesn't read it.
    r->body->Close();
  }
  // A peer that does not speak TLS fails the handshake, and that is not a
  // certificate failure.
  Origin o("HTTP/1.1 400 Bad Request\r\n\r\n", true);
  // The peer was built with atOnce, so plain HTTP text arrives where the client expects a TLS
  // handshake record.
  auto t = HttpRequest(runtime::Background(), "https://" + o.Addr() + "/", "GET", {}, "");
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().HasKind(runtime::ErrorKind::Certificate)) << t.error().Text();
}

}  // namespace
}  // namespace zantor::component::http
