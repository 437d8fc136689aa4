/*
 * Encrypts streams and datagrams with an AEAD whose subkey is derived from the method's key and a
 * random salt sent in the clear. On a stream, the first request sends the salt and the destination
 * in chunks, after which a shadowio writer takes over; the reader is set up when the peer's own
 * salt arrives. A datagram is sealed whole under its own salt. The connections hold a shared
 * pointer to the method, which derives their ciphers through AeadFor.
 */
#include "protocol/shadowsocks/shadowaead/shadowaead.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "platform/pool/owned.h"
#include "protocol/shadowsocks/legacykey.h"
#include "protocol/shadowsocks/shadowio.h"
#include "runtime/errorf.h"

namespace zantor::protocol::shadowsocks::shadowaead {

namespace net = platform::net;
namespace crypto = platform::crypto;
using platform::socksaddr::DefaultSerializer;

namespace {

struct Row {
  std::string_view name;
  crypto::AeadKind kind;
};
// The order matters: kMethods takes its names from the first ten rows, so a new row belongs after
// them.
constexpr Row kRows[] = {
    {"aes-128-gcm", crypto::AeadKind::Aes128Gcm},
    {"aes-192-gcm", crypto::AeadKind::Aes192Gcm},
    {"aes-256-gcm", crypto::AeadKind::Aes256Gcm},
    {"chacha20-ietf-poly1305", crypto::AeadKind::ChaCha20Poly1305},
    {"xchacha20-ietf-poly1305", crypto::AeadKind::XChaCha20Poly1305},
    {"chacha8-ietf-poly1305", crypto::AeadKind::ChaCha8Poly1305},
    {"xchacha8-ietf-poly1305", crypto::AeadKind::XChaCha8Poly1305},
    {"aes-128-ccm", crypto::AeadKind::Aes128Ccm},
    {"aes-192-ccm", crypto::AeadKind::Aes192Ccm},
    {"aes-256-ccm", crypto::AeadKind::Aes256Ccm},
    {"aez-384", crypto::AeadKind::Aez384},
    {"deoxys-ii-256-128", crypto::AeadKind::DeoxysII256},
    {"ascon128", crypto::AeadKind::Ascon128},
    {"ascon128a", crypto::AeadKind::Ascon128a},
    // The rarer methods, on primitives written in platform/crypto; the
    // registry lists them apart (cipher.cpp).
    {"aes-128-gcm-siv", crypto::AeadKind::Aes128GcmSiv},
    {"aes-256-gcm-siv", crypto::AeadKind::Aes256GcmSiv},
    {"aegis-128l", crypto::AeadKind::Aegis128L},
    {"aegis-256", crypto::AeadKind::Aegis256},
    {"lea-128-gcm", crypto::AeadKind::Lea128Gcm},
    {"lea-192-gcm", crypto::AeadKind::Lea192Gcm},
    {"lea-256-gcm", crypto::AeadKind::Lea256Gcm},
    {"rabbit128-poly1305", crypto::AeadKind::Rabbit128Poly1305},
};

constexpr size_t kMaxChunk = 0x3FFF;
// Plaintext of the request is staged in blocks of this size; each block's
// chunks leave in one write, the salt with the first.
constexpr size_t kStage = 32768;

Error randomBytes(std::span<uint8_t> b) {
  if (RAND_bytes(b.data(), int(b.size())) != 1) return Error::New("crypto/rand: random source failed");
  return {};
}

// The client end of a stream. The two directions are independent: writer_ appears with the first
// request, and reader_ with the first Read that gets a full salt.
class clientConn final : public platform::bufio::ForwardingConn<>, public common::net::HandshakeNeeder {
 public:
  clientConn(net::ConnPtr inner, std::shared_ptr<const Method> m, Destination dest)
      : ForwardingConn(std::move(inner)), m_(std::move(m)), dest_(std::move(dest)) {}

