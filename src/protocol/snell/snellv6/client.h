// The version 6 client: streams and UDP tunnels to one Snell server over
// the mode's record layer (record.h). Streams are the library's shared
// streams (internal/reuse/stream.h): the request leaves with the first
// write, the reply is read with the first read, and with reuse on a server
// connection carries one stream after another from the client's pool.
//
// Mode unsafe-raw sends the request (user key included) and every byte in
// plain records. The client offers it because the wire has it; the adapter
// never builds a client in that mode, so no configuration reaches it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "protocol/snell/internal/reuse/packet.h"
#include "protocol/snell/internal/reuse/stream.h"
#include "protocol/snell/snellv6/record.h"
#include "runtime/context.h"

namespace zantor::protocol::snell::snellv6 {

namespace net = platform::net;

extern const Error ErrUserKeyTooLong;  // "snell: user key too long"
extern const Error ErrMissingDialer;   // "snell: missing dialer"

// Opens a connection over network ("tcp") to a destination.
using Dialer = std::function<Result<net::ConnPtr>(const runtime::Context&, std::string_view network,
                                                  const Destination& destination)>;

struct ClientOptions {
  Bytes psk;
  Bytes userKey;
  Mode mode = Mode::Default;
  bool reuse = false;
  Dialer dialer;
  Destination server;
  RandomSource random = CryptoRandom;  // tests fix the salts
};

class Client final : public reuse::Codec, public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  // A stream to destination over a new server connection (with reuse: on
  // a parked session, or a new one); nothing is sent before its first
  // write.
  Result<net::ConnPtr> DialContext(const runtime::Context& ctx, const Destination& destination);
  // A stream over conn, the request sent at once with no data.
  Result<net::ConnPtr> DialConn(net::ConnPtr conn, const Destination& destination);
  // A UDP tunnel over conn; the request leaves with the first datagram.
  net::PacketConnPtr DialPacketConn(net::ConnPtr conn);
  // Closes the session pool: later DialContext calls fail with ErrClosed,
  // parked sessions are closed; streams handed out stay.
  Error Close();
  // Closes the parked sessions (with reuse); the client stays usable.
  void Reset();

  const ClientOptions& Options() const { return o_; }
  // Mode default only.
  const std::shared_ptr<const Profile>& ShapingProfile() const { return profile_; }

  std::unique_ptr<reuse::RecordWriter> NewWriter(std::shared_ptr<runtime::Writer> upstream) const override;
  std::unique_ptr<reuse::RecordReader> NewReader(std::shared_ptr<runtime::Reader> upstream) const override;
  ByteView UserKey() const override { return o_.userKey; }
  std::shared_ptr<reuse::SessionPool> Sessions() const override { return pool_; }

 private:
  explicit Client(ClientOptions o) : o_(std::move(o)), pool_(std::make_shared<reuse::SessionPool>()) {}

  ClientOptions o_;
  std::shared_ptr<const Profile> profile_;
  std::shared_ptr<reuse::SessionPool> pool_;
};

// A stream on its own server connection, and one on a reused session.
using clientConn = reuse::Stream;
using reuseConn = reuse::SessionStream;
using reuseSession = reuse::Session;

// A UDP tunnel: datagram records of up to 65535 bytes, each server record
// read for its source.
class clientPacketConn final : public reuse::PacketStream {
 public:
  clientPacketConn(net::ConnPtr conn, std::shared_ptr<const Client> client)
      : PacketStream(std::move(conn), std::move(client), reuse::PacketRules{kMaxPayload, false}) {}
};

}  // namespace zantor::protocol::snell::snellv6
