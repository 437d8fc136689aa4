#include "protocol/mieru/protocol/underlay_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "protocol/mieru/protocol/values.h"
#include "runtime/held_bytes.h"

namespace zantor::protocol::mieru::protocol {
namespace {

// One end of a connection to itself: what is written is read back, and a
// read that finds nothing left asks next for more (nothing more is the end
// of the stream). A writer and a reader on it run in one thread.
class loopbackConn final : public net::Conn {
 public:
  std::function<void()> next;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (off_ == pending_.size()) {
      pending_.clear();
      off_ = 0;
      if (next) next();
      if (pending_.empty()) return {0, runtime::ErrEOF};
    }
    const size_t n = std::min(p.size(), pending_.size() - off_);
    std::copy_n(pending_.begin() + static_cast<ptrdiff_t>(off_), n, p.begin());
    off_ += n;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> b) override {
    pending_.insert(pending_.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
  runtime::Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  runtime::Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  runtime::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  Bytes pending_;
  size_t off_ = 0;
};

// A server that sends acknowledgements without end (they carry no payload,
// so no body limit counts them) must not make the client remember each one:
// the client's underlay keeps nothing per received segment.
TEST(MieruStreamUnderlay, ClientRemembersNoReceivedSegment) {
  auto key = cipher::BlockCipherFromPassword(Bytes(32, 7), false);
  ASSERT_TRUE(key);
  auto conn = std::make_shared<loopbackConn>();
  auto client = std::make_shared<StreamUnderlay>(conn, true, 1400, *key, nullptr);
  // The server's side, sealed here without padding (the first unit carries
  // the nonce).
  auto send = (*key)->Clone();
  auto seal = [&](cipher::ByteView plain) {
    Bytes out(cipher::kDefaultNonceSize + plain.size() + cipher::kDefaultOverhead);
    auto n = send->Encrypt(out, plain);
    ASSERT_TRUE(n) << n.error().Text();
    out.resize(*n);
    conn->Write(out);
  };
  constexpr uint32_t kSegments = 100000;
  uint32_t sent = 0;
  conn->next = [&] {
    if (sent == kSegments) return;
    dataAckStruct m;
    m.sessionID = 9;
    m.unAckSeq = sent;
    m.windowSize = 256;
    // Every hundredth one is a data segment: its payload is checked apart.
    const bool data = sent % 100 == 0;
    m.base.protocol = data ? protocolType::dataServerToClient : protocolType::ackServerToClient;
    m.payloadLen = data ? 1 : 0;
    seal(m.Marshal());
    if (data) seal(Bytes{'x'});
    ++sent;
  };
  const size_t cacheBefore = replayCacheTCP()->Size();
  const size_t heapBefore = runtime::HeldBytes();
  uint32_t got = 0;
  while (true) {
    auto seg = client->readOneSegment();
    if (!seg) {
      EXPECT_EQ(got, kSegments) << seg.error().Text();
      break;
    }
    ASSERT_NE(*seg, nullptr);
    ++got;
  }
  const size_t heapAfter = runtime::HeldBytes();
  EXPECT_EQ(sent, kSegments);
  EXPECT_EQ(replayCacheTCP()->Size(), cacheBefore);
  // Remembering each would take several MiB.
  EXPECT_LT(heapAfter > heapBefore ? heapAfter - heapBefore : 0, size_t(1) << 20);
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
