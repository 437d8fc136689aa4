#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <lwip/sys.h>
}

#include "platform/netstack/internal.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::platform::netstack {

namespace {

// The start of the process's one lwIP core. The library starts its core's
// thread itself, and aborts the process when the thread cannot start; the
// thread is started here instead (the library calls sys_thread_new below):
// a failure to start it is the error of the Stack::New that asked, and the
// next one tries again. It is the library's thread, which runs as long as
// the process, not one of the engine's tasks (those end when their work
// does, and tests wait for them to).
struct CoreStart {
  std::mutex mu;  // held by ensureCore while it starts the core
  bool initialised = false;  // the library's state exists (tcpip_init ran)
  bool running = false;      // the core's thread runs
  lwip_thread_fn fn = nullptr;  // the core's thread, while it waits to start
  void* arg = nullptr;
  Error startErr;  // why the last start failed
  // The core's thread has taken the core lock and is ready.
  std::mutex readyMu;
  std::condition_variable readyCv;
  bool ready = false;
};

CoreStart& coreStart() {
  static auto* c = new CoreStart;  // outlives every task, never destroyed
  return *c;
}

// The core's first act on its own thread, with the core lock held.
void coreReady(void*) {
  auto& c = coreStart();
  {
    std::lock_guard lk(c.readyMu);
    c.ready = true;
  }
  c.readyCv.notify_all();
}

std::atomic<int> failCoreStarts{0};

// Runs the core's thread; false (and the reason kept) when it cannot start.
// ensureCore holds c.mu.
bool startCoreThread(CoreStart& c, lwip_thread_fn fn, void* arg) {
  Error err;
  if (failCoreStarts.load() > 0) {
    --failCoreStarts;
    err = runtime::ErrNoTask;
  } else {
    try {
      std::thread(fn, arg).detach();
    } catch (const std::exception& e) {
      err = Error::WithCause(std::string("cannot start a task: ") + e.what(), runtime::ErrNoTask,
                             runtime::Kinds(runtime::ErrorKind::Temporary));
    }
  }
  if (err) {
    c.fn = fn;
    c.arg = arg;
    c.startErr = err;
    return false;
  }
  c.fn = nullptr;
  c.startErr = {};
  return true;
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

Error ensureCore() {
  auto& c = coreStart();
  std::lock_guard lk(c.mu);
  if (c.running) return {};
  bool started;
  if (!c.initialised) {
    c.initialised = true;
    tcpip_init(coreReady, nullptr);  // starts the thread through sys_thread_new
    started = !c.fn;
  } else {
    started = startCoreThread(c, c.fn, c.arg);
  }
  if (!started) return Error::Wrap(c.startErr, "netstack: start the network core");
  std::unique_lock rl(c.readyMu);
  c.readyCv.wait(rl, [&] { return c.ready; });
  c.running = true;
  return {};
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
  if (Error e = ensureCore()) return e;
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

namespace {

// Core lock held, the interface open: one packet into the IP layer.
void inputLocked(Stack::Impl& im, std::span<const uint8_t> packet) {
  if (packet.size() > 0xffff || !addressedToUs(im, packet)) return;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(packet.size()), PBUF_RAM);
  if (!p) return;  // out of memory: the packet is lost, as on a busy link
  pbuf_take(p, packet.data(), uint16_t(packet.size()));
  if (im.nif.input(p, &im.nif) != ERR_OK) pbuf_free(p);
}

}  // namespace

Error Stack::Input(std::span<const uint8_t> packet) {
  Impl& im = *impl_;
  if (packet.size() > 0xffff) return {};
  if (!addressedToUs(im, packet)) return {};
  CoreLock lock;
  if (im.closed) return errStackClosed();
  inputLocked(im, packet);
  return {};
}

std::pair<size_t, Error> Stack::Input(std::span<const std::span<const uint8_t>> packets) {
  Impl& im = *impl_;
  size_t done = 0;
  std::vector<std::shared_ptr<Socket>> wake;
  while (done < packets.size()) {
    size_t end = std::min(packets.size(), done + kInputRun);
    {
      CoreLock lock;
      if (im.closed) return {done, errStackClosed()};
      im.deferWakes = true;
      for (; done < end; ++done) inputLocked(im, packets[done]);
      im.deferWakes = false;
      wake.swap(im.toWake);
    }
    // Woken (and let go of) after the lock: the last reference may
    // destroy a socket.
    for (auto& s : wake) s->wake();
    wake.clear();
  }
  return {done, {}};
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

void detail::FailNextCoreStartForTesting() {
  ++failCoreStarts;
}

}  // namespace zantor::platform::netstack

// The library's hook for starting its threads: it starts one, the core's,
// from tcpip_init (which ignores the result). This definition takes the
// place of the library's own, which aborts the process when the thread
// cannot start; here a failure is kept for ensureCore to report (and to try
// again at the next Stack::New).
extern "C" sys_thread_t sys_thread_new(const char*, lwip_thread_fn fn, void* arg, int, int) {
  namespace ns = zantor::platform::netstack;
  if (!ns::startCoreThread(ns::coreStart(), fn, arg)) return nullptr;
  static char started;
  return reinterpret_cast<sys_thread_t>(&started);
}
