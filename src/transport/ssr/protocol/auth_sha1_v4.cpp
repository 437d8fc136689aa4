// auth_sha1_v4: an HMAC-SHA1 tagged first packet, then packs whose length
// is guarded by a CRC-32 and whose content by Adler-32.
#include "transport/ssr/protocol/auth.h"

namespace zantor::transport::ssr::protocol {

namespace {

namespace net = platform::net;

const Error kWrongCrc = Error::New("auth_sha1_v4 decode data wrong crc32");
const Error kWrongLength = Error::New("auth_sha1_v4 decode data wrong length");
const Error kWrongAdler = Error::New("auth_sha1_v4 decode data wrong adler32");

constexpr size_t kMaxPack = 8100;

size_t randDataLength(size_t m) {
  if (m > 1200) return 0;
  if (m > 400) return tools::RandIntn(256);
  return tools::RandIntn(512);
}

// r + 1 in one byte, or 0xFF and r + 3 big-endian: the distance to the
// payload.
void putPadding(Bytes& b, size_t r) {
  if (r < 128) {
    b.push_back(uint8_t(r + 1));
  } else {
    b.push_back(0xFF);
    PutBE16(b, uint16_t(r + 3));
  }
  tools::AppendRandBytes(b, r);
}

class Conn final : public ConnProtocol {
 public:
  Conn(const Base& base, AuthData d, ByteView iv) : base_(base), auth_(d), iv_(iv.begin(), iv.end()) {}

  // The first call appends the auth packet even when b is empty; what is left follows in packs of
  // at most 8100 bytes. With 9 bytes of framing a full one is 8109 long, inside the 8191 that
  // Decode accepts.
  Error Encode(Bytes& dst, ByteView b) override {
    if (!sent_) {
      size_t k = GetDataLength(b);
      packAuthData(dst, b.first(k));
      sent_ = true;
      b = b.subspan(k);
    }
    while (!b.empty()) {
      size_t n = std::min(b.size(), kMaxPack);
      packData(dst, b.first(n));
      b = b.subspan(n);
    }
    return {};
  }

  // The length is checked against its own CRC first, so a damaged one is refused at once instead
  // of making the loop wait for bytes that may not come. An error empties src, while payload from
  // earlier packs stays in dst.
  Error Decode(Bytes& dst, Bytes& src) override {
    size_t off = 0;
    Error err;
    while (src.size() - off > 4) {
      const uint8_t* p = src.data() + off;
      if (LE16(p + 2) != uint16_t(tools::Crc32(ByteView(p, 2)))) {
        err = kWrongCrc;
        break;
      }
      size_t L = BE16(p);
      // The minimum of 7 keeps the longer padding header, p[4] to p[6], inside the pack.
      if (L < 7 || L > 8191) {
        err = kWrongLength;
        break;
      }
      if (src.size() - off < L) break;
      if (tools::Adler32(ByteView(p, L - 4)) != LE32(p + L - 4)) {
        err = kWrongAdler;
        break;
      }
      // A header of 0x01 gives start 5. The long form 0xFF 0x00 0x83 gives 131 + 4 = 135, which
      // skips 4 bytes of length and CRC, 3 of padding header and 128 of padding.
      size_t start = p[4] < 0xFF ? size_t(p[4]) + 4 : size_t(BE16(p + 5)) + 4;
      // A padding header that points past the checksum would read outside
      // the pack.
      if (start > L - 4) {
        err = kWrongLength;
        break;
      }
      dst.insert(dst.end(), p + start, p + L - 4);
      off += L;
    }
    if (err) {
      src.clear();
      return err;
    }
    src.erase(src.begin(), src.begin() + off);
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  Error EncodePacket(Bytes& dst, ByteView b) override {
    dst.insert(dst.end(), b.begin(), b.end());
    return {};
  }

 private:
  // Two bytes of length, four of CRC, one of padding header, 12 of auth data and 10 of tag make
  // the 29; the three-byte padding header makes it 31. A 7-byte head without padding gives 36.
  void packAuthData(Bytes& dst, ByteView head) {
    size_t n = head.size();
    size_t r = randDataLength(n + 12);
    size_t L = n + r + (r < 128 ? 29 : 31);
    size_t at = dst.size();
    PutBE16(dst, uint16_t(L));
    Bytes crcIn;
    PutBE16(crcIn, uint16_t(L));
    const std::string_view salt = "auth_sha1_v4";
    crcIn.insert(crcIn.end(), salt.begin(), salt.end());
    crcIn.insert(crcIn.end(), base_.Key.begin(), base_.Key.end());
    // Salt and cipher key enter the CRC but are not sent, so the receiver needs the key even to
    // check the length.
    PutLE32(dst, tools::Crc32(crcIn));
    putPadding(dst, r);
    PutAuthData(dst, auth_);
    dst.insert(dst.end(), head.begin(), head.end());
    Bytes key = iv_;
    key.insert(key.end(), base_.Key.begin(), base_.Key.end());
    auto tag = tools::HmacSHA1(key, ByteView(dst.data() + at, dst.size() - at));
    dst.insert(dst.end(), tag.begin(), tag.begin() + 10);
  }

  void packData(Bytes& dst, ByteView data) {
    size_t n = data.size();
    size_t r = randDataLength(n);
    size_t L = n + r + (r < 128 ? 9 : 11);
    size_t at = dst.size();
    PutBE16(dst, uint16_t(L));
    PutLE16(dst, uint16_t(tools::Crc32(ByteView(dst.data() + at, 2))));
    putPadding(dst, r);
    dst.insert(dst.end(), data.begin(), data.end());
    // Covers the pack from its length field on, padding included, so it has to be appended last.
    PutLE32(dst, tools::Adler32(ByteView(dst.data() + at, dst.size() - at)));
  }

  Base base_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
};

class AuthSHA1V4 final : public AdapterProtocol {
 public:
  explicit AuthSHA1V4(const Base& b) : base_(b) {}
  // Datagrams pass through unframed; the protocol applies to streams alone.
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, ByteView iv) override {
    return std::make_shared<protocol::Conn>(std::move(c), std::make_shared<Conn>(base_, source_.Next(), iv));
  }

 private:
  Base base_;
  AuthDataSource source_;
};

}  // namespace

ProtocolPtr NewAuthSHA1V4(const Base& b) { return std::make_shared<AuthSHA1V4>(b); }

}  // namespace zantor::transport::ssr::protocol
