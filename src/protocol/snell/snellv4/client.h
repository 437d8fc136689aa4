// The version 4 client: streams and UDP associations to one Snell server
// over the record layer (record.h), under the library's optional
// obfuscation (obfs.h). Streams, with or without reused sessions, are the
// library's shared streams (internal/reuse/stream.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "protocol/snell/internal/reuse/packet.h"
#include "protocol/snell/internal/reuse/stream.h"
#include "protocol/snell/obfs.h"
#include "protocol/snell/snellv4/record.h"
#include "runtime/context.h"

namespace zantor::protocol::snell::snellv4 {

namespace net = platform::net;

extern const Error ErrUserKeyTooLong;     // "snell: user key too long"
extern const Error ErrMissingDialer;      // "snell: missing dialer"

// Opens a connection over network ("tcp") to a destination.
using Dialer = std::function<Result<net::ConnPtr>(const runtime::Context&, std::string_view network,
                                                  const Destination& destination)>;

struct ClientOptions {
  Bytes psk;
  Bytes userKey;
  bool reuse = false;
  ObfsConfig obfs;
  Dialer dialer;
  Destination server;
  RandomSource random = CryptoRandom;  // tests fix the salts and paddings
};

using reuse::ErrReadTooMuchAfterEOF;
using reuse::ErrUDPResponseTooShort;
using reuse::ErrSessionBusy;
using reuse::SessionPool;

class Client final : public reuse::Codec, public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  // A stream to destination over a new server connection (with reuse: on
  // a parked session, or a new one); nothing is sent before its first
  // write.
  Result<net::ConnPtr> DialContext(const runtime::Context& ctx, const Destination& destination);
  // A stream over conn, the request sent at once with no data.
  Result<net::ConnPtr> DialConn(net::ConnPtr conn, const Destination& destination);
  // A UDP association over conn; nothing is sent before the first datagram.
  net::PacketConnPtr DialPacketConn(net::ConnPtr conn);
  // Closes the session pool: later DialContext calls fail with ErrClosed,
  // parked sessions are closed; streams handed out stay.
  Error Close();
  // Closes the parked sessions (with reuse); the client stays usable.
  void Reset();

  const ClientOptions& Options() const { return o_; }
  const std::shared_ptr<SessionPool>& PoolPtr() const { return pool_; }

  std::unique_ptr<reuse::RecordWriter> NewWriter(std::shared_ptr<runtime::Writer> upstream) const override;
  std::unique_ptr<reuse::RecordReader> NewReader(std::shared_ptr<runtime::Reader> upstream) const override;
  ByteView UserKey() const override { return o_.userKey; }
  std::shared_ptr<SessionPool> Sessions() const override { return pool_; }

 private:
  explicit Client(ClientOptions o) : o_(std::move(o)), pool_(std::make_shared<SessionPool>()) {}

  ClientOptions o_;
  std::shared_ptr<SessionPool> pool_;
};

// A stream on its own server connection, and one on a reused session.
using clientConn = reuse::Stream;
using reuseConn = reuse::SessionStream;
using reuseSession = reuse::Session;

// A UDP association: datagram records within the record layer's limit;
// server records of another kind are skipped.
class clientPacketConn final : public reuse::PacketStream {
 public:
  clientPacketConn(net::ConnPtr conn, std::shared_ptr<const Client> client)
      : PacketStream(std::move(conn), std::move(client), reuse::PacketRules{kMaxPayload, true}) {}
};

}  // namespace zantor::protocol::snell::snellv4
