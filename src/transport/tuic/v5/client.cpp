/*
 * Runs TCP streams and UDP associations over a shared QUIC connection that authenticates itself in
 * a task of its own. Received packets, from datagrams or unidirectional streams, are filtered by
 * relay mode, reassembled per association, encoded again and queued; the association's receive
 * decodes them on the reader's side. The client's table and the association share one Defragger,
 * and closing the association takes it out of the table.
 */
#include "transport/tuic/v5/client.h"

#include "platform/crypto/random.h"
#include "runtime/errorf.h"

namespace zantor::transport::tuic::v5 {

namespace quic = platform::quic;
using types::QuicConnPtr;
using types::UdpRelayMode;

namespace {

uint16_t randomU16() {
  uint8_t b[2];
  platform::crypto::FastRandomBytes(b);
  return uint16_t(b[0] << 8 | b[1]);
}

}  // namespace

Client::Client(std::shared_ptr<const ClientOption> opt, bool udp, types::DialFunc dial)
    : ClientCore(std::move(dial), udp, opt->MaxOpenStreams), opt_(std::move(opt)) {}

Client::~Client() = default;

// Runs with the connection lock held, so the handshake wait and the authentication go to a task
// instead of delaying the dial.
Error Client::onNewConnection(const QuicConnPtr& conn) {
  if (udp_ && opt_->UdpRelayMode == UdpRelayMode::Quic) handleUniStreams(conn);
  // Every client reads the datagrams, if only to drop what is no packet of
  // its own (heartbeats).
  handleDatagrams(conn);
  return goWeak([conn](const std::shared_ptr<types::ClientCore>& self) {
    static_cast<Client&>(*self).sendAuthentication(conn);
  });
}

// The wait hangs on the connection's own context and not on that of the dial that caused it, so a
// cancelled dial does not stop the authentication. The hook sees the outcome of whichever step
// came last.
void Client::sendAuthentication(const QuicConnPtr& conn) {
  // With 0-RTT the connection is handed out before the handshake is done;
  // the exporter answers only after it.
  Error err = conn->WaitHandshake(conn->Context());
  if (!err) {
    auto token = GenToken(*conn, opt_->Uuid, opt_->Password);
    if (!token) {
      err = token.error();
    } else {
      err = types::SendUniCommand(conn, EncodeAuthenticate(opt_->Uuid, *token));
    }
  }
  failureHook(conn, err);
}

// Unlike version 4, no answer is awaited: success means the Connect was written, not that the
// destination was reached. The address is built first, so a bad one costs neither a dial nor a
// place in the stream limit.
Result<types::net::ConnPtr> Client::DialContext(const types::Context& ctx, const constant::Metadata& m) {
  auto addr = types::NewAddress(m);
  if (!addr) return addr.error();
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  auto s = openRelayStream(*conn, EncodeConnect(*addr));
  if (!s) return s.error();
  return types::net::ConnPtr(*s);
}

Result<types::net::PacketConnPtr> Client::ListenPacket(const types::Context& ctx, const constant::Metadata&) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  // Ids run from 0 to 65534 (a drawn 65535 becomes 0), so the casts to 16 bits below lose nothing.
  auto [id, queue] = addAssociation([] { return uint32_t(randomU16() % 65535); });
  auto defrag = std::make_shared<Defragger>();
  defrag_.Store(uint16_t(id), defrag);
  std::weak_ptr<types::ClientCore> weak = weak_from_this();
  auto release = releaseAction(*conn);
  // Holding the client weakly keeps an open association from prolonging its life. The release
  // action runs even when the client is gone.
  auto onClose = [weak, id = id, release] {
    if (auto self = weak.lock()) {
      auto& client = static_cast<Client&>(*self);
      client.removeAssociation(id);
      client.defrag_.LoadAndDelete(uint16_t(id));
    }
    release();
  };
  auto hook = [weak](const QuicConnPtr& c, const Error& e) {
    if (auto self = weak.lock()) static_cast<Client&>(*self).failureHook(c, e);
  };
  return types::net::PacketConnPtr(std::make_shared<PacketConn>(
      uint16_t(id), *conn, queue, defrag, opt_->UdpRelayMode, opt_->MaxUdpRelayPacketSize, hook, onClose));
}

void Client::onDatagram(const QuicConnPtr&, Bytes d) {
  types::SpanReader r(d);
  auto head = types::ReadCommandHead(r);
  if (!head) return;
  if (head->type != kPacket) return;  // Heartbeat and anything else: nothing to do
  auto p = ReadPacketWithHead(*head, r);
  if (!p) return;
  // A packet in the carrier of the other mode, or for a client without UDP, is parsed and then
  // dropped.
  if (udp_ && opt_->UdpRelayMode == UdpRelayMode::Native) deliverPacket(std::move(*p));
}

