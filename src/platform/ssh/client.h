// The SSH client: one logged-in connection over an engine Conn, and direct
// TCP channels through it that are Conns themselves.
//
// libssh needs a real file descriptor and a session used by one thread at a
// time. The client gives it one end of a socketpair and two pump tasks move
// the bytes between the other end and the engine Conn, so every byte still
// takes the engine's own road to the server. One owner task makes every
// libssh call of a connection: the handshake, the login, and then a loop
// that opens channels and moves their bytes. Channel reads and writes only
// touch buffers under the client's lock and wake the owner, so they honour
// deadlines and Close like any other Conn.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/conn.h"
#include "platform/ssh/keys.h"
#include "runtime/context.h"
#include "runtime/result.h"
#include "runtime/signal.h"

namespace zantor::platform::ssh {

// Judges the server's host key before anything of the login is sent: an
// error stops the handshake with that error.
using HostKeyCallback = std::function<runtime::Error(const std::string& address, const PublicKey& key)>;

struct ClientConfig {
  std::string user;
  // Authentication in this order: the key when set, then the password when
  // set.
  std::shared_ptr<const PrivateKey> key;
  bool usePassword = false;
  std::string password;
  HostKeyCallback hostKeyCallback;
  // Host-key algorithms offered, in order (empty: the library's list).
  std::vector<std::string> hostKeyAlgorithms;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Runs the handshake and the login over conn, which the client owns from
  // then on (a failure closes it). address is the server's "host:port" for
  // the host-key check. The context bounds the whole set-up: when it ends
  // first, conn is closed and its error returned.
  static runtime::Result<std::shared_ptr<Client>> Connect(const runtime::Context& ctx, net::ConnPtr conn,
                                                          std::string address, ClientConfig cfg);
  ~Client();

  // Opens a direct TCP channel to address ("host:port"; a host name is
  // resolved by the server). network must be "tcp".
  runtime::Result<net::ConnPtr> Dial(const runtime::Context& ctx, std::string_view network,
                                     std::string_view address);
  // Fires once the connection has ended (closed, dropped or failed).
  const runtime::SignalPtr& Done() const;
  // Blocks until the connection ends; returns why (empty after Close).
  runtime::Error Wait() const;
  // Ends the connection and every channel, and returns once the connection's
  // tasks are done with it (bounded); idempotent.
  runtime::Error Close();

  struct State;

 private:
  explicit Client(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace zantor::platform::ssh
