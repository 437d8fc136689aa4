#include "protocol/hysteria2/client.h"

#include "log/log.h"
#include "platform/crypto/random.h"
#include "protocol/hysteria2/congestion/brutal.h"
#include "protocol/hysteria2/internal.h"
#include "protocol/hysteria2/obfs/obfs.h"
#include "protocol/hysteria2/protocol/protocol.h"
#include "runtime/errorf.h"

namespace zantor::protocol::hysteria2 {

namespace quic = platform::quic;
namespace h3 = platform::h3;
namespace proto = protocol;

const Error ErrInvalidArgument = Error::New("invalid argument");

namespace {

// Flow control windows used when the configuration leaves them at zero: 8 MiB for a stream and 20
// MiB for the connection.
constexpr uint64_t kDefaultStreamWindow = 8388608;
constexpr uint64_t kDefaultConnectionWindow = 20971520;
// The longest address text a UDP message carries: a 255-byte name, the
// colon and a five-digit port.
constexpr size_t kLongestAddressText = 255 + 1 + 5;

// A value from 0 to n - 1. The test for zero avoids a division by zero, and NextHopInterval and
// the port choice share this helper.
uint64_t randomBelow(uint64_t n) { return n == 0 ? 0 : platform::crypto::FastRandomUint64() % n; }

class packetDialerFunc final : public PacketDialer {
 public:
  using Fn = std::function<Result<net::PacketConnPtr>(const Context&, std::string_view, std::string_view,
                                                      const net::AddrPort&)>;
  explicit packetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network, std::string_view address,
                                          const net::AddrPort& remote) override {
    return fn_(ctx, network, address, remote);
  }

 private:
  Fn fn_;
};

}  // namespace

Error CheckUDPMTU(int mtu) {
  // The longest address text is 261 bytes, whose length takes two bytes as a QUIC varint, so the
  // header is 8 + 2 + 261 = 271 bytes. 4096 bytes of payload in 255 fragments need 17 bytes each,
  // since 16 * 255 is only 4080. The smallest accepted value is thus 288.
  size_t longestHeader = 8 + proto::VarintLen(kLongestAddressText) + kLongestAddressText;
  size_t leastRoom = (kMaxUDPPayload + 254) / 255;
  // The sign is tested first, because a negative value cast to size_t would look like a very large
  // size and pass.
  if (mtu <= 0 || size_t(mtu) < longestHeader + leastRoom)
    return runtime::Errorf("{}: udp-mtu {} leaves no room for data (at least {} is needed)", ErrInvalidArgument.Text(),
                           mtu, longestHeader + leastRoom);
  return {};
}

// Zero or empty settings mean "use the default" and are filled in before the checks, so the rest
// of the client can use opts_ without testing again.
Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  auto& q = o.quicConfig;
  // Replaces whatever the caller's configuration said, because UDP sessions travel in datagrams.
  q.enableDatagrams = !o.udpDisabled;
  if (q.streamReceiveWindow == 0) q.streamReceiveWindow = kDefaultStreamWindow;
  if (q.connectionReceiveWindow == 0) q.connectionReceiveWindow = kDefaultConnectionWindow;
  if (q.idleTimeout == runtime::Duration{}) q.idleTimeout = std::chrono::seconds(30);
  if (q.keepAlive == runtime::Duration{}) q.keepAlive = std::chrono::seconds(10);
  if (q.tls.nextProtos.empty()) q.tls.nextProtos = {"h3"};
  // The authentication is an HTTP/3 request.
  h3::SetServerStreamLimits(q);
  if (o.pathDialer && !o.serverPorts.empty()) return Error::New("realm and port hopping are mutually exclusive");
  if (!o.geckoPassword.empty()) {
    // Defaults come before the range check, so giving only one bound still works as long as it
    // fits the other's default.
    if (o.geckoMinPacketSize == 0) o.geckoMinPacketSize = obfs::kGeckoDefaultMinPacketSize;
    if (o.geckoMaxPacketSize == 0) o.geckoMaxPacketSize = obfs::kGeckoDefaultMaxPacketSize;
    if (o.geckoMinPacketSize < 1 || o.geckoMaxPacketSize < o.geckoMinPacketSize ||
        o.geckoMaxPacketSize > obfs::kGeckoMaxPacketSizeLimit)
      return Error::New("gecko: invalid packet size range");
  }
  if (o.udpMTU == 0) o.udpMTU = kDefaultUDPMTU;
  if (Error e = CheckUDPMTU(o.udpMTU)) return e;
  // The constructor is private, so std::make_shared cannot be used. The client must be owned by a
  // shared_ptr, since startHopLoop relies on weak_from_this.
  return std::shared_ptr<Client>(new Client(std::move(o)));
}

