// The loopback detector keeps the direct adapter from connecting to itself.
// It remembers the local endpoints of the connections and packet sockets the
// adapter opened and are still open; a new request whose source is one of
// them is a connection the engine made coming back into the engine, and it
// is refused before the loop can grow.
//
// Callers: the direct adapter, which asks CheckConn (CheckPacketConn)
// before it dials and wraps what it returns with NewConn (NewPacketConn),
// unless the start-up switch DISABLE_LOOPBACK_DETECTOR is set.
#pragma once

#include <memory>

#include "common/xsync/map.h"
#include "constant/constant.h"
#include "platform/net/conn.h"
#include "runtime/error.h"

namespace zantor::component::loopback {

extern const runtime::Error ErrReject;  // "reject loopback connection"

// DISABLE_LOOPBACK_DETECTOR, read once at start.
bool DisableLoopbackDetector();

// A handle that may be empty (no detector): every operation then does
// nothing and lets everything pass.
class Detector {
 public:
  Detector() = default;
  explicit operator bool() const { return s_ != nullptr; }

  // Registers the connection's local endpoint and returns the connection
  // wrapped in a close-callback connection that removes the registration.
  // A connection whose local address cannot be read is returned as it is.
  // A layer that names its local address instead of giving an IP endpoint
  // (the adapter core's packet connections: one name per connection) has
  // the local address of the layer below it as its underlying address.
  constant::ConnPtr NewConn(constant::ConnPtr conn) const;
  // The same for packet sockets, by local port alone.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn) const;

  runtime::Error CheckConn(const constant::Metadata& metadata) const;
  runtime::Error CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  friend Detector NewDetector();
  struct state {
    common::xsync::Map<platform::net::AddrPort, bool> connMap;
    common::xsync::Map<uint16_t, bool> packetConnMap;
  };
  std::shared_ptr<state> s_;
};

// A new detector, or an empty one when the switch is set.
Detector NewDetector();

}  // namespace zantor::component::loopback
