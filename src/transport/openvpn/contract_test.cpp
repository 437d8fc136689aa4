// The control channel as a stream (ControlConn) in the connection contract
// suite: two channels joined back to back by an in-memory link, each end
// acknowledging what the other sends.
#include "platform/net/nettest/contract.h"
#include "runtime/sync.h"
#include "transport/openvpn/control.h"

namespace zantor::transport::openvpn {
namespace {

class memLink final : public PacketIO {
 public:
  memLink(std::shared_ptr<runtime::Chan<Bytes>> in, std::shared_ptr<runtime::Chan<Bytes>> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  Error Close() override {
    in_->Close();
    out_->Close();
    return {};
  }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  Result<Bytes> ReadPacket(const Context& ctx) override {
    Bytes b;
    switch (in_->Recv(b, ctx)) {
      case runtime::ChanStatus::Ok: return b;
      case runtime::ChanStatus::Closed: return runtime::ErrClosed;
      default: return ctx.Err() ? ctx.Err() : runtime::ErrDeadlineExceeded;
    }
  }
  Error WritePacket(const Context& ctx, ByteView p) override {
    switch (out_->Send(Bytes(p.begin(), p.end()), ctx)) {
      case runtime::ChanStatus::Ok: return {};
      case runtime::ChanStatus::Closed: return runtime::ErrClosed;
      default: return ctx.Err() ? ctx.Err() : runtime::ErrDeadlineExceeded;
    }
  }

 private:
  std::shared_ptr<runtime::Chan<Bytes>> in_, out_;
};

Result<platform::net::nettest::ConnPair> controlPair() {
  auto ab = std::make_shared<runtime::Chan<Bytes>>(4096);
  auto ba = std::make_shared<runtime::Chan<Bytes>>(4096);
  auto clock = [] { return std::chrono::system_clock::now(); };
  auto a = std::make_shared<ControlChannel>(std::make_shared<memLink>(ba, ab), std::nullopt, clock, NewSessionID(), false);
  auto b = std::make_shared<ControlChannel>(std::make_shared<memLink>(ab, ba), std::nullopt, clock, NewSessionID(), false);
  return platform::net::nettest::ConnPair{std::make_shared<ControlConn>(a), std::make_shared<ControlConn>(b), nullptr};
}

}  // namespace

// Control messages have no end of stream of their own (TLS above them has).
ZANTOR_CONN_CONTRACT(OpenVPNControlConn, controlPair, platform::net::nettest::ConnTraits{.endOfStream = false});

}  // namespace zantor::transport::openvpn
