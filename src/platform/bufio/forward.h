// The forwarding bases: a wrapper that adds one thing to a connection (a
// prefix, a reference it keeps alive, a close callback, counters) derives
// from ForwardingConn (ForwardingPacketConn) and overrides only what it
// changes; every other call goes to the layer below unchanged.
//
// Optional abilities are looked up through the whole chain, never only one
// layer down: a forwarding wrapper names its inner connection as its
// Upstream, and its half-close goes to the first layer of the chain below it
// that can half-close (so a forwarder over a forwarder over a TCP socket
// still half-closes the socket). Buffer reads and writes go through this
// wrapper's own Read and Write, so a wrapper that changes what they give
// stays consistent without further overrides; a pure forwarder may pass
// them down with ForwardReadBuffer and ForwardWriteBuffer.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/bufio/conn.h"
#include "platform/net/conn.h"

namespace zantor::platform::bufio {

// "half-close not supported": no layer of the chain can end one direction.
extern const Error ErrNoHalfClose;

// CloseRead (CloseWrite) of the first layer of l's chain that offers it.
Error ChainCloseRead(const Layer& l);
Error ChainCloseWrite(const Layer& l);

// Iface is the face the wrapper shows (ExtendedConn, or an engine interface
// built on net::Conn that has the buffer operations); InnerT is what it
// wraps.
template <class Iface = ExtendedConn, class InnerT = net::Conn>
class ForwardingConn : public Iface, public net::HalfCloser, public WithUpstream {
  static_assert(std::is_base_of_v<net::Conn, Iface> && std::is_base_of_v<net::Conn, InnerT>);

 public:
  explicit ForwardingConn(std::shared_ptr<InnerT> inner) : inner_(std::move(inner)) {}

  IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Error ReadBuffer(Buffer& b) override { return ReadBufferFrom(*this, b); }
  Error WriteBuffer(Buffer& b) override { return WriteBufferTo(*this, b); }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

  Error CloseRead() override { return ChainCloseRead(Layer(inner_)); }
  Error CloseWrite() override { return ChainCloseWrite(Layer(inner_)); }
  Layer Upstream() const override { return Layer(inner_); }

  const std::shared_ptr<InnerT>& Inner() const { return inner_; }

 protected:
  // The inner connection's own buffer operations when it has them.
  Error ForwardReadBuffer(Buffer& b) {
    if (auto* e = dynamic_cast<ExtendedConn*>(inner_.get())) return e->ReadBuffer(b);
    return ReadBufferFrom(*inner_, b);
  }
  Error ForwardWriteBuffer(Buffer& b) {
    if (auto* e = dynamic_cast<ExtendedConn*>(inner_.get())) return e->WriteBuffer(b);
    return WriteBufferTo(*inner_, b);
  }

  std::shared_ptr<InnerT> inner_;
};

template <class Iface = net::PacketConn, class InnerT = net::PacketConn>
class ForwardingPacketConn : public Iface, public WithUpstream {
  static_assert(std::is_base_of_v<net::PacketConn, Iface> && std::is_base_of_v<net::PacketConn, InnerT>);

 public:
  explicit ForwardingPacketConn(std::shared_ptr<InnerT> inner) : inner_(std::move(inner)) {}

  net::PacketResult ReadFrom(std::span<uint8_t> p) override { return inner_->ReadFrom(p); }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    return inner_->WriteTo(p, addr);
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return inner_->SetWriteDeadline(t); }

  Layer Upstream() const override { return Layer(inner_); }

  const std::shared_ptr<InnerT>& Inner() const { return inner_; }

 protected:
  std::shared_ptr<InnerT> inner_;
};

// A packet connection carried over one stream (UDP through a proxy
// stream): the kind frames its datagrams in ReadFrom and WriteTo; closing,
// the local address and the deadlines are the stream's, and the stream is
// its upstream.
template <class StreamT = net::Conn>
class StreamPacketConn : public net::PacketConn, public WithUpstream {
  static_assert(std::is_base_of_v<net::Conn, StreamT>);

 public:
  explicit StreamPacketConn(std::shared_ptr<StreamT> stream) : stream_(std::move(stream)) {}

  Error Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  // The stream's peer; a datagram's own source comes with ReadFrom.
  net::Addr RemoteAddr() const { return stream_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(runtime::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  Layer Upstream() const override { return Layer(stream_); }

  // The stream itself, without framing.
  const std::shared_ptr<StreamT>& Stream() const { return stream_; }

 protected:
  std::shared_ptr<StreamT> stream_;
};

// The face of a connection that is a stream and a packet connection at
// once (a multiplexer's UDP flow, which also takes one datagram per Read and
// Write): ForwardingConn<ExtendedPacketConn> gives both faces the close, the
// addresses and the deadlines of the layer below.
class ExtendedPacketConn : public ExtendedConn, public net::PacketConn {};

}  // namespace zantor::platform::bufio
