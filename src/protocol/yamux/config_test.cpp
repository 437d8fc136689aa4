/*
 * Pins down the settings check, the error texts and matching rules, and the byte layout of a frame
 * header. The settings cases each start from a default Config, edit it and compare the text of the
 * first error, while the header test encodes known numbers and decodes them again.
 */
#include "protocol/yamux/config.h"

#include <gtest/gtest.h>

#include "protocol/yamux/session.h"

namespace zantor::protocol::yamux {
namespace {

using namespace std::chrono_literals;

TEST(YamuxConfig, VerifyConfig) {
  // want is the expected error text, or null for settings that must pass. edit is a plain function
  // pointer, so the lambdas in the table cannot capture.
  struct Case {
    const char* name;
    void (*edit)(Config&);
    const char* want;
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"both backlogs 0: first check wins",
       [](Config& c) {
         // Both are wrong, and the expected text shows that AcceptBacklog is checked before
         // PingBacklog.
         c.AcceptBacklog = 0;
         c.PingBacklog = 0;
       },
       "backlog must be positive"},
      {"keep-alive interval 0", [](Config& c) { c.KeepAliveInterval = 0s; }, "keep-alive interval must be positive"},
      {"keep-alive off, interval 0",
       [](Config& c) {
         // The interval matters only while keep-alive is on.
         c.EnableKeepAlive = false;
         c.KeepAliveInterval = 0s;
       },
       nullptr},
      {"negative rtt interval", [](Config& c) { c.MeasureRTTInterval = -1s; }, "measure-rtt interval must be positive"},
      {"window below 256 kB", [](Config& c) { c.InitialStreamWindowSize = 262143; },
       "InitialStreamWindowSize must be larger or equal 256 kB"},
      {"max window equal initial", [](Config& c) { c.MaxStreamWindowSize = c.InitialStreamWindowSize; }, nullptr},
      {"max window below initial", [](Config& c) { c.MaxStreamWindowSize = c.InitialStreamWindowSize - 1; },
       "MaxStreamWindowSize must be larger than the InitialStreamWindowSize"},
      {"message 1024", [](Config& c) { c.MaxMessageSize = 1024; }, nullptr},
      {"message 1023", [](Config& c) { c.MaxMessageSize = 1023; }, "MaxMessageSize must be greater than a kilobyte"},
      {"negative coalesce", [](Config& c) { c.WriteCoalesceDelay = -1ns; }, "WriteCoalesceDelay must be >= 0"},
      {"ping backlog 0", [](Config& c) { c.PingBacklog = 0; }, "PingBacklog must be > 0"},
  };
  for (const auto& tc : cases) {
    Config c;
    tc.edit(c);
    Error e = VerifyConfig(c);
    if (tc.want) {
      // If the check passes where it should fail, an empty text is compared, which shows up as a
      // mismatch.
      EXPECT_EQ(e ? e.Text() : "", tc.want) << tc.name;
    } else {
      EXPECT_FALSE(e) << tc.name << ": " << (e ? e.Text() : "");
    }
  }
  EXPECT_FALSE(VerifyConfig(*DefaultConfig()));
}

TEST(YamuxErrors, TextsKindsAndMatching) {
  EXPECT_EQ(ErrSessionShutdown.Text(), "sent go away, code: 0");
  EXPECT_EQ(ErrRemoteGoAway.Text(), "remote sent go away, code: 0");
  EXPECT_EQ(NewStreamError(5, true).Text(), "stream reset by remote, error code: 5");
  EXPECT_EQ(NewStreamError(5, false).Text(), "stream reset, error code: 5");
  EXPECT_TRUE(ErrTimeout.IsTimeout());
  EXPECT_TRUE(ErrTimeout.HasKind(runtime::ErrorKind::Temporary));
  // Unlike ErrTimeout these are not temporary, so a caller that retries temporary errors does not
  // retry them.
  for (const Error& e : {ErrKeepAliveTimeout, ErrConnectionWriteTimeout}) {
    EXPECT_TRUE(e.IsTimeout()) << e.Text();
    EXPECT_FALSE(e.HasKind(runtime::ErrorKind::Temporary)) << e.Text();
  }

  // Code 2 instead of 0, so the match with ErrRemoteGoAway rests on the side and not on equal
  // codes.
  Error remote2 = NewGoAwayError(2, true);
  EXPECT_EQ(remote2.Text(), "remote sent go away, code: 2");
  EXPECT_TRUE(yamux::Is(remote2, ErrRemoteGoAway));
  EXPECT_TRUE(yamux::Is(remote2, ErrStreamReset));
  EXPECT_TRUE(yamux::Is(remote2, NewGoAwayError(2, true)));
  EXPECT_FALSE(yamux::Is(remote2, ErrSessionShutdown));
  EXPECT_FALSE(yamux::Is(remote2, NewGoAwayError(2, false)));
  EXPECT_TRUE(yamux::Is(NewStreamError(7, true), ErrStreamReset));
  EXPECT_TRUE(yamux::Is(NewStreamError(7, true), NewStreamError(7, true)));
  EXPECT_FALSE(yamux::Is(NewStreamError(7, true), NewStreamError(7, false)));
  // ErrStreamClosed has no typed detail, so only identity could match it.
  EXPECT_FALSE(yamux::Is(ErrStreamClosed, ErrStreamReset));
  // A wrapped go-away error still matches through the cause chain.
  EXPECT_TRUE(yamux::Is(Error::Wrap(remote2, "dial"), ErrRemoteGoAway));
}

TEST(YamuxFrame, HeaderBytes) {
  // SYN and FIN together give flags 5, so bytes 2 and 3 are 0 and 5. The id and the length are
  // built from differing bytes, so a swapped order in either one would show.
  auto h = encodeHeader(typeWindowUpdate, flagSYN | flagFIN, 0x01020304, 0xA0B0C0D0);
  EXPECT_EQ(h, (std::array<uint8_t, 12>{0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  header d = decodeHeader(h);
  EXPECT_EQ(d.version, 0);
  EXPECT_EQ(d.type, typeWindowUpdate);
  EXPECT_EQ(d.flags, flagSYN | flagFIN);
  EXPECT_EQ(d.streamID, 0x01020304u);
  EXPECT_EQ(d.length, 0xA0B0C0D0u);
}

}  // namespace
}  // namespace zantor::protocol::yamux
