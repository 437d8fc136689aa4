/*
 * Checks how VMess options turn into an adapter and what a failed dial reports, without needing a
 * server. buildVmess lays extra JSON over a fixed base map and takes it through DecodeOption and
 * NewVmess, so field names, defaults and refusals are tested together. The results are read
 * through the adapter's settings accessors; the last test instead dials a loopback port and looks
 * at the error text.
 */
#include "adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include "adapter/outbound/parse.h"
#include "log/log.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

// extra goes in before the closing brace, so it must be empty or start with a comma. It may repeat
// a key of the base map: the cipher cases rely on the later value replacing "auto".
Result<std::shared_ptr<Vmess>> buildVmess(const std::string& extra) {
  auto v = platform::json::ReadValue(
      R"({"type":"vmess","name":"v","server":"proxy.example.test","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto")" +
      extra + "}");
  if (!v) return v.error();
  VmessOption o;
  if (Error e = DecodeOption(*v->AsMap(), BasicOption{}, &o)) return e;
  return NewVmess(o);
}

// Covers the precedence rules of NewVmess, one map per row. For the row with network "WS", the
// name is lowered to "ws", the header "host" is matched as "Host" and supplies the TLS name, and
// the configured h2 gives way to http/1.1. The next row adds a servername, which beats the header.
TEST(Vmess, OptionsSelectCipherTransportAndUdpEncoding) {
  log::SetOutput(nullptr);
  struct Case {
    std::string extra;
    int security;
    bool xudp, packetAddr;
    // The default is the base map's server, the last fallback for the TLS name. It is checked in
    // rows without tls as well, because the TLS settings are built either way.
    std::string tlsHost = "proxy.example.test";
    std::vector<std::string> alpn = {};
  } cases[] = {
      {"", 3, false, false},
      {R"(,"cipher":"CHACHA20-POLY1305")", 4, false, false},
      {R"(,"cipher":"zero")", 5, false, false},
      {R"(,"packet-encoding":"xudp")", 3, true, false},
      {R"(,"packet-encoding":"packet")", 3, false, true},
      {R"(,"packet-encoding":"packetaddr","xudp":true)", 3, true, false},
      {R"(,"packet-addr":true)", 3, false, true},
      {R"(,"packet-addr":true,"xudp":true)", 3, true, false},
      {R"(,"tls":true,"servername":"front.example.test","alpn":["h2"])",
       3,
       false,
       false,
       "front.example.test",
       {"h2"}},
      {R"(,"network":"WS","tls":true,"alpn":["h2"],"ws-opts":{"headers":{"host":"cdn.example.test"}})",
       3,
       false,
       false,
       "cdn.example.test",
       {"http/1.1"}},
      {R"(,"network":"ws","tls":true,"servername":"sni.example.test","ws-opts":{"headers":{"Host":"cdn.example.test"}})",
       3,
       false,
       false,
       "sni.example.test",
       {"http/1.1"}},
      // HTTP/2 and the gRPC tunnel offer h2 alone; the network is matched
      // in any letter case.
      {R"(,"network":"H2","tls":true,"alpn":["http/1.1"])", 3, false, false, "proxy.example.test", {"h2"}},
      {R"(,"network":"GRPC","tls":true)", 3, false, false, "proxy.example.test", {"h2"}},
      {R"(,"network":"http","tls":true,"alpn":["x"])", 3, false, false, "proxy.example.test", {"x"}},
  };
  for (const auto& c : cases) {
    auto a = buildVmess(c.extra);
    // Stops the test on a refusal, since the checks below dereference the result.
    ASSERT_TRUE(a.ok()) << c.extra << ": " << a.error().Text();
    EXPECT_EQ((*a)->Client()->security, c.security) << c.extra;
    EXPECT_EQ((*a)->XUDPEncoding(), c.xudp) << c.extra;
    EXPECT_EQ((*a)->PacketAddrEncoding(), c.packetAddr) << c.extra;
    EXPECT_EQ((*a)->TLSSettings().Host, c.tlsHost) << c.extra;
    EXPECT_EQ((*a)->TLSSettings().NextProtos, c.alpn) << c.extra;
    EXPECT_EQ((*a)->Type(), constant::AdapterType::Vmess);
    EXPECT_TRUE((*a)->SupportUOT());
  }
  // Without tls the websocket settings still carry host, port and path. The header given as "x-a"
  // is found as "X-A" because names are stored in canonical form.
  auto ws = buildVmess(R"(,"network":"ws","ws-opts":{"path":"/v","headers":{"x-a":"1"}})");
  auto wc = (*ws)->WebsocketSettings();
  EXPECT_EQ(wc.Host, "proxy.example.test");
  EXPECT_EQ(wc.Port, "443");
  EXPECT_EQ(wc.Path, "/v");
  EXPECT_FALSE(wc.TLS);
  EXPECT_FALSE(wc.Headers.Get("X-A").empty());

  // Each map decodes but is refused by NewVmess. Whole texts are compared, so a prefix added on
  // the way out would fail the test.
  struct Bad {
    std::string extra, error;
  } bad[] = {
      {R"(,"cipher":"rc4")", "vmess: unsupported security type: rc4"},
      {R"(,"network":"xhttp","xhttp-opts":{"download-settings":{"port":1}})",
       "vmess xhttp download-settings is not supported"},
      {R"(,"network":"XHTTP","xhttp-opts":{"mode":"bogus"})", "xhttp mode bogus is not implemented yet"},
  };
  for (const auto& b : bad) {
    auto a = buildVmess(b.extra);
    ASSERT_FALSE(a.ok()) << b.extra;
    EXPECT_EQ(a.error().Text(), b.error);
  }
}

