// An AmneziaWG server for the tunnel tests (no AmneziaWG server is
// packaged): our own WireGuard device with the AmneziaWG shaper, on a Linux
// TUN device, listening on a UDP port. Run as root inside a network
// namespace.
//
//   awgserver TUN-NAME PORT CONFIG-FILE ADDRESS/PREFIX
//
// CONFIG-FILE is the device's configuration text (private_key, the
// AmneziaWG keys, the client peer). The server makes the TUN device, gives
// it the IPv4 address, raises it, configures the device and comes up on
// PORT, in that order, and only then prints "ready: listening": a test
// that waits for the line finds everything in place. (The device is brought
// up once, on its port: bringing it up first and setting the port after
// would reopen the socket, racing the first socket's close.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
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
  explicit LinuxTun(int fd) : fd_(fd), wake_(::eventfd(0, EFD_NONBLOCK)) {}
  // The device comes up (opens its bind) on this event.
  void Up() { events_.TrySend(wg::TunEvent::Up); }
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
    if (auto c = current()) c->Close();
    return {};
  }
  // Waits until the bind listens on port.
  bool WaitOpen(uint16_t port, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return opened_.wait_for(lk, limit, [&] { return openedPort_ == port; });
  }
  Result<std::pair<std::vector<wg::ReceiveFunc>, uint16_t>> Open(uint16_t port) override {
    auto c = net::ListenUdp(net::AddrPort{net::IP::V4(0, 0, 0, 0), port});
    if (!c) return c.error();
    auto conn = *c;
    {
      std::lock_guard lk(mu_);
      conn_ = conn;
      openedPort_ = port;
    }
    opened_.notify_all();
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
    auto conn = current();
    if (!conn) return Error::New("bind not open");
    for (auto p : packets) {
      if (auto w = conn->WriteTo(p, net::Addr::Udp(ep->Dst())); w.err) return w.err;
    }
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }

 private:
  std::shared_ptr<net::UdpConn> current() {
    std::lock_guard lk(mu_);
    return conn_;
  }

  std::mutex mu_;
  std::condition_variable opened_;
  std::shared_ptr<net::UdpConn> conn_;
  int openedPort_ = -1;
};

// Gives the interface its IPv4 address ("a.b.c.d/bits") and raises it.
bool addressAndRaise(const char* name, const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  bool ok = ::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &in->sin_addr) == 1 &&
            ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
  if (ok) {
    in->sin_addr.s_addr = bits <= 0 ? 0 : htonl(~uint32_t(0) << (32 - std::min(bits, 32)));
    ok = ::ioctl(s, SIOCSIFNETMASK, &ifr) == 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  }
  if (ok) {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) std::perror("configuring the interface");
  ::close(s);
  return ok;
}

// Writes a whole line in one system call. Standard output and error share
// the test's log file, and the device's threads log while the server starts:
// a line written in pieces can be split by another's, and the test then
// never finds its ready line whole.
void say(int fd, const std::string& line) {
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: awgserver TUN-NAME PORT CONFIG-FILE ADDRESS/PREFIX\n";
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
  if (!addressAndRaise(argv[1], argv[4])) return 1;
  std::ifstream f(argv[3]);
  std::stringstream text;
  text << f.rdbuf();
  auto tun = std::make_shared<LinuxTun>(fd);
  auto bind = std::make_shared<UdpBind>();
  wg::Logger log;
  log.Verbosef = [](const std::string& s) { say(2, "verbose: " + s); };
  log.Errorf = [](const std::string& s) { say(2, "error: " + s); };
  auto dev = wg::Device::New(tun, bind, log, 2, std::make_shared<zantor::protocol::amneziawg::Shaper>());
  if (Error e = dev->IpcSet("listen_port=" + std::string(argv[2]) + "\n" + text.str())) {
    say(2, "configuration: " + e.Text());
    return 1;
  }
  tun->Up();
  if (!bind->WaitOpen(uint16_t(std::atoi(argv[2])), std::chrono::seconds(30))) {
    say(2, "the device did not come up on port " + std::string(argv[2]));
    return 1;
  }
  say(1, "ready: listening");
  for (;;) ::pause();
}
