// The userspace stack device against the kernel's own TCP/IP stack, with no
// WireGuard between them: the test process moves into a network namespace
// of its own (root), makes a TUN device there and pumps packets between it
// and a StackDevice. The kernel side is plain sockets on the TUN's address,
// so every segment our stack sends is judged by an independent stack:
// 1 MiB echoed both ways with each side as the client, a SYN to a closed
// port, a reset, and UDP datagrams through both socket kinds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "peers.h"
#include "protocol/wireguard/stack_device.h"

namespace {

using namespace std::chrono_literals;
namespace net = zantor::platform::net;
namespace runtime = zantor::runtime;
using zantor::protocol::wireguard::StackDevice;

// Two threads in TunBed join the kernel to the stack under test: one moves packets from the TUN
// descriptor into the StackDevice, the other moves the device's packets back. The tests share one
// TunBed, using KernelSocket or plain sockets for the kernel's end and Dev() for ours, and compare
// the bytes that make the round trip. This flag is set once in main, before the suite starts, and
// decides whether the TunBed is built at all. Helper threads run the far end of each exchange, so
// a test has to make them finish before it leaves their scope.
bool gIsolated = false;
constexpr const char* kTun = "zst0";
constexpr uint32_t kMtu = 1420;

// The parse result is used unchecked, so pass only literals that are valid addresses.
net::IP tunIp(const char* s) {
  return *net::IP::Parse(s);
}

// The kernel's end: a TUN device with 10.56.0.1/24 and fd56::1/64, pumped
// into a StackDevice that owns 10.56.0.2 and fd56::2.
class TunBed {
 public:
  // A constructor has no return value, so errors end up in failure_. An early return leaves dev_
  // null and the pump threads unstarted, which the destructor allows for.
  TunBed() {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      failure_ = std::string("open /dev/net/tun: ") + std::strerror(errno);
      return;
    }
    ifreq ifr{};
    // IFF_NO_PI keeps the kernel from putting a 4-byte header before each packet; the device
    // expects the IP header at offset 0.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copies at most IFNAMSIZ - 1 bytes into a zeroed structure, so the name stays terminated.
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
      failure_ = std::string("TUNSETIFF: ") + std::strerror(errno);
      return;
    }
    std::string ip = peers::FindProgram("ip");
    // A new network namespace starts with its loopback down and without addresses. The nodad flag
    // skips duplicate address detection, during which the IPv6 address could not yet be used.
    for (std::vector<std::string> argv : {
             std::vector<std::string>{ip, "link", "set", "lo", "up"},
             std::vector<std::string>{ip, "link", "set", kTun, "mtu", std::to_string(kMtu), "up"},
             std::vector<std::string>{ip, "addr", "add", "10.56.0.1/24", "dev", kTun},
             std::vector<std::string>{ip, "-6", "addr", "add", "fd56::1/64", "dev", kTun, "nodad"},
         }) {
      auto r = peers::Run(argv, peers::RunOptions{});
      // Later commands still run after a failure, but the first message is kept, since the others
      // often just follow from it.
      if (r.exitCode != 0 && failure_.empty()) failure_ = argv[1] + " " + argv[2] + ": " + r.err;
    }
    // The prefixes 32 and 128 give the device exactly one address per family, and its MTU equals
    // that of the TUN.
    auto dev = StackDevice::New({{tunIp("10.56.0.2"), 32}, {tunIp("fd56::2"), 128}}, kMtu);
    if (!dev) {
      failure_ = dev.error().Text();
      return;
    }
    dev_ = *dev;
    dev_->Start();
    fromTun_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when no packet comes. A plain blocking
        // read could keep the destructor waiting in join forever.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) continue;
        // One read from a TUN descriptor yields one whole packet, so each Write passes a batch of
        // one.
        std::span<const uint8_t> in(buf.data(), size_t(n));
        dev_->Write({&in, 1}, 0);
      }
    });
    toTun_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        size_t size = 0;
        std::span<uint8_t> s(buf);
        // This thread does not look at stop_; it ends when Read fails, which is why the destructor
        // closes the device before joining.
        if (!dev_->Read({&s, 1}, {&size, 1}, 0)) return;
        (void)!::write(fd_, buf.data(), size);
      }
    });
  }
  // The order matters: stop_ releases the first pump and Close the second, then both are joined,
  // and only then is the descriptor they use closed.
  ~TunBed() {
    stop_ = true;
    if (dev_) dev_->Close();
    if (fromTun_.joinable()) fromTun_.join();
    if (toTun_.joinable()) toTun_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Failure() const { return failure_; }
  // Valid only while Failure() is empty, because dev_ is null after an early failure; SetUp checks
  // this before each test body.
  StackDevice& Dev() { return *dev_; }

 private:
  int fd_ = -1;
  std::string failure_;
  std::shared_ptr<StackDevice> dev_;
  // Atomic because the destructor writes it while the pump thread reads it.
  std::atomic<bool> stop_{false};
  std::thread fromTun_, toTun_;
};