Client::~Client() {
  std::shared_ptr<clientQUICConnection> c;
  {
    std::lock_guard lk(connAccess_);
    // Taken out under the lock but closed after it is released, so the close and its callbacks do
    // not run with connAccess_ held.
    c = std::move(conn_);
  }
  if (c) c->CloseWithError(Error::New("client closed"));
}

QuicConnPtr Client::CurrentConn() {
  std::lock_guard lk(connAccess_);
  return conn_ ? conn_->quicConn : nullptr;
}

void Client::CloseWithError(const Error& err) {
  std::shared_ptr<clientQUICConnection> c;
  {
    std::lock_guard lk(connAccess_);
    // The first error wins and is final: it is what offer returns from then on, and later calls
    // change nothing. An empty err is stored as "client closed", because an empty connErr_ would
    // let offer dial again.
    if (connErr_) return;
    connErr_ = err ? err : Error::New("client closed");
    c = conn_;
  }
  if (c) c->CloseWithError(err);
}

Result<std::shared_ptr<clientQUICConnection>> Client::offer(const Context& ctx) {
  // Held through the whole dial and login, so simultaneous requests wait and then share one
  // connection instead of each dialling their own.
  std::lock_guard lk(connAccess_);
  if (connErr_) return connErr_;
  if (conn_ && conn_->Active()) return conn_;
  return offerNew(ctx);
}

// Call with connAccess_ held: authenticateAndWrap sets conn_ without locking.
Result<std::shared_ptr<clientQUICConnection>> Client::offerNew(const Context& ctx) {
  if (opts_.pathDialer) {
    auto path = opts_.pathDialer(ctx);
    if (!path) return path.error();
    // Shared between this function and the lambda, so that after the dial both agree on whether
    // the socket was taken.
    auto sock = std::make_shared<net::PacketConnPtr>(path->conn);
    auto dialer = std::make_shared<packetDialerFunc>(
        [sock](const Context&, std::string_view, std::string_view, const net::AddrPort&) -> Result<net::PacketConnPtr> {
          // One socket, for one dial.
          if (!*sock) return Error::New("hysteria2: the prepared socket was used already");
          return std::exchange(*sock, nullptr);
        });
    auto c = authenticateAndWrap(ctx, dialer, path->remote.String());
    // A socket still here was not picked up by the dial, so it is closed here. Once taken, the
    // pointer is null and closing it is up to the dial's side.
    if (!c && *sock) (*sock)->Close();
    return c;
  }
  uint16_t port = opts_.serverAddress.port;
  // Each new connection starts on a random port of the list, even if no hop loop runs afterwards.
  if (!opts_.serverPorts.empty()) port = opts_.serverPorts[randomBelow(opts_.serverPorts.size())];
  Destination d = opts_.serverAddress;
  d.port = port;
  return authenticateAndWrap(ctx, opts_.packetDialer, destinationText(d));
}

