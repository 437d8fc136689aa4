#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

#include "platform/netstack/internal.h"
#include "runtime/io.h"

namespace zantor::platform::netstack {

namespace {

void coreReady(void* arg) {
  static_cast<std::promise<void>*>(arg)->set_value();
}

Stack::Impl* implOf(struct netif* n) {
  return static_cast<Stack::Impl*>(n->state);
}

// Hands a packet the core sends to the interface's owner. Segments leave
// the core in one buffer (the library is built to send single buffers), so
// the copy into a flat buffer is the rare case.
err_t emit(struct netif* n, struct pbuf* p) {
  Stack::Impl* im = implOf(n);
  if (!im || im->closed || !im->output) return ERR_IF;
  if (p->next == nullptr) {
    im->output(std::span(static_cast<const uint8_t*>(p->payload), p->len));
    return ERR_OK;
  }
  thread_local std::vector<uint8_t> flat;
  flat.resize(p->tot_len);
  pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
  im->output(flat);
  return ERR_OK;
}

err_t emitIp4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  return emit(n, p);
}

err_t emitIp6(struct netif* n, struct pbuf* p, const ip6_addr_t*) {
  return emit(n, p);
}

err_t initInterface(struct netif* n) {
  n->name[0] = 'z';
  n->name[1] = 't';
  n->output = emitIp4;
  n->output_ip6 = emitIp6;
  n->mtu = uint16_t(std::min<uint32_t>(implOf(n)->mtu, 0xffff));
  n->mtu6 = n->mtu;
  n->flags = 0;  // no link layer, no ARP, no multicast
  return ERR_OK;
}

ip4_addr_t netmask4(int bits) {
  ip4_addr_t m;
  uint32_t host = bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~((uint32_t(1) << (32 - bits)) - 1);
  m.addr = lwip_htonl(host);
  return m;
}

// Whether a packet from the tunnel is addressed to one of the interface's
// own addresses.
bool addressedToUs(const Stack::Impl& im, std::span<const uint8_t> p) {
  if (p.empty()) return false;
  int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    IP dst = IP::FromBytes(p.subspan(16, 4));
    for (const auto& a : im.local4)
      if (a == dst) return true;
  } else if (version == 6 && p.size() >= 40) {
    IP dst = IP::FromBytes(p.subspan(24, 16));
    for (const auto& a : im.local6)
      if (a == dst) return true;
  }
  return false;
}

}  // namespace

void ensureCore() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    auto done = ready.get_future();
    tcpip_init(coreReady, &ready);
    done.wait();
  });
}

Error errStackClosed() {
  static const Error e = Error::Wrap(runtime::ErrClosed, "network stack closed");
  return e;
}

Result<std::shared_ptr<Stack>> Stack::New(const std::vector<Prefix>& prefixes, uint32_t mtu, OutputFunc output) {
  if (prefixes.empty()) return Error::New("netstack: no local address");
  // IPv6 needs links of at least 1,280 bytes; IPv4 alone works down to 576
  // (a tunnel whose datagrams are smaller than 1,280 bytes needs that).
  bool v6 = std::any_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) { return p.addr.Is6(); });
  if (mtu < (v6 ? 1280u : 576u) || mtu > 65535) return Error::New("netstack: MTU out of range");
  ensureCore();
  auto im = std::make_shared<Impl>();
  std::memset(&im->nif, 0, sizeof im->nif);
  im->output = std::move(output);
  im->mtu = mtu;
  Prefix last4;
  for (const auto& p : prefixes) {
    if (p.addr.Is4()) {
      im->local4.push_back(p.addr);
      last4 = p;
    } else if (p.addr.Is6()) {
      im->local6.push_back(p.addr);
    } else {
      return Error::New("netstack: invalid local address");
    }
  }
  if (im->local6.size() > LWIP_IPV6_NUM_ADDRESSES) return Error::New("netstack: too many IPv6 addresses");

  {
    CoreLock lock;
    ip4_addr_t addr{}, mask{}, gw{};
    if (last4.addr.IsValid()) {
      std::memcpy(&addr.addr, last4.addr.Bytes().data(), 4);
      mask = netmask4(last4.bits);
    }
    // Packets are handed to the IP layer directly, in the caller's thread
    // and under the core lock, rather than queued to the core's thread.
    if (!netif_add(&im->nif, &addr, &mask, &gw, im.get(), initInterface, ip_input)) {
      return Error::New("netstack: cannot add the interface");
    }
    im->added = true;
    // No stateless autoconfiguration, no link-local address: the tunnel's
    // addresses are all the interface has.
    netif_set_ip6_autoconfig_enabled(&im->nif, 0);
    for (size_t i = 0; i < im->local6.size(); ++i) {
      ip_addr_t a = toLwip(im->local6[i]);
      netif_ip6_addr_set(&im->nif, s8_t(i), ip_2_ip6(&a));
      netif_ip6_addr_set_state(&im->nif, s8_t(i), IP6_ADDR_PREFERRED);
    }
    netif_set_link_up(&im->nif);
    netif_set_up(&im->nif);
    // Packets the core makes without a socket (a reset for an unknown
    // connection) leave through the default interface.
    if (!netif_default) netif_set_default(&im->nif);
  }

  auto s = std::shared_ptr<Stack>(new Stack());
  s->impl_ = std::move(im);
  s->mtu_ = mtu;
  s->addr4_ = s->impl_->defaultLocal(false);
  s->addr6_ = s->impl_->defaultLocal(true);
  return s;
}

Stack::~Stack() {
  Close();
}

Error Stack::Input(std::span<const uint8_t> packet) {
  Impl& im = *impl_;
  if (packet.size() > 0xffff) return {};
  if (!addressedToUs(im, packet)) return {};
  CoreLock lock;
  if (im.closed) return errStackClosed();
  struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(packet.size()), PBUF_RAM);
  if (!p) return {};  // out of memory: the packet is lost, as on a busy link
  pbuf_take(p, packet.data(), uint16_t(packet.size()));
  if (im.nif.input(p, &im.nif) != ERR_OK) pbuf_free(p);
  return {};
}

void Stack::Close() {
  if (!impl_) return;
  std::vector<std::shared_ptr<void>> released;  // let go of after the lock
  CoreLock lock;
  Impl& im = *impl_;
  if (im.closed) return;
  im.closed = true;
  // Aborting a socket removes it from the set.
  std::vector<Socket*> open(im.sockets.begin(), im.sockets.end());
  for (Socket* s : open) released.push_back(s->abortLocked());
  im.sockets.clear();
  if (im.added) {
    if (netif_default == &im.nif) {
      netif_set_default(nullptr);
      for (struct netif* n = netif_list; n; n = n->next) {
        if (n != &im.nif) {
          netif_set_default(n);
          break;
        }
      }
    }
    netif_set_down(&im.nif);
    netif_remove(&im.nif);
    im.added = false;
  }
}

}  // namespace zantor::platform::netstack