// addr:port as a socket address; its length.
socklen_t tunSockaddr(const std::string& addr, uint16_t port, sockaddr_storage& ss) {
  // Clearing the whole structure also zeroes the IPv6 scope and flow fields, which are not set
  // below.
  ss = {};
  // A colon occurs in IPv6 text but not in a dotted IPv4 address, so it is enough to tell the
  // families apart.
  if (addr.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr);
    s6->sin6_port = htons(port);
    return sizeof *s6;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  ::inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
  s4->sin_port = htons(port);
  return sizeof *s4;
}

// A kernel socket bound to addr:0 (listening for TCP); its port.
struct KernelSocket {
  // Owned by this object. Code that closes it early must set it to -1, or the destructor would
  // close that number a second time.
  int fd = -1;
  uint16_t port = 0;
  KernelSocket(const std::string& addr, int type) {
    sockaddr_storage ss;
    socklen_t len = tunSockaddr(addr, 0, ss);
    fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    // When bind fails the port stays 0, which tells a caller that there is no usable socket.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (type == SOCK_STREAM) ::listen(fd, 8);
    // getsockname reads len as the room available and then overwrites it, so it is set back to the
    // full size first.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~KernelSocket() {
    if (fd >= 0) ::close(fd);
  }
  // Waits (bounded) for a connection.
  int Accept() {
    pollfd p{fd, POLLIN, 0};
    // A listener that is shut down also wakes this poll, and accept4 then fails. The tests use
    // that to release a server thread when their dial has failed, instead of waiting the full 30
    // s.
    if (::poll(&p, 1, 30000) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

std::vector<uint8_t> tunPattern(size_t n) {
  std::vector<uint8_t> v(n);
  // A fixed, nonzero seed: each run gets the same bytes, and a zero would stay zero through the
  // shifts below. Shorter patterns are prefixes of longer ones, while lost or swapped segments
  // still show up in a comparison.
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

// Writes all of data in pieces then half-closes, while reading until the
// end; returns what was read.
std::vector<uint8_t> sendAndDrain(net::Conn& c, const std::vector<uint8_t>& data) {
  // Writing needs its own thread because the far end echoes while it reads. If nobody drained the
  // echo, 1 MiB could fill the buffers in both directions and stall both ends.
  std::thread writer([&] {
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min<size_t>(16384, data.size() - off);
      auto w = c.Write(std::span(data).subspan(off, n));
      if (w.err) return;
      // Advances by what was really taken, so a short write is continued from the right place. 1
      // MiB in pieces of 16384 makes 64 writes if none is short.
      off += w.n;
    }
    // The half-close gives the echo its end of input while our reading side stays open; without it
    // both sides would wait for each other.
    if (auto* h = dynamic_cast<net::HalfCloser*>(&c)) h->CloseWrite();
  });
  std::vector<uint8_t> got, buf(32768);
  for (;;) {
    auto r = c.Read(buf);
    // A clean end and a failure both stop the loop, so the caller must compare the size and bytes
    // to tell a complete echo from a broken one.
    if (r.err) break;
    got.insert(got.end(), buf.begin(), buf.begin() + long(r.n));
  }
  writer.join();
  return got;
}

// The kernel's end of an echo: reads until the end, writing back as it goes.
void kernelEcho(int fd) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    // A write may take fewer bytes than offered, so the rest is sent before the next read. The
    // descriptor stays the caller's to close.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, size_t(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

class StackOnTun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a namespace of our own the device would be created among the host's interfaces, so
    // nothing is built.
    if (gIsolated) bed_ = new TunBed;
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    // Lacking the privilege is a skip, but a TunBed that failed to build inside the namespace is
    // an error.
    if (!gIsolated) GTEST_SKIP() << "needs root (a network namespace of its own)";
    ASSERT_TRUE(bed_->Failure().empty()) << bed_->Failure();
  }
  static runtime::Context within(std::chrono::seconds s) {
    // The cancel function is stored, not called, because the context must stay live after this
    // returns and end by its timeout. The list has no lock, so call this from the test's thread
    // only.
    static std::vector<runtime::CancelFunc> keep;
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), s);
    keep.push_back(cancel);
    return ctx;
  }
  static TunBed* bed_;
};
TunBed* StackOnTun::bed_ = nullptr;