// Fragments need a registered association and yield nothing until the Defragger has a whole
// packet. An unfragmented packet skips that lookup; deliver drops it if the id is unknown. The
// queue carries encoded packets, hence the second encoding.
void Client::deliverPacket(Packet p) {
  if (p.fragTotal > 1) {
    auto [d, ok] = defrag_.Load(p.assocId);
    if (!ok) return;
    auto whole = d->Feed(std::move(p));
    if (!whole) return;
    p = std::move(*whole);
  }
  uint16_t id = p.assocId;
  Bytes b;
  AppendPacket(b, p);
  deliver(id, std::move(b));
}

// Nothing is delivered before the whole packet has been parsed, so an attempt that runs out of
// bytes leaves no trace and can be repeated. Commands of other types are ignored without an error.
Error Client::onUniCommand(const QuicConnPtr&, runtime::Reader& r) {
  auto head = types::ReadCommandHead(r);
  if (!head) return head.error();
  if (head->type != kPacket) return {};
  auto p = ReadPacketWithHead(*head, r);
  if (!p) return p.error();
  if (udp_ && opt_->UdpRelayMode == UdpRelayMode::Quic) deliverPacket(std::move(*p));
  return {};
}

PacketConn::PacketConn(uint16_t id, QuicConnPtr conn, std::shared_ptr<runtime::Chan<Bytes>> input,
                       std::shared_ptr<Defragger> defrag, UdpRelayMode mode,
                       size_t maxPacketSize, std::function<void(const QuicConnPtr&, const Error&)> failureHook,
                       std::function<void()> closeDefer)
    : PacketConnCore(std::move(conn), std::move(input), std::move(failureHook), std::move(closeDefer)),
      id_(id),
      mode_(mode),
      maxPacketSize_(maxPacketSize),
      defrag_(std::move(defrag)) {}

// In Quic mode a payload travels whole on its own stream. In Native mode it is split when it
// exceeds the configured size, or when the connection refuses the datagram as too large. The size
// field has 16 bits, so this relies on the payload limit checked beforehand.
Error PacketConn::send(std::span<const uint8_t> p, const Address& dst) {
  Packet pkt;
  pkt.assocId = id_;
  pkt.pktId = randomU16();
  pkt.size = uint16_t(p.size());
  pkt.addr = dst;
  if (mode_ == UdpRelayMode::Quic) {
    pkt.data.assign(p.begin(), p.end());
    Bytes b;
    AppendPacket(b, pkt);
    return types::SendUniCommand(conn_, b);
  }
  if (p.size() > maxPacketSize_) return sendFragments(pkt, p, maxPacketSize_);
  pkt.data.assign(p.begin(), p.end());
  Bytes b;
  AppendPacket(b, pkt);
  Error err = conn_->SendDatagram(b);
  if (auto* tl = runtime::As<quic::DatagramTooLargeDetail>(err)) {
    // The path takes less than the configured size: split to what fits.
    if (tl->maxPayload <= types::kPacketHeaderReserve) return err;
    // The check above keeps this unsigned subtraction from wrapping: a limit of 1200 gives
    // fragments of 1173 bytes, while 27 or less returns the error as it came.
    return sendFragments(pkt, p, tl->maxPayload - types::kPacketHeaderReserve);
  }
  return err;
}

Error PacketConn::sendFragments(Packet& pkt, std::span<const uint8_t> p, size_t fragSize) {
  if (fragSize == 0) return types::DatagramTooLarge(0);
  // Rounds up: 3000 bytes in fragments of 1173 make 3, the last of 654 bytes. With fragments of
  // 200 bytes the most that fits is 51,000, so 60,000 bytes (300 fragments) are refused before
  // anything is sent.
  size_t total = (p.size() + fragSize - 1) / fragSize;
  // FRAG_TOTAL is one byte: more fragments cannot be described.
  if (total > 255) return types::DatagramTooLarge(255 * fragSize);
  Address first = pkt.addr;
  Bytes b;
  for (size_t i = 0; i < total; ++i) {
    auto chunk = p.subspan(i * fragSize, std::min(fragSize, p.size() - i * fragSize));
    pkt.fragTotal = uint8_t(total);
    pkt.fragId = uint8_t(i);
    pkt.size = uint16_t(chunk.size());
    pkt.data.assign(chunk.begin(), chunk.end());
    // Only fragment 0 names the destination. All fragments keep the pktId set by send, which ties
    // them together.
    pkt.addr = i == 0 ? first : Address{};
    b.clear();
    AppendPacket(b, pkt);
    // A failure stops the loop; fragments already sent are not taken back.
    if (Error e = conn_->SendDatagram(b)) return e;
  }
  return {};
}

Result<std::optional<PacketConn::Received>> PacketConn::receive(const Bytes& raw) {
  types::SpanReader r(raw);
  auto p = ReadPacket(r);
  if (!p) return p.error();
  // The client reassembles before delivery; a whole packet passes through.
  auto whole = defrag_->Feed(std::move(*p));
  // An empty optional means no packet yet, which is distinct from a decoding error.
  if (!whole) return std::optional<Received>{};
  return std::optional<Received>{Received{std::move(whole->data), std::move(whole->addr)}};
}

}  // namespace zantor::transport::tuic::v5
