// Hands arbitrary datagrams to the XPlus decoder and to the video-call
// header layer's read side (over a socket pair): a decode never writes past
// its output and gives 16 bytes fewer than it took (or nothing), and what
// the encoder makes decodes back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/net/udp.h"
#include "transport/hysteria/obfs/obfs.h"

namespace v1obfs = zantor::transport::hysteria::obfs;
namespace net = zantor::platform::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto x = std::make_shared<v1obfs::XPlusObfuscator>("fuzz key");
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> out(size);
  size_t n = x->Deobfuscate(in, out);
  if (n != 0 && n != size - v1obfs::kXPlusSaltLen) std::abort();
  std::vector<uint8_t> wire(size + v1obfs::kXPlusSaltLen), back(size);
  if (x->Obfuscate(in, wire) != wire.size()) std::abort();
  size_t m = x->Deobfuscate(wire, back);
  if (size > 0 && (m != size || back != std::vector<uint8_t>(data, data + size))) std::abort();

  // The fake-header layer reads the datagram as sent by a peer.
  static auto a = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  static auto b = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  static auto layer = std::make_shared<v1obfs::ObfsWeChatUDPConn>(a, x);
  if (size > 1400 || b->WriteTo(in, a->LocalAddr()).err) return 0;
  layer->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::milliseconds(20)));
  std::vector<uint8_t> p(2048);
  auto r = layer->ReadFrom(p);
  // A datagram of the header or less reads as nothing; anything longer that
  // XPlus cannot read is dropped and the read waits (here: its deadline).
  if (!r.err && r.n != 0 && r.n != size - v1obfs::kWeChatHeaderLen - v1obfs::kXPlusSaltLen) std::abort();
  return 0;
}
