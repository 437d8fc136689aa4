/*
 * Chooses a protocol by name and runs it over stream and datagram connections, with shared pieces
 * for building authentication headers. PickProtocol finds the name in a fixed table and hands Base
 * to the row's constructor. Conn then passes inner reads through Decode and writes through Encode,
 * keeping undecoded bytes from one read to the next; PacketConn does the same one datagram at a
 * time. Conn locks reads and writes separately, so neither direction waits for the other. The
 * remaining functions derive user identity, connection ids and byte layouts.
 */
#include "transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "ntp/time.h"
#include "platform/crypto/aes_block.h"
#include "platform/encoding/base64.h"
#include "runtime/errorf.h"
#include "transport/shadowsocks/core/core.h"
#include "transport/ssr/protocol/auth.h"

namespace zantor::transport::ssr::protocol {

namespace net = platform::net;

namespace {

// Bytes pass unchanged; the connections given are the ones returned.
class Origin final : public Protocol {
 public:
  Error Decode(Bytes& dst, Bytes& src) override {
    dst.insert(dst.end(), src.begin(), src.end());
    src.clear();
    return {};
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  Error Encode(Bytes& dst, ByteView b) override {
    dst.insert(dst.end(), b.begin(), b.end());
    return {};
  }
  Error EncodePacket(Bytes& dst, ByteView b) override { return Encode(dst, b); }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, ByteView) override { return c; }
};

using Constructor = ProtocolPtr (*)(const Base&);

struct Row {
  std::string_view name;
  int overhead;
  Constructor make;  // null: known to the wire but not built here
};

constexpr Row kTable[] = {
    {"origin", 0, [](const Base&) -> ProtocolPtr { return std::make_shared<Origin>(); }},
    {"auth_sha1_v4", 7, NewAuthSHA1V4},
    {"auth_aes128_md5", 9, NewAuthAES128MD5},
    {"auth_aes128_sha1", 9, NewAuthAES128SHA1},
    {"auth_chain_a", 4, NewAuthChainA},
    {"auth_chain_b", 4, NewAuthChainB},
};

}  // namespace

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  for (const Row& r : kTable) {
    if (r.name != name) continue;
    if (!r.make) return runtime::Errorf("protocol {} not built", name);
    // The sum is stored before the constructor runs, so the constructor sees it: a base at 5 with
    // auth_aes128_md5 goes in as 14. A failed lookup returns earlier and leaves base unchanged.
    base.Overhead += r.overhead;
    return r.make(base);
  }
  return runtime::Errorf("protocol {} not supported", name);
}

size_t GetDataLength(ByteView b) {
  size_t head = 30;
  if (b.size() >= 2) {
    // Only the low three bits choose the type, so higher bits do not matter. IPv4 takes 1 type
    // byte, 4 address bytes and 2 port bytes, 7 in all; a host name of 10 bytes gives 4 + 10 = 14.
    switch (b[0] & 7) {
      case 1: head = 7; break;
      case 3: head = 4 + size_t(b[1]); break;
      case 4: head = 19; break;
      default: break;
    }
  }
  return std::min(head + size_t(tools::RandIntn(32)), b.size());
}

AuthData AuthDataSource::Next() {
  std::lock_guard lk(mu_);
  // A fresh client id and a 24-bit start are drawn together, well before the counter could wrap,
  // so ids do not repeat under one client id. After a draw the first id returned lies between 1
  // and 0x1000000.
  if (d_.connectionID == 0 || d_.connectionID > 0xff000000u) {
    Bytes id;
    tools::AppendRandBytes(id, 4);
    std::copy(id.begin(), id.end(), d_.clientID.begin());
    d_.connectionID = uint32_t(tools::RandUint64() >> 32) & 0xffffff;
  }
  ++d_.connectionID;
  return d_;
}

// Takes the user id and key from a Param such as "1000:secret", which gives the id bytes E8 03 00
// 00. If the id is not a 32-bit decimal number or the resulting key is empty, the cipher key and a
// random id are used instead.
UserData InitUserData(const Base& base, UserKeyForm form) {
  UserData u;
  std::vector<std::string_view> fields;
  std::string_view rest = base.Param;
  for (;;) {
    size_t at = rest.find(':');
    fields.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (fields.size() >= 2) {
    std::string_view id = fields[0];
    // Ten digits are enough for 4294967295 and keep v from overflowing. The loop below also runs
    // over text that is not a number, but the digits flag keeps that value from being used.
    bool digits = !id.empty() && id.size() <= 10 &&
                  std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    uint64_t v = 0;
    for (char c : id) v = v * 10 + uint64_t(c - '0');
    if (digits && v <= 0xffffffffu) {
      for (int i = 0; i < 4; ++i) u.userID[i] = uint8_t(v >> (8 * i));
      ByteView key(reinterpret_cast<const uint8_t*>(fields[1].data()), fields[1].size());
      switch (form) {
        case UserKeyForm::MD5: {
          auto d = tools::MD5Sum(key);
          u.userKey.assign(d.begin(), d.end());
          break;
        }
        case UserKeyForm::SHA1: {
          auto d = tools::SHA1Sum(key);
          u.userKey.assign(d.begin(), d.end());
          break;
        }
        case UserKeyForm::Raw:
          u.userKey.assign(key.begin(), key.end());
          break;
      }
    }
  }
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    Bytes id;
    tools::AppendRandBytes(id, 4);
    std::copy(id.begin(), id.end(), u.userID.begin());
  }
  return u;
}

