#include "platform/net/udp.h"
#include "runtime/errorf.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace zantor::platform::net {

using runtime::Result;

Result<std::shared_ptr<UdpConn>> UdpConn::FromFd(int fd) {
  auto nfd = NetFd::Make(fd);
  if (!nfd) return nfd.error();
  return std::make_shared<UdpConn>(std::move(nfd).value());
}

UdpConn::UdpConn(std::unique_ptr<NetFd> fd) : fd_(std::move(fd)) {
  local_ = fd_->LocalAddrPort();
  remote_ = fd_->RemoteAddrPort();
}

namespace {

// The errors a report of the network (an ICMP error) ends a call with: the
// kernel's conversions of ICMP and ICMPv6 errors.
bool networkReportErrno(int e) {
  switch (e) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EMSGSIZE:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EACCES:
      return true;
    default:
      return false;
  }
}

}  // namespace

PacketResult UdpConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    if (Error refused = takeRefusal()) return {0, {}, refused};
    auto r = fd_->RecvFrom(p);
    // A report in place of a datagram: the read goes on, unless it was a
    // refusal that is wanted.
    if (r.err && tookReport(r.err)) continue;
    return {r.n, r.err ? Addr{} : Addr::Udp(r.from), r.err};
  }
}

Error UdpConn::ReportRefusals(const AddrPort& peer) {
  if (remote_.IsValid()) return {};
  NetFd::Use u(*fd_);
  if (!u.ok()) return runtime::ErrClosed;
  {
    std::lock_guard lk(refusalMu_);
    wantRefusals_ = true;
    refused_ = false;
    refusalPeer_ = AddrPort{peer.ip.Unmap(), peer.port};
  }
  reports_ = true;
  int on = 1;
  // An IPv6 socket hears of IPv4 datagrams (to mapped addresses) through
  // the IPv4 option.
  bool v4 = ::setsockopt(fd_->Fd(), SOL_IP, IP_RECVERR, &on, sizeof on) == 0;
  if (local_.ip.Is6()) {
    if (::setsockopt(fd_->Fd(), SOL_IPV6, IPV6_RECVERR, &on, sizeof on) < 0)
      return runtime::ErrnoError("setsockopt", errno);
  } else if (!v4) {
    return runtime::ErrnoError("setsockopt", errno);
  }
  return {};
}

void UdpConn::StopRefusals() {
  {
    std::lock_guard lk(refusalMu_);
    wantRefusals_ = false;
    refused_ = false;
  }
  if (!reports_) return;
  NetFd::Use u(*fd_);
  if (!u.ok()) return;
  // Switching the options off also drops the reports queued.
  int off = 0;
  (void)::setsockopt(fd_->Fd(), SOL_IP, IP_RECVERR, &off, sizeof off);
  if (local_.ip.Is6()) (void)::setsockopt(fd_->Fd(), SOL_IPV6, IPV6_RECVERR, &off, sizeof off);
}

Error UdpConn::takeRefusal() {
  if (!refused_.load(std::memory_order_relaxed) || !refused_.exchange(false)) return {};
  return runtime::ErrnoError("recvfrom", ECONNREFUSED);
}

bool UdpConn::tookReport(const Error& err) {
  if (!reports_.load(std::memory_order_relaxed)) return false;
  auto* e = runtime::As<runtime::ErrnoDetail>(err);
  if (!e || !networkReportErrno(e->code)) return false;
  NetFd::Use u(*fd_);
  if (!u.ok()) return false;
  // Each report came with the original datagram's destination and the
  // extended error; the whole queue is taken, or a report left in it would
  // keep the socket's error flag raised and every wait would end at once.
  AddrPort peer;
  {
    std::lock_guard lk(refusalMu_);
    peer = refusalPeer_;
  }
  bool refused = false;
  for (;;) {
    uint8_t byte;
    iovec iov{&byte, sizeof byte};
    sockaddr_storage to{};
    alignas(cmsghdr) char control[512];
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(fd_->Fd(), &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      bool ip4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
      bool ip6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!ip4 && !ip6) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      bool icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
      if (icmp && ee.ee_errno == ECONNREFUSED) {
        AddrPort dst = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&to), m.msg_namelen);
        if (dst.IsValid() && AddrPort{dst.ip.Unmap(), dst.port} == peer) refused = true;
      }
    }
  }
  if (refused) {
    std::lock_guard lk(refusalMu_);
    if (wantRefusals_ && refusalPeer_ == peer) refused_ = true;
  }
  return true;
}

AddrPort UdpConn::Destination(const AddrPort& addr) const {
  AddrPort to = addr;
  // An IPv4 destination on an IPv6 socket goes as a mapped address.
  if (local_.ip.Is6() && to.ip.Is4()) {
    uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::copy(to.ip.Bytes().begin(), to.ip.Bytes().end(), b + 12);
    to.ip = IP::FromBytes(b);
  }
  return to;
}

IoResult UdpConn::WriteTo(std::span<const uint8_t> p, const Addr& addr) {
  if (!addr.IsIP()) return {0, runtime::Errorf("write udp: cannot send to address {}", addr.String())};
  auto r = fd_->SendTo(p, Destination(addr.addrPort));
  // A report that the send took in place of its own result left this
  // datagram unsent: it goes once more.
  if (r.err && tookReport(r.err)) r = fd_->SendTo(p, Destination(addr.addrPort));
  return r;
}

