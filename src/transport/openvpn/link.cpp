/*
 * Turns a connection into whole packets and sorts them for two readers. Run pulls each packet from
 * a datagram or stream reader and queues it as control or data; ReadPacket and ReadDataPacket only
 * take from those queues, so they deliver nothing new unless Run is going in another task. Writes
 * skip the queues and go straight to the link. Closing shuts both queues and the link, once.
 */
#include "transport/openvpn/link.h"

#include "runtime/errorf.h"

namespace zantor::transport::openvpn {

namespace net = platform::net;

Error contextIOError(const Context& ctx, const Error& err) {
  if (!err) return {};
  // Other errors pass unchanged even after ctx has ended, so a broken link is not reported as a
  // time-out.
  if (err.IsTimeout() && ctx.Err()) return ctx.Err();
  return err;
}

namespace {

// Deadlines are put on the connection only when they change.
class linkBase : public PacketIO {
 public:
  explicit linkBase(net::ConnPtr conn) : conn_(std::move(conn)) {}
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 protected:
  Error setReadDeadlineFromContext(const Context& ctx) {
    std::lock_guard lk(deadlineMu_);
    runtime::TimePoint d = ctx.Deadline();
    if (d == readDeadline_) return {};
    // The deadline is remembered only after the connection accepts it, so a failed call is tried
    // again next time.
    if (Error e = conn_->SetReadDeadline(d)) return e;
    readDeadline_ = d;
    return {};
  }
  Error setWriteDeadlineFromContext(const Context& ctx) {
    std::lock_guard lk(deadlineMu_);
    runtime::TimePoint d = ctx.Deadline();
    if (d == writeDeadline_) return {};
    if (Error e = conn_->SetWriteDeadline(d)) return e;
    writeDeadline_ = d;
    return {};
  }
  net::ConnPtr conn_;

 private:
  std::mutex deadlineMu_;
  runtime::TimePoint readDeadline_ = runtime::kNoDeadline;
  runtime::TimePoint writeDeadline_ = runtime::kNoDeadline;
};

class datagramPacketIO final : public linkBase {
 public:
  // A UDP payload is always shorter than 65,536 bytes, so no datagram is cut off.
  explicit datagramPacketIO(net::ConnPtr conn) : linkBase(std::move(conn)), readBuf_(65536) {}
  Result<Bytes> ReadPacket(const Context& ctx) override {
    if (Error e = setReadDeadlineFromContext(ctx)) return e;
    // One reader (the demultiplexer): a datagram lands in a buffer kept for
    // the next, and the packet gets only its own bytes, rather than a
    // zeroed 64 KiB buffer per datagram.
    std::lock_guard lk(readMu_);
    auto r = conn_->Read(readBuf_);
    if (r.err) return contextIOError(ctx, r.err);
    return Bytes(readBuf_.begin(), readBuf_.begin() + r.n);
  }
  Error WritePacket(const Context& ctx, ByteView packet) override {
    if (Error e = setWriteDeadlineFromContext(ctx)) return e;
    return contextIOError(ctx, conn_->Write(packet).err);
  }

 private:
  std::mutex readMu_;
  Bytes readBuf_;
};

class streamPacketIO final : public linkBase {
 public:
  using linkBase::linkBase;
  Result<Bytes> ReadPacket(const Context& ctx) override {
    if (Error e = setReadDeadlineFromContext(ctx)) return e;
    uint8_t len[2];
    // Length and body are separate reads with no lock around them, so a stream must have one
    // reader at a time.
    if (auto r = runtime::ReadFull(*conn_, len); r.err) return contextIOError(ctx, r.err);
    // High byte first: 05 78 gives 5 * 256 + 120 = 1400.
    size_t l = size_t(len[0]) << 8 | len[1];
    if (l == 0) return Error::New("empty openvpn tcp packet");
    Bytes buf(l);
    if (auto r = runtime::ReadFull(*conn_, buf); r.err) return contextIOError(ctx, r.err);
    return buf;
  }
  Error WritePacket(const Context& ctx, ByteView packet) override {
    // The length field has 16 bits; 65,536 would be sent as 0.
    if (packet.size() > 65535) return runtime::Errorf("openvpn tcp packet too large: {}", packet.size());
    if (Error e = setWriteDeadlineFromContext(ctx)) return e;
    // One write per packet, so that concurrent writers never interleave.
    Bytes frame;
    frame.reserve(packet.size() + 2);
    frame.push_back(uint8_t(packet.size() >> 8));
    frame.push_back(uint8_t(packet.size()));
    frame.insert(frame.end(), packet.begin(), packet.end());
    return contextIOError(ctx, conn_->Write(frame).err);
  }
};

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn) { return std::make_shared<datagramPacketIO>(std::move(conn)); }
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn) { return std::make_shared<streamPacketIO>(std::move(conn)); }

PacketMux::PacketMux(PacketIOPtr io) : io_(std::move(io)) {}

void PacketMux::Run(const Context& ctx) {
  while (!ctx.Err()) {
    auto p = io_->ReadPacket(ctx);
    if (!p) {
      std::lock_guard lk(mu_);
      runErr_ = p.error();
      break;
    }
    if (p->empty()) continue;
    // The empty check above makes the first byte readable. 0x20 goes to control and 0x48 to data,
    // as does every byte outside the control ranges, so data readers must check the opcode
    // themselves.
    auto& q = IsControlByte((*p)[0]) ? control_ : data_;
    // A full queue makes this wait, which also stops the other queue from filling: control packets
    // must still be read after the handshake or data stalls.
    if (q.Send(std::move(p).value(), ctx) != runtime::ChanStatus::Ok) break;
  }
  // The read error is stored before this, so a reader that then finds its queue closed can ask
  // RunError for the cause.
  Close();
}

Error PacketMux::RunError() const {
  std::lock_guard lk(mu_);
  return runErr_;
}

namespace {
Result<Bytes> recvFrom(runtime::Chan<Bytes>& q, const Context& ctx) {
  Bytes b;
  switch (q.Recv(b, ctx)) {
    case runtime::ChanStatus::Ok: return b;
    case runtime::ChanStatus::Closed: return runtime::ErrClosed;
    // The fallback keeps the result an error even if ctx does not report its end yet.
    default: return ctx.Err() ? ctx.Err() : runtime::ErrDeadlineExceeded;
  }
}
}  // namespace

Result<Bytes> PacketMux::ReadPacket(const Context& ctx) { return recvFrom(control_, ctx); }
Result<Bytes> PacketMux::ReadDataPacket(const Context& ctx) { return recvFrom(data_, ctx); }

Error PacketMux::Close() {
  std::call_once(once_, [&] {
    control_.Close();
    data_.Close();
    io_->Close();
  });
  return {};
}

}  // namespace zantor::transport::openvpn
