// The TCP Fast Open connection in the connection contract suite. It is made
// by its first write, so the pair's other end is accepted when first used:
// the cases meet the connection before and after its dial.
#include "platform/net/nettest/contract.h"

#include <mutex>

#include "component/dialer/dialer.h"
#include "component/dialer/tfo.h"
#include "platform/net/tcp.h"

namespace zantor::component::dialer {
namespace {

namespace net = platform::net;

// The listener's next connection, accepted on first use; deadlines set
// before it exists pass to it.
class acceptedOnUse final : public net::Conn {
 public:
  explicit acceptedOnUse(std::shared_ptr<net::TcpListener> ln) : ln_(std::move(ln)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    auto c = conn();
    return c ? c->Read(p) : runtime::IoResult{0, err_};
  }
  runtime::IoResult Write(std::span<const uint8_t> p) override {
    auto c = conn();
    return c ? c->Write(p) : runtime::IoResult{0, err_};
  }
  Error Close() override {
    ln_->Close();
    std::lock_guard lk(mu_);
    closed_ = true;
    return c_ ? c_->Close() : Error{};
  }
  Addr LocalAddr() const override { return Addr::Tcp(ln_->Addr()); }
  Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint t) override {
    std::lock_guard lk(mu_);
    rd_ = t;
    return c_ ? c_->SetReadDeadline(t) : Error{};
  }
  Error SetWriteDeadline(runtime::TimePoint t) override {
    std::lock_guard lk(mu_);
    wd_ = t;
    return c_ ? c_->SetWriteDeadline(t) : Error{};
  }

 private:
  net::ConnPtr conn() {
    std::call_once(once_, [&] {
      auto c = ln_->Accept();
      ln_->Close();
      std::lock_guard lk(mu_);
      if (!c) {
        err_ = c.error();
        return;
      }
      c_ = *c;
      c_->SetReadDeadline(rd_);
      c_->SetWriteDeadline(wd_);
      if (closed_) c_->Close();
    });
    std::lock_guard lk(mu_);
    return c_;
  }

  std::shared_ptr<net::TcpListener> ln_;
  std::once_flag once_;
  std::mutex mu_;
  net::ConnPtr c_;
  Error err_;
  bool closed_ = false;
  runtime::TimePoint rd_ = runtime::kNoDeadline, wd_ = runtime::kNoDeadline;
};

runtime::Result<net::nettest::ConnPair> fastOpenPair() {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto c = DialContext(runtime::Background(), "tcp", (*ln)->Addr().String(), {WithTFO(true)});
  if (!c) return c.error();
  if (!dynamic_cast<tfoConn*>(c->get())) return Error::New("not a Fast Open connection");
  return net::nettest::ConnPair{*c, std::make_shared<acceptedOnUse>(*ln), nullptr};
}

ZANTOR_CONN_CONTRACT(TcpFastOpen, fastOpenPair);

}  // namespace
}  // namespace zantor::component::dialer