runtime::Result<size_t> UdpConn::ReadBatch(std::span<Message> msgs) {
  size_t n = std::min(msgs.size(), kMaxBatch);
  mmsghdr hdrs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_storage from[kMaxBatch];
  for (;;) {
    if (Error refused = takeRefusal()) return refused;
    std::memset(hdrs, 0, sizeof(mmsghdr) * n);
    for (size_t i = 0; i < n; i++) {
      iov[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_name = &from[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    auto r = fd_->RecvMany(std::span(hdrs, n));
    if (!r) {
      if (tookReport(r.error())) continue;  // as in ReadFrom
      return r.error();
    }
    for (size_t i = 0; i < *r; i++) {
      msgs[i].n = std::min<size_t>(hdrs[i].msg_len, msgs[i].buf.size());
      msgs[i].truncated = (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      msgs[i].from =
          AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]), hdrs[i].msg_hdr.msg_namelen);
    }
    return *r;
  }
}

BatchPacketConn::WriteResult UdpConn::WriteBatch(std::span<const std::span<const uint8_t>> datagrams,
                                                 const Addr& to) {
  auto r = writeBatch(datagrams, to);
  if (r.err && r.sent < datagrams.size() && tookReport(r.err)) {
    auto rest = writeBatch(datagrams.subspan(r.sent), to);
    r = {r.sent + rest.sent, rest.err};
  }
  return r;
}

BatchPacketConn::WriteResult UdpConn::writeBatch(std::span<const std::span<const uint8_t>> datagrams,
                                                 const Addr& to) {
  if (!to.IsIP()) return {0, runtime::Errorf("write udp: cannot send to address {}", to.String())};
  sockaddr_storage dst{};
  socklen_t dstLen = Destination(to.addrPort).ToSockaddr(dst);
  size_t sent = 0;
  while (sent < datagrams.size()) {
    std::span<const std::span<const uint8_t>> rest = datagrams.subspan(sent, std::min(kMaxBatch, datagrams.size() - sent));
    // One message per run of equal sizes (its last datagram may be
    // shorter), or per datagram without segmentation offload. A segmented
    // message stays within one IP datagram's 65,535 bytes and the
    // kernel's 64 segments.
    mmsghdr hdrs[kMaxBatch];
    iovec iov[kMaxBatch];
    size_t counts[kMaxBatch];
    alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
    std::memset(hdrs, 0, sizeof hdrs);
    bool gso = gso_.load(std::memory_order_relaxed) != kGsoOff;
    size_t msgs = 0, i = 0;
    while (i < rest.size()) {
      size_t size = rest[i].size(), count = 1, bytes = size;
      if (gso && size > 0) {
        while (i + count < rest.size() && rest[i + count].size() <= size && bytes + rest[i + count].size() <= 65000 &&
               count < 64) {
          bytes += rest[i + count].size();
          count++;
          if (rest[i + count - 1].size() < size) break;
        }
      }
      for (size_t k = 0; k < count; k++) {
        iov[i + k] = {const_cast<uint8_t*>(rest[i + k].data()), rest[i + k].size()};
      }
      msghdr& h = hdrs[msgs].msg_hdr;
      h.msg_name = &dst;
      h.msg_namelen = dstLen;
      h.msg_iov = &iov[i];
      h.msg_iovlen = count;
      if (count > 1) {
        h.msg_control = control[msgs];
        h.msg_controllen = sizeof control[msgs];
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = uint16_t(size);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
      counts[msgs++] = count;
      i += count;
    }
    auto r = fd_->SendMany(std::span(hdrs, msgs));
    for (size_t m = 0; m < r.sent; m++) sent += counts[m];
    if (!r.err) {
      if (gso) gso_.store(kGsoOn, std::memory_order_relaxed);
      continue;
    }
    // A kernel or device without segmentation offload refuses the first
    // segmented message: send without it from then on.
    auto* e = runtime::As<runtime::ErrnoDetail>(r.err);
    bool refused = e && (e->code == EINVAL || e->code == EIO || e->code == ENOPROTOOPT || e->code == EOPNOTSUPP);
    if (gso && counts[r.sent] > 1 && refused && gso_.load(std::memory_order_relaxed) != kGsoOn) {
      gso_.store(kGsoOff, std::memory_order_relaxed);
      continue;
    }
    return {sent, r.err};
  }
  return {sent, {}};
}

IoResult UdpConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  for (;;) {
    auto r = fd_->RecvFrom(p);
    if (r.err) return {0, r.err};
    // An empty datagram carries nothing to return: wait for the next (in a
    // loop, so a flood of them cannot deepen the stack).
    if (r.n > 0) return {r.n, {}};
  }
}

IoResult UdpConn::Write(std::span<const uint8_t> p) {
  return fd_->SendRaw(p, 0, nullptr);
}

namespace {

int NewUdpSocket(bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) GrowUdpReceiveBuffer(fd);
  return fd;
}

}  // namespace

void GrowUdpReceiveBuffer(int fd) {
  int bytes = kUdpReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Result<std::shared_ptr<UdpConn>> ListenUdp(const AddrPort& local) {
  int fd = NewUdpSocket(local.ip.Is6());
  if (fd < 0) return runtime::ErrnoError("socket", errno);
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    return runtime::ErrnoError("bind", e);
  }
  return UdpConn::FromFd(fd);
}

Result<std::shared_ptr<UdpConn>> DialUdp(const AddrPort& remote) {
  if (!remote.IsValid()) return runtime::Error::New("dial udp: invalid address");
  int fd = NewUdpSocket(remote.ip.Is6());
  if (fd < 0) return runtime::ErrnoError("socket", errno);
  sockaddr_storage ss{};
  socklen_t len = remote.ToSockaddr(ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    return runtime::ErrnoError("connect", e);
  }
  return UdpConn::FromFd(fd);
}

}  // namespace zantor::platform::net
