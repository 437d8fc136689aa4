#include "transport/trojan/trojan.h"

#include <openssl/sha.h>

#include <algorithm>

#include "platform/encoding/hex.h"
#include "platform/pool/pool.h"

namespace zantor::transport::trojan {

namespace net = platform::net;
namespace pool = platform::pool;

namespace {

constexpr uint8_t kCRLF[] = {'\r', '\n'};

// Counts what the reader below hands over, so a failed packet read can tell
// whether it left the stream at a packet boundary.
class countingReader final : public runtime::Reader {
 public:
  explicit countingReader(runtime::Reader& r) : r_(r) {}
  IoResult Read(std::span<uint8_t> p) override {
    auto x = r_.Read(p);
    n += x.n;
    return x;
  }
  size_t n = 0;

 private:
  runtime::Reader& r_;
};

// Each failure of a packet read is a fresh error with a fixed text: the
// cause says nothing the caller could act on.
const Error errReadAddr = Error::New("read addr error");
const Error errParseAddr = Error::New("parse addr error");
const Error errReadLength = Error::New("read length error");
const Error errPacketInvalid = Error::New("packet invalid");
const Error errReadCRLF = Error::New("read crlf error");
const Error errReadPacket = Error::New("read packet error");

// A timeout or close before the first byte keeps the cause's kind visible,
// so a caller polling with deadlines can tell it from a broken stream.
Error failure(const Error& fixed, const Error& cause) {
  if (cause.IsTimeout() || runtime::Is(cause, runtime::ErrClosed)) return Error::Wrap(cause, fixed.Text());
  return fixed;
}

}  // namespace

KeyBytes Key(std::string_view password) {
  uint8_t digest[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const uint8_t*>(password.data()), password.size(), digest);
  std::string hex = platform::encoding::HexEncode(digest);
  KeyBytes k;
  std::copy_n(hex.begin(), KeyLength, k.begin());
  return k;
}

Error WriteHeader(runtime::Writer& w, std::span<const uint8_t> key, uint8_t command,
                  std::span<const uint8_t> socksAddr) {
  auto buf = pool::GetBuffer();
  buf->Write(key);
  buf->Write(kCRLF);
  buf->WriteByte(command);
  buf->Write(socksAddr);
  buf->Write(kCRLF);
  Error err = w.Write(buf->Bytes()).err;
  pool::PutBuffer(std::move(buf));
  return err;
}

IoResult WritePacket(runtime::Writer& w, std::span<const uint8_t> socksAddr,
                     std::span<const uint8_t> payload) {
  size_t off = 0;
  do {
    size_t end = std::min(off + MaxPacketLength, payload.size());
    auto piece = payload.subspan(off, end - off);
    auto buf = pool::GetBuffer();
    buf->Write(socksAddr);
    buf->WriteByte(uint8_t(piece.size() >> 8));
    buf->WriteByte(uint8_t(piece.size()));
    buf->Write(kCRLF);
    buf->Write(piece);
    Error err = w.Write(buf->Bytes()).err;
    pool::PutBuffer(std::move(buf));
    if (err) return {off, err};
    off = end;
  } while (off < payload.size());
  return {payload.size(), {}};
}

namespace {

// The address, length and CR LF of one packet, the address read with
// scratch as its space; then up to buf's size of its payload into buf.
PacketRead readPacket(runtime::Reader& r, std::span<uint8_t> scratch, std::span<uint8_t> buf) {
  countingReader cr(r);
  PacketRead out;
  auto fail = [&](const Error& fixed, const Error& cause) {
    out.consumed = cr.n > 0;
    out.err = out.consumed ? fixed : failure(fixed, cause);
    out.addr = {};
    out.n = 0;
    out.remain = 0;
    return out;
  };
  auto addr = socks5::ReadAddr(cr, scratch);
  if (!addr) return fail(errReadAddr, addr.error());
  auto udp = socks5::UDPAddr(*addr);
  if (!udp) return fail(errParseAddr, {});
  out.addr = net::Addr::Udp(*udp);
  uint8_t field[2];
  if (auto x = runtime::ReadFull(cr, field); x.err) return fail(errReadLength, x.err);
  size_t length = size_t(field[0]) << 8 | field[1];
  if (length > MaxPacketLength) return fail(errPacketInvalid, {});
  if (auto x = runtime::ReadFull(cr, field); x.err) return fail(errReadCRLF, x.err);
  size_t n = std::min(length, buf.size());
  if (n > 0) {
    if (auto x = runtime::ReadFull(cr, buf.first(n)); x.err) return fail(errReadPacket, x.err);
  }
  out.n = n;
  out.remain = length - n;
  return out;
}

}  // namespace

PacketRead ReadPacket(runtime::Reader& r, std::span<uint8_t> buf) {
  return readPacket(r, buf, buf);
}

net::PacketResult PacketConn::ReadFrom(std::span<uint8_t> p) {
  std::lock_guard lk(mux_);
  if (broken_) return {0, {}, broken_};
  if (remain_ > 0) {
    size_t want = std::min(remain_, p.size());
    if (want == 0) return {0, {}, runtime::ErrShortBuffer};
    auto r = stream_->Read(p.first(want));
    if (r.err) return {0, {}, r.err};
    remain_ -= r.n;
    net::Addr addr = rAddr_;
    if (remain_ == 0) rAddr_ = {};
    return {r.n, addr, {}};
  }
  // The header goes through scratch space of its own, so a buffer that is
  // smaller than the longest address still receives datagrams.
  uint8_t scratch[socks5::MaxAddrLen];
  auto r = readPacket(*stream_, scratch, p);
  if (r.err) {
    if (r.consumed) broken_ = r.err;
    return {0, {}, r.err};
  }
  if (r.remain > 0) {
    remain_ = r.remain;
    rAddr_ = r.addr;
  }
  return {r.n, r.addr, {}};
}

IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  auto a = socks5::ParseAddrToSocksAddr(addr);
  if (!a) return {0, Error::New("invalid destination address")};
  return WritePacket(*stream_, *a, p);
}

}  // namespace zantor::transport::trojan