Result<std::shared_ptr<clientQUICConnection>> Client::authenticateAndWrap(const Context& ctx,
                                                                          std::shared_ptr<PacketDialer> dialer,
                                                                          const std::string& address) {
  const ClientOptions& o = opts_;
  auto wrapped = std::make_shared<packetDialerFunc>(
      [dialer, o = &opts_](const Context& c, std::string_view network, std::string_view local,
                           const net::AddrPort& remote) -> Result<net::PacketConnPtr> {
        auto pc = dialer->ListenPacket(c, network, local, remote);
        if (!pc) return pc.error();
        return obfs::Wrap(*pc, o->salamanderPassword, o->geckoPassword, o->geckoMinPacketSize,
                          o->geckoMaxPacketSize);
      });
  auto dialed = o.quicDialer(ctx, address, wrapped, o.quicConfig, true);
  if (!dialed) return dialed.error();
  QuicConnPtr qc = dialed->conn;
  net::PacketConnPtr pc = dialed->packetConn;
  // From here on both the QUIC connection and its socket are open, so each failing return has to
  // go through this to close them.
  auto fail = [&](Error err) -> Error {
    qc->CloseWithError(0, "");
    pc->Close();
    return err;
  };

  auto h3c = h3::ClientConn::New(qc, {});
  if (!h3c) return fail(h3c.error());
  h3::Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = "hysteria";
  req.path = "/auth";
  proto::AuthRequestToHeader(req.headers, o.password, o.receiveBPS);
  auto resp = (*h3c)->RoundTrip(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->body) resp->body->Close();
  if (resp->status != proto::kStatusAuthOK)
    return fail(runtime::Errorf("authentication failed, status code: {}", resp->status));
  auto auth = proto::AuthResponseFromHeader(resp->headers);

  // The rate is the smaller of what the server accepts and what we may send, where a server value
  // of 0 sets no limit. With sendBPS 100, a server value of 50 gives 50, while 200 or 0 gives 100.
  // With sendBPS 0 the result is always 0.
  uint64_t tx = auth.rx;
  if (tx == 0 || tx > o.sendBPS) tx = o.sendBPS;
  // Brutal needs a fixed rate, so an "auto" answer or a rate of 0 goes to the adapter's
  // controller; if none was supplied, the connection keeps the one it has.
  if (auth.rxAuto || tx == 0) {
    if (o.setBBRCongestion) o.setBBRCongestion(*qc);
  } else {
    qc->SetCongestionControl(std::make_unique<congestion::BrutalSender>(
        tx, o.brutalDebug, [](const std::string& line) { log::Debugln("{}", line); }));
  }

  auto c = std::make_shared<clientQUICConnection>(qc, pc, *h3c, !auth.udpEnabled);
  // Counted only after the login has succeeded, so failed attempts do not show up in Connections.
  connections_.fetch_add(1);
  c->Watch(!o.udpDisabled);
  conn_ = c;
  // The check for a non-empty list also protects the timer callback, which indexes serverPorts
  // without testing it.
  if (o.hopInterval > runtime::Duration{} && !o.serverPorts.empty()) startHopLoop(c);
  return c;
}

runtime::Duration Client::NextHopInterval() const {
  if (opts_.hopInterval >= opts_.hopIntervalMax) return opts_.hopInterval;
  auto span = uint64_t((opts_.hopIntervalMax - opts_.hopInterval).count());
  // Both ends can be drawn: with 10 s and 30 s the span is 20 s and the delay falls between 10 s
  // and 30 s. The special case keeps span + 1 from wrapping to 0, for which randomBelow would
  // return 0.
  return opts_.hopInterval + runtime::Duration(int64_t(span == UINT64_MAX ? randomBelow(span) : randomBelow(span + 1)));
}

