// auth_aes128_md5 and auth_aes128_sha1: a first packet that names the user
// and carries an AES-encrypted block, then packs tagged by HMACs keyed with
// the user key and a per-direction counter.
#include "platform/crypto/compare.h"
#include "transport/ssr/protocol/auth.h"

namespace zantor::transport::ssr::protocol {

namespace {

namespace net = platform::net;

const Error kWrongMac = Error::New("auth_aes128 decode data wrong mac");
const Error kWrongLength = Error::New("auth_aes128 decode data wrong length");
const Error kWrongChecksum = Error::New("auth_aes128 decode data wrong checksum");

// Packs this large get at most 31 bytes of padding, so the longest is 8100 + 31 + 9 = 8140, under
// the 8191 that Decode accepts.
constexpr size_t kMaxPack = 8100;

// The two protocols share all their code and differ in the hash, the salt and, through sha1, the
// form of the user key.
struct Variant {
  std::string_view salt;
  bool sha1;
  Bytes hmac(ByteView key, ByteView data) const {
    if (sha1) {
      auto t = tools::HmacSHA1(key, data);
      return Bytes(t.begin(), t.end());
    }
    auto t = tools::HmacMD5(key, data);
    return Bytes(t.begin(), t.end());
  }
};

// A draw below m from 53 random bits.
uint64_t fractionDraw(uint64_t m) {
  // Masking to 53 bits and dividing by 2^53 gives a fraction from 0 up to but not including 1.
  double u = double(tools::RandUint64() & ((uint64_t(1) << 53) - 1)) * (1.0 / 9007199254740992.0);
  return uint64_t(double(m) * u);
}

// Padding shrinks as a pack nears 1451 bytes. For example, n = 500 draws below 951, 1000 below
// 451, 1451 gets none, 2000 draws below 911, and 2911 or more below 32. Large writes, measured by
// whole, go without.
size_t packDataPadding(size_t n, size_t whole, int overhead) {
  if (int64_t(whole) >= 32768 - overhead) return 0;
  int64_t rev = 1451 - int64_t(n);
  if (rev == 0) return 0;
  if (rev < 0) {
    if (rev > -1460) return fractionDraw(uint64_t(2911 - int64_t(n)));
    return tools::RandIntn(32);
  }
  if (n > 900) return tools::RandIntn(uint64_t(rev));
  return fractionDraw(uint64_t(rev));
}

// Frames one stream. Each direction counts its packs from 1 and mixes the count into the HMAC key,
// so packs must be encoded and decoded once each and in order.
class Conn final : public ConnProtocol {
 public:
  Conn(const Base& base, const Variant& v, const UserData& u, AuthData d, ByteView iv)
      : base_(base), v_(v), user_(u), auth_(d), iv_(iv.begin(), iv.end()) {}

  Error Encode(Bytes& dst, ByteView b) override {
    // Taken before the first packet eats into b, so the padding of every pack depends on the size
    // of the caller's write.
    size_t whole = b.size();
    if (!sent_) {
      size_t k = GetDataLength(b);
      // An empty write has nothing to authenticate; the first packet goes
      // with the first bytes.
      if (k == 0) return {};
      // The packet is built in its own buffer, so a failure leaves dst untouched and sent_ false.
      if (Error e = packAuthData(dst, b.first(k))) return e;
      sent_ = true;
      b = b.subspan(k);
    }
    while (!b.empty()) {
      size_t n = std::min(b.size(), kMaxPack);
      packData(dst, b.first(n), whole);
      b = b.subspan(n);
    }
    return {};
  }

