// auth_chain_a and auth_chain_b: every pack is chained to the one before
// by its HMAC-MD5, which masks the next length and seeds the generator that
// places the payload inside its padding; the payload runs under RC4.
#include <algorithm>

#include "platform/crypto/compare.h"
#include "platform/crypto/keystream.h"
#include "platform/encoding/base64.h"
#include "transport/shadowsocks/core/core.h"
#include "transport/ssr/protocol/auth.h"

namespace zantor::transport::ssr::protocol {

namespace {

namespace net = platform::net;
using platform::crypto::KeystreamPtr;
using tools::XorShift128Plus;

const Error kWrongLength = Error::New("auth_chain decode data wrong length");
const Error kWrongChecksum = Error::New("auth_chain decode data wrong checksum");

constexpr size_t kMaxPack = 2800;
using Hash = std::array<uint8_t, 16>;

// The adapter's settings and what both variants compute the same way.
struct Shared {
  Base base;
  UserData user;
  std::string salt;
  bool b = false;
  std::vector<int> sizes1, sizes2;  // auth_chain_b's target pack sizes
};

// Draws from g only when there is padding, giving an offset in 0..r-1. Both peers must make this
// draw straight after padding() has seeded g, or they would place the payload differently.
size_t startPos(size_t r, XorShift128Plus& g) {
  if (r == 0) return 0;
  return size_t((g.Next() % 8589934609ull) % r);
}

size_t byLength(size_t n, XorShift128Plus& g) {
  if (n > 1300) return g.Next() % 31;
  if (n > 900) return g.Next() % 127;
  if (n > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

// Both peers work out the padding length from the same hash and payload length, so it is not sent.
// Large payloads return 0 before g is seeded, and startPos then draws nothing either.
size_t padding(const Shared& s, size_t n, const Hash& h, XorShift128Plus& g) {
  if (!s.b) {
    if (n > 1440) return 0;
    g.InitFromBinAndLength(h, int(n));
    return byLength(n, g);
  }
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(h, int(n));
  int t = int(n) + s.base.Overhead;
  // Finds the first target not below t and steps a random distance on from it, so with sorted
  // lists the difference to t can't be negative. With {100, 400, 900, 1200} and t = 300, p is 1: a
  // draw of 2 pads by 900, while a draw of 3 gives f = 4 and falls through to what follows.
  auto pick = [&](const std::vector<int>& l, size_t& p, size_t& f) {
    p = size_t(std::lower_bound(l.begin(), l.end(), t) - l.begin());
    f = p + size_t(g.Next() % l.size());
  };
  size_t p, f;
  pick(s.sizes1, p, f);
  if (f < s.sizes1.size()) return size_t(s.sizes1[f] - t);
  pick(s.sizes2, p, f);
  if (f < s.sizes2.size()) return size_t(s.sizes2[f] - t);
  // Only the highest possible draw gets past this line. With 8 targets and p = 3, draws of 5 and 6
  // give f = 8 and 9 and no padding, while 7 gives f = 10 and goes on to byLength.
  if (f < p + s.sizes2.size() - 1) return 0;
  return byLength(n, g);
}

KeystreamPtr rc4(ByteView userKey, ByteView hash) {
  const auto& b64 = platform::encoding::StdBase64;
  Bytes key = shadowsocks::core::Kdf(b64.Encode(userKey) + b64.Encode(hash), 16);
  return std::move(platform::crypto::NewRc4(key)).value();
}

// Each direction has its own hash, generator, keystream and counter, and a pack moves them on.
// Packs must therefore be handled once and in order: a skipped or repeated one makes the lengths,
// tags and payloads after it unreadable.
class Conn final : public ConnProtocol {
 public:
  Conn(std::shared_ptr<const Shared> s, AuthData d, ByteView iv)
      : s_(std::move(s)), auth_(d), iv_(iv.begin(), iv.end()) {}

  // A failed header is cut back off dst and sent_ stays false, so the next write builds a new one.
  // Otherwise header and first pack are appended together and the rest follows in packs: 6000
  // remaining bytes become 2800, 2800 and 400.
  Error Encode(Bytes& dst, ByteView b) override {
    if (!sent_) {
      // An empty write carries nothing to authenticate; the header goes
      // with the first bytes.
      if (b.empty()) return {};
      size_t k = GetDataLength(b);
      size_t at = dst.size();
      if (Error e = packHeader(dst)) {
        dst.resize(at);
        return e;
      }
      packData(dst, b.first(k));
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

  // Takes whole frames off src and leaves a partial one for the next call. An error empties src,
  // but the payload of good frames before it stays in dst.
  Error Decode(Bytes& dst, Bytes& src) override {
    // The server speaks only after the header has set the chain up.
    if (!decrypter_) {
      src.clear();
      return kWrongChecksum;
    }
    size_t off = 0;
    Error err;
    while (src.size() - off > 4) {
      const uint8_t* p = src.data() + off;
      size_t n = LE16(p) ^ LE16(lastServer_.data() + 14);
      // Runs before the frame is known to be complete and may be repeated for it on the next call.
      // That gives the same r, because padding() reseeds from a lastServer_ that has not moved.
      size_t r = padding(*s_, n, lastServer_, randomServer_);
      size_t L = n + r;
      // The first frame starts with two bytes that are not payload.
      if (L >= 4096 || (recvID_ == 1 && n < 2)) {
        err = kWrongLength;
        break;
      }
      if (src.size() - off < L + 4) break;
      Bytes key = PackKey(s_->user.userKey, recvID_);
      Hash h = tools::HmacMD5(key, ByteView(p, L + 2));
      if (!platform::crypto::ConstantTimeEqual(ByteView(h).first(2), ByteView(p + L + 2, 2))) {
        err = kWrongChecksum;
        break;
      }
      lastServer_ = h;
      size_t start = 2 + (n > 0 && r > 0 ? startPos(r, randomServer_) : 0);
      size_t at = dst.size();
      dst.insert(dst.end(), p + start, p + start + n);
      // All n bytes go through the keystream, including the two dropped below, so that it stays in
      // step with the server's. A first frame with n = 10 yields 8 bytes.
      decrypter_->XorInPlace(std::span<uint8_t>(dst.data() + at, n));
      if (recvID_ == 1) dst.erase(dst.begin() + at, dst.begin() + at + 2);
      ++recvID_;
      off += L + 4;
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
  // Writes 4 random bytes, 8 bytes of their HMAC, the user ID masked with hash bytes 8 to 11, the
  // encrypted data and 4 bytes of a second HMAC. The two hashes, kept in full, start the client
  // and server chains; the first also keys both RC4 streams.
  Error packHeader(Bytes& dst) {
    size_t at = dst.size();
    tools::AppendRandBytes(dst, 4);
    Bytes key = iv_;
    key.insert(key.end(), s_->base.Key.begin(), s_->base.Key.end());
    lastClient_ = tools::HmacMD5(key, ByteView(dst.data() + at, 4));
    encrypter_ = rc4(s_->user.userKey, lastClient_);
    decrypter_ = rc4(s_->user.userKey, lastClient_);
    dst.insert(dst.end(), lastClient_.begin(), lastClient_.begin() + 8);
    for (int i = 0; i < 4; ++i) dst.push_back(s_->user.userID[i] ^ lastClient_[8 + i]);
    if (Error e = PutEncryptedData(dst, auth_, s_->user.userKey, s_->salt, uint16_t(s_->base.Overhead), 0))
      return e;
    lastServer_ = tools::HmacMD5(s_->user.userKey, ByteView(dst.data() + at + 12, 20));
    dst.insert(dst.end(), lastServer_.begin(), lastServer_.begin() + 4);
    return {};
  }

  // The length mask and the padding come from the previous hash, so lastClient_ may be replaced
  // only once the pack is finished. The tag covers length, padding and payload; two of its bytes
  // are sent and all 16 are kept.
  void packData(Bytes& dst, ByteView data) {
    size_t n = data.size();
    Bytes key = PackKey(s_->user.userKey, packID_++);
    size_t at = dst.size();
    PutLE16(dst, uint16_t(n ^ LE16(lastClient_.data() + 14)));
    size_t r = padding(*s_, n, lastClient_, randomClient_);
    if (n == 0) {
      tools::AppendRandBytes(dst, r);
    } else {
      size_t st = r == 0 ? 0 : startPos(r, randomClient_);
      tools::AppendRandBytes(dst, st);
      // The payload is encrypted where it lands in the pack, not in a copy.
      size_t from = dst.size();
      dst.insert(dst.end(), data.begin(), data.end());
      encrypter_->XorInPlace(std::span(dst).subspan(from, n));
      tools::AppendRandBytes(dst, r - st);
    }
    lastClient_ = tools::HmacMD5(key, ByteView(dst.data() + at, dst.size() - at));
    dst.insert(dst.end(), lastClient_.begin(), lastClient_.begin() + 2);
  }

  std::shared_ptr<const Shared> s_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
  Hash lastClient_{}, lastServer_{};
  KeystreamPtr encrypter_, decrypter_;
  XorShift128Plus randomClient_, randomServer_;
  // Both start at 1 and feed PackKey; recvID_ == 1 also marks the frame whose first two bytes are
  // dropped.
  uint32_t packID_ = 1, recvID_ = 1;
};

class Packets final : public ConnProtocol {
 public:
  explicit Packets(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
  Error Encode(Bytes&, ByteView) override { return Error::New("ssr: datagram protocol"); }
  Error Decode(Bytes&, Bytes&) override { return Error::New("ssr: datagram protocol"); }

  // Appends the encrypted payload, up to 126 padding bytes, 3 random bytes, the masked user ID and
  // one tag byte. The random bytes go out in clear because the receiver needs them to rebuild h,
  // and from it the padding length and RC4 key.
  Error EncodePacket(Bytes& dst, ByteView b) override {
    Bytes authBytes;
    tools::AppendRandBytes(authBytes, 3);
    Hash h = tools::HmacMD5(s_->base.Key, authBytes);
    randomClient_.InitFromBin(h);
    size_t r = randomClient_.Next() % 127;
    size_t at = dst.size();
    dst.insert(dst.end(), b.begin(), b.end());
    rc4(s_->user.userKey, h)->XorInPlace(std::span<uint8_t>(dst.data() + at, b.size()));
    tools::AppendRandBytes(dst, r);
    dst.insert(dst.end(), authBytes.begin(), authBytes.end());
    for (int i = 0; i < 4; ++i) dst.push_back(s_->user.userID[i] ^ h[i]);
    Hash tag = tools::HmacMD5(s_->user.userKey, ByteView(dst.data() + at, dst.size() - at));
    dst.push_back(tag[0]);
    return {};
  }

  // Here the hash is taken over all 7 bytes in front of the tag, not over 3 as in EncodePacket.
  // The result is a view into b, decrypted in place: 20 bytes with r = 5 leave 20 - 8 - 5 = 7.
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override {
    if (b.size() < 9) return kWrongLength;
    Hash tag = tools::HmacMD5(s_->user.userKey, b.first(b.size() - 1));
    if (!platform::crypto::ConstantTimeEqual(ByteView(tag).first(1), b.last(1))) return kWrongChecksum;
    Hash h = tools::HmacMD5(s_->base.Key, b.subspan(b.size() - 8, 7));
    randomServer_.InitFromBin(h);
    size_t r = randomServer_.Next() % 127;
    // The padding must fit in front of the trailer.
    if (b.size() < 8 + r) return kWrongLength;
    auto payload = b.first(b.size() - 8 - r);
    rc4(s_->user.userKey, h)->XorInPlace(payload);
    return payload;
  }

 private:
  std::shared_ptr<const Shared> s_;
  XorShift128Plus randomClient_, randomServer_;
};

class AuthChain final : public AdapterProtocol {
 public:
  AuthChain(const Base& b, bool variantB) {
    auto s = std::make_shared<Shared>();
    s->base = b;
    s->user = InitUserData(b, UserKeyForm::Raw);
    s->salt = variantB ? "auth_chain_b" : "auth_chain_a";
    s->b = variantB;
    if (variantB) {
      // The same lists at both peers: seeded from the cipher key alone.
      XorShift128Plus g;
      g.InitFromBin(b.Key);
      // Both lists draw from one generator, so the order of the two fills decides their contents.
      // They get 4 to 11 and 8 to 23 entries, sorted for the binary search in padding().
      auto fill = [&](std::vector<int>& l, uint64_t mod, uint64_t add) {
        size_t count = size_t(g.Next() % mod + add);
        // The chained remainders differ from a single % 1440: 2100 becomes 60, not 660.
        for (size_t i = 0; i < count; ++i) l.push_back(int(g.Next() % 2340 % 2040 % 1440));
        std::sort(l.begin(), l.end());
      };
      fill(s->sizes1, 8, 4);
      fill(s->sizes2, 16, 8);
    }
    s_ = std::move(s);
  }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override {
    return std::make_shared<protocol::PacketConn>(std::move(pc), std::make_shared<Packets>(s_));
  }
  net::ConnPtr StreamConn(net::ConnPtr c, ByteView iv) override {
    return std::make_shared<protocol::Conn>(std::move(c), std::make_shared<Conn>(s_, source_.Next(), iv));
  }

 private:
  std::shared_ptr<const Shared> s_;
  AuthDataSource source_;
};

}  // namespace

ProtocolPtr NewAuthChainA(const Base& b) { return std::make_shared<AuthChain>(b, false); }
ProtocolPtr NewAuthChainB(const Base& b) { return std::make_shared<AuthChain>(b, true); }

}  // namespace zantor::transport::ssr::protocol
