// One OpenVPN session over one link: the hard-reset exchange, TLS over the
// control channel, key method 2, the push request and reply, and then the
// data path that carries the tunnel's IP packets. There is no
// renegotiation: a new session is a new client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "transport/openvpn/config.h"
#include "transport/openvpn/control.h"
#include "transport/openvpn/data.h"
#include "transport/openvpn/link.h"
#include "transport/openvpn/push.h"

namespace zantor::platform::tls {
class Conn;
class Certificate;
class CertPool;
}  // namespace zantor::platform::tls

namespace zantor::transport::openvpn {

// The error of a server that refused the client's credentials; its text
// carries the server's message.
extern const Error& ErrAuthFailed;  // "openvpn authentication failed"

// The server's certificate check: the chain (leaf first) must lead to one
// of roots, and the leaf must name server authentication among its extended
// key usages. No host name is compared: OpenVPN servers are known by their
// authority.
Error VerifyServerCertificate(const std::vector<platform::tls::Certificate>& chain,
                              const std::shared_ptr<platform::tls::CertPool>& roots);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr runtime::Duration kHandshakeTimeout = std::chrono::seconds(30);

  static Result<std::shared_ptr<Client>> New(const ClientConfig* config, PacketIOPtr link);
  ~Client();

  Result<PushReply> Handshake(const Context& ctx);
  Error Close();

  // The packets in order, each compressed as the configuration says,
  // sealed and sent; stops at the first failure.
  Error WriteIPPackets(const Context& ctx, std::span<const ByteView> packets);
  Error WritePing(const Context& ctx);
  // Waits for the next IP packet of the data channel (forged, damaged,
  // replayed and ping packets are dropped), then adds to out those already
  // received, up to max in all. An error after some packets comes with
  // them: the caller takes the packets first.
  Error ReadIPPackets(const Context& ctx, std::vector<Bytes>& out, size_t max);
  runtime::Duration SinceSend() const;
  runtime::Duration SinceReceive() const;
  const std::shared_ptr<PacketMux>& Mux() const { return mux_; }
  // Control packets dropped because they did not decode or failed tls-crypt
  // authentication.
  uint64_t ControlPacketsDropped() const { return control_->Dropped(); }
  // Keep-alive pings written.
  uint64_t PingsSent() const { return pingsSent_.load(); }

 private:
  Client() = default;
  Error waitServerReset(const Context& ctx);
  Result<KeyMethod2Record> readServerKeyMethod(const Context& ctx);
  Result<PushReply> readPushReply(const Context& ctx);
  Error writeDataPackets(const Context& ctx, std::span<const ByteView> packets, bool compress);
  // A received data packet's payload; nothing for one that is dropped.
  Result<std::optional<Bytes>> openDataPacket(DataChannel& data, Bytes& raw);
  void markSend();
  void markReceive();

  ClientConfig config_;
  std::shared_ptr<PacketMux> mux_;
  std::shared_ptr<ControlChannel> control_;
  std::shared_ptr<platform::tls::Conn> tlsConn_;
  std::shared_ptr<DataChannel> data_;
  PushReply push_;
  runtime::CancelFunc cancel_;
  Context ctx_;
  runtime::Chan<int> writeSem_{1};  // the data path's one-slot write lock
  std::atomic<int64_t> lastSendNano_{0}, lastReceiveNano_{0};
  std::atomic<uint64_t> pingsSent_{0};
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace zantor::transport::openvpn
