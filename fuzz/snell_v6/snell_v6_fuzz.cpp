// Version 6's readers of outside input, picked by the first byte: 0 the
// plain record reader straight over the input, 1 the unshaped and 2 the
// shaped record reader over records sealed with a fixed key and profile
// whose headers and payloads come from the input (so the readers' own
// checks are reached, not only the authentication), 3 the UDP tunnel's
// reader over plain records from the input. Every read gives data or an
// error, never both, and nothing grows past what a record's 16-bit
// lengths allow.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../common/byte_conn.h"
#include "protocol/snell/snellv6/client.h"

namespace {

namespace snell = zantor::protocol::snell;
namespace v6 = zantor::protocol::snell::snellv6;
using zantor::runtime::IoResult;

constexpr size_t kV6InputPiece = 13;
const std::vector<uint8_t> kV6Psk = {'f', 'u', 'z', 'z', '-', 'v', '6', '-', 'k', 'e', 'y', '!'};

const std::shared_ptr<const v6::Profile>& fuzzProfile() {
  static const auto p = std::make_shared<const v6::Profile>(v6::NewProfile(kV6Psk));
  return p;
}

// Records sealed under the fixed key, in the unshaped or shaped form: each
// takes a 7-byte header from the input (payload length cut to what is
// left, padding to 600) and its payload after it; a trailing 0xFF flips a
// bit of the last record.
std::vector<uint8_t> sealV6Records(std::span<const uint8_t> in, bool shaped) {
  static const std::vector<uint8_t> salt(16, 3);
  static const auto key = *snell::DeriveKey(kV6Psk, salt);
  const v6::Profile& p = *fuzzProfile();
  auto a = *snell::NewAEAD(std::span(key).first(16));
  std::vector<uint8_t> out;
  if (shaped) {
    out.resize(size_t(p.saltBlockLen));
    p.writeSaltBlock(std::span<const uint8_t, 16>(salt.data(), 16), out);
  } else {
    out = salt;
  }
  uint8_t nonce[12] = {};
  size_t off = 0;
  uint32_t seq = 0;
  while (off + 7 <= in.size()) {
    uint8_t h[7];
    std::memcpy(h, in.data() + off, 7);
    off += 7;
    size_t l = std::min<size_t>(size_t(h[5]) << 8 | h[6], in.size() - off);
    size_t q = std::min<size_t>(size_t(h[3]) << 8 | h[4], 600);
    h[3] = uint8_t(q >> 8), h[4] = uint8_t(q), h[5] = uint8_t(l >> 8), h[6] = uint8_t(l);
    std::vector<uint8_t> prefix(shaped ? size_t(p.recordPrefixLen(seq)) : 0, 0x21), pad(shaped ? q : 0, 0x5A);
    std::vector<uint8_t> sh(23), sp(l ? l + 16 : 0);
    (void)a.Seal(sh, nonce, h, prefix);
    snell::IncrementNonce(nonce);
    if (l) {
      (void)a.Seal(sp, nonce, in.subspan(off, l), pad);
      snell::IncrementNonce(nonce);
      off += l;
      if (shaped) p.mixPaddingPayload(seq, pad, sp);
    }
    for (const auto* part : {&prefix, &sh, &pad, &sp}) out.insert(out.end(), part->begin(), part->end());
    ++seq;
  }
  if (off < in.size() && in[off] == 0xFF && !out.empty()) out.back() ^= 1;
  return out;
}

void readV6Records(zantor::protocol::snell::reuse::RecordReader& r) {
  uint8_t buf[300];
  for (int i = 0; i < 2000; i++) {
    IoResult x = r.Read(buf);
    if (x.err) {
      if (x.n != 0) abort();
      if (!zantor::runtime::Is(x.err, zantor::runtime::ErrEOF)) break;
      continue;  // an end-of-stream record: the next record follows
    }
    if (x.n == 0 || x.n > sizeof buf) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = v6::NewRecordReader(
          v6::Mode::UnsafeRaw, std::make_shared<fuzzing::ByteConn>(in.data(), in.size()), kV6Psk, nullptr);
      readV6Records(*r);
      break;
    }
    case 1:
    case 2: {
      bool shaped = data[0] % 4 == 2;
      auto r =
          v6::NewRecordReader(shaped ? v6::Mode::Default : v6::Mode::Unshaped,
                              std::make_shared<fuzzing::ByteConn>(sealV6Records(in, shaped), kV6InputPiece),
                              kV6Psk, fuzzProfile());
      readV6Records(*r);
      break;
    }
    case 3: {
      v6::ClientOptions o;
      o.psk = kV6Psk;
      o.mode = v6::Mode::UnsafeRaw;
      auto c = *v6::Client::New(o);
      auto pc = c->DialPacketConn(std::make_shared<fuzzing::ByteConn>(in.data(), in.size()));
      uint8_t buf[300];
      for (int i = 0; i < 200; i++) {
        auto x = pc->ReadFrom(buf);
        if (x.err) {
          if (x.n != 0) abort();
          if (!zantor::runtime::Is(x.err, zantor::runtime::ErrShortBuffer)) break;
          continue;
        }
        if (x.n > sizeof buf) abort();
      }
      break;
    }
  }
  return 0;
}
