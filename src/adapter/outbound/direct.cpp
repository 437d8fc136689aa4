/*
 * Builds two outbound adapters from decoded options: one that connects to the real destination and
 * one that answers every request with an in-memory connection. A direct request first passes the
 * loopback check, is then dialed, and the resulting connection is handed back to the same detector
 * on its way to the caller. Rejected requests touch neither the dialer nor a resolver. Their
 * connection objects share no state with the adapter, and each keeps just its own closed flag,
 * which decides between end of stream and the closed error.
 */
#include "adapter/outbound/direct.h"

#include <atomic>
#include <thread>

#include "adapter/outbound/parse.h"
#include "runtime/signal.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace resolver = component::resolver;

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o) {
  BaseSettings s = o.Basic.LocalSettings(o.Name, constant::AdapterType::Direct, true);
  return std::make_shared<Direct>(s);
}

Result<constant::ConnPtr> Direct::DialContext(const Context& ctx, Metadata& m) {
  // The check comes before dialing, so a refused request opens no socket.
  if (Error e = loopBack_.CheckConn(m)) return e;
  auto opts = DialOptions();
  opts.push_back(component::dialer::WithResolver(resolver::DirectHostResolver()));
  auto c = component::dialer::DialContext(ctx, "tcp", m.RemoteAddress(), opts);
  if (!c) return c.error();
  return loopBack_.NewConn(NewConn(std::move(c).value(), *this));
}

Result<constant::PacketConnPtr> Direct::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = loopBack_.CheckPacketConn(m)) return e;
  // This may rewrite m.DstIP, so it has to run before m.AddrPort() is taken for the dialer below.
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto d = component::dialer::NewDialer(DialOptions());
  auto pc = d.ListenPacket(ctx, "udp", "", m.AddrPort());
  if (!pc) return pc.error();
  // shared_from_this() needs the adapter to be owned by a shared_ptr, which NewDirectWithOption
  // ensures with make_shared.
  return loopBack_.NewPacketConn(
      NewPacketConn(std::move(pc).value(), std::static_pointer_cast<ProxyAdapter>(shared_from_this())));
}

Error Direct::ResolveUDP(const Context& ctx, Metadata& m) {
  if ((!m.DstIP.IsValid() || resolver::DirectHostResolver() != resolver::DefaultResolver()) &&
      !m.Host.empty()) {
    auto ip = ResolveIPWithPrefer(ctx, m.Host, prefer_, resolver::DirectHostResolver());
    if (!ip) return Error::Wrap(ip.error(), "can't resolve ip");
    m.DstIP = *ip;
  }
  return {};
}

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o) {
  BaseSettings s;
  s.Name = o.Name;
  s.Type = constant::AdapterType::Reject;
  s.UDP = true;
  // With drop false, DialContext hands out nopConn, so the client sees the end at once instead of
  // being held.
  return std::make_shared<Reject>(s, false);
}

namespace {

// A stream that carries nothing: reads and writes end at once, with the end
// of stream until it is closed and with the closed error after.
class nopConn final : public net::Conn {
 public:
  IoResult Read(std::span<uint8_t>) override { return {0, ended()}; }
  IoResult Write(std::span<const uint8_t>) override { return {0, ended()}; }
  Error Close() override {
    closed_.store(true);
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  Error ended() const { return closed_.load() ? runtime::ErrClosed : runtime::ErrEOF; }
  // Atomic, since Close may run on another thread than a read or write.
  std::atomic<bool> closed_{false};
};

// As nopConn, but a buffer read holds the reader for 60 seconds first.
class dropConn final : public platform::bufio::ExtendedConn {
 public:
  IoResult Read(std::span<uint8_t>) override { return {0, ended()}; }
  IoResult Write(std::span<const uint8_t>) override { return {0, ended()}; }
  Error ReadBuffer(platform::buf::Buffer&) override {
    // Close fires the signal and ends this wait early with the closed error; otherwise the reader
    // gets end of stream after the full wait. Read deadlines are ignored here, so setting one does
    // not shorten it.
    closed_.Wait(runtime::DeadlineAfter(std::chrono::seconds(60)));
    return ended();
  }
  Error WriteBuffer(platform::buf::Buffer& b) override {
    // The buffer is released although the write fails, so the caller must not use its contents
    // afterwards.
    b.Release();
    return ended();
  }
  Error Close() override {
    closed_.Fire();
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  Error ended() const { return closed_.Fired() ? runtime::ErrClosed : runtime::ErrEOF; }
  runtime::Signal closed_;
};

// A packet connection whose writes are swallowed and whose reads end at
// once, until it is closed; then both fail with the closed error.
class nopPacketConn final : public net::PacketConn {
 public:
  net::PacketResult ReadFrom(std::span<uint8_t>) override {
    return {0, {}, closed_.load() ? runtime::ErrClosed : runtime::ErrEOF};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    if (closed_.load()) return {0, runtime::ErrClosed};
    // Reports the full length, so a 1200-byte datagram returns 1200 and no error, and the sender
    // sees a normal send.
    return {p.size(), {}};
  }
  Error Close() override {
    closed_.store(true);
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp({net::IP::V4(0, 0, 0, 0), 0}); }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<constant::ConnPtr> Reject::DialContext(const Context&, Metadata&) {
  if (drop_) return NewConn(std::make_shared<dropConn>(), *this);
  return NewConn(std::make_shared<nopConn>(), *this);
}

Result<constant::PacketConnPtr> Reject::ListenPacketContext(const Context&, Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = net::IP::V4(0, 0, 0, 0);
  return NewPacketConn(std::make_shared<nopPacketConn>(),
                       std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Error Reject::ResolveUDP(const Context&, Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = net::IP::V4(0, 0, 0, 0);
  return {};
}

Result<ProxyAdapterPtr> ParseDirect(const platform::json::Map& mapping, const BasicOption& given) {
  DirectOption o;
  // A decoding error returns before any adapter is created.
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  return ProxyAdapterPtr(NewDirectWithOption(o));
}

Result<ProxyAdapterPtr> ParseReject(const platform::json::Map& mapping, const BasicOption& given) {
  RejectOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  return ProxyAdapterPtr(NewRejectWithOption(o));
}

}  // namespace zantor::adapter::outbound
