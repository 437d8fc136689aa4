/*
 * Tests the gost websocket layer over a real TCP pair, with a thread playing the server by hand.
 * One test looks at the TLS settings and at an upgrade that fails; the other completes the
 * upgrade, runs an smux session over the frames and follows a close down to the TCP connection.
 */
#include "transport/gost/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/websocket.h"
#include "platform/net/tcp.h"
#include "protocol/smux/session.h"
#include "protocol/smux/stream_pair.h"
#include "transport/vmess/websocket.h"

namespace zantor::transport::gost {
namespace {

namespace pnet = platform::net;
using namespace std::chrono_literals;

TEST(GostWebsocket, AHostHeaderNamesTheTLSServer) {
  Option o;
  o.Host = "front.example";
  o.TLS = true;
  auto cfg = WebsocketTLSConfig(o);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ((*cfg)->serverName, "front.example");
  EXPECT_EQ((*cfg)->nextProtos, std::vector<std::string>{"http/1.1"});
  // The lower-case name must still be recognised as the Host header.
  o.Headers = {{"host", "real.example"}};
  cfg = WebsocketTLSConfig(o);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->serverName, "real.example");
  // Without TLS the TLS keys are not looked at: a pin that is no pin does
  // not fail the upgrade's setup.
  o.TLS = false;
  o.Fingerprint = "not a pin";
  auto [a, b] = protocol::smux::testing::TcpPair();
  // Reads the request up to its blank line and hangs up, so the upgrade fails for a reason that
  // has nothing to do with TLS.
  std::thread server([b = b] {
    std::string head;
    uint8_t c;
    while (!head.ends_with("\r\n\r\n") && !b->Read({&c, 1}).err) head.push_back(char(c));
    b->Close();
  });
  auto r = NewGostWebsocket(runtime::Background(), a, o);
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().find("fingerprint"), std::string::npos) << r.error().Text();
  a->Close();
}

// The server side of the plug-in: the upgrade answered by hand, then an
// smux session over the websocket frames; its stream echoes.
TEST(GostWebsocket, MuxCarriesOneStreamAndClosingEndsEverything) {
  auto [a, b] = protocol::smux::testing::TcpPair();
  std::string head;
  std::string echoed;
  runtime::Error streamEnd;
  // The request is read byte by byte so that nothing behind its blank line is swallowed, since
  // that already belongs to the websocket.
  std::thread server([&, b = b] {
    uint8_t c;
    while (!head.ends_with("\r\n\r\n") && !b->Read({&c, 1}).err) head.push_back(char(c));
    auto at = head.find("Sec-WebSocket-Key: ");
    // The header name with its colon and space is 19 characters, and the key is 16 bytes in
    // base64, hence 24.
    std::string key = head.substr(at + 19, 24);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         common::net::GetWebSocketSecAccept(key) + "\r\n\r\n";
    b->Write(runtime::AsBytes(answer));
    auto s = protocol::smux::Session::Server(vmess::NewWebsocketConn(b));
    ASSERT_TRUE(s.ok());
    auto st = (*s)->AcceptStream();
    ASSERT_TRUE(st.ok());
    uint8_t buf[4];
    if (!runtime::ReadFull(**st, buf).err) {
      echoed.assign(buf, buf + 4);
      (*st)->Write(buf);
    }
    // The client's close reaches the stream as its end.
    (*st)->SetReadDeadline(runtime::DeadlineAfter(10s));
    streamEnd = (*st)->Read(buf).err;
    (*s)->Close();
  });
  Option o;
  o.Host = "ws.example";
  o.Path = "/relay";
  o.Headers = {{"x-custom-header", "1"}};
  o.Mux = true;
  auto c = NewGostWebsocket(runtime::Background(), a, o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(runtime::AsBytes("ping")).err);
  uint8_t buf[4];
  (*c)->SetReadDeadline(runtime::DeadlineAfter(10s));
  ASSERT_FALSE(runtime::ReadFull(**c, buf).err);
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  // The close has to come before the join, because the server's last read waits for it. The join
  // in turn comes before the checks on head, echoed and streamEnd, which the server thread writes.
  EXPECT_FALSE((*c)->Close());
  server.join();
  EXPECT_TRUE(head.starts_with("GET /relay HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nX-Custom-Header: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: ws.example\r\n"), std::string::npos) << head;
  EXPECT_EQ(echoed, "ping");
  EXPECT_TRUE(runtime::Is(streamEnd, runtime::ErrEOF)) << streamEnd.Text();
  // The TCP connection beneath is closed too.
  EXPECT_TRUE(a->Write(runtime::AsBytes("x")).err);
}

}  // namespace
}  // namespace zantor::transport::gost
