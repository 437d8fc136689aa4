/*
 * Turns configured STUN server texts into addresses, then learns from those servers how a socket
 * looks from outside. ResolveSTUNServers splits each text through ParseSTUNServer and looks the
 * names up in parallel, with one slot per server under a shared lock, and its list can serve as
 * the servers argument of Discover. Discover keeps a table of unanswered requests keyed by
 * transaction ID; each answer removes its entry, and each later round sends only what is left. An
 * address found outweighs a send failure or an ended context.
 */
#include "protocol/hysteria2/realm/discover.h"

#include <charconv>
#include <map>
#include <mutex>

#include "protocol/hysteria2/realm/stun/stun.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::protocol::hysteria2::realm {

using runtime::Errorf;
using runtime::Wrapf;

Result<std::pair<std::string, uint16_t>> ParseSTUNServer(const std::string& server) {
  std::string host = server, portText = std::to_string(kDefaultSTUNPort);
  if (auto hp = platform::net::SplitHostPort(server)) std::tie(host, portText) = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "12ab" is caught only by
  // comparing end. "65536" parses whole and fails on the range instead.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
      port > 65535) {
    return Wrapf(Error::New(ec == std::errc::invalid_argument || end != portText.data() + portText.size()
                                ? "invalid syntax"
                                : "value out of range"),
                 "resolve STUN port: {}", portText);
  }
  return std::pair{std::move(host), static_cast<uint16_t>(port)};
}

namespace {

Result<std::vector<AddrPort>> resolveOneSTUNServer(const Context& ctx, const std::string& server,
                                                   const Resolver& resolver, bool ipv4, bool ipv6) {
  auto hp = ParseSTUNServer(server);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  std::vector<AddrPort> out;
  if (auto ip = IP::Parse(host)) {
    IP a = ip->Unmap();
    if ((a.Is4() && ipv4) || (a.Is6() && ipv6)) out.push_back({a, static_cast<uint16_t>(port)});
    return out;
  }
  auto ips = resolver(ctx, host, ipv4, ipv6);
  if (!ips) return Wrapf(ips.error(), "resolve STUN server: {}", server);
  for (const IP& ip : *ips) out.push_back({ip, static_cast<uint16_t>(port)});
  return out;
}

}  // namespace

Result<std::vector<AddrPort>> ResolveSTUNServers(const Context& ctx, const std::vector<std::string>& servers,
                                                 const Resolver& resolver, bool ipv4, bool ipv6) {
  if (!resolver) return Error::New("realm: resolver is required");
  // All at once, each server a task of its own: a slow name must not hold
  // up the others, and the first failure ends the rest.
  struct shared {
    std::mutex mu;
    std::vector<Result<std::vector<AddrPort>>> results;
    // First in time, not in list order: errors that follow from the cancel do not replace it.
    Error first;
  };
  auto st = std::make_shared<shared>();
  st->results.assign(servers.size(), Error::New("not resolved"));
  auto [rctx, cancel] = runtime::WithCancel(ctx);
  auto done = std::make_shared<runtime::WaitGroup>();
  auto one = [st, rctx = rctx, cancel = cancel, resolver, ipv4, ipv6](size_t i, std::string server) {
    // The lookup runs outside the lock; holding it here would make the servers wait for one
    // another.
    auto r = resolveOneSTUNServer(rctx, server, resolver, ipv4, ipv6);
    std::lock_guard lk(st->mu);
    if (!r && !st->first) {
      st->first = r.error();
      cancel();
    }
    st->results[i] = std::move(r);
  };
  for (size_t i = 0; i < servers.size(); ++i) {
    // Counted before the task starts, or Wait could return while a lookup is still to come.
    done->Add();
    Error e = runtime::Go([one, done, i, server = servers[i]] {
      auto d = runtime::Defer([&] { done->Done(); });
      one(i, server);
    });
    // With no task started, the lookup runs on this thread, and Done balances the Add above.
    if (e) {
      one(i, servers[i]);
      done->Done();
    }
  }
  done->Wait();
  cancel();
  // Must come before the merge, which dereferences every result and so needs them all to have
  // succeeded.
  if (st->first) return st->first;
  std::vector<AddrPort> out;
  for (auto& r : st->results) out.insert(out.end(), r->begin(), r->end());
  if (out.empty()) return Error::New("no STUN servers resolved");
  return out;
}

Result<std::vector<AddrPort>> Discover(const Context& ctx, const platform::net::PacketConnPtr& conn,
                                       const std::vector<AddrPort>& servers) {
  using namespace std::chrono_literals;
  if (servers.empty()) return Error::New("no STUN servers");
  struct transaction {
    AddrPort server;
    stun::Message request;
  };
  std::map<stun::TransactionID, transaction> pending;
  for (const auto& s : servers) {
    auto m = stun::NewBindingRequest();
    if (!m) return Error::Wrap(m.error(), "build STUN request");
    pending.emplace(m->TransactionID, transaction{s, std::move(*m)});
  }
  auto clearDeadline = runtime::Defer([&] { (void)conn->SetReadDeadline(runtime::kNoDeadline); });

  std::vector<AddrPort> found;
  Error remembered;
  std::vector<uint8_t> buf(1500);
  for (runtime::Duration window : {runtime::Duration(500ms), runtime::Duration(2s), runtime::Duration(4s)}) {
    if (Error e = ctx.Err()) {
      remembered = e;
      break;
    }
    if (pending.empty()) break;
    std::vector<Error> sendErrs;
    // A retry sends the same request with the same ID, so a late answer to round one still counts
    // in round two.
    for (const auto& [id, t] : pending) {
      auto w = conn->WriteTo(t.request.Raw, platform::net::Addr::Udp(t.server));
      if (w.err) sendErrs.push_back(Wrapf(w.err, "send STUN request to {}", t.server.String()));
    }
    // Kept rather than returned, since other servers may still answer.
    if (Error e = JoinErrors(std::move(sendErrs))) remembered = e;

    runtime::TimePoint end = runtime::Now() + window;
    Error recvErr;
    while (!pending.empty()) {
      if (Error e = ctx.Err()) {
        recvErr = e;
        break;
      }
      runtime::TimePoint now = runtime::Now();
      if (now >= end) break;
      // Short slices, so that an ended context is seen soon even when the
      // socket stays quiet.
      runtime::TimePoint dl = std::min({end, ctx.Deadline(), now + runtime::Duration(200ms)});
      // In a quiet 500 ms window the reads end at about 200, 400 and 500 ms.
      if (Error e = conn->SetReadDeadline(dl)) return Error::Wrap(e, "set read deadline");
      auto r = conn->ReadFrom(buf);
      if (r.err) {
        if (r.err.IsTimeout()) continue;
        return Error::Wrap(r.err, "read STUN response");
      }
      auto m = stun::Decode(std::span(buf).first(r.n));
      if (!m) continue;
      auto it = pending.find(m->TransactionID);
      // Skips strays and repeated answers to a transaction already ended.
      if (it == pending.end()) continue;
      pending.erase(it);
      // An answer without a usable XOR-MAPPED-ADDRESS still ends its
      // transaction: asking again would get the same answer.
      auto a = m->XORMappedAddress();
      if (a && std::find(found.begin(), found.end(), *a) == found.end()) found.push_back(*a);
    }
    // The break above left only the receive loop; this one ends the rounds too.
    if (recvErr) {
      remembered = recvErr;
      break;
    }
  }
  if (!found.empty()) return found;
  if (remembered) return remembered;
  return Error::New("no STUN responses received");
}

}  // namespace zantor::protocol::hysteria2::realm
