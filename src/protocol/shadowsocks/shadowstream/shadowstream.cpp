/*
 * Wraps stream and packet connections so that what they carry is encrypted with a stream cipher.
 * NewMethod turns a name and options into a Method holding the cipher kind and key; each wrapper
 * shares ownership of that Method and asks it for keystreams. On a stream the first write sends
 * IV, destination and payload together: DialConn does this at once with no payload, DialEarlyConn
 * leaves it to the caller's first Write. The read side starts separately, from the IV that the
 * server sends.
 */
#include "protocol/shadowsocks/shadowstream/shadowstream.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "platform/pool/owned.h"
#include "runtime/errorf.h"

namespace zantor::protocol::shadowsocks::shadowstream {

namespace net = platform::net;
namespace crypto = platform::crypto;
using crypto::Direction;
using platform::socksaddr::DefaultSerializer;

namespace {

struct Row {
  std::string_view name;
  crypto::StreamKind kind;
};
// kMethods below takes its names from these rows by index, so a new row also needs an entry there
// and a larger array size in the header.
constexpr Row kRows[] = {
    {"aes-128-ctr", crypto::StreamKind::Aes128Ctr}, {"aes-192-ctr", crypto::StreamKind::Aes192Ctr},
    {"aes-256-ctr", crypto::StreamKind::Aes256Ctr}, {"aes-128-cfb", crypto::StreamKind::Aes128Cfb},
    {"aes-192-cfb", crypto::StreamKind::Aes192Cfb}, {"aes-256-cfb", crypto::StreamKind::Aes256Cfb},
    {"rc4-md5", crypto::StreamKind::Rc4Md5},        {"chacha20-ietf", crypto::StreamKind::ChaCha20Ietf},
    {"xchacha20", crypto::StreamKind::XChaCha20},   {"chacha20", crypto::StreamKind::ChaCha20},
};

// Later writes are encrypted through a buffer of this size, never in the
// caller's bytes.
constexpr size_t kWriteBuf = 16384;

// RAND_bytes reports success only as 1; 0 and negative results both count as failure here.
Error randomBytes(std::span<uint8_t> b) {
  if (RAND_bytes(b.data(), int(b.size())) != 1) return Error::New("crypto/rand: random source failed");
  return {};
}

// write_ stays null until the request has been written and read_ until the server's IV has
// arrived, so each doubles as the "started" flag of its direction. pending_ is a separate atomic,
// which lets NeedHandshake be asked while another thread is writing.
class clientConn final : public platform::bufio::ForwardingConn<>, public common::net::HandshakeNeeder {
 public:
  clientConn(net::ConnPtr inner, std::shared_ptr<const Method> m, Destination dest)
      : ForwardingConn(std::move(inner)), m_(std::move(m)), dest_(std::move(dest)) {}

  // IV, then the destination and p under the new keystream, in one write.
  Error writeRequest(ByteView p) {
    auto addr = DefaultSerializer.Encode(dest_);
    if (!addr) return addr.error();
    const size_t iv = m_->IVSize();
    // Layout is IV, encoded destination, payload: a 16-byte IV, a 7-byte destination and 100
    // payload bytes make 123. Only the part after the IV is encrypted, as the server needs the IV
    // in clear to build the same keystream.
    Bytes out(iv + addr->size() + p.size());
    if (Error e = randomBytes(std::span(out).first(iv))) return e;
    auto ks = m_->Stream(std::span(out).first(iv), Direction::Encrypt);
    if (!ks) return ks.error();
    std::memcpy(out.data() + iv, addr->data(), addr->size());
    if (!p.empty()) std::memcpy(out.data() + iv + addr->size(), p.data(), p.size());
    (*ks)->XorInPlace(std::span(out).subspan(iv));
    if (IoResult r = inner_->Write(out); r.err) return r.err;
    // The keystream is kept as it stands, already moved past the destination and p, so the next
    // Write continues from there. With 7 and 100 bytes sent, it goes on at offset 107.
    write_ = std::move(ks).value();
    pending_.store(false);
    return {};
  }