TEST(Vmess, HTTPNetworkSettings) {
  auto h2 = buildVmess(R"(,"network":"h2","h2-opts":{"path":"/p"})");
  ASSERT_TRUE(h2.ok()) << h2.error().Text();
  // No host is given in h2-opts, so this is the default filled in while building.
  EXPECT_EQ((*h2)->H2Settings().Hosts, std::vector<std::string>{DefaultHTTP2Host});
  EXPECT_EQ((*h2)->H2Settings().Path, "/p");
  auto http = buildVmess(R"(,"network":"http","http-opts":{"method":"PUT","path":["/a"],"headers":{"Host":["h.example"]}})");
  ASSERT_TRUE(http.ok()) << http.error().Text();
  auto hc = (*http)->HTTPSettings();
  // The connection host stays the server even though a Host header is configured; that header is
  // kept apart and checked below.
  EXPECT_EQ(hc.Host, "proxy.example.test");
  EXPECT_EQ(hc.Method, "PUT");
  EXPECT_EQ(hc.Path, std::vector<std::string>{"/a"});
  EXPECT_EQ(hc.Headers.at("Host"), std::vector<std::string>{"h.example"});
}

// The hash key differs between processes, so no fixed id can be expected. The test compares ids
// with zero and with each other instead.
TEST(Vmess, XUDPGlobalIDFromTheSource) {
  Metadata m;
  EXPECT_EQ(XUDPGlobalID(m), protocol::vmess::GlobalID{});
  m.SrcIP = platform::net::IP::V4(10, 0, 0, 1);
  EXPECT_EQ(XUDPGlobalID(m), protocol::vmess::GlobalID{}) << "no port";
  m.SrcPort = 5000;
  auto id = XUDPGlobalID(m);
  EXPECT_NE(id, protocol::vmess::GlobalID{});
  // The same source must give the same id for as long as the process runs.
  EXPECT_EQ(XUDPGlobalID(m), id);
  // The port is part of the hashed text, so changing it alone must change the id.
  m.SrcPort = 5001;
  EXPECT_NE(XUDPGlobalID(m), id);
}

TEST(Vmess, DialFailureNamesTheServer) {
  auto a = buildVmess("");
  auto v = platform::json::ReadValue(
      R"({"type":"vmess","name":"v","server":"127.0.0.1","port":1,"uuid":"x","cipher":"none"})");
  VmessOption o;
  Error de = DecodeOption(*v->AsMap(), BasicOption{}, &o);
  ASSERT_FALSE(de) << de.Text();
  auto p = NewVmess(o);
  // Building succeeds although nothing is expected to listen on port 1: NewVmess opens no
  // connection.
  ASSERT_TRUE(p.ok());
  Metadata m;
  m.Host = "example.com";
  m.DstPort = 80;
  // connect runs before the destination is used, so example.com is not looked up.
  auto c = (*p)->DialContext(runtime::Background(), m);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Text().starts_with("127.0.0.1:1 connect error: ")) << c.error().Text();

  // Inside the gRPC tunnel the TCP dial's failure names the server too.
  o.Network = "grpc";
  auto g = NewVmess(o);
  ASSERT_TRUE(g.ok());
  auto gc = (*g)->DialContext(runtime::Background(), m);
  ASSERT_FALSE(gc.ok());
  // The prefix appears twice: once from the dial inside the tunnel client and once from connect,
  // which wraps any failure it gets.
  EXPECT_TRUE(gc.error().Text().starts_with("127.0.0.1:1 connect error: 127.0.0.1:1 connect error: "))
      << gc.error().Text();
  // Close passes on the tunnel client's error, which must be empty even though no tunnel came up.
  EXPECT_FALSE((*g)->Close());
}

}  // namespace
}  // namespace zantor::adapter::outbound
