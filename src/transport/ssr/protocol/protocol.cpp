#include "transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "runtime/errorf.h"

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
  Result<ByteView> DecodePacket(ByteView b) override { return b; }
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
    {"auth_sha1_v4", 7, nullptr},
    {"auth_aes128_md5", 9, nullptr},
    {"auth_aes128_sha1", 9, nullptr},
    {"auth_chain_a", 4, nullptr},
    {"auth_chain_b", 4, nullptr},
};

thread_local std::minstd_rand tFast{std::random_device{}()};

}  // namespace

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  for (const Row& r : kTable) {
    if (r.name != name) continue;
    if (!r.make) return runtime::Errorf("protocol {} not built", name);
    base.Overhead += r.overhead;
    return r.make(base);
  }
  return runtime::Errorf("protocol {} not supported", name);
}

size_t GetDataLength(ByteView b) {
  size_t head = 30;
  if (b.size() >= 2) {
    switch (b[0] & 7) {
      case 1: head = 7; break;
      case 3: head = 4 + size_t(b[1]); break;
      case 4: head = 19; break;
      default: break;
    }
  }
  return std::min(head + std::uniform_int_distribution<size_t>(0, 31)(tFast), b.size());
}

IoResult Conn::Read(std::span<uint8_t> p) {
  std::lock_guard lk(rmu_);
  auto avail = [&] { return decodedOff_ < decoded_.size(); };
  // A read that holds no whole frame yet reads again rather than return
  // neither data nor an error.
  for (;;) {
    if (avail()) {
      size_t n = std::min(p.size(), decoded_.size() - decodedOff_);
      std::memcpy(p.data(), decoded_.data() + decodedOff_, n);
      decodedOff_ += n;
      if (decodedOff_ == decoded_.size()) {
        decoded_.clear();
        decodedOff_ = 0;
      }
      return {n, {}};
    }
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
      if (!avail()) return {0, r.err};
      pending_ = r.err;
    }
  }
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(wmu_);
  wbuf_.clear();
  if (Error e = p_->Encode(wbuf_, p)) return {0, e};
  if (!wbuf_.empty()) {
    auto r = inner_->Write(wbuf_);
    if (r.err) return {0, r.err};
  }
  return {p.size(), {}};
}

net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  auto r = inner_->ReadFrom(p);
  if (r.err) return r;
  auto d = p_->DecodePacket(ByteView(p.data(), r.n));
  if (!d) return {r.n, r.addr, d.error()};
  std::memmove(p.data(), d->data(), d->size());
  return {d->size(), r.addr, {}};
}

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  Bytes buf;
  if (Error e = p_->EncodePacket(buf, p)) return {0, e};
  auto r = inner_->WriteTo(buf, addr);
  return {p.size(), r.err};
}

}  // namespace zantor::transport::ssr::protocol
