/*
 * Checks the datagram framing and the address header against exact bytes, with an in-memory
 * connection in place of a session. Input is built by a helper that frames packets independently
 * of the tunnel, so the reading side is not tested against its own writer. Several frames are laid
 * end to end, which makes each read also prove that the one before it stopped at the right byte.
 */
#include "protocol/mieru/apis/client/udp_associate.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/io.h"

namespace zantor::protocol::mieru::apis::client {
namespace {

// Reads from fixed bytes, records writes.
class bytesConn final : public net::Conn {
 public:
  explicit bytesConn(std::vector<uint8_t> in) : in_(std::move(in)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // End of stream comes only once every byte has been handed out, so a frame cut short would
    // surface as a read error.
    if (off_ == in_.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), in_.size() - off_);
    std::memcpy(p.data(), in_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  runtime::Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  runtime::Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  runtime::Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  std::vector<uint8_t> out;

 private:
  std::vector<uint8_t> in_;
  size_t off_ = 0;
};

// Builds the expected wire form by hand: a two-byte packet 01 02 becomes 00 00 02 01 02 FF.
std::vector<uint8_t> frame(std::vector<uint8_t> pkt) {
  std::vector<uint8_t> f = {0, uint8_t(pkt.size() >> 8), uint8_t(pkt.size())};
  f.insert(f.end(), pkt.begin(), pkt.end());
  f.push_back(0xff);
  return f;
}

TEST(MieruUdpAssociate, FramesAndHeaders) {
  // From 1.2.3.4:53: a 6-byte datagram, an empty one, then a bad header.
  std::vector<uint8_t> in;
  // Each packet opens with three header bytes and a seven-byte IPv4 address, port 53 being 00 35.
  // The last has a nonzero second byte, which must be refused.
  for (auto f : {frame({0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'a', 'b', 'c', 'd', 'e', 'f'}),
                 frame({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}), frame({0, 1, 0, 1, 1, 2, 3, 4, 0, 53})})
    in.insert(in.end(), f.begin(), f.end());
  auto conn = std::make_shared<bytesConn>(in);
  UDPAssociateWrapper w(std::make_shared<PacketOverStreamTunnel>(conn));
  uint8_t buf[4];
  auto r = w.ReadFrom(buf);  // cut to the buffer
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "abcd");
  EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
  r = w.ReadFrom(buf);  // an empty datagram is not the end
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(w.ReadFrom(buf).err.Text(), "invalid UDP header");

  // An IPv4-mapped IPv6 destination must go out in the four-byte IPv4 form, type 1.
  auto wr = w.WriteTo(runtime::AsBytes("hi"), net::Addr::Udp(*net::AddrPort::Parse("[::ffff:5.6.7.8]:80")));
  ASSERT_FALSE(wr.err);
  EXPECT_EQ(conn->out, frame({0, 0, 0, 1, 5, 6, 7, 8, 0, 80, 'h', 'i'}));
}

// A ten-byte packet meets a four-byte buffer; the following frame must still be read correctly.
TEST(MieruUdpAssociate, OversizedFrameIsSkippedWhole) {
  std::vector<uint8_t> in = frame(std::vector<uint8_t>(10, 7));
  auto second = frame({1, 2});
  in.insert(in.end(), second.begin(), second.end());
  in.push_back(0x42);  // a frame that does not start with 00
  PacketOverStreamTunnel t(std::make_shared<bytesConn>(in));
  uint8_t small[4];
  EXPECT_TRUE(runtime::Is(t.Read(small).err, runtime::ErrShortBuffer));
  auto r = t.Read(small);  // the stream is still in step
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(t.Read(small).err.Text(), "packet prefix 0x42 is not 0x00");
  // One byte over the limit is refused before anything reaches the stream.
  EXPECT_EQ(t.Write(std::vector<uint8_t>(65536)).err.Text(), "packet length 65536 is larger than maximum length 65535");
}

}  // namespace
}  // namespace zantor::protocol::mieru::apis::client