  Error Decode(Bytes& dst, Bytes& src) override {
    size_t off = 0;
    Error err;
    while (src.size() - off > 4) {
      const uint8_t* p = src.data() + off;
      Bytes key = PackKey(user_.userKey, recvID_);
      // The length has its own 2-byte tag, checked first, so a corrupt length is reported at once
      // instead of leaving the stream waiting for bytes.
      if (!platform::crypto::ConstantTimeEqual(ByteView(p + 2, 2), ByteView(v_.hmac(key, ByteView(p, 2))).first(2))) {
        err = kWrongMac;
        break;
      }
      size_t L = LE16(p);
      // At least 7 bytes also keeps the two-byte padding length at offset 5 inside the pack.
      if (L < 7 || L > 8191) {
        err = kWrongLength;
        break;
      }
      // The counter has not moved yet, so the next call derives the same key and checks this pack
      // again from its start.
      if (src.size() - off < L) break;
      if (!platform::crypto::ConstantTimeEqual(ByteView(p + L - 4, 4),
                                               ByteView(v_.hmac(key, ByteView(p, L - 4))).first(4))) {
        err = kWrongChecksum;
        break;
      }
      // Finds the data behind the padding. For 10 bytes of padding p[4] is 11 and the data starts
      // at 15; for 200 the marker 0xFF is followed by 203 and the data starts at 207.
      size_t start = p[4] < 0xFF ? size_t(p[4]) + 4 : size_t(LE16(p + 5)) + 4;
      // A padding header that points past the tag would read outside the
      // pack.
      if (start > L - 4) {
        err = kWrongLength;
        break;
      }
      ++recvID_;
      dst.insert(dst.end(), p + start, p + L - 4);
      off += L;
    }
    if (err) {
      // What was not decoded is dropped, while packs decoded earlier in this call stay in dst.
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
  // Layout: 1 random byte and 6 of tag, 4 of user id and 16 encrypted, 4 of tag, r random bytes,
  // the data, 4 of tag. That is n + r + 35, so 100 bytes of data with r = 50 make 185.
  Error packAuthData(Bytes& dst, ByteView head) {
    size_t n = head.size();
    size_t r = tools::RandIntn(n > 400 ? 512 : 1024);
    Bytes out;
    out.push_back(uint8_t(tools::RandIntn(256)));
    // The first two tags are keyed with the IV and the cipher key; the last one uses the user key
    // and covers the whole packet.
    Bytes key = iv_;
    key.insert(key.end(), base_.Key.begin(), base_.Key.end());
    auto h = v_.hmac(key, ByteView(out.data(), 1));
    out.insert(out.end(), h.begin(), h.begin() + 6);
    out.insert(out.end(), user_.userID.begin(), user_.userID.end());
    if (Error e = PutEncryptedData(out, auth_, user_.userKey, v_.salt, uint16_t(n + r + 35), uint16_t(r))) return e;
    // Skips the first 7 bytes and covers the user id and the encrypted block, 4 + 16 bytes.
    h = v_.hmac(key, ByteView(out.data() + 7, 20));
    out.insert(out.end(), h.begin(), h.begin() + 4);
    tools::AppendRandBytes(out, r);
    out.insert(out.end(), head.begin(), head.end());
    h = v_.hmac(user_.userKey, out);
    out.insert(out.end(), h.begin(), h.begin() + 4);
    dst.insert(dst.end(), out.begin(), out.end());
    return {};
  }

  void packData(Bytes& dst, ByteView data, size_t whole) {
    size_t n = data.size();
    size_t r = packDataPadding(n, whole, base_.Overhead);
    // Fixed parts are 2 length, 2 tag, 1 or 3 padding header and 4 tag bytes: 100 bytes of data
    // make 119 with r = 10 and 311 with r = 200.
    size_t L = n + r + (r < 128 ? 9 : 11);
    Bytes key = PackKey(user_.userKey, packID_++);
    // dst may already hold earlier packs, so both tags are computed from this offset.
    size_t at = dst.size();
    PutLE16(dst, uint16_t(L));
    auto h = v_.hmac(key, ByteView(dst.data() + at, 2));
    dst.insert(dst.end(), h.begin(), h.begin() + 2);
    if (r < 128) {
      // At most 128 here, so the short form cannot be mistaken for the 0xFF marker. The stored
      // length counts the padding header itself.
      dst.push_back(uint8_t(r + 1));
    } else {
      dst.push_back(0xFF);
      PutLE16(dst, uint16_t(r + 3));
    }
    tools::AppendRandBytes(dst, r);
    dst.insert(dst.end(), data.begin(), data.end());
    h = v_.hmac(key, ByteView(dst.data() + at, dst.size() - at));
    dst.insert(dst.end(), h.begin(), h.begin() + 4);
  }

  Base base_;
  Variant v_;
  UserData user_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
};

// Datagrams: the user id and a tag under the user key out; a tag under the
// cipher key back.
class Packets final : public ConnProtocol {
 public:
  Packets(const Base& base, const Variant& v, const UserData& u) : base_(base), v_(v), user_(u) {}
  Error Encode(Bytes&, ByteView) override { return Error::New("ssr: datagram protocol"); }
  Error Decode(Bytes&, Bytes&) override { return Error::New("ssr: datagram protocol"); }
  // Adds 8 bytes behind the data: the user id, then a tag over data and id. The tag starts at the
  // old end of dst, so what was there stays out of it.
  Error EncodePacket(Bytes& dst, ByteView b) override {
    size_t at = dst.size();
    dst.insert(dst.end(), b.begin(), b.end());
    dst.insert(dst.end(), user_.userID.begin(), user_.userID.end());
    auto h = v_.hmac(user_.userKey, ByteView(dst.data() + at, dst.size() - at));
    dst.insert(dst.end(), h.begin(), h.begin() + 4);
    return {};
  }
  // Returns a view into the caller's buffer without its 4-byte tag, so nothing is copied; a
  // datagram of exactly 4 bytes gives an empty one if its tag matches.
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override {
    if (b.size() < 4) return kWrongLength;
    auto h = v_.hmac(base_.Key, b.first(b.size() - 4));
    if (!platform::crypto::ConstantTimeEqual(b.last(4), ByteView(h).first(4))) return kWrongChecksum;
    return b.first(b.size() - 4);
  }

 private:
  Base base_;
  Variant v_;
  UserData user_;
};

// The user key and id are settled once in the constructor, so streams and datagrams of one adapter
// present the same user, while each stream takes a fresh connection id from source_.
class AuthAES128 final : public AdapterProtocol {
 public:
  AuthAES128(const Base& b, Variant v)
      : base_(b), v_(v), user_(InitUserData(b, v.sha1 ? UserKeyForm::SHA1 : UserKeyForm::MD5)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override {
    return std::make_shared<protocol::PacketConn>(std::move(pc), std::make_shared<Packets>(base_, v_, user_));
  }
  net::ConnPtr StreamConn(net::ConnPtr c, ByteView iv) override {
    return std::make_shared<protocol::Conn>(std::move(c),
                                            std::make_shared<Conn>(base_, v_, user_, source_.Next(), iv));
  }

 private:
  Base base_;
  Variant v_;
  UserData user_;
  AuthDataSource source_;
};

}  // namespace

ProtocolPtr NewAuthAES128MD5(const Base& b) { return std::make_shared<AuthAES128>(b, Variant{"auth_aes128_md5", false}); }
ProtocolPtr NewAuthAES128SHA1(const Base& b) {
  return std::make_shared<AuthAES128>(b, Variant{"auth_aes128_sha1", true});
}

}  // namespace zantor::transport::ssr::protocol
