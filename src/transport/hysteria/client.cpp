/*
 * Connects to the server on demand and opens each TCP connection or UDP session as a stream on the
 * one shared QUIC connection. DialTCP and DialUDP both go through openStreamWithReconnect, which
 * calls connectToServer when there is no connection or the current one has failed. That in turn
 * runs QUICDial, exchanges the hellos and starts the task that hands incoming datagrams to the UDP
 * sessions. The current connection and the closed flag are shared by all dials and guarded by
 * reconnectMutex_.
 */
#include "transport/hysteria/client.h"

#include "log/log.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"
#include "runtime/task.h"
#include "transport/hysteria/internal.h"
#include "transport/hysteria/obfs/hop.h"

namespace zantor::transport::hysteria {

namespace quic = platform::quic;
namespace proto = protocol;

namespace {

// Lets a function stand in as a PacketDialer. The network and local address arguments are dropped;
// only the context and the remote address reach the function.
class socketLayerDialer final : public PacketDialer {
 public:
  using Fn = std::function<Result<net::PacketConnPtr>(const Context&, const net::AddrPort&)>;
  explicit socketLayerDialer(Fn fn) : fn_(std::move(fn)) {}
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view, std::string_view,
                                          const net::AddrPort& remote) override {
    return fn_(ctx, remote);
  }

