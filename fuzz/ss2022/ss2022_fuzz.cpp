// Feeds server packets to a Shadowsocks 2022 packet connection. The first
// byte picks the method (AES or ChaCha) and the mode: raw, where the rest
// is the datagram as it arrives, or sealed, where the rest follows a valid
// header (server session and packet id from the input, type, timestamp,
// the client's own session id) inside a genuine seal, so the padding and
// address parsing behind the seal are reached. Each sealed packet arrives
// twice. Every read gives a datagram or an error.
#include <cstdint>
#include <cstring>
#include <deque>

#include "platform/crypto/aead.h"
#include "protocol/shadowsocks/shadowaead_2022/shadowaead_2022.h"

namespace {

namespace net = zantor::platform::net;
namespace crypto = zantor::platform::crypto;
namespace s22 = zantor::protocol::shadowsocks::shadowaead_2022;
using zantor::runtime::Error;
using zantor::runtime::IoResult;
using Bytes = std::vector<uint8_t>;

const net::Addr kServer = net::Addr::Udp({net::IP::V4(127, 0, 0, 1), 8388});
constexpr int64_t kNow = 1700000000;

class memPacketConn final : public net::PacketConn {
 public:
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    if (in.empty()) return {0, {}, zantor::runtime::ErrEOF};
    Bytes d = std::move(in.front());
    in.pop_front();
    size_t n = std::min(p.size(), d.size());
    std::memcpy(p.data(), d.data(), n);
    return {n, kServer, {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    out.assign(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(zantor::runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(zantor::runtime::TimePoint) override { return {}; }
  std::deque<Bytes> in;
  Bytes out;
};

void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool aes = data[0] & 1, raw = data[0] & 2;
  const size_t ks = aes ? 16 : 32;
  Bytes key(ks, 0x11);
  zantor::protocol::shadowsocks::MethodOptions o;
  o.KeyList = {key};
  o.TimeFunc = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  auto m = s22::NewMethod(aes ? "2022-blake3-aes-128-gcm" : "2022-blake3-chacha20-poly1305", o);
  if (!m) abort();
  auto mem = std::make_shared<memPacketConn>();
  auto pc = (*m)->DialPacketConn(mem, kServer);
  const uint8_t ping[1] = {0};
  if (pc->WriteTo(ping, net::Addr::Udp({net::IP::V4(1, 2, 3, 4), 80})).err) abort();
  // Our session id, from the packet we sent.
  uint8_t clientSid[8];
  auto xchacha = crypto::Aead::New(crypto::AeadKind::XChaCha20Poly1305, key);
  if (aes) {
    Bytes h(mem->out.begin(), mem->out.begin() + 16);
    s22::AesBlock::New(key)->Decrypt(std::span<uint8_t, 16>(h.data(), 16));
    std::memcpy(clientSid, h.data(), 8);
  } else {
    auto plain = xchacha->Open(std::span(mem->out).first(24), std::span(mem->out).subspan(24), {});
    if (!plain) abort();
    std::memcpy(clientSid, plain->data(), 8);
  }

  if (raw) {
    mem->in.emplace_back(data + 1, data + size);
  } else {
    Bytes hdr(16);
    put64(hdr.data(), data[1]);  // 0 included: it must be refused
    put64(hdr.data() + 8, data[2]);
    Bytes body{1};
    body.resize(1 + 8 + 8);
    put64(body.data() + 1, uint64_t(kNow));
    std::memcpy(body.data() + 9, clientSid, 8);
    body.insert(body.end(), data + 3, data + size);
    Bytes pkt;
    if (aes) {
      auto sub = s22::SessionKey(key, std::span(hdr).first(8), ks);
      auto sealed = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, sub)->Seal(std::span(hdr).subspan(4, 12), body, {});
      pkt = hdr;
      s22::AesBlock::New(key)->Encrypt(std::span<uint8_t, 16>(pkt.data(), 16));
      pkt.insert(pkt.end(), sealed->begin(), sealed->end());
    } else {
      Bytes nonce(24, data[2]);
      Bytes plain = hdr;
      plain.insert(plain.end(), body.begin(), body.end());
      auto sealed = xchacha->Seal(nonce, plain, {});
      pkt = nonce;
      pkt.insert(pkt.end(), sealed->begin(), sealed->end());
    }
    mem->in.push_back(pkt);
    mem->in.push_back(pkt);
  }
  Bytes buf(65536);
  for (int i = 0; i < 4; i++) {
    auto r = pc->ReadFrom(buf);
    if (r.err == zantor::runtime::ErrEOF) break;
    if (!r.err && r.n > buf.size()) abort();
  }
  return 0;
}
