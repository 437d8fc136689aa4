// Reads arbitrary bytes as a WireGuard device's configuration text, with
// the AmneziaWG keys known: every text is applied or refused with an IPC
// error, never a crash or a hang. Each input gets a device of its own (on
// queues, no sockets), closed afterwards, so its tasks end with the input.
#include <cstdint>
#include <string_view>

#include "platform/wireguard/device.h"
#include "platform/wireguard/wgtest.h"
#include "protocol/amneziawg/settings.h"

namespace {

namespace wg = zantor::platform::wireguard;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto net = std::make_shared<wg::wgtest::MemNet>();
  auto dev = wg::Device::New(
      std::make_shared<wg::wgtest::MemTun>(),
      std::make_shared<wg::wgtest::MemBind>(net, *zantor::platform::net::AddrPort::Parse("192.0.2.1:1")),
      wg::Logger{}, 1, std::make_shared<zantor::protocol::amneziawg::Shaper>());
  (void)dev->IpcSet(text);
  (void)dev->IpcGet();
  dev->Close();
  return 0;
}