 private:
  Fn fn_;
};

// An empty protocol counts as "udp". The success value is an empty Error, which tests false.
Error checkProtocol(const std::string& protocol) {
  if (protocol.empty() || protocol == "udp" || protocol == "wechat-video") return {};
  if (protocol == "faketcp") return Error::New("faketcp is not supported on this platform");
  return runtime::Errorf("unsupported protocol: {}", protocol);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  if (Error e = checkProtocol(o.protocol)) return e;
  if (!o.quicDialer) return Error::New("hysteria: no QUIC dialer");
  // A zero or negative interval becomes the default of 10 seconds.
  if (o.hopInterval <= runtime::Duration{}) o.hopInterval = kDefaultHopInterval;
  // Set whatever the caller chose, because UDP sessions carry their packets in QUIC datagrams.
  o.quicConfig.enableDatagrams = true;
  return std::shared_ptr<Client>(new Client(std::move(o)));
}

// Dropping the last pointer would not end the connection: the HandleMessages task holds its own
// reference and returns only once receiving fails, which the close brings about.
Client::~Client() { Close(); }

QuicConnPtr Client::CurrentConn() {
  std::lock_guard lk(reconnectMutex_);
  return quicSession_ ? quicSession_->quic : nullptr;
}

Result<DialQuicResult> Client::QUICDial(const Context& ctx, std::shared_ptr<PacketDialer> packetDialer) {
  if (Error e = checkProtocol(opts_.protocol)) return e;
  const ClientOptions& o = opts_;
  // Nothing is opened at this point. The function runs when the QUIC dial calls ListenPacket with
  // the remote address to use.
  auto layer = std::make_shared<socketLayerDialer>(
      [&o, packetDialer](const Context& c, const net::AddrPort& remote) -> Result<net::PacketConnPtr> {
        // Tested before the port list, so with "wechat-video" a configured serverPorts has no
        // effect.
        if (o.protocol == "wechat-video") {
          auto pc = packetDialer->ListenPacket(c, "udp", "", remote);
          if (!pc) return pc.error();
          obfs::ObfuscatorPtr ob = o.obfuscator ? o.obfuscator : std::make_shared<obfs::DummyObfuscator>();
          return net::PacketConnPtr(std::make_shared<obfs::ObfsWeChatUDPConn>(*pc, ob));
        }
        if (!o.serverPorts.empty()) {
          // Sockets after the first outlive this dial, so they are opened
          // under no dial's context.
          return obfs::NewObfsUDPHopClientPacketConn(
              remote.String(), remote.ip, o.serverPorts, o.hopInterval, o.obfuscator,
              [packetDialer, remote]() { return packetDialer->ListenPacket(runtime::Background(), "udp", "", remote); });
        }
        auto pc = packetDialer->ListenPacket(c, "udp", "", remote);
        if (!pc) return pc.error();
        if (!o.obfuscator) return *pc;
        return net::PacketConnPtr(std::make_shared<obfs::ObfsUDPConn>(*pc, o.obfuscator));
      });
  return o.quicDialer(ctx, o.serverAddr, layer, o.quicConfig);
}

// Replaces quicSession_ only after the hello has succeeded and the receive task is running. On
// failure the previous session stays in place, and a later dial finds it broken and tries again.
// The caller must hold reconnectMutex_.
Error Client::connectToServer(const Context& ctx, const std::shared_ptr<PacketDialer>& pd) {
  auto dialed = QUICDial(ctx, pd);
  if (!dialed) return dialed.error();
  QuicConnPtr qc = dialed->conn;
  // Every failure after the QUIC dial, save a refused hello, goes through here, so that no
  // half-opened connection is left behind.
  auto protocolError = [&](Error err) {
    qc->CloseWithError(proto::kErrorCodeProtocol, "protocol error");
    return err;
  };
  auto control = qc->OpenStream();
  if (!control) return protocolError(control.error());
  if (Error e = proto::WriteClientHello(**control, opts_.sendBPS, opts_.recvBPS, opts_.auth)) return protocolError(e);
  auto hello = ReadUnderContext(ctx, *control, [&] { return proto::ReadServerHello(**control); });
  if (!hello) return protocolError(hello.error());
  if (!hello->OK) {
    qc->CloseWithError(proto::kErrorCodeAuth, "auth error");
    return runtime::Errorf("auth error: {}", hello->Message);
  }
  // A granted rate of 0 would give a sender with no window and a pacer that
  // never refills: the transport's own controller stays then.
  if (opts_.congestionFactory && hello->RecvBPS > 0) {
    if (auto cc = opts_.congestionFactory(hello->RecvBPS)) qc->SetCongestionControl(std::move(cc));
  }
  auto c = std::make_shared<hyConnection>();
  c->quic = qc;
  c->control = *control;
  // The task shares ownership of the connection, so the session map stays valid while datagrams
  // arrive, even after a reconnect has replaced quicSession_.
  if (Error e = runtime::Go([c] { c->HandleMessages(); })) return protocolError(e);
  quicSession_ = c;
  connections_.fetch_add(1);
  return {};
}

Result<Client::opened> Client::openStreamWithReconnect(const Context& ctx, const std::shared_ptr<PacketDialer>& pd) {
  // Held through the dial and the hello, so dials that arrive together wait and then share the one
  // new connection instead of each making their own.
  std::lock_guard lk(reconnectMutex_);
  if (closed_) return Error::New("closed");
  if (!quicSession_) {
    if (Error e = connectToServer(ctx, pd)) return e;
  }
  auto s = quicSession_->quic->OpenStream();
  if (s) return opened{quicSession_, *s};
  // A temporary failure says nothing against the connection, so it goes to the caller;
  // reconnecting would abandon the streams already running on it.
  if (s.error().HasKind(runtime::ErrorKind::Temporary)) return s.error();
  // The connection has failed: one new connection, one more try.
  if (Error e = connectToServer(ctx, pd)) return e;
  s = quicSession_->quic->OpenStream();
  if (!s) return s.error();
  return opened{quicSession_, *s};
}

Result<net::ConnPtr> Client::DialTCP(const Context& ctx, const std::string& host, uint16_t port,
                                     std::shared_ptr<PacketDialer> packetDialer) {
  auto o = openStreamWithReconnect(ctx, packetDialer);
  if (!o) return o.error();
  auto& s = o->stream;
  if (Error e = proto::WriteClientRequest(*s, false, host, port)) {
    s->Close();
    return e;
  }
  // With fastOpen the response is not awaited: quicConn::Read takes it off the stream before the
  // first data, so a refusal shows up there and not as a dial error.
  if (!opts_.fastOpen) {
    auto resp = ReadUnderContext(ctx, s, [&] { return proto::ReadServerResponse(*s); });
    if (!resp) {
      s->Close();
      return resp.error();
    }
    if (!resp->OK) {
      s->Close();
      return rejected(resp->Message);
    }
  }
  return net::ConnPtr(std::make_shared<quicConn>(s, o->conn->quic->LocalAddr(), o->conn->quic->RemoteAddr(),
                                                 !opts_.fastOpen));
}

Result<net::PacketConnPtr> Client::DialUDP(const Context& ctx, std::shared_ptr<PacketDialer> packetDialer) {
  auto o = openStreamWithReconnect(ctx, packetDialer);
  if (!o) return o.error();
  auto& s = o->stream;
  // The request names no destination, since each packet of the session carries its own host and
  // port.
  if (Error e = proto::WriteClientRequest(*s, true, "", 0)) {
    s->Close();
    return e;
  }
  auto resp = ReadUnderContext(ctx, s, [&] { return proto::ReadServerResponse(*s); });
  if (!resp) {
    s->Close();
    return resp.error();
  }
  if (!resp->OK) {
    s->Close();
    return rejected(resp->Message);
  }
  auto q = std::make_shared<SessionQueue>(kUDPSessionQueue);
  {
    // The exclusive lock keeps HandleMessages out while the map changes. If the server reuses an
    // ID, the older queue is closed and its reader woken; that session's own Close later sees a
    // different queue under the ID and leaves the new entry alone.
    std::unique_lock lk(o->conn->udpSessionMutex);
    if (auto old = o->conn->udpSessionMap.find(resp->UDPSessionID); old != o->conn->udpSessionMap.end())
      old->second->Close();
    o->conn->udpSessionMap[resp->UDPSessionID] = q;
  }
  auto pc = std::make_shared<quicPktConn>(o->conn, s, resp->UDPSessionID, q);
  // The session lives as long as its stream: when the server ends it (or
  // the connection dies) the session closes. The task holds no reference
  // to the session itself, only its stream and queue.
  std::weak_ptr<quicPktConn> weak = pc;
  if (Error e = runtime::Go([s, weak] {
        uint8_t buf[1024];
        for (;;) {
          auto r = s->Read(buf);
          // Data and timeouts are both ignored, because only a lasting error means that the stream
          // has ended.
          if (r.err && !r.err.IsTimeout()) break;
        }
        if (auto self = weak.lock()) self->Close();
      })) {
    // Takes the queue out of the map again and closes the stream, as no task would be watching it.
    pc->Close();
    return e;
  }
  return net::PacketConnPtr(pc);
}

Error Client::Close() {
  std::lock_guard lk(reconnectMutex_);
  Error err;
  if (quicSession_) err = quicSession_->quic->CloseWithError(proto::kErrorCodeGeneric, "");
  closed_ = true;
  return err;
}

}  // namespace zantor::transport::hysteria
