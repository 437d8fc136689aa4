// The multiplex client: many TCP connections and UDP flows, each a stream,
// over a few session connections that an inner dialer opens to the
// placeholder destination. Sessions run smux, yamux or HTTP/2; the pool
// decides per stream whether an existing session takes it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/mux/conn.h"
#include "protocol/smux/frame.h"
#include "protocol/yamux/config.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace zantor::protocol::mux {

// Dials one session connection ("tcp", placeholder destination).
using Dialer =
    std::function<Result<ConnPtr>(const runtime::Context&, const std::string& network, const Destination&)>;

struct BrutalOptions {
  bool Enabled = false;
  uint64_t SendBPS = 0;     // not used here: no sender-side Brutal on this platform
  uint64_t ReceiveBPS = 0;  // what the server may send; told to the server
};

// The settings of the client's yamux sessions (its smux sessions take
// smux::ClientConfig()).
std::shared_ptr<yamux::Config> YamuxClientConfig();

struct ClientOptions {
  Dialer dialer;
  // Debug notices (the Brutal exchange's outcome).
  std::function<void(const Error&)> logger;
  std::string protocol;  // "smux", "yamux", "h2mux" or empty (h2mux)
  int maxConnections = 0;
  int minStreams = 0;
  int maxStreams = 0;
  bool padding = false;
  runtime::Duration tcpTimeout{0};  // 0: 5 s
  BrutalOptions brutal;
};

// What the client needs of a session of any multiplexer.
class Session {
 public:
  virtual ~Session() = default;
  virtual bool CanTakeNewRequest() = 0;
  virtual Error Close() = 0;
  virtual bool IsClosed() = 0;
  virtual int NumStreams() = 0;
  virtual Result<ConnPtr> Open(runtime::Duration timeout) = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The Brutal exchange's stream names this destination.
extern const char* const kBrutalExchangeDomain;  // "_BrutalBwExchange"
// "TCP Brutal is only supported on Linux" (as the notice says).
extern const Error ErrBrutalUnsupported;

class Client {
 public:
  // Fails with "unknown protocol: <name>". Nothing is dialled here.
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();

  // "tcp*" gives a ClientConn, "udp*" a connected ClientPacketConn; other
  // networks fail with "unknown network: <name>".
  Result<ConnPtr> DialContext(const runtime::Context& ctx, const std::string& network, const Destination& d);
  // A UDP flow with an address on every datagram.
  Result<std::shared_ptr<ClientPacketConn>> ListenPacket(const runtime::Context& ctx, const Destination& d);
  // Closes every session; the client stays usable.
  void Reset();
  Error Close() {
    Reset();
    return {};
  }

  // The open streams of each pooled session, in pool order (tests).
  std::vector<int> StreamCounts();

  // Creates the session of protocol number p over a prepared connection.
  static Result<SessionPtr> NewClientSession(ConnPtr conn, uint8_t p);

 private:
  explicit Client(ClientOptions opts, uint8_t protocol) : opts_(std::move(opts)), protocol_(protocol) {}
  Result<ConnPtr> openStream(const runtime::Context& ctx);
  Result<SessionPtr> offer(const runtime::Context& ctx);
  Result<SessionPtr> offerNew(const runtime::Context& ctx);
  Error brutalExchange(const SessionPtr& s);

  ClientOptions opts_;
  uint8_t protocol_;
  std::mutex access_;  // held while a session is dialled
  std::vector<SessionPtr> connections_;
};

}  // namespace zantor::protocol::mux
