// A fake OpenVPN link for the control channel's fuzz targets, the server's
// side of it: packets queued here reach the client in order, and with none
// queued a read ends as on a closed link (a target's next step may queue
// more). onRead sees each packet as the client takes it, onWrite each one
// the client writes.
#pragma once

#include <deque>
#include <functional>

#include "transport/openvpn/link.h"

namespace fuzzing {

class OpenVPNLink final : public zantor::transport::openvpn::PacketIO {
  using Bytes = zantor::transport::openvpn::Bytes;
  using ByteView = zantor::transport::openvpn::ByteView;
  using Context = zantor::runtime::Context;

 public:
  std::deque<Bytes> toClient;
  std::function<void(const Bytes&)> onRead;
  std::function<void(ByteView)> onWrite;

  zantor::runtime::Error Close() override { return {}; }
  zantor::platform::net::Addr LocalAddr() const override { return {}; }
  zantor::platform::net::Addr RemoteAddr() const override { return {}; }
  zantor::runtime::Result<Bytes> ReadPacket(const Context&) override {
    if (toClient.empty()) return zantor::runtime::ErrClosed;
    auto p = std::move(toClient.front());
    toClient.pop_front();
    if (onRead) onRead(p);
    return p;
  }
  zantor::runtime::Error WritePacket(const Context&, ByteView b) override {
    if (onWrite) onWrite(b);
    return {};
  }
};

}  // namespace fuzzing
