#include "transport/tuic/pool.h"

#include "common/net/refconn.h"

namespace zantor::transport::tuic {

namespace net = platform::net;

namespace {

// Keeps its owner alive while the association is in use.
class poolPacketConn final : public net::PacketConn {
 public:
  poolPacketConn(net::PacketConnPtr pc, std::shared_ptr<void> ref) : pc_(std::move(pc)), ref_(std::move(ref)) {}
  net::PacketResult ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& a) override { return pc_->WriteTo(p, a); }
  runtime::Error Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  runtime::Error SetDeadline(runtime::TimePoint t) override { return pc_->SetDeadline(t); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return pc_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr pc_;
  std::shared_ptr<void> ref_;
};

}  // namespace

PoolClient::PoolClient(std::shared_ptr<const v4::ClientOption> optV4, std::shared_ptr<const v5::ClientOption> optV5,
                       types::DialFunc dial)
    : optV4_(std::move(optV4)), optV5_(std::move(optV5)), dial_(std::move(dial)) {}

types::ClientPtr PoolClient::newClient(List& l, bool udp) {
  types::ClientPtr c;
  if (make_) {
    c = make_(udp);
  } else if (optV4_) {
    c = std::make_shared<v4::Client>(optV4_, udp, dial_);
  } else {
    c = std::make_shared<v5::Client>(optV5_, udp, dial_);
  }
  c->SetLastVisited(runtime::Now());
  std::lock_guard lk(l.mu);
  l.clients.push_front(c);
  return c;
}

types::ClientPtr PoolClient::getClient(List& l, bool udp) {
  types::ClientPtr choice;
  {
    std::lock_guard lk(l.mu);
    for (auto it = l.clients.begin(); it != l.clients.end();) {
      if (!*it) {
        it = l.clients.erase(it);
        continue;
      }
      if (!choice || (*it)->OpenStreams() < choice->OpenStreams()) choice = *it;
      ++it;
    }
    runtime::TimePoint now = runtime::Now();
    for (auto it = l.clients.begin(); it != l.clients.end();) {
      if (*it != choice && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdleLimit) {
        (*it)->Close();
        it = l.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!choice) return newClient(l, udp);
  choice->SetLastVisited(runtime::Now());
  return choice;
}

runtime::Result<net::ConnPtr> PoolClient::DialContext(const runtime::Context& ctx, const constant::Metadata& m) {
  auto c = getClient(tcp_, false);
  auto conn = c->DialContext(ctx, m);
  if (!conn && runtime::Is(conn.error(), types::ErrStreamLimit)) {
    c = newClient(tcp_, false);
    conn = c->DialContext(ctx, m);
  }
  if (!conn) return conn.error();
  // The stream keeps its client (and so its QUIC connection) and the pool
  // alive while it is in use.
  auto ref = std::make_shared<std::pair<types::ClientPtr, std::shared_ptr<PoolClient>>>(c, shared_from_this());
  return net::ConnPtr(common::net::NewRefConn(std::move(*conn), ref));
}

runtime::Result<net::PacketConnPtr> PoolClient::ListenPacket(const runtime::Context& ctx,
                                                             const constant::Metadata& m) {
  auto c = getClient(udp_, true);
  auto pc = c->ListenPacket(ctx, m);
  if (!pc && runtime::Is(pc.error(), types::ErrStreamLimit)) {
    c = newClient(udp_, true);
    pc = c->ListenPacket(ctx, m);
  }
  if (!pc) return pc.error();
  auto ref = std::make_shared<std::pair<types::ClientPtr, std::shared_ptr<PoolClient>>>(c, shared_from_this());
  return net::PacketConnPtr(std::make_shared<poolPacketConn>(std::move(*pc), ref));
}

std::vector<types::ClientPtr> PoolClient::Clients(bool udp) {
  List& l = udp ? udp_ : tcp_;
  std::lock_guard lk(l.mu);
  return {l.clients.begin(), l.clients.end()};
}

}  // namespace zantor::transport::tuic
