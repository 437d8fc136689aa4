// Hooks: the few places where a protocol woven into this TLS client takes
// part in its handshake and its record layer.
//
// Some camouflage transports prove both ends to each other inside what
// stays an ordinary-looking handshake (a keyed session id, a masked server
// record) and then carry records of their own in place of TLS application
// data. They need to reach points of the client that no configuration
// option exposes; this interface names those points and nothing more, so
// the client stays unaware of any such protocol. Every member's default
// leaves the client's behaviour unchanged.
//
// A Hooks object serves one connection (Config::hooks). The client calls
// the handshake members from inside its handshake state machine (on the
// thread that drives the handshake), OnRecord under its read lock
// and WriteApplication under its write lock; a hook that writes from the
// read side goes through Link::Write, so the lock order is always read,
// then write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/net/conn.h"
#include "platform/utls/hello.h"
#include "platform/utls/key_share.h"
#include "platform/utls/record.h"
#include "runtime/result.h"

namespace zantor::platform::utls {

class Hooks {
 public:
  // Writes prepared bytes (whole records) to the connection as they are.
  using RawWriter = std::function<Error(ByteView bytes)>;

  // What a hook may ask of the connection it serves.
  class Link {
   public:
    virtual ~Link() = default;
    // Runs fn under the connection's write lock with a raw writer. An error
    // of fn fails the write side for good, as any write error does; a write
    // side that has failed or sent its close notice returns that error
    // without running fn.
    virtual Error Write(const std::function<Error(const RawWriter&)>& fn) = 0;
  };

  virtual ~Hooks() = default;

  // The connection the hooks serve, once, when it is made; it outlives
  // every call of the hooks.
  virtual void Attach(Link* /*link*/) {}

  // ---- Handshake ----

  // The first ClientHello is built and marshalled (hello.raw holds the bytes
  // that will be sent, with any session offered for resumption already in
  // them); the hook may rewrite the session id, in hello.raw at
  // ClientHello::kSessionIdOffset. Binders are computed afterwards.
  virtual Error OnClientHello(ClientHello& /*hello*/) { return {}; }
  // TLS 1.2 ECDHE: the client key to use for the server's curve, or null
  // for a fresh one. Called once the server's key exchange has been
  // checked; an error fails the handshake.
  virtual Result<std::unique_ptr<KeyShareKey>> EcdheKey(uint16_t /*group*/) {
    return std::unique_ptr<KeyShareKey>();
  }
  // The ServerHello (not a retry request) has been read and the version and
  // suite picked; no key has been derived yet.
  virtual void OnServerHello(ByteView /*random*/, uint16_t /*version*/, uint16_t /*suite*/) {}
  // The client's Finished as sent: the whole encrypted record, header
  // included (TLS 1.3 only).
  virtual void OnClientFinished(ByteView /*record*/) {}
  // The handshake has completed; an error fails it.
  virtual Error OnHandshakeComplete() { return {}; }

  // ---- Records ----

  // Each record that arrives while the read side is protected (TLS 1.3
  // ChangeCipherSpec records aside), whole: 5-byte header and body, which
  // the hook may change in place. cipher is the read side's current cipher;
  // opening a record with it advances its sequence number only on success,
  // and a failed open leaves the cipher as it was. Returns false to let the
  // client open the record as usual; true with type and data set to use
  // those instead (data must stay valid until the next call); or an error,
  // which fails the read.
  virtual Result<bool> OnRecord(std::span<uint8_t> /*record*/, RecordCipher& /*cipher*/, uint8_t& /*type*/,
                                std::span<uint8_t>& /*data*/) {
    return false;
  }
  // Once true, application writes go to WriteApplication (under the write
  // lock, after the client's own checks) instead of being sealed as
  // records; its error fails the write side for good.
  virtual bool OwnsWrites() { return false; }
  virtual net::IoResult WriteApplication(std::span<const uint8_t> /*data*/, const RawWriter& /*w*/) {
    return {0, Error::New("tls: application writes not taken")};
  }
};

}  // namespace zantor::platform::utls
