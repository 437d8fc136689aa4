#include "transport/tuic/v4/client.h"

#include <algorithm>

#include "common/net/early.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"

namespace zantor::transport::tuic::v4 {

namespace quic = platform::quic;
using types::QuicConnPtr;
using types::UdpRelayMode;

Client::Client(std::shared_ptr<const ClientOption> opt, bool udp, types::DialFunc dial)
    : ClientCore(std::move(dial), udp, opt->MaxOpenStreams), opt_(std::move(opt)) {}

Client::~Client() = default;

Error Client::onNewConnection(const QuicConnPtr& conn) {
  // Only a UDP client reads what the server sends, in its relay mode's
  // carrier.
  if (udp_) {
    if (opt_->UdpRelayMode == UdpRelayMode::Native) {
      handleDatagrams(conn);
    } else {
      handleUniStreams(conn);
    }
  }
  auto token = opt_->Token;
  return goWeak([conn, token](const std::shared_ptr<types::ClientCore>& self) {
    Error err = types::SendUniCommand(conn, EncodeAuthenticate(token));
    static_cast<Client&>(*self).failureHook(conn, err);
  });
}

Result<types::net::ConnPtr> Client::DialContext(const types::Context& ctx, const constant::Metadata& m) {
  auto addr = types::NewAddress(m);
  if (!addr) return addr.error();
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  auto s = openRelayStream(*conn, EncodeConnect(*addr));
  if (!s) return s.error();
  std::shared_ptr<types::StreamConn> sc = *s;
  runtime::Duration timeout = opt_->RequestTimeout;
  // The wait for the answer ends at the request timeout, or earlier at
  // limit (the dialling context's deadline when the wait is part of the
  // dial).
  auto response = [sc, timeout](runtime::TimePoint limit) -> Error {
    if (timeout > runtime::Duration::zero()) limit = std::min(limit, runtime::Now() + timeout);
    if (limit != runtime::kNoDeadline) sc->SetReadDeadline(limit);
    auto rep = ReadResponse(*sc);
    if (!rep) {
      sc->Close();
      return rep.error();
    }
    if (*rep == kResponseFailed) {
      sc->Close();
      return Error::New("connect failed");
    }
    sc->SetReadDeadline(runtime::kNoDeadline);
    return {};
  };
  // With fast open the answer is read by the first read of whoever holds
  // the connection, which bounds it by closing the connection.
  if (opt_->FastOpen) {
    return types::net::ConnPtr(common::net::NewEarlyConn(sc, [response] { return response(runtime::kNoDeadline); }));
  }
  // Otherwise the dial waits for it, as long as its context allows: an end
  // of the context closes the stream, which wakes the read at once.
  auto stop = runtime::AfterFunc(ctx, [sc] { sc->Close(); });
  Error e = response(ctx.Deadline());
  stop();
  if (Error end = ctx.Err()) {
    sc->Close();
    return end;
  }
  if (e) return e;
  return types::net::ConnPtr(sc);
}

Result<types::net::PacketConnPtr> Client::ListenPacket(const types::Context& ctx, const constant::Metadata&) {
  auto conn = acquire(ctx);
  if (!conn) return conn.error();
  auto [id, queue] = addAssociation([] {
    uint8_t b[4];
    platform::crypto::FastRandomBytes(b);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  });
  std::weak_ptr<types::ClientCore> weak = weak_from_this();
  auto release = releaseAction(*conn);
  auto onClose = [weak, id = id, release] {
    if (auto self = weak.lock()) static_cast<Client&>(*self).removeAssociation(id);
    release();
  };
  auto hook = [weak](const QuicConnPtr& c, const Error& e) {
    if (auto self = weak.lock()) static_cast<Client&>(*self).failureHook(c, e);
  };
  return types::net::PacketConnPtr(std::make_shared<PacketConn>(id, *conn, queue, opt_->UdpRelayMode,
                                                                opt_->MaxUdpRelayPacketSize, hook, onClose));
}

void Client::onDatagram(const QuicConnPtr&, Bytes d) {
  types::SpanReader r(d);
  auto p = ReadPacket(r);
  if (!p) return;
  deliver(p->assocId, std::move(d));
}

Error Client::onUniCommand(const QuicConnPtr&, runtime::Reader& r) {
  auto p = ReadPacket(r);
  if (!p) return p.error();
  Bytes again;
  AppendPacket(again, *p);
  deliver(p->assocId, std::move(again));
  return {};
}

PacketConn::PacketConn(uint32_t id, QuicConnPtr conn, std::shared_ptr<runtime::Chan<Bytes>> input, UdpRelayMode mode,
                       size_t maxPacketSize, std::function<void(const QuicConnPtr&, const Error&)> failureHook,
                       std::function<void()> closeDefer)
    : PacketConnCore(std::move(conn), std::move(input), std::move(failureHook), std::move(closeDefer)),
      id_(id),
      mode_(mode),
      maxPacketSize_(maxPacketSize) {}

size_t PacketConn::maxPayload() const {
  // Packets are never split here; LEN is 16 bits in the stream mode.
  return mode_ == UdpRelayMode::Native ? maxPacketSize_ : 65535;
}

Error PacketConn::send(std::span<const uint8_t> p, const Address& dst) {
  Packet pkt;
  pkt.assocId = id_;
  pkt.len = uint16_t(p.size());
  pkt.addr = dst;
  pkt.data.assign(p.begin(), p.end());
  Bytes b;
  AppendPacket(b, pkt);
  if (mode_ == UdpRelayMode::Native) return conn_->SendDatagram(b);
  return types::SendUniCommand(conn_, b);
}

Result<std::optional<PacketConn::Received>> PacketConn::receive(const Bytes& raw) {
  types::SpanReader r(raw);
  auto p = ReadPacket(r);
  if (!p) return p.error();
  return std::optional<Received>{Received{std::move(p->data), std::move(p->addr)}};
}

}  // namespace zantor::transport::tuic::v4
