#include "transport/pellor/pellor.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace zantor::transport::pellor {
namespace {

namespace json = platform::json;

// The whole configuration the runtime reads: its local listener with our
// credentials, the server with the user's identity, the stream settings as
// given, written as one line with the characters that could end a text
// escaped.
TEST(PellorConfig, Text) {
  XhttpReality x;
  x.path = "/a<b>&c";
  x.host = "srv";
  x.mode = "auto";
  x.serverName = "srv";
  x.publicKey = "key";
  x.shortId = "abcd";
  x.fingerprint = "chrome";
  x.spiderX = "/";
  Endpoint e{"srv", 443, "u", StreamSettings(x)};
  auto text = ConfigText(e, 4321, "pw");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("inbounds":[{"listen":"127.0.0.1","port":4321,"protocol":"socks","settings":{"accounts":[{"pass":"pw","user":"quaylets"}],"auth":"password","udp":false},"tag":"socks-in"}])"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("settings":{"vnext":[{"address":"srv","port":443,"users":[{"id":"u","level":0}]}]})"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("path":"/a\u003cb\u003e\u0026c")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("streamSettings":{"network":"xhttp","realitySettings":)"), std::string::npos) << *text;
  EXPECT_TRUE(text->starts_with(R"({"inbounds":)")) << *text;
  EXPECT_EQ(text->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zantor::transport::pellor
