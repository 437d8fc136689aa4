// The Snell library's readers of outside input, picked by the first byte:
// 0 the version 4 record reader over records sealed with a fixed key whose
// headers and payloads come from the input (so the reader's own checks are
// reached, not only the authentication), 1 the UDP association's reader
// over such records, 2 the reply parser, 3 the address serializer, 4 the
// HTTP obfuscation's head reader, 5 the TLS obfuscation's record reader.
// Every read gives data or an error, never both, and nothing grows past
// what a record's 16-bit lengths allow.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../common/byte_conn.h"
#include "protocol/shadowsocks/method.h"
#include "protocol/snell/obfs.h"
#include "protocol/snell/snellv4/client.h"

namespace {

namespace net = zantor::platform::net;
namespace snell = zantor::protocol::snell;
namespace v4 = zantor::protocol::snell::snellv4;
using zantor::runtime::Error;
using zantor::runtime::IoResult;

// Every read of the records gives at most this many bytes.
constexpr size_t kInputPiece = 13;

const std::vector<uint8_t> kFuzzPsk = {'f', 'u', 'z', 'z'};

// Records sealed under the fixed key: each takes a 7-byte header from the
// input (lengths cut to what is left) and its payload after it; a
// trailing byte of 0xFF flips a bit of the last record.
std::vector<uint8_t> sealRecords(std::span<const uint8_t> in) {
  static const std::vector<uint8_t> salt(16, 3);
  static const auto key = *snell::DeriveKey(kFuzzPsk, salt);
  auto a = *snell::NewAEAD(std::span(key).first(16));
  std::vector<uint8_t> out = salt;
  uint8_t nonce[12] = {};
  size_t off = 0;
  while (off + 7 <= in.size()) {
    uint8_t h[7];
    std::memcpy(h, in.data() + off, 7);
    off += 7;
    size_t l = std::min<size_t>(size_t(h[5]) << 8 | h[6], in.size() - off);
    size_t p = std::min<size_t>(size_t(h[3]) << 8 | h[4], 600);
    h[3] = uint8_t(p >> 8), h[4] = uint8_t(p), h[5] = uint8_t(l >> 8), h[6] = uint8_t(l);
    std::vector<uint8_t> sh(23), sp(l ? l + 16 : 0), pad(p, 0x5A);
    (void)a.Seal(sh, nonce, h, {});
    snell::IncrementNonce(nonce);
    if (l) {
      (void)a.Seal(sp, nonce, in.subspan(off, l), {});
      snell::IncrementNonce(nonce);
      off += l;
    }
    v4::ExchangeEven(pad, sp);
    out.insert(out.end(), sh.begin(), sh.end());
    if (l) {
      out.insert(out.end(), pad.begin(), pad.end());
      out.insert(out.end(), sp.begin(), sp.end());
    }
  }
  if (off < in.size() && in[off] == 0xFF) out.back() ^= 1;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  uint8_t buf[300];
  switch (data[0] % 6) {
    case 0: {
      v4::RecordReader r(std::make_shared<fuzzing::ByteConn>(sealRecords(in), kInputPiece), kFuzzPsk);
      for (int i = 0; i < 2000; i++) {
        IoResult x = r.Read(buf);
        if (x.err) {
          if (x.n != 0) abort();
          if (!zantor::runtime::Is(x.err, zantor::runtime::ErrEOF)) break;
          continue;  // an end-of-stream record: the next record follows
        }
        if (x.n == 0 || x.n > sizeof buf) abort();
      }
      break;
    }
    case 1: {
      v4::ClientOptions o;
      o.psk = kFuzzPsk;
      auto c = *v4::Client::New(o);
      auto pc = c->DialPacketConn(std::make_shared<fuzzing::ByteConn>(sealRecords(in), kInputPiece));
      for (int i = 0; i < 200; i++) {
        auto x = pc->ReadFrom(buf);
        if (x.err) {
          if (x.n != 0) abort();
          if (!zantor::runtime::Is(x.err, v4::ErrUDPResponseTooShort) &&
              !zantor::runtime::Is(x.err, zantor::runtime::ErrShortBuffer))
            break;
          continue;
        }
        if (x.n > sizeof buf) abort();
      }
      break;
    }
    case 2: {
      auto r = snell::ParseReply(in);
      if (r && r->size() + 1 != in.size()) abort();
      break;
    }
    case 3: {
      zantor::protocol::shadowsocks::SpanReader r(in);
      (void)snell::AddressSerializer.Read(r);
      if (r.Consumed() > in.size()) abort();
      break;
    }
    case 4:
    case 5: {
      auto inner = std::make_shared<fuzzing::ByteConn>(in.data(), in.size(), kInputPiece);
      snell::ObfsConfig cfg{data[0] % 6 == 4 ? snell::ObfsMode::HTTP : snell::ObfsMode::TLS, "", ""};
      auto c = snell::WrapObfs(inner, cfg);
      for (int i = 0; i < 2000; i++) {
        IoResult x = c->Read(std::span(buf, 1 + i % sizeof buf));
        if (x.err) {
          if (x.n != 0) abort();
          break;
        }
        if (x.n == 0) abort();
      }
      break;
    }
  }
  return 0;
}
