/*
 * Spreads requests over a changing set of TUIC clients. A request takes a lease on the least
 * loaded client under the list's mutex, then makes the slow client call with the mutex released,
 * while the lease keeps the request counted. A stream limit refusal leads to one more try on a
 * newly added client. What is returned holds references to its client and the pool, so both
 * outlast the request.
 */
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
    : optV4_(std::move(optV4)), optV5_(std::move(optV5)), dial_(std::move(dial)) {
  // Zero when neither option is given; full() treats a limit of 0 or 1 as no limit. With a limit
  // of 100, a load of 99 already counts as full.
  streamLimit_ = optV4_ ? optV4_->MaxOpenStreams : optV5_ ? optV5_->MaxOpenStreams : 0;
}

void PoolClient::Lease::done() {
  // An explicit done() is followed by the destructor's, and a moved-from lease has no slot, so the
  // count drops only once per request.
  if (!slot_) return;
  std::lock_guard lk(list_->mu);
  --slot_->pending;
  slot_.reset();
}

PoolClient::SlotPtr PoolClient::addClientLocked(List& l, bool udp) {
  auto s = std::make_shared<Slot>();
  if (make_) {
    s->client = make_(udp);
  } else if (optV4_) {
    s->client = std::make_shared<v4::Client>(optV4_, udp, dial_);
  } else {
    s->client = std::make_shared<v5::Client>(optV5_, udp, dial_);
  }
  s->client->SetLastVisited(runtime::Now());
  // Counted before the slot joins the list, so the idle sweep cannot retire a client that is still
  // dialling with no open streams.
  s->pending = 1;
  l.slots.push_front(s);
  return s;
}

PoolClient::Lease PoolClient::newClient(List& l, bool udp) {
  std::lock_guard lk(l.mu);
  return Lease(l, addClientLocked(l, udp));
}

PoolClient::Lease PoolClient::getClient(List& l, bool udp) {
  std::lock_guard lk(l.mu);
  SlotPtr choice;
  int64_t least = 0;
  for (auto it = l.slots.begin(); it != l.slots.end();) {
    if (!(*it)->client) {
      it = l.slots.erase(it);
      continue;
    }
    int64_t n = load(**it);
    // Strictly less, so the slot nearer the front wins a tie; as new clients go in front, that is
    // the newest.
    if (!choice || n < least) {
      choice = *it;
      least = n;
    }
    ++it;
  }
  runtime::TimePoint now = runtime::Now();
  for (auto it = l.slots.begin(); it != l.slots.end();) {
    const Slot& s = **it;
    // The chosen slot is spared even if long idle, since it is about to be used. The first loop
    // has already erased slots without a client, so the dereference holds.
    if (*it != choice && s.pending == 0 && s.client->OpenStreams() == 0 && now - s.client->LastVisited() > kIdleLimit) {
      s.client->Close();
      it = l.slots.erase(it);
    } else {
      ++it;
    }
  }
  // Even the least loaded client would refuse: add one at once rather
  // than wait for the refusal.
  if (!choice || full(least)) return Lease(l, addClientLocked(l, udp));
  choice->client->SetLastVisited(now);
  // Raised under the same lock as the choice, so a concurrent request sees this one in the load.
  ++choice->pending;
  return Lease(l, choice);
}

runtime::Result<net::ConnPtr> PoolClient::DialContext(const runtime::Context& ctx, const constant::Metadata& m) {
  auto lease = getClient(tcp_, false);
  // Copied out because done() clears the slot that client() reads through.
  types::ClientPtr c = lease.client();
  auto conn = c->DialContext(ctx, m);
  lease.done();
  if (!conn && runtime::Is(conn.error(), types::ErrStreamLimit)) {
    // Going through getClient again could pick the client that just refused. This lease lasts to
    // the end of the block and so covers the second call, whose error, if any, goes to the caller.
    auto fresh = newClient(tcp_, false);
    c = fresh.client();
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
  auto lease = getClient(udp_, true);
  types::ClientPtr c = lease.client();
  auto pc = c->ListenPacket(ctx, m);
  lease.done();
  if (!pc && runtime::Is(pc.error(), types::ErrStreamLimit)) {
    auto fresh = newClient(udp_, true);
    c = fresh.client();
    pc = c->ListenPacket(ctx, m);
  }
  if (!pc) return pc.error();
  // After a retry c is the fresh client, so the association holds the one that serves it.
  // shared_from_this() requires the pool itself to be owned by a shared_ptr.
  auto ref = std::make_shared<std::pair<types::ClientPtr, std::shared_ptr<PoolClient>>>(c, shared_from_this());
  return net::PacketConnPtr(std::make_shared<poolPacketConn>(std::move(*pc), ref));
}

std::vector<types::ClientPtr> PoolClient::Clients(bool udp) {
  List& l = udp ? udp_ : tcp_;
  std::lock_guard lk(l.mu);
  std::vector<types::ClientPtr> out;
  for (auto& s : l.slots) out.push_back(s->client);
  return out;
}

}  // namespace zantor::transport::tuic
