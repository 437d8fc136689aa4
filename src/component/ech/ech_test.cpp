/*
 * Checks how an ECH list and a raised version range reach the standard and the uTLS client
 * configuration. Stub sources stand in for the list look-up, and the tests compare what the
 * handling calls leave behind on success, with no Config, and on a failed fetch. The last test
 * hands a filled configuration to the standard client and expects a refusal.
 */
#include "component/ech/ech.h"

#include <gtest/gtest.h>

namespace zantor::component::ech {
namespace {

using Bytes = std::vector<uint8_t>;

// The source keeps asked as a raw pointer and writes through it on each call, so that string must
// outlive every use of the Config.
std::shared_ptr<Config> Fixed(Bytes list, std::string* asked = nullptr) {
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList = [list, asked](const Context&,
                                                       const std::string& name) -> Result<Bytes> {
    if (asked) *asked = name;
    return list;
  };
  return c;
}

TEST(EchConfig, VersionsAreRaisedToTls13) {
  // The two bounds are raised independently: 0x0301 to 0x0304 moves only the minimum, while 0 to
  // 0x0303 moves only the maximum.
  struct Case {
    uint16_t min, max, wantMin, wantMax;
  } cases[] = {
      {0x0303, 0, 0x0304, 0},  // zero is the library default and stays
      {0, 0x0303, 0, 0x0304}, {0x0301, 0x0304, 0x0304, 0x0304},
      {0, 0, 0, 0},           {0x0304, 0x0304, 0x0304, 0x0304},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.min << "-" << c.max);
    std::string asked;
    auto cfg = Fixed({1, 2, 3}, &asked);
    platform::utls::Config u;
    u.serverName = "example.com";
    u.minVersion = c.min;
    u.maxVersion = c.max;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(ClientHandleUTLS(cfg, runtime::Background(), u));
    EXPECT_EQ(asked, "example.com");
    EXPECT_EQ(u.encryptedClientHelloConfigList, (Bytes{1, 2, 3}));
    EXPECT_EQ(u.minVersion, c.wantMin);
    EXPECT_EQ(u.maxVersion, c.wantMax);

    platform::tls::Config t;
    t.serverName = "example.com";
    t.minVersion = c.min;
    t.maxVersion = c.max;
    ASSERT_FALSE(ClientHandle(cfg, runtime::Background(), t));
    EXPECT_EQ(t.encryptedClientHelloConfigList, (Bytes{1, 2, 3}));
    EXPECT_EQ(t.minVersion, c.wantMin);
    EXPECT_EQ(t.maxVersion, c.wantMax);
  }
}

TEST(EchConfig, AbsentConfigChangesNothing) {
  platform::tls::Config t;
  // A version below TLS 1.3 makes the check meaningful, since zero would stay zero even with a
  // Config present.
  t.minVersion = 0x0303;
  ASSERT_FALSE(ClientHandle(nullptr, runtime::Background(), t));
  EXPECT_EQ(t.minVersion, 0x0303);
  EXPECT_TRUE(t.encryptedClientHelloConfigList.empty());
  platform::utls::Config u;
  u.minVersion = 0x0303;
  ASSERT_FALSE(ClientHandleUTLS(nullptr, runtime::Background(), u));
  EXPECT_EQ(u.minVersion, 0x0303);
}

TEST(EchConfig, FetchErrorIsWrappedAndLeavesConfig) {
  const Error boom = Error::New("no HTTPS record");
  auto cfg = std::make_shared<Config>();
  cfg->GetEncryptedClientHelloConfigList = [&](const Context&, const std::string&) -> Result<Bytes> {
    return boom;
  };
  platform::utls::Config u;
  u.minVersion = 0x0303;
  // The list is filled beforehand so that a failed fetch which cleared or replaced it would show.
  u.encryptedClientHelloConfigList = {9};
  Error err = ClientHandleUTLS(cfg, runtime::Background(), u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "resolve ECH config error: no HTTPS record");
  // The wrapper adds its prefix to the text but keeps the original error findable as the cause.
  EXPECT_TRUE(runtime::Is(err, boom));
  EXPECT_EQ(u.minVersion, 0x0303);
  EXPECT_EQ(u.encryptedClientHelloConfigList, Bytes{9});
}

// The standard client cannot do ECH: with a list in place it refuses
// instead of connecting with the name in the clear.
TEST(EchConfig, StandardClientRefusesTheList) {
  platform::tls::Config t;
  t.serverName = "example.com";
  // Handling succeeds even here, because it stores the list without parsing it; the refusal comes
  // later, from the client.
  ASSERT_FALSE(ClientHandle(Fixed({0, 0}), runtime::Background(), t));
  // Reads end at once and writes are swallowed, so no handshake could complete over this
  // connection. Comparing the exact error below tells a deliberate refusal from a handshake that
  // merely broke off.
  class NoConn : public platform::net::Conn {
   public:
    platform::net::IoResult Read(std::span<uint8_t>) override { return {0, runtime::ErrEOF}; }
    platform::net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
    Error Close() override { return {}; }
    platform::net::Addr LocalAddr() const override { return {}; }
    platform::net::Addr RemoteAddr() const override { return {}; }
    Error SetDeadline(runtime::TimePoint) override { return {}; }
    Error SetReadDeadline(runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  };
  auto c = platform::tls::Conn::Client(std::make_shared<NoConn>(), t);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == platform::tls::ErrECHNotSupported());
}

}  // namespace
}  // namespace zantor::component::ech