  // The salt, then the destination and p as chunks; at most kStage bytes of
  // plaintext per inner write.
  Error writeRequest(ByteView p) {
    auto addr = DefaultSerializer.Encode(dest_);
    if (!addr) return addr.error();
    // out begins as the salt, and the chunks are appended behind it, so both leave in one write.
    Bytes out(m_->SaltSize());
    if (Error e = randomBytes(out)) return e;
    auto aead = m_->AeadFor(out);
    if (!aead) return aead.error();
    auto w = std::make_unique<shadowio::Writer>(inner_.get(), std::move(aead).value(), kMaxChunk);
    Bytes plain(addr->begin(), addr->end());
    // The address counts towards the block: with a 7-byte IPv4 form, 32761 bytes of p fit beside
    // it.
    size_t first = std::min(p.size(), kStage - plain.size());
    plain.insert(plain.end(), p.begin(), p.begin() + first);
    if (Error e = w->AppendChunks(out, plain)) return e;
    if (IoResult r = inner_->Write(out); r.err) return r.err;
    // With p of 40000 bytes, one more round starts at 32761 and sends the last 7239. The same
    // writer seals all blocks, so its nonce runs on.
    for (size_t off = first; off < p.size(); off += kStage) {
      out.clear();
      if (Error e = w->AppendChunks(out, p.subspan(off, std::min(kStage, p.size() - off)))) return e;
      if (IoResult r = inner_->Write(out); r.err) return r.err;
    }
    // Reached only when the whole request is out. After an error writer_ stays null and the
    // handshake still counts as pending.
    writer_ = std::move(w);
    pending_.store(false);
    return {};
  }

  IoResult Write(std::span<const uint8_t> p) override {
    if (writer_) return writer_->Write(p);
    if (Error e = writeRequest(p)) return {0, e};
    return {p.size(), {}};
  }

  IoResult Read(std::span<uint8_t> p) override {
    // An empty read must not wait for the server's salt.
    if (p.empty()) return {};
    if (!reader_) {
      if (saltErr_) return {0, saltErr_};
      Bytes salt(m_->SaltSize());
      IoResult r = runtime::ReadFull(*inner_, salt);
      // If no byte of the salt was taken, the stream is still in step, so the error is not kept
      // and a later Read starts the salt afresh.
      if (r.err) {
        if (r.n != 0) saltErr_ = r.err;  // a partial salt: out of step for good
        return {0, r.err};
      }
      auto aead = m_->AeadFor(salt);
      if (!aead) return {0, saltErr_ = aead.error()};
      reader_ = std::make_unique<shadowio::Reader>(inner_.get(), std::move(aead).value());
    }
    return reader_->Read(p);
  }

  // Reads the atomic flag and not writer_, so it can be asked from another thread while a write is
  // under way.
  bool NeedHandshake() const override { return pending_.load(); }

 private:
  std::shared_ptr<const Method> m_;
  Destination dest_;
  std::unique_ptr<shadowio::Writer> writer_;
  std::unique_ptr<shadowio::Reader> reader_;
  Error saltErr_;
  std::atomic<bool> pending_{true};
};

class clientPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  clientPacketConn(net::PacketConnPtr inner, std::shared_ptr<const Method> m, net::Addr server)
      : ForwardingPacketConn(std::move(inner)), m_(std::move(m)), server_(std::move(server)) {}

  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    auto dest = DestinationOf(addr);
    if (!dest) return {0, dest.error()};
    auto a = DefaultSerializer.Encode(*dest);
    if (!a) return {0, a.error()};
    const size_t salt = m_->SaltSize();
    // One buffer laid out as salt, address, payload and tag. For a 16-byte salt, an IPv4 address
    // and 20 bytes of payload that is 16 + 7 + 20 + 16 = 59.
    platform::pool::Owned pooled(salt + a->size() + p.size() + shadowio::kOverhead);
    std::span<uint8_t> out = pooled.Span();
    if (Error e = randomBytes(std::span(out).first(salt))) return {0, e};
    std::memcpy(out.data() + salt, a->data(), a->size());
    if (!p.empty()) std::memcpy(out.data() + salt + a->size(), p.data(), p.size());
    auto aead = m_->AeadFor(std::span(out).first(salt));
    if (!aead) return {0, aead.error()};
    // A zero nonce is enough because the fresh salt gives this datagram a subkey of its own, used
    // for a single Seal.
    Bytes zero(aead->NonceSize(), 0);
    std::span<uint8_t> body = std::span(out).subspan(salt);
    // Sealed in place: the plaintext is the front of body, and the last kOverhead bytes of body
    // receive the tag.
    if (Error e = aead->Seal(body, zero, body.first(a->size() + p.size()), {})) return {0, e};
    if (IoResult w = inner_->WriteTo(out, server_); w.err) return {0, w.err};
    return {p.size(), {}};
  }

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    platform::pool::Owned pooled(65536);
    std::span<uint8_t> buf = pooled.Span();
    auto r = ReadFromServer(*inner_, buf, server_);
    if (r.err) return {0, {}, r.err};
    const size_t salt = m_->SaltSize();
    // Checked before the salt is cut off the front, since buf is larger than the datagram and
    // would otherwise supply stale bytes.
    if (r.n < salt) return {0, {}, ErrPacketTooShort};
    auto aead = m_->AeadFor(std::span(buf).first(salt));
    if (!aead) return {0, {}, aead.error()};
    Bytes zero(aead->NonceSize(), 0);
    std::span<uint8_t> body = std::span(buf).subspan(salt, r.n - salt);
    // Too short to hold even the tag, so it is reported like a failed authentication, and the
    // subtraction below cannot wrap around.
    if (body.size() < shadowio::kOverhead) return {0, {}, platform::crypto::Aead::ErrOpen()};
    // Decrypts over the ciphertext; nothing in body is parsed before the tag has been verified.
    if (Error e = aead->Open(body, zero, body, {})) return {0, {}, e};
    SpanReader sr(body.first(body.size() - shadowio::kOverhead));
    auto src = DefaultSerializer.Read(sr);
    if (!src) return {0, {}, src.error()};
    // A 59-byte datagram with a 16-byte salt has a body of 43; without the 16-byte tag and the
    // 7-byte address, 20 bytes of payload are left. A smaller p cuts them short.
    size_t n = std::min(p.size(), body.size() - shadowio::kOverhead - sr.Consumed());
    std::memcpy(p.data(), body.data() + sr.Consumed(), n);
    return {n, AddrOf(*src), {}};
  }

 private:
  std::shared_ptr<const Method> m_;
  net::Addr server_;
};

}  // namespace