struct Family {
  const char* name;
  const char* kernel;  // the TUN's address
  const char* ours;
  // Used for the TCP dials; the UDP test dials plain "udp" and lets the address decide the family.
  const char* network;
};
constexpr Family kFamilies[] = {{"IPv4", "10.56.0.1", "10.56.0.2", "tcp4"},
                                {"IPv6", "fd56::1", "fd56::2", "tcp6"}};

TEST_F(StackOnTun, AMebibyteEchoesBothWaysWithEitherSideDialing) {
  auto data = tunPattern(1 << 20);
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    {  // we dial the kernel
      KernelSocket l(f.kernel, SOCK_STREAM);
      std::thread server([&] {
        int c = l.Accept();
        if (c < 0) return;
        kernelEcho(c);
        ::close(c);
      });
      auto c = bed_->Dev().DialContext(within(60s), f.network, {tunIp(f.kernel), l.port});
      // Wakes the server thread from Accept, which would otherwise hold up the join below for 30
      // s.
      if (!c) ::shutdown(l.fd, SHUT_RDWR);
      std::vector<uint8_t> got;
      if (c) got = sendAndDrain(**c, data);
      // Joined before the assertion, since a fatal one returns from the test and destroying a
      // joinable thread ends the process.
      server.join();
      ASSERT_TRUE(c.ok()) << c.error().Text();
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      (*c)->Close();
    }
    {  // the kernel dials us
      // Port 0 lets the stack choose; the kernel socket below then takes the number from Addr().
      auto l = bed_->Dev().ListenTCP({tunIp(f.ours), 0});
      ASSERT_TRUE(l.ok()) << l.error().Text();
      std::thread echo([l = *l] {
        auto c = l->Accept();
        if (!c) return;
        std::vector<uint8_t> buf(32768);
        for (;;) {
          auto r = (*c)->Read(buf);
          if (r.err) break;
          if ((*c)->Write(std::span(buf).first(r.n)).err) break;
        }
        (*c)->Close();
      });
      sockaddr_storage ss;
      socklen_t len = tunSockaddr(f.ours, (*l)->Addr().port, ss);
      int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Bounds each blocking call on this socket, so a stack that stops answering gives a short
      // result rather than a hang. On Linux the send timeout covers connect as well.
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
      // Same reason as in sendAndDrain: sending and draining must overlap, and the shutdown at the
      // end is what lets the echo finish.
      std::thread writer([&] {
        for (size_t off = 0; off < data.size();) {
          ssize_t w = ::write(fd, data.data() + off, std::min<size_t>(16384, data.size() - off));
          if (w <= 0) return;
          off += size_t(w);
        }
        ::shutdown(fd, SHUT_WR);
      });
      std::vector<uint8_t> got, buf(32768);
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      writer.join();
      (*l)->Close();
      echo.join();
      ::close(fd);
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
    }
  }
}

