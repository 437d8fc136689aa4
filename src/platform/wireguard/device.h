// A WireGuard device written here (no C or C++ implementation is packaged
// in Debian): it moves IP packets between a packet device and encrypted
// datagrams on a bind, for any number of peers chosen by their allowed IPs,
// with the published handshake, cookies, timers (rekey, keepalive,
// persistent keepalive), a 2,048-bit replay window per session, and the
// configuration text of the cross-platform interface. A shaper can change
// how its messages look on the wire (protocol/amneziawg).
//
// Tasks: one reads the packet device and seals and sends in its own
// thread; one per receive function of the bind opens what arrives in its
// own thread and writes it to the packet device; one control task runs the
// timers' work, sends initiations (which may pause for a shaper's
// patterns), takes the packet device's events and is the first handshake
// worker: it takes the handshake messages, whose Diffie-Hellman work is what
// a flood would aim at, after its own work. `workers` - 1 further handshake
// workers take handshake messages only. Every task ends when the device is
// closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/wireguard/shaper.h"
#include "platform/wireguard/tun.h"

namespace zantor::platform::wireguard {

// Protocol constants (the WireGuard paper, section 6).
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr runtime::Duration kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr runtime::Duration kRejectAfterTime = std::chrono::seconds(180);
inline constexpr runtime::Duration kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr runtime::Duration kRekeyTimeout = std::chrono::seconds(5);
inline constexpr runtime::Duration kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr int kMaxTimerHandshakes = 18;  // kRekeyAttemptTime / kRekeyTimeout
inline constexpr size_t kMaxStagedPackets = 128;
inline constexpr size_t kHandshakeQueueSize = 1024;

struct DeviceStats {
  uint64_t handshakesCompleted = 0;  // sessions derived, either role
  uint64_t initiationsSent = 0;
  uint64_t cookieRepliesSent = 0;
  uint64_t cookieRepliesTaken = 0;
  uint64_t keepalivesSent = 0;
  uint64_t keepalivesReceived = 0;
  uint64_t packetsDropped = 0;  // received datagrams that failed a check
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  // Starts the device's tasks at once; it comes up when tun posts its Up
  // event. workers is the number of handshake workers, the control task
  // among them; 0 (or less) means one. shaper may be null.
  static std::shared_ptr<Device> New(std::shared_ptr<TunDevice> tun, BindPtr bind, Logger log, int workers,
                                     ShaperPtr shaper = nullptr);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration text: lines of key=value; an empty line ends
  // it. Failures are IPC errors.
  Error IpcSet(std::string_view text);
  // The device and its peers in the same text form (keys in hexadecimal),
  // with each peer's last handshake time and byte counts.
  std::string IpcGet();
  // Closes the packet device and the bind, removes the peers and stops
  // every task. A second call does nothing.
  void Close();

  DeviceStats Stats() const;
  // Under load the device answers handshakes without a valid mac2 with a
  // cookie reply. A test can force it.
  void SetUnderLoadForTesting(bool on);
  // Returns once the control task has run all the work posted before the
  // call, such as that of a timer that fired: a test that moved its clock
  // then sees every effect of the move. False when the device is closed.
  bool SettleForTesting();
  // The device's tasks that have not ended.
  int TasksForTesting() const;

  struct Impl;

 private:
  Device() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zantor::platform::wireguard
