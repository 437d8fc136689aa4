// UConn: our TLS 1.3 / TLS 1.2 client with a browser-like ClientHello.
//
// No packaged TLS library lets a client fix its exact ClientHello (order,
// GREASE, key shares, session id) and read its own key-share private keys
// before the hello is sent, which Reality, restls and ShadowTLS need; so the
// handshake is ours, on OpenSSL's libcrypto. The handshake itself is a
// state machine without I/O (handshake.h); UConn drives it over a Conn and
// carries application data afterwards. Pieces other protocols reuse live in
// their own units: hello.h (the hello and its bytes), presets.h,
// key_share.h, key_schedule.h (TLS 1.3 schedule, also for QUIC), record.h.
//
// Usage: UClient(conn, config, preset); optionally BuildHandshakeState(),
// edit Hello(), BuildHandshakeState() again or patch Hello().raw; then
// Handshake(ctx). The connection is then a net::Conn carrying application
// data; CloseWrite sends close_notify.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/utls/handshake.h"
#include "runtime/context.h"

namespace zantor::platform::utls {

class UConn : public net::Conn, public net::HalfCloser {
 public:
  // A client with a preset (an empty HelloID gives the plain client).
  static std::shared_ptr<UConn> UClient(net::ConnPtr conn, Config config, HelloID id);
  // The plain client with its own default hello.
  static std::shared_ptr<UConn> Client(net::ConnPtr conn, Config config);
  ~UConn() override;

  // Builds the ClientHello (first call) or re-marshals it after edits of
  // Hello(): key shares without data get fresh keys, keys of removed shares
  // are dropped. Nothing is sent.
  Error BuildHandshakeState();
  ClientHello& Hello() { return hs_.Hello(); }
  // After BuildHandshakeState: the session the hello offers for resumption
  // with early data (null: none).
  std::shared_ptr<const ClientSessionState> EarlyDataSession() const { return hs_.EarlyDataSession(); }
  // The key-share key pairs of the built hello, in hello order.
  const std::vector<std::unique_ptr<KeyShareKey>>& KeyShareKeys() const { return hs_.KeyShareKeys(); }
  const HelloID& ID() const { return hs_.ID(); }

  Error Handshake(const runtime::Context& ctx);
  ConnectionState State() const { return hs_.State(); }
  uint16_t ServerSelectedGroup() const { return hs_.ServerSelectedGroup(); }
  // RFC 5705 / RFC 8446 7.5 keying material exporter.
  runtime::Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t len);

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseRead() override;
  // Sends close_notify, then half-closes the underlying connection when it
  // can.
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const net::ConnPtr& NetConn() const { return conn_; }

  // For a flow that stops using this TLS session part way and carries on
  // over the raw connection beneath it (NetConn): what the session holds
  // that the caller has not seen yet, in stream order. plaintext is
  // application data already decrypted but not yet returned by Read; raw
  // are bytes received from NetConn but not yet opened as records (the
  // peer's first unprotected bytes after its switch, in that flow). Both
  // are moved out: afterwards this connection must not be read again.
  struct Held {
    Bytes plaintext;
    Bytes raw;
  };
  Held TakeHeld();

 private:
  UConn(net::ConnPtr conn, Config config, HelloID id);

  Error RunHandshake();
  // Reads more bytes from the connection into the record layer.
  Error Fill();
  // Writes the handshake's pending records (under writeMu_).
  Error Flush();
  Error SendAlert(uint8_t desc);
  Error Fatal(uint8_t alert, Error err);
  Error HandlePostHandshake(ByteView msg);

  // The connection as the hooks see it.
  struct HookLink : Hooks::Link {
    UConn* c = nullptr;
    Error Write(const std::function<Error(const Hooks::RawWriter&)>& fn) override;
  };

  net::ConnPtr conn_;
  HookLink hookLink_;
  RecordLayer records_;
  ClientHandshake hs_;
  std::mutex handshakeMu_, readMu_, writeMu_;
  std::atomic<bool> handshakeDone_{false};
  Error handshakeErr_;
  Error readErr_, writeErr_;
  std::atomic<bool> closed_{false};
  bool closeNotifySent_ = false;

  Bytes appBuf_;  // decrypted application data not yet returned
  size_t appPos_ = 0;
  size_t postHandshakeMessages_ = 0;  // since the last application data
};

}  // namespace zantor::platform::utls