  IoResult Write(std::span<const uint8_t> p) override {
    if (!write_) {
      if (Error e = writeRequest(p)) return {0, e};
      // The IV and destination are not counted, since the caller only knows about p.
      return {p.size(), {}};
    }
    size_t done = 0;
    while (done < p.size()) {
      // 40000 bytes go out as 16384, 16384 and 7232.
      size_t n = std::min(kWriteBuf, p.size() - done);
      buf_.resize(n);
      write_->XorKeyStream(buf_, p.subspan(done, n));
      IoResult w = inner_->Write(buf_);
      // The keystream has moved past these bytes: a partial write leaves
      // the stream out of step, so report it as it came.
      done += w.n;
      if (w.err) return {done, w.err};
    }
    return {done, {}};
  }

  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (!read_) {
      if (ivErr_) return {0, ivErr_};
      Bytes iv(m_->IVSize());
      IoResult r = runtime::ReadFull(*inner_, iv);
      if (r.err) {
        // Once part of the IV has been consumed, a retry would take its remaining bytes for the
        // start of a new one, so the error is kept for later reads. With nothing consumed, as
        // after a deadline, the next Read may try again.
        if (r.n != 0) ivErr_ = r.err;
        return {0, r.err};
      }
      auto ks = m_->Stream(iv, Direction::Decrypt);
      if (!ks) return {0, ivErr_ = ks.error()};
      read_ = std::move(ks).value();
    }
    // A layer below that answers with nothing at all is asked again: a read
    // here gives bytes or an error, never neither.
    IoResult r = inner_->Read(p);
    // The read above counts as the first, so 100 empty answers in a row end in ErrNoProgress
    // instead of an endless loop.
    for (int empty = 1; r.n == 0 && !r.err; empty++)
      r = empty < 100 ? inner_->Read(p) : IoResult{0, runtime::ErrNoProgress};
    // Bytes that arrive together with an error are decrypted too, so the caller gets plaintext and
    // the keystream stays level with the input.
    if (r.n > 0) read_->XorInPlace(p.first(r.n));
    return r;
  }

  bool NeedHandshake() const override { return pending_.load(); }

 private:
  std::shared_ptr<const Method> m_;
  Destination dest_;
  crypto::KeystreamPtr write_, read_;
  // Kept for the connection's life and reused for every write: a write costs
  // no allocation, nor a take and give-back of a pool.
  Bytes buf_;
  Error ivErr_;
  std::atomic<bool> pending_{true};
};

// No cipher state is carried from one datagram to the next, so lost or reordered datagrams do not
// disturb the others.
class clientPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  clientPacketConn(net::PacketConnPtr inner, std::shared_ptr<const Method> m, net::Addr server)
      : ForwardingPacketConn(std::move(inner)), m_(std::move(m)), server_(std::move(server)) {}

  // The datagram itself goes to server_; addr travels as the destination at the head of the
  // encrypted part.
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    auto dest = DestinationOf(addr);
    if (!dest) return {0, dest.error()};
    auto a = DefaultSerializer.Encode(*dest);
    if (!a) return {0, a.error()};
    const size_t iv = m_->IVSize();
    platform::pool::Owned pooled(iv + a->size() + p.size());
    std::span<uint8_t> out = pooled.Span();
    if (Error e = randomBytes(std::span(out).first(iv))) return {0, e};
    auto ks = m_->Stream(std::span(out).first(iv), Direction::Encrypt);
    if (!ks) return {0, ks.error()};
    std::memcpy(out.data() + iv, a->data(), a->size());
    if (!p.empty()) std::memcpy(out.data() + iv + a->size(), p.data(), p.size());
    (*ks)->XorInPlace(std::span(out).subspan(iv));
    if (IoResult w = inner_->WriteTo(out, server_); w.err) return {0, w.err};
    return {p.size(), {}};
  }

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    // Large enough for any UDP datagram, so the IV and address ahead of the payload need no room
    // in p.
    platform::pool::Owned pooled(65536);
    std::span<uint8_t> buf = pooled.Span();
    auto r = ReadFromServer(*inner_, buf, server_);
    if (r.err) return {0, {}, r.err};
    const size_t iv = m_->IVSize();
    // This must come before the subtraction below, which would wrap around for a datagram shorter
    // than the IV.
    if (r.n < iv) return {0, {}, ErrPacketTooShort};
    auto ks = m_->Stream(std::span(buf).first(iv), Direction::Decrypt);
    if (!ks) return {0, {}, ks.error()};
    std::span<uint8_t> body = std::span(buf).subspan(iv, r.n - iv);
    (*ks)->XorInPlace(body);
    SpanReader sr(body);
    auto src = DefaultSerializer.Read(sr);
    if (!src) return {0, {}, src.error()};
    // Consumed() is the length of the source address, so what follows is payload. If p is too
    // small the rest of the datagram is dropped, not kept for the next call.
    size_t n = std::min(p.size(), body.size() - sr.Consumed());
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

std::optional<crypto::StreamKind> KindOf(std::string_view name) {
  for (const Row& r : kRows)
    if (r.name == name) return r.kind;
  return std::nullopt;
}

// The empty request sends only the IV and destination, so the returned connection no longer
// reports NeedHandshake. shared_from_this requires the Method to be owned by a shared_ptr, as
// NewMethod arranges.
Result<net::ConnPtr> Method::DialConn(net::ConnPtr conn, const Destination& dest) {
  auto c = std::make_shared<clientConn>(std::move(conn), shared_from_this(), dest);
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
  // The cipher decides the key length, so the kind has to be known before SelectKey can check a
  // raw key or derive one from the password.
  auto key = SelectKey(o, crypto::Info(*kind).keySize);
  if (!key) return key.error();
  return MethodPtr(std::make_shared<Method>(*kind, std::move(key).value()));
}

}  // namespace zantor::protocol::shadowsocks::shadowstream
