// A userspace TCP/IP stack that is fed IP packets and emits IP packets, with
// TCP connections, TCP listeners and UDP sockets on it: the layer-3 tunnels
// (WireGuard, MASQUE, OpenVPN) turn their packets into ordinary connections
// through it.
//
// It runs on Debian's lwIP 2.1.3 (liblwip) through its raw API. The library
// keeps one stack per process (one core thread, one lock); each Stack here
// is one network interface of that core, and every socket is bound to its
// interface, so two stacks in one process never see each other's traffic.
// Every call into the core holds the core lock and never blocks inside the
// core's callbacks. Packets enter the core in heap buffers only: the
// packaged library's pool buffers are smaller than its headers say (see
// libraries.md), and filling one corrupts the heap.
//
// What the packaged build cannot do: no selective acknowledgement, no CUBIC
// (lwIP's own Reno-style sender), and windows of at most 64 KiB, all fixed
// when the library was compiled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/net/addr.h"
#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::platform::netstack {

using net::AddrPort;
using net::IP;
using runtime::Context;
using runtime::Error;
using runtime::IoResult;
using runtime::Result;

struct Prefix {
  IP addr;
  int bits = 0;
};

// Receives every packet the stack sends out of its interface, while the
// core lock is held: it must copy what it keeps and must not block.
using OutputFunc = std::function<void(std::span<const uint8_t> packet)>;

class Listener;

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // An interface with the given addresses (the last IPv4 one and the last
  // IPv6 one are the local addresses of sockets) and MTU; its packets go to
  // output.
  static Result<std::shared_ptr<Stack>> New(const std::vector<Prefix>& prefixes, uint32_t mtu,
                                            OutputFunc output);

  // Hands one IP packet from the tunnel to the stack (copied; the caller
  // keeps its buffer). A packet that is not addressed to this interface is
  // dropped: the packaged core forwards packets that are not its own, and
  // a tunnel peer must not reach through one stack into another. Fails with
  // the closed error once the stack is closed.
  Error Input(std::span<const uint8_t> packet);
  // Hands several packets to the stack in order, as Input does each, under
  // one hold of the core lock per run of up to kInputRun packets; a socket
  // that receives data from several of them is woken once per run, not per
  // packet. Returns how many packets were handed in (a dropped one counts)
  // and, when the stack was closed before the rest, the closed error.
  static constexpr size_t kInputRun = 64;
  std::pair<size_t, Error> Input(std::span<const std::span<const uint8_t>> packets);

  // A TCP connection from local (port 0: any) to remote. The context bounds
  // the connect; a refused connect reads "connection refused".
  Result<net::ConnPtr> DialTCP(const Context& ctx, const AddrPort& local, const AddrPort& remote);
  // A UDP socket bound to local (port 0: any); with remote set it is
  // connected: it reads only what remote sends and writes go to remote.
  Result<net::PacketConnPtr> ListenUDP(const AddrPort& local, const AddrPort* remote = nullptr);
  // A connected UDP socket seen as a connection: each write is one
  // datagram, each read one datagram (cut to the reader's buffer).
  Result<net::ConnPtr> DialUDP(const AddrPort& local, const AddrPort& remote);
  // A TCP listener on local.
  Result<std::shared_ptr<Listener>> ListenTCP(const AddrPort& local);

  // The interface's local addresses (invalid when it has none of a family).
  IP Addr4() const { return addr4_; }
  IP Addr6() const { return addr6_; }
  uint32_t MTU() const { return mtu_; }

  // Removes the interface and aborts every socket on it; later calls fail
  // with the closed error. Safe to call more than once.
  void Close();

  struct Impl;

 private:
  Stack() = default;
  std::shared_ptr<Impl> impl_;
  IP addr4_, addr6_;
  uint32_t mtu_ = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next accepted connection, or the closed error after Close.
  virtual Result<net::ConnPtr> Accept() = 0;
  virtual AddrPort Addr() const = 0;
  virtual Error Close() = 0;
};

namespace detail {
// Tests: the next start of the network core's thread (the process's first
// Stack::New) fails as if no thread could be started.
void FailNextCoreStartForTesting();
}  // namespace detail

}  // namespace zantor::platform::netstack
