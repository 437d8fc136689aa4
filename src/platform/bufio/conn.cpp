#include "platform/bufio/conn.h"

#include "platform/bufio/forward.h"
#include "platform/bufio/packet.h"

namespace zantor::platform::bufio {

namespace {

// Chains are short; the bound only stops a wrapper that names itself (a
// programming error) from looping forever.
constexpr int kMaxDepth = 64;

// extendedConn gives a plain connection the buffer operations. It keeps the
// I/O contract for layers below that break it: when a read returns data
// together with an error, the data goes out first and the error on the next
// read, so no byte is dropped.
class extendedConn final : public ForwardingConn<ExtendedConn, net::Conn>,
                           public ReaderWithUpstream,
                           public WriterWithUpstream {
 public:
  explicit extendedConn(net::ConnPtr c) : ForwardingConn(std::move(c)) {}

  IoResult Read(std::span<uint8_t> p) override {
    if (pending_) return {0, std::exchange(pending_, {})};
    IoResult r = inner_->Read(p);
    if (r.n > 0 && r.err) pending_ = std::exchange(r.err, {});
    return r;
  }

  // A held-back error is the only state of this wrapper.
  bool ReaderReplaceable() const override { return !pending_; }
  bool WriterReplaceable() const override { return true; }

 private:
  Error pending_;
};

template <class Ability, bool (Ability::*Replaceable)() const>
Layer unwrap(Layer l) {
  for (int depth = 0; l && depth < kMaxDepth; ++depth) {
    auto r = l.As<Ability>();
    auto u = l.As<WithUpstream>();
    if (!r || !u || !((*r).*Replaceable)()) return l;
    Layer next = u->Upstream();
    if (!next) return l;
    l = std::move(next);
  }
  return l;
}

}  // namespace

const void* Layer::Identity() const {
  if (conn_) return dynamic_cast<const void*>(conn_.get());
  if (packet_) return dynamic_cast<const void*>(packet_.get());
  if (waiter_) return dynamic_cast<const void*>(waiter_.get());
  return nullptr;
}

Layer UnwrapReader(Layer l) {
  return unwrap<ReaderWithUpstream, &ReaderWithUpstream::ReaderReplaceable>(std::move(l));
}

Layer UnwrapWriter(Layer l) {
  return unwrap<WriterWithUpstream, &WriterWithUpstream::WriterReplaceable>(std::move(l));
}

ExtendedConnPtr NewExtendedConn(net::ConnPtr c) {
  if (!c) return nullptr;
  if (auto e = std::dynamic_pointer_cast<ExtendedConn>(c)) return e;
  return std::make_shared<extendedConn>(std::move(c));
}

const Error ErrNoHalfClose = Error::New("half-close not supported");

Error ChainCloseRead(const Layer& l) {
  auto hc = FindInChain<net::HalfCloser>(l);
  return hc ? hc->CloseRead() : ErrNoHalfClose;
}

Error ChainCloseWrite(const Layer& l) {
  auto hc = FindInChain<net::HalfCloser>(l);
  return hc ? hc->CloseWrite() : ErrNoHalfClose;
}

Error ReadBufferFrom(runtime::Reader& r, Buffer& b) {
  if (b.IsFull()) return runtime::ErrShortBuffer;
  IoResult res = r.Read(b.FreeBytes());
  if (res.n > 0) b.Extend(std::min(res.n, b.FreeLen()));
  return res.err;
}

Error WriteBufferTo(runtime::Writer& w, Buffer& b) {
  Error err;
  if (!b.IsEmpty()) err = w.Write(b.Bytes()).err;
  b.Release();
  return err;
}

}  // namespace zantor::platform::bufio