const std::string_view kMethods[10] = {kRows[0].name, kRows[1].name, kRows[2].name, kRows[3].name,
                                       kRows[4].name, kRows[5].name, kRows[6].name, kRows[7].name,
                                       kRows[8].name, kRows[9].name};

// Searches all rows, including those that kMethods leaves out. The match is exact, and an unknown
// name gives nullopt.
std::optional<crypto::AeadKind> KindOf(std::string_view name) {
  for (const Row& r : kRows)
    if (r.name == name) return r.kind;
  return std::nullopt;
}

Result<crypto::Aead> Method::AeadFor(ByteView salt) const {
  // Room for the longest key in use, the 48 bytes of aez-384. The subkey is as long as the key, so
  // a longer key would need a larger buffer.
  uint8_t sub[48];
  std::span<uint8_t> subkey(sub, key_.size());
  legacykey::Kdf(key_, salt, subkey);
  auto a = crypto::Aead::New(kind_, subkey);
  // Clears the subkey from the stack, whether or not New succeeded.
  OPENSSL_cleanse(sub, sizeof sub);
  return a;
}

Result<net::ConnPtr> Method::DialConn(net::ConnPtr conn, const Destination& dest) {
  // shared_from_this needs the method to be owned by a shared_ptr, as NewMethod arranges. The
  // connection then keeps it alive.
  auto c = std::make_shared<clientConn>(std::move(conn), shared_from_this(), dest);
  // With no payload, the request is the salt and one chunk that holds the address.
  if (Error e = c->writeRequest({})) return e;
  return net::ConnPtr(c);
}

net::ConnPtr Method::DialEarlyConn(net::ConnPtr conn, const Destination& dest) {
  return std::make_shared<clientConn>(std::move(conn), shared_from_this(), dest);
}

net::PacketConnPtr Method::DialPacketConn(net::PacketConnPtr pc, net::Addr server) {
  return std::make_shared<clientPacketConn>(std::move(pc), shared_from_this(), std::move(server));
}

Result<MethodPtr> NewMethod(std::string_view name, const MethodOptions& o) {
  auto kind = KindOf(name);
  if (!kind) return runtime::Errorf("unknown method: {}", name);
  // The cipher decides the key length, and SelectKey then takes the raw key or derives one from
  // the password.
  auto key = SelectKey(o, crypto::Info(*kind).keySize);
  if (!key) return key.error();
  return MethodPtr(std::make_shared<Method>(*kind, std::move(key).value()));
}

}  // namespace zantor::protocol::shadowsocks::shadowaead
