// An AmneziaWG server for the tunnel tests (no AmneziaWG server is
// packaged): our own WireGuard device with the AmneziaWG shaper, on a Linux
// TUN device, listening on a UDP port. Run as root inside a network
// namespace; give the TUN device its address with ip afterwards.
//
//   awgserver TUN-NAME PORT CONFIG-FILE
//
// CONFIG-FILE is the device's configuration text (private_key, the
// AmneziaWG keys, the client peer). Prints "ready" once listening.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/net/udp.h"
#include "platform/wireguard/device.h"
#include "protocol/amneziawg/settings.h"
#include "protocol/wireguard/bind.h"

namespace {

namespace wg = zantor::platform::wireguard;
namespace net = zantor::platform::net;
using zantor::runtime::Error;
using zantor::runtime::Result;

class LinuxTun final : public wg::TunDevice {
 public:
  explicit LinuxTun(int fd) : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK)) { events_.TrySend(wg::TunEvent::Up); }
  size_t BatchSize() override { return 1; }
  Error Close() override {
    if (!closed_.exchange(true)) {
      uint64_t one = 1;
      (void)::write(wake_, &one, sizeof one);
      events_.Close();
    }
    return {};
  }
  zantor::runtime::Chan<wg::TunEvent>& Events() override { return events_; }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("awg"); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    for (;;) {
      if (closed_) return wg::ErrClosedFile();
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return wg::ErrClosedFile();
      if (closed_) return wg::ErrClosedFile();
      if (!(p[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd_, bufs[0].data() + offset, bufs[0].size() - offset);
      if (n <= 0) continue;
      sizes[0] = size_t(n);
      return size_t(1);
    }
  }
  std::pair<size_t, Error> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    size_t n = 0;
    for (auto b : bufs) {
      if (b.size() <= offset) continue;
      if (::write(fd_, b.data() + offset, b.size() - offset) > 0) ++n;
    }
    return {n, {}};
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  zantor::runtime::Chan<wg::TunEvent> events_{1};
};

// A plain UDP bind on one port (the server side needs no dialer).
class UdpBind final : public wg::Bind {
 public:
  size_t BatchSize() override { return 1; }
  Error Close() override {
    if (conn_) conn_->Close();
    return {};
  }
  Result<std::pair<std::vector<wg::ReceiveFunc>, uint16_t>> Open(uint16_t port) override {
    auto c = net::ListenUdp(net::AddrPort{net::IP::V4(0, 0, 0, 0), port});
    if (!c) return c.error();
    conn_ = *c;
    auto conn = conn_;
    wg::ReceiveFunc fn = [conn](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                std::span<wg::EndpointPtr> eps) -> Result<size_t> {
      auto r = conn->ReadFrom(bufs[0]);
      if (r.err) return r.err;
      sizes[0] = r.n;
      eps[0] = std::make_shared<zantor::protocol::wireguard::Endpoint>(r.addr.addrPort);
      return size_t(1);
    };
    return std::pair{std::vector<wg::ReceiveFunc>{fn}, port};
  }
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = net::AddrPort::Parse(text);
    if (!ap) return Error::New("bad endpoint");
    return wg::EndpointPtr(std::make_shared<zantor::protocol::wireguard::Endpoint>(*ap));
  }
  Error Send(std::span<const std::span<uint8_t>> packets, const wg::EndpointPtr& ep) override {
    if (!conn_) return Error::New("bind not open");
    for (auto p : packets) {
      if (auto w = conn_->WriteTo(p, net::Addr::Udp(ep->Dst())); w.err) return w.err;
    }
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }

 private:
  std::shared_ptr<net::UdpConn> conn_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: awgserver TUN-NAME PORT CONFIG-FILE\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  std::ifstream f(argv[3]);
  std::stringstream text;
  text << f.rdbuf();
  auto tun = std::make_shared<LinuxTun>(fd);
  auto bind = std::make_shared<UdpBind>();
  wg::Logger log;
  log.Verbosef = [](const std::string& s) { std::cerr << "verbose: " << s << std::endl; };
  log.Errorf = [](const std::string& s) { std::cerr << "error: " << s << std::endl; };
  auto dev = wg::Device::New(tun, bind, log, 2, std::make_shared<zantor::protocol::amneziawg::Shaper>());
  if (Error e = dev->IpcSet("listen_port=" + std::string(argv[2]) + "\n" + text.str())) {
    std::cerr << "configuration: " << e.Text() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (;;) ::pause();
}
