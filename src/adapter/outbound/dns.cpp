#include "adapter/outbound/dns.h"

#include <cstring>
#include <mutex>

#include "adapter/outbound/parse.h"
#include "common/net/deadline/pipe.h"
#include "common/net/deadline/pipe_deadline.h"
#include "component/resolver/relay.h"
#include "log/log.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o) {
  BaseSettings s = o.Basic.LocalSettings(o.Name, constant::AdapterType::Dns, true);
  return std::make_shared<Dns>(s);
}

Result<constant::ConnPtr> Dns::DialContext(const Context&, Metadata&) {
  auto [local, remote] = common::net::deadline::Pipe();
  net::ConnPtr served = remote;
  if (Error e =
          runtime::Go([served] { component::resolver::RelayDnsConn(runtime::Background(), served, {}); })) {
    local->Close();
    served->Close();
    return e;
  }
  return NewConn(local, *this);
}

namespace {

struct dnsPacket {
  std::vector<uint8_t> data;
  net::Addr addr;
};

class dnsPacketConn final : public net::PacketConn, public std::enable_shared_from_this<dnsPacketConn> {
 public:
  dnsPacketConn() {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  IoResult WriteTo(std::span<const uint8_t> q, const net::Addr& addr) override {
    if (ctx_.Err()) return {0, runtime::ErrClosed};
    if (q.size() > kDnsMaxQuery) return {q.size(), {}};
    {
      // A slot stays taken until the answer is queued or given up, so a
      // caller that writes without reading cannot pile up tasks: past the
      // limit a query is dropped, as a lost datagram would be.
      std::lock_guard lk(mu_);
      if (inFlight_ >= kDnsMaxInFlight) return {q.size(), {}};
      ++inFlight_;
    }
    // A plain copy rather than a pooled buffer: at most 2 KiB beside a task
    // of its own per query, and the task's function must be copyable.
    std::vector<uint8_t> query(q.begin(), q.end());
    auto self = shared_from_this();
    if (runtime::Go([self, query = std::move(query), addr] { self->answer(query, addr); })) {
      // Without a task the query is dropped, as a lost datagram would be.
      std::lock_guard lk(mu_);
      --inFlight_;
    }
    return {q.size(), {}};
  }

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    for (;;) {
      if (ctx_.Err()) return {0, {}, runtime::ErrClosed};
      // The current deadline's signal: it fires when the deadline passes or
      // is moved to the past, which ends this wait at once.
      runtime::SignalPtr expired = readDeadline_.Wait();
      if (expired->Fired()) return {0, {}, runtime::ErrDeadlineExceeded};
      auto [ctx, cancel] = runtime::WithCancel(ctx_);
      auto id = expired->OnFire([cancel = cancel] { cancel(); });
      dnsPacket pkt;
      auto status = response_.Recv(pkt, ctx);
      if (id) expired->RemoveCallback(id);
      cancel();
      if (ctx_.Err()) return {0, {}, runtime::ErrClosed};
      if (status == runtime::ChanStatus::Ok) {
        size_t n = std::min(p.size(), pkt.data.size());
        std::memcpy(p.data(), pkt.data.data(), n);
        return {n, pkt.addr, {}};
      }
    }
  }

  Error Close() override {
    cancel_();
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp({net::IP::V4(127, 0, 0, 1), 53}); }
  Error SetReadDeadline(runtime::TimePoint t) override {
    readDeadline_.Set(t);
    return {};
  }
  // Writes never wait: a query past the limit is dropped.
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  void answer(const std::vector<uint8_t>& query, const net::Addr& addr) {
    auto [ctx, cancel] = runtime::WithTimeout(ctx_, kDnsAnswerTimeout);
    auto a = component::resolver::relayDnsPacket(ctx, query, kDnsAnswerLimit);
    cancel();
    if (a) response_.Send(dnsPacket{std::move(a).value(), addr}, ctx_);
    std::lock_guard lk(mu_);
    --inFlight_;
  }

  std::mutex mu_;
  int inFlight_ = 0;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  runtime::Chan<dnsPacket> response_{1};
  common::net::deadline::PipeDeadline readDeadline_;
};

}  // namespace

Result<constant::PacketConnPtr> Dns::ListenPacketContext(const Context&, Metadata& m) {
  log::Debugln("[DNS] hijack udp:{} from {}", m.RemoteAddress(),
               net::AddrPort{m.SrcIP.Unmap(), m.SrcPort}.String());
  if (!m.DstIP.IsValid()) m.DstIP = net::IP::V4(127, 0, 0, 2);
  return NewPacketConn(std::make_shared<dnsPacketConn>(),
                       std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Error Dns::ResolveUDP(const Context&, Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = net::IP::V4(127, 0, 0, 2);
  return {};
}

Result<ProxyAdapterPtr> ParseDns(const platform::json::Map& mapping, const BasicOption& given) {
  DnsOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  return ProxyAdapterPtr(NewDnsWithOption(o));
}

}  // namespace zantor::adapter::outbound
