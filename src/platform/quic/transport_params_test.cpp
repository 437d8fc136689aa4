/*
 * Checks the transport parameter codec from three sides: client output fed back through the server
 * decoder, a handwritten server message with fields a client never encodes, and a table of
 * malformed inputs. The handwritten inputs are hex strings turned into bytes by Unhex.
 */
#include "platform/quic/transport_params.h"

#include <gtest/gtest.h>

#include "platform/quic/test_util.h"

namespace zantor::platform::quic {
namespace {

using quictest::Unhex;

// The server decoder can read client output because both share one layout. ackDelayExponent is
// left at 3, which the encoder omits, so the last check covers the decoder's default.
TEST(TransportParameters, ClientParametersDecodeBack) {
  TransportParameters p;
  p.maxIdleTimeout = std::chrono::seconds(30);
  p.initialMaxData = 1 << 24;
  p.initialMaxStreamDataBidiLocal = 1 << 20;
  p.initialMaxStreamsBidi = 100;
  p.initialMaxStreamsUni = 3;
  p.initialSourceConnectionId = Unhex("0102030405060708");
  p.maxDatagramFrameSize = 1400;
  p.activeConnectionIdLimit = 4;
  Bytes wire = EncodeClientTransportParameters(p);
  auto d = DecodeServerTransportParameters(wire);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->maxIdleTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d->initialMaxData, uint64_t{1} << 24);
  EXPECT_EQ(d->initialMaxStreamDataBidiLocal, uint64_t{1} << 20);
  EXPECT_EQ(d->initialMaxStreamsBidi, 100u);
  EXPECT_EQ(d->initialMaxStreamsUni, 3u);
  EXPECT_EQ(d->initialSourceConnectionId, p.initialSourceConnectionId);
  EXPECT_EQ(d->maxDatagramFrameSize, 1400u);
  EXPECT_EQ(d->activeConnectionIdLimit, 4u);
  EXPECT_EQ(d->ackDelayExponent, 3u);
}

// The preferred address length 0x2d is 45: 4 + 2 for IPv4 and port, 16 + 2 for IPv6 and port, 1 +
// 4 for the connection ID, and 16 for the token. Port 01bb is 443.
TEST(TransportParameters, ServerOnlyFieldsAndGreaseAreRead) {
  // original_destination_connection_id, a reserved (GREASE) id 0x1b with
  // data, stateless_reset_token and preferred_address.
  Bytes wire = Unhex("0004aabbccdd" "1b03010203" "0210" "00112233445566778899aabbccddeeff"
                     "0d2d" "7f000001" "01bb" "00000000000000000000000000000001" "01bb" "04" "01020304"
                     "ffeeddccbbaa99887766554433221100");
  auto d = DecodeServerTransportParameters(wire);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->originalDestinationConnectionId, Unhex("aabbccdd"));
  EXPECT_EQ(d->statelessResetToken->size(), 16u);
  ASSERT_TRUE(d->preferredAddress);
  EXPECT_EQ(d->preferredAddress->ipv4Port, 443);
  EXPECT_EQ(d->preferredAddress->connectionId, Unhex("01020304"));
}

// Each input breaks one rule. In 03024100 the two-byte varint 4100 holds 256, below 1200; in
// 0a0115 the value 0x15 is 21, one above the limit.
TEST(TransportParameters, RejectsBadValues) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"repeated", "040101" "040102"},
      {"value longer than its varint", "04020101"},
      {"truncated length", "0405"},
      {"max_udp_payload_size below 1200", "03024100"},
      {"ack_delay_exponent above 20", "0a0115"},
      {"max_ack_delay 2^14", "0b0480004000"},
      {"active_connection_id_limit 1", "0e0101"},
      {"streams above 2^60", "0808d000000000000001"},
      {"reset token of 15 bytes", "020f" "00112233445566778899aabbccddee"},
      {"disable migration with data", "0c0100"},
      {"connection id of 21 bytes", "0f15" "000102030405060708090a0b0c0d0e0f1011121314"},
      {"preferred address cut short", "0d04" "7f000001"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto d = DecodeServerTransportParameters(Unhex(c.hex));
    ASSERT_FALSE(d.ok());
    // The error must carry the transport detail, because that holds the code the connection closes
    // with.
    auto* detail = runtime::As<TransportErrorDetail>(d.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->code, TransportErrorCode::TransportParameterError);
  }
}

}  // namespace
}  // namespace zantor::platform::quic