uint32_t UnixNow() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::EngineTime().time_since_epoch()).count());
}

void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutBE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The casts come before the shifts because a byte promotes to signed int, where a top byte of 0x80
// or more shifted by 24 would not fit.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void PutAuthData(Bytes& b, const AuthData& d) {
  PutLE32(b, UnixNow());
  b.insert(b.end(), d.clientID.begin(), d.clientID.end());
  PutLE32(b, d.connectionID);
}

Error PutEncryptedData(Bytes& b, const AuthData& d, ByteView userKey, std::string_view salt, uint16_t v1,
                       uint16_t v2) {
  Bytes plain;
  // Time, client id and connection id take 12 bytes and the two 16-bit values 4, which fills
  // exactly the one block encrypted below.
  PutAuthData(plain, d);
  PutLE16(plain, v1);
  PutLE16(plain, v2);
  std::string text = platform::encoding::StdBase64.Encode(userKey) + std::string(salt);
  Bytes key = shadowsocks::core::Kdf(text, 16);
  // One AES-128 block (the peers' CBC with a zero IV over one block).
  auto aes = platform::crypto::AesBlock::New(key);
  if (!aes) return aes.error();
  uint8_t ct[16];
  aes->Encrypt(std::span<const uint8_t, 16>(plain.data(), 16), ct);
  b.insert(b.end(), ct, ct + 16);
  return {};
}

Bytes PackKey(ByteView userKey, uint32_t id) {
  Bytes k(userKey.begin(), userKey.end());
  PutLE32(k, id);
  return k;
}

IoResult Conn::Read(std::span<uint8_t> p) {
  std::lock_guard lk(rmu_);
  auto avail = [&] { return decodedOff_ < decoded_.size(); };
  // A read that holds no whole frame yet reads again rather than return
  // neither data nor an error.
  for (;;) {
    if (avail()) {
      size_t n = std::min(p.size(), decoded_.size() - decodedOff_);
      if (n) std::memcpy(p.data(), decoded_.data() + decodedOff_, n);
      decodedOff_ += n;
      if (decodedOff_ == decoded_.size()) {
        decoded_.clear();
        decodedOff_ = 0;
      }
      return {n, {}};
    }
    // Tested only once decoded_ is drained, so good frames that came before a failure are
    // delivered first.
    if (failed_) return {0, failed_};
    if (pending_) return {0, std::exchange(pending_, Error())};
    rbuf_.resize(32768);
    auto r = inner_->Read(rbuf_);
    if (r.n > 0) {
      underDecoded_.insert(underDecoded_.end(), rbuf_.begin(), rbuf_.begin() + r.n);
      if (Error e = p_->Decode(decoded_, underDecoded_)) {
        // Frames before the bad one were authenticated and are still
        // handed out; nothing after it is.
        failed_ = e;
        underDecoded_.clear();
        inner_->Close();
      }
    }
    if (r.err) {
      // Bytes that came with the error are handed out first, and the error waits in pending_ for
      // the next read that finds decoded_ empty.
      if (!avail()) return {0, r.err};
      pending_ = r.err;
    }
  }
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  // Held across both encoding and sending, so frames reach the inner connection in the order the
  // protocol produced them.
  std::lock_guard lk(wmu_);
  wbuf_.clear();
  if (Error e = p_->Encode(wbuf_, p)) return {0, e};
  if (!wbuf_.empty()) {
    auto r = inner_->Write(wbuf_);
    if (r.err) return {0, r.err};
  }
  // Reports the caller's byte count, not the framed size, which may be larger.
  return {p.size(), {}};
}

net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  auto r = inner_->ReadFrom(p);
  if (r.err) return r;
  auto d = p_->DecodePacket(p.first(r.n));
  if (!d) return {0, r.addr, d.error()};
  // The payload may start further into p than its first byte, and the two ranges can overlap,
  // hence memmove.
  if (!d->empty()) std::memmove(p.data(), d->data(), d->size());
  return {d->size(), r.addr, {}};
}

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::lock_guard lk(wmu_);
  wbuf_.clear();
  if (Error e = p_->EncodePacket(wbuf_, p)) return {0, e};
  auto r = inner_->WriteTo(wbuf_, addr);
  return {p.size(), r.err};
}

}  // namespace zantor::transport::ssr::protocol
