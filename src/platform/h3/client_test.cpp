#include "platform/h3/client.h"

#include <gtest/gtest.h>

#include "platform/quic/test_util.h"
#include "runtime/task.h"

namespace zantor::platform::h3 {
namespace {

using namespace std::chrono_literals;

Bytes UniStreamFrames(uint64_t id, ByteView data) {
  Bytes f;
  quic::AppendStream(f, id, 0, data, false);
  return f;
}

// The server's unidirectional streams are read by the QUIC connection's
// own task. A server that opens every stream it may, all but one stopping
// in the middle of their type for good, starts no task here; its control
// stream, the last of them, still brings the settings; and a stream of an
// unknown type is refused, which gives its credit back once the server has
// acknowledged the refusal (the stream's state goes only then).
TEST(H3Client, ServerStreamsAreReadWithoutATaskEach) {
  quic::quictest::TestServer srv;
  quic::Config cfg;
  SetServerStreamLimits(cfg);
  auto qc = srv.Connect(cfg);
  ASSERT_TRUE(qc.ok()) << qc.error().Text();
  auto c = ClientConn::New(*qc);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const size_t tasks = runtime::RunningTasks();

  Bytes frames;
  const uint8_t halfType = 0x40;  // the first of two bytes
  for (uint64_t n = 0; n + 1 < kServerUniStreams; n++) {
    Bytes f = UniStreamFrames(n * 4 + 3, ByteView(&halfType, 1));
    frames.insert(frames.end(), f.begin(), f.end());
  }
  Bytes control = {0x00, uint8_t(kFrameSettings), 2, uint8_t(kSettingEnableConnectProtocol), 1};
  Bytes f = UniStreamFrames((kServerUniStreams - 1) * 4 + 3, control);
  frames.insert(frames.end(), f.begin(), f.end());
  srv.Send(frames);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 20s);
  ASSERT_FALSE((*c)->WaitSettings(ctx));
  cancel();
  EXPECT_EQ((*c)->PeerSetting(kSettingEnableConnectProtocol), 1u);
  EXPECT_LE(runtime::RunningTasks(), tasks);

  // The first stream's type completes as a reserved one: refused.
  Bytes rest;
  quic::AppendStream(rest, 3, 1, Bytes{0x21}, false);
  srv.Send(rest);
  quic::quictest::Opened packet;
  auto stop = srv.ReceiveFrame(quic::FrameType::StopSending, runtime::Now() + 20s, &packet);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->streamId, 3u);
  EXPECT_EQ(stop->errorCode, kH3StreamCreationError);
  EXPECT_FALSE(packet.Has(quic::FrameType::MaxStreamsUni));
  srv.Send(srv.AckAll());
  EXPECT_TRUE(srv.ReceiveFrame(quic::FrameType::MaxStreamsUni, runtime::Now() + 20s).has_value());
  (*c)->Close();
}

}  // namespace
}  // namespace zantor::platform::h3