TEST_F(StackOnTun, AClosedPortRefusesAndAResetEndsReads) {
  {
    // Binding first makes the kernel pick a port that is free; once the socket is closed, a SYN to
    // that number is answered with a reset.
    KernelSocket unused("10.56.0.1", SOCK_STREAM);
    uint16_t port = unused.port;
    ::close(unused.fd);  // nothing listens there now
    unused.fd = -1;
    auto c = bed_->Dev().DialContext(within(30s), "tcp", {tunIp("10.56.0.1"), port});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "connect tcp 10.56.0.1:" + std::to_string(port) + ": connection refused");
  }
  KernelSocket l("10.56.0.1", SOCK_STREAM);
  std::thread server([&] {
    int c = l.Accept();
    if (c < 0) return;
    char b[4];
    (void)!::read(c, b, sizeof b);  // the request, then an abortive close
    // Linger switched on with a time of zero makes close send a reset instead of the normal FIN.
    linger lg{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);
  });
  auto c = bed_->Dev().DialContext(within(30s), "tcp", {tunIp("10.56.0.1"), l.port});
  if (!c) ::shutdown(l.fd, SHUT_RDWR);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(runtime::AsBytes(std::string_view("ping"))).err);
  // Once the thread is joined the kernel socket has been closed, so the read below meets the reset
  // and not a connection that is merely idle.
  server.join();
  (*c)->SetReadDeadline(runtime::DeadlineAfter(30s));
  uint8_t buf[16];
  auto r = (*c)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(runtime::Is(r.err, runtime::ErrEOF)) << "a reset is not a clean end";
  EXPECT_FALSE(r.err.IsTimeout());
  EXPECT_NE(r.err.Text().find("connection reset by peer"), std::string::npos) << r.err.Text();
  (*c)->Close();
}

TEST_F(StackOnTun, UdpDatagramsKeepTheirBoundariesThroughBothSocketKinds) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    KernelSocket echo(f.kernel, SOCK_DGRAM);
    std::atomic<bool> done{false};
    std::thread server([&] {
      std::vector<uint8_t> buf(65536);
      // The flag is looked at every 50 ms at the latest, so the thread ends soon after done is set
      // even if no datagram arrives.
      while (!done) {
        pollfd p{echo.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(echo.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Sends back exactly the n bytes of one datagram, and an empty one as well, so boundaries
        // are preserved on the kernel's side.
        if (n >= 0) ::sendto(echo.fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    net::AddrPort to{tunIp(f.kernel), echo.port};
    // The largest size fits one packet of the device's MTU with the IPv6 header.
    const std::vector<size_t> sizes = {1, 512, kMtu - 48};
    {
      auto pc = bed_->Dev().ListenPacket(within(30s), to);
      ASSERT_TRUE(pc.ok()) << pc.error().Text();
      // The largest size is 1420 - 48 = 1372: with 8 bytes of UDP and 40 of IPv6 header it fills
      // 1420 exactly, and over IPv4, with a 20-byte header, it makes 1400.
      for (size_t n : sizes) {
        auto data = tunPattern(n);
        ASSERT_FALSE((*pc)->WriteTo(data, net::Addr::Udp(to)).err);
        // Larger than any datagram sent, so two datagrams run together would show up as a wrong
        // length instead of being cut off.
        std::vector<uint8_t> buf(4096);
        (*pc)->SetReadDeadline(runtime::DeadlineAfter(10s));
        auto r = (*pc)->ReadFrom(buf);
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.addr.addrPort, to);
        EXPECT_TRUE(std::vector<uint8_t>(buf.begin(), buf.begin() + long(r.n)) == data) << n;
      }
      (*pc)->Close();
    }
    {
      // The connected kind: the destination is fixed by the dial, so Write and Read carry no
      // address.
      auto c = bed_->Dev().DialContext(within(30s), "udp", to);
      ASSERT_TRUE(c.ok()) << c.error().Text();
      for (size_t n : sizes) {
        auto data = tunPattern(n);
        ASSERT_FALSE((*c)->Write(data).err);
        std::vector<uint8_t> buf(4096);
        (*c)->SetReadDeadline(runtime::DeadlineAfter(10s));
        auto r = (*c)->Read(buf);
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_TRUE(std::vector<uint8_t>(buf.begin(), buf.begin() + long(r.n)) == data) << n;
      }
      (*c)->Close();
    }
    // Must come before the join, because the server loop has no other way to end.
    done = true;
    server.join();
  }
}

}  // namespace

// A failed unshare is not an error here; it leaves gIsolated false and the tests skip themselves.
int main(int argc, char** argv) {
  // Before any thread starts: every thread after this one is inside the
  // namespace, and it goes with the process.
  gIsolated = ::unshare(CLONE_NEWNET) == 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
