// Feeds arbitrary bytes to the Lua backend connection as what the server
// sends: the carried script parses them as a reply through the real
// interpreter, then, when it accepts one, the data phase reads on to the
// end. Byte 0 picks the cipher (low bits), the destination's kind and
// whether the rest goes in as it is or is first encrypted as the server
// would (the 16 bytes after byte 0 are then the server's IV, in clear), so
// the script's accepting paths are reached too. Every read gives data or an
// error, never both and never more than asked; nothing hangs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/byte_conn.h"
#include "platform/crypto/keystream.h"
#include "transport/lua/conn.h"

namespace {

namespace crypto = zantor::platform::crypto;
namespace luat = zantor::transport::lua;

struct Method {
  const char* name;
  crypto::StreamKind kind;
};
const Method kMethods[] = {{"aes-128-cfb", crypto::StreamKind::Aes128Cfb}, {"aes-256-cfb", crypto::StreamKind::Aes256Cfb},
                           {"aes-192-ofb", crypto::StreamKind::Aes192Ofb}, {"aes-256-ofb", crypto::StreamKind::Aes256Ofb}};
const char kPassword[] = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Method& m = kMethods[data[0] & 3];
  bool encrypt = data[0] & 4;
  int destKind = (data[0] >> 3) % 3;
  std::vector<uint8_t> wire(data + 1, data + size);
  if (encrypt && wire.size() > 16) {
    std::string key;
    size_t keySize = crypto::Info(m.kind).keySize;
    while (key.size() < keySize) key += kPassword;
    key.resize(keySize);
    auto ks = crypto::NewKeystream(m.kind, zantor::runtime::AsBytes(key), std::span(wire).first(16),
                                   crypto::Direction::Encrypt);
    if (!ks) abort();
    (*ks)->XorInPlace(std::span(wire).subspan(16));
  }
  luat::Destination dest;
  dest.Port = 443;
  if (destKind == 0) {
    dest.Host = "example.com";
  } else if (destKind == 1) {
    dest.Host = "192.0.2.1";
    dest.IP = std::vector<uint8_t>{192, 0, 2, 1};
  } else {
    dest.Host = "2001:db8::1";
    dest.IP = std::vector<uint8_t>{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  }
  auto c = std::make_shared<fuzzing::ByteConn>(std::move(wire), 0);
  luat::Options o{"", 0, m.name, kPassword, ""};
  auto lc = luat::NewConn(zantor::runtime::Background(), c, dest, o);
  if (!lc) return 0;
  uint8_t buf[700];
  for (;;) {
    auto r = (*lc)->Read(buf);
    if (r.err) {
      if (r.n != 0) abort();
      break;
    }
    if (r.n == 0 || r.n > sizeof buf) abort();
  }
  (*lc)->Close();
  return 0;
}
