// HTTP utilities for the transports that run over an HTTP client: learning
// which local and remote address a request actually used, and shutting an
// HTTP transport down as far as it allows.
//
// Callers: the HTTP-based transports (XHTTP, the gRPC tunnel, TrustTunnel),
// which report the addresses of their HTTP connection through NetAddr and
// close their HTTP transports with CloseTransport. Their HTTP clients raise
// the trace's events (TraceGotConn).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/net/conn.h"
#include "runtime/context.h"

namespace zantor::common::httputils {

using platform::net::Addr;
using runtime::Context;
using runtime::Error;

// The connection a request has got: its addresses (for HTTP/3, those of the
// QUIC connection).
struct GotConnInfo {
  Addr localAddr;
  Addr remoteAddr;
};

// The events an HTTP client raises for a request whose context carries a
// trace (found with ContextClientTrace).
struct ClientTrace {
  // The request has got its connection.
  std::function<void(const GotConnInfo& info)> GotConn;
};

// ctx carrying trace; ContextClientTrace finds it again (null when none).
// A trace that ctx carries already still hears every event, after the
// hooks of the new one.
Context WithClientTrace(const Context& ctx, std::shared_ptr<const ClientTrace> trace);
std::shared_ptr<const ClientTrace> ContextClientTrace(const Context& ctx);

// What an HTTP client calls once a request has its connection: raises the
// event on the trace ctx carries, if any.
void TraceGotConn(const Context& ctx, const Addr& local, const Addr& remote);

// The addresses of the connection a request used; absent until learned.
class NetAddr {
 public:
  std::optional<Addr> RemoteAddr() const;
  std::optional<Addr> LocalAddr() const;

 private:
  friend Context NewAddrContext(const std::shared_ptr<NetAddr>& addr, const Context& ctx);
  mutable std::mutex mu_;
  std::optional<Addr> remoteAddr_;
  std::optional<Addr> localAddr_;
};

// A context derived from ctx whose trace stores the obtained connection's
// local and then remote address into addr.
Context NewAddrContext(const std::shared_ptr<NetAddr>& addr, const Context& ctx = {});

// What an HTTP transport may offer for shutting down.
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class Http2ConnectionsCloser {
 public:
  virtual ~Http2ConnectionsCloser() = default;
  virtual void CloseHttp2Connections() = 0;
};
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual Error Close() = 0;
};

// Asks transport for each of these it offers, in this order: close idle
// connections, close HTTP/2 connections, close (its error is ignored).
template <class T>
void CloseTransport(T* transport) {
  static_assert(std::is_polymorphic_v<T>, "a transport's abilities are found with dynamic_cast");
  if (!transport) return;
  if (auto* c = dynamic_cast<IdleConnectionsCloser*>(transport)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<Http2ConnectionsCloser*>(transport)) c->CloseHttp2Connections();
  if (auto* c = dynamic_cast<TransportCloser*>(transport)) (void)c->Close();
}

}  // namespace zantor::common::httputils
