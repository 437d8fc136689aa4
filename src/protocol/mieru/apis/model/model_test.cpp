/*
 * Pins the byte layout that AddrSpec and Response exchange with a SOCKS5 peer. Addresses are
 * encoded from table cases, host and port text is parsed into a record, and a reply is read back
 * through an in-memory reader. Failures are compared by their text or error kind, so rewording a
 * message in the model breaks these tests.
 */
#include "protocol/mieru/apis/model/model.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zantor::protocol::mieru::apis::model {
namespace {

// Serves a fixed byte vector and reports end of input only once every byte is consumed. A request
// larger than the remainder gets a short count, so the code under test has to keep reading.
class bytesReader final : public runtime::Reader {
 public:
  explicit bytesReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (off_ == b_.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), b_.size() - off_);
    std::memcpy(p.data(), b_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  std::vector<uint8_t> b_;
  size_t off_ = 0;
};

// Ports are big-endian: 443 is 1 * 256 + 187, hence the trailing 1, 187.
TEST(MieruAddrSpec, WireForms) {
  struct Case {
    const char* name;
    AddrSpec a;
    std::vector<uint8_t> want;  // empty: refused
  } cases[] = {
      {"mapped v4", {"", net::IP::Parse("::ffff:1.2.3.4"), 80}, {1, 1, 2, 3, 4, 0, 80}},
      {"v6 wins over name", {"example.com", net::IP::Parse("::1"), 443},
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}},
      {"name", {"ab", std::nullopt, 1}, {3, 2, 'a', 'b', 0, 1}},
      {"neither", {"", std::nullopt, 1}, {}},
      {"name too long", {std::string(256, 'x'), std::nullopt, 1}, {}},
  };
  for (auto& c : cases) {
    auto b = c.a.Socks5Bytes();
    if (c.want.empty()) {
      EXPECT_FALSE(b) << c.name;
    } else {
      ASSERT_TRUE(b) << c.name << ": " << b.error().Text();
      EXPECT_EQ(*b, c.want) << c.name;
    }
  }
  AddrSpec none;
  EXPECT_EQ(none.Socks5Bytes().error().Text(), "unrecognized address type");
}

TEST(MieruAddrSpec, From) {
  AddrSpec a;
  // An Error converts to true on failure, so ASSERT_FALSE here means the parse succeeded.
  ASSERT_FALSE(a.From("[::1]:80"));
  EXPECT_TRUE(a.IP && a.FQDN.empty());
  EXPECT_EQ(a.Port, 80);
  EXPECT_EQ(a.String(), "[::1]:80");
  EXPECT_EQ(a.From("host:65536").Text(), "port 65536 is out of range");
  // The same record still holds ::1 from the first parse, so this also proves that a name clears
  // the old IP.
  ASSERT_FALSE(a.From("example.com:0"));
  EXPECT_EQ(a.FQDN, "example.com");
  EXPECT_FALSE(a.IP);
  EXPECT_EQ(a.From(std::string(256, 'x') + ":1").Text().rfind("FQDN", 0), 0u);
}

TEST(MieruResponse, Read) {
  Response r;
  bytesReader ok({5, 0, 9, 3, 4, 'h', 'o', 's', 't', 0, 53});
  ASSERT_FALSE(r.ReadFromSocks5(ok));  // reserved byte ignored; the name is read whole
  EXPECT_EQ(r.BindAddr.FQDN, "host");
  EXPECT_EQ(r.Raw.size(), 11u);
  bytesReader v4({4, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.ReadFromSocks5(v4).Text(), "invalid version: 4");
  EXPECT_EQ(r.Reply, 0);
  // Type 1 announces four address bytes but one follows, so the end must be reported as
  // unexpected, not as a plain EOF.
  bytesReader shortRead({5, 0, 0, 1, 1});
  EXPECT_TRUE(runtime::Is(r.ReadFromSocks5(shortRead), runtime::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace zantor::protocol::mieru::apis::model
