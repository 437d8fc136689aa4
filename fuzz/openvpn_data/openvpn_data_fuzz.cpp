// Opens arbitrary bytes as a data-channel packet with each cipher family
// (the first byte chooses), and decompresses them as a framed payload: no
// crash, and never a packet larger than the decompression bound.
#include <cstdlib>

#include "transport/openvpn/data.h"

namespace ovpn = zantor::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kCiphers[][2] = {{"AES-128-GCM", "SHA256"}, {"CHACHA20-POLY1305", "SHA256"},
                                      {"AES-256-CBC", "SHA256"}, {"AES-128-CBC", "MD5"}};
  if (size == 0) return 0;
  const auto* c = kCiphers[data[0] % 4];
  ovpn::KeyMaterial m;
  size_t keyLen = std::string_view(c[0]).find("128") != std::string_view::npos ? 16 : 32;
  m.SendCipherKey.assign(keyLen, 1);
  m.RecvCipherKey.assign(keyLen, 2);
  m.SendHMACKey.assign(64, 3);
  m.RecvHMACKey.assign(64, 4);
  auto dc = ovpn::DataChannel::New(&m, c[0], c[1], 0);
  if (!dc) abort();
  std::vector<uint8_t> packet(data + 1, data + size);
  (void)(*dc)->Decrypt(packet);
  auto out = ovpn::lzo1xDecompressSafe({data + 1, size - 1});
  if (out && out->size() > ovpn::kMaxDecompressed) abort();
  return 0;
}
