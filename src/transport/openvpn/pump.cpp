/*
 * Moves IP packets between a tunnel device and an OpenVPN client, and watches the link for
 * silence. SessionPumps builds two to four tasks and returns them unstarted; the caller runs them.
 * The tasks share the context, the client and the device, and have no other link to each other.
 * Each one loops until the context ends or it fails, then calls ended. That callback can thus run
 * once per task and has to tolerate repeated calls.
 */
#include "transport/openvpn/pump.h"

#include <chrono>
#include <span>

#include "log/log.h"
#include "platform/wireguard/tun.h"
#include "runtime/clock.h"
#include "transport/openvpn/client.h"

namespace zantor::transport::openvpn {

namespace {

// Two error values mean closed, one from the runtime and one from the tunnel device. The pumps use
// this to keep an ordinary shutdown out of the error log.
bool pumpIsClosedError(const Error& e) {
  return runtime::Is(e, runtime::ErrClosed) || runtime::Is(e, platform::wireguard::ErrClosedFile());
}

// The packets one pass of a pump carries at most.
constexpr size_t kPumpBatch = 32;

// Device to client: the packets the stack sends go into the data channel.
std::function<void()> pumpDeviceToClient(const runtime::Context& ctx, const std::shared_ptr<Client>& client,
                                         const std::shared_ptr<platform::wireguard::TunDevice>& dev,
                                         const std::string& name, const std::function<void()>& ended) {
  // Captures by value, so the task holds its own shared pointers and keeps client and device alive
  // after SessionPumps has returned.
  return [=] {
    platform::wireguard::ReadSlots slots(*dev, kPumpBatch);
    std::vector<ByteView> packets;
    while (!ctx.Err()) {
      auto n = dev->Read(slots.bufs, slots.sizes, 0);
      if (!n) {
        if (!ctx.Err() && !pumpIsClosedError(n.error()))
          log::Errorln("[OpenVPN]({}) error reading from stack device: {}", name, n.error().Text());
        break;
      }
      packets.clear();
      // The entries are views into the read slots, not copies. They must be used up by
      // WriteIPPackets before the next Read refills the slots.
      for (size_t i = 0; i < *n && i < slots.bufs.size(); ++i)
        if (slots.sizes[i] > 0) packets.emplace_back(slots.bufs[i].data(), slots.sizes[i]);
      if (packets.empty()) continue;
      if (Error e = client->WriteIPPackets(ctx, packets)) {
        if (!e.HasKind(runtime::ErrorKind::Canceled) && !pumpIsClosedError(e))
          log::Warnln("[OpenVPN]({}) error writing packet to OpenVPN link: {}", name, e.Text());
        break;
      }
    }
    ended();
  };
}

// Client to device: the packets of the data channel go into the stack,
// those that arrived together in one Write.
std::function<void()> pumpClientToDevice(const runtime::Context& ctx, const std::shared_ptr<Client>& client,
                                         const std::shared_ptr<platform::wireguard::TunDevice>& dev,
                                         const std::string& name, const std::function<void()>& ended) {
  return [=] {
    std::vector<Bytes> batch;
    std::vector<std::span<const uint8_t>> bufs;
    while (!ctx.Err()) {
      batch.clear();
      Error e = client->ReadIPPackets(ctx, batch, kPumpBatch);
      bufs.clear();
      for (const auto& p : batch)
        if (!p.empty()) bufs.emplace_back(p);
      // The batch is written before the read error is looked at, so packets that arrived along
      // with an error still reach the device. If this write fails too, the loop ends here and the
      // read error is not logged.
      if (!bufs.empty()) {
        if (auto [n, we] = dev->Write(bufs, 0); we) {
          if (!pumpIsClosedError(we))
            log::Errorln("[OpenVPN]({}) error writing to stack device: {}", name, we.Text());
          break;
        }
      }
      if (e) {
        // A closed link is worth a warning only while the context is still live, since then nobody
        // asked for the shutdown. After cancellation the same error passes silently.
        if (!ctx.Err() && pumpIsClosedError(e)) {
          log::Warnln("[OpenVPN]({}) OpenVPN link closed while reading packet: {}", name, e.Text());
        } else if (!e.HasKind(runtime::ErrorKind::Canceled) && !pumpIsClosedError(e)) {
          log::Warnln("[OpenVPN]({}) error reading packet from OpenVPN link: {}", name, e.Text());
        }
        break;
      }
    }
    ended();
  };
}

// Every ping interval, a ping when nothing was sent for that long.
std::function<void()> pumpKeepAlive(const runtime::Context& ctx, const std::shared_ptr<Client>& client,
                                    runtime::Duration ping, const std::string& name,
                                    const std::function<void()>& ended) {
  return [=] {
    // The wait doubles as the timer: it ends early when the context is done, which stops the loop,
    // and otherwise runs out after ping.
    while (!ctx.Done()->Wait(runtime::DeadlineAfter(ping))) {
      auto idle = client->SinceSend();
      // The timer isn't reset by traffic. With ping at 10s and a packet sent 1s after a tick, the
      // next tick sees 9s idle and skips, and the ping goes out at 19s, so a silence can last
      // nearly two intervals.
      if (idle < ping) continue;
      if (Error e = client->WritePing(ctx)) {
        if (!e.HasKind(runtime::ErrorKind::Canceled) && !pumpIsClosedError(e))
          log::Warnln("[OpenVPN]({}) error writing ping packet: {}", name, e.Text());
        break;
      }
      log::Debugln("[OpenVPN]({}) sent ping packet after {}s idle", name,
                   std::chrono::round<std::chrono::seconds>(idle).count());
    }
    ended();
  };
}

// Ends the session once nothing came from the server for the restart time.
std::function<void()> pumpRestartWatch(const runtime::Context& ctx, const std::shared_ptr<Client>& client,
                                       runtime::Duration restart, const std::string& name,
                                       const std::function<void()>& ended) {
  return [=] {
    // Checks once per restart period, as the keepalive does. With 60s and a last packet 5s into a
    // period, the first check sees 55s and the second 115s, which ends the session.
    while (!ctx.Done()->Wait(runtime::DeadlineAfter(restart))) {
      auto silent = client->SinceReceive();
      if (silent < restart) continue;
      log::Warnln("[OpenVPN]({}) ping-restart timeout: no packet received for {}s", name,
                  std::chrono::round<std::chrono::seconds>(silent).count());
      break;
    }
    ended();
  };
}

}  // namespace

std::vector<std::function<void()>> SessionPumps(const runtime::Context& ctx, std::shared_ptr<Client> client,
                                                std::shared_ptr<platform::wireguard::TunDevice> dev,
                                                const PumpOptions& opt, std::function<void()> ended) {
  std::vector<std::function<void()>> tasks;
  tasks.push_back(pumpDeviceToClient(ctx, client, dev, opt.name, ended));
  tasks.push_back(pumpClientToDevice(ctx, client, dev, opt.name, ended));
  // A zero or negative interval turns the task off. Without this check the wait would have a
  // deadline already reached and the loop would spin.
  if (opt.pingInterval > runtime::Duration::zero())
    tasks.push_back(pumpKeepAlive(ctx, client, opt.pingInterval, opt.name, ended));
  if (opt.pingRestart > runtime::Duration::zero())
    tasks.push_back(pumpRestartWatch(ctx, client, opt.pingRestart, opt.name, ended));
  return tasks;
}

}  // namespace zantor::transport::openvpn