void Client::startHopLoop(const std::shared_ptr<clientQUICConnection>& c) {
  auto remote = c->quicConn->RemoteAddr();
  if (!remote.IsIP()) {
    log::Errorln("Failed to get remote address for hop");
    return;
  }
  log::Debugln("Entering hop loop ...");
  std::weak_ptr<Client> weakClient = weak_from_this();
  std::weak_ptr<clientQUICConnection> weakConn = c;
  // Hops change only the port; the IP address stays the one the connection was dialled to.
  auto ip = remote.addrPort.ip;
  // One timer at a time: each hop arms the next.
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [weakClient, weakConn, ip, arm = std::weak_ptr<std::function<void()>>(arm)] {
    auto self = weakClient.lock();
    auto conn = weakConn.lock();
    if (!self || !conn) return;
    // CloseWithError stops and clears hopTimer under the same lock, so arming and stopping cannot
    // interleave.
    std::unique_lock lk(conn->udpAccess);
    if (!conn->Active()) {
      log::Debugln("Exiting hop loop ...");
      return;
    }
    auto next = arm.lock();
    conn->hopTimer = runtime::AfterFunc(self->NextHopInterval(), [weakClient, weakConn, ip, next] {
      auto self = weakClient.lock();
      auto conn = weakConn.lock();
      if (!self || !conn || !conn->Active()) return;
      const auto& ports = self->opts_.serverPorts;
      net::AddrPort to{ip, ports[randomBelow(ports.size())]};
      conn->quicConn->SetRemoteAddr(to);
      log::Debugln("Hopped to {}", to.String());
      // Arms the next hop only after this one is done, with a newly drawn delay. The pointer is
      // empty if the function was already gone when the timer was set, and the chain then ends.
      if (next) (*next)();
    });
  };
  // The function lives as long as the connection's timer chain does.
  {
    // Released before the first call below, because the function takes udpAccess itself and the
    // lock is not recursive.
    std::unique_lock lk(c->udpAccess);
    c->hopArm = arm;
  }
  (*arm)();
}

void clientQUICConnection::CloseWithError(const Error& err) {
  // Once, without waiting for a close under way: the connection's end runs
  // this from the thread that ends it, which may be inside a close here.
  if (closing_.exchange(true)) return;
  {
    std::lock_guard lk(errMu_);
    // Stored before connDone fires, so whoever that wakes finds the reason already in place.
    connErr_ = err;
  }
  connDone->Fire();
  // QUIC is closed while its socket is still open; the socket follows.
  quicConn->CloseWithError(0, "");
  rawConn->Close();
  std::unique_lock lk(udpAccess);
  if (hopTimer) hopTimer->Stop();
  hopTimer.reset();
  hopArm.reset();
}

// Call once the object is owned by a shared_ptr, or weak_from_this gives an empty pointer and the
// callbacks do nothing. The end of the connection is watched even when datagrams are off.
void clientQUICConnection::Watch(bool datagrams) {
  // Weakly: the handler and the callback live in the QUIC connection.
  std::weak_ptr<clientQUICConnection> weak = weak_from_this();
  if (datagrams) {
    quicConn->SetDatagramHandler([weak](Bytes d) {
      if (auto self = weak.lock()) self->handleMessage(d);
    });
  }
  quicConn->Context().Done()->OnFire([weak] {
    if (auto self = weak.lock())
      self->CloseWithError(runtime::Wrapf(self->quicConn->Err(), "receive message"));
  });
}

// A datagram that cannot be decoded ends the whole connection, whereas one for an unknown or
// vanished session is dropped quietly.
void clientQUICConnection::handleMessage(const Bytes& d) {
  auto m = proto::DecodeUDPMessage(d);
  if (!m) {
    CloseWithError(runtime::Wrapf(runtime::Wrapf(m.error(), "decode UDP message"), "handle message"));
    return;
  }
  std::shared_ptr<udpPacketConn> session;
  {
    std::shared_lock lk(udpAccess);
    auto it = udpConnMap.find(m->sessionID);
    // The map does not own the sessions. Locking the weak pointer keeps this one alive after
    // udpAccess is released, so Input runs without the lock.
    if (it != udpConnMap.end()) session = it->second.lock();
  }
  if (!session) return;
  // Address and data are copied, so the fragment can wait in the defragger after this datagram is
  // gone.
  udpFragment f{m->sessionID, m->packetID,          m->fragID,
                m->fragCount, std::string(m->addr), Bytes(m->data.begin(), m->data.end())};
  // Unfragmented messages skip the defragger. For the others Feed gives nothing until the packet
  // is complete, and f, moved from by then, is refilled with the joined packet.
  if (f.fragTotal > 1) {
    auto whole = defragger.Feed(std::move(f));
    // A packet whose fragments join to nothing is no packet.
    if (!whole || whole->data.empty()) return;
    f = std::move(*whole);
  }
  session->Input(std::move(f));
}

}  // namespace zantor::protocol::hysteria2
