/*
 * Runs the steps in order, each on the address families that came through the one before: open
 * sockets, find public addresses, register them, punch. A family that fails drops out and its
 * error is kept; the call fails when no family is left or when a step shared by all of them fails.
 * `fams` holds the live sockets, and a deferred close takes whatever is still in it at return, so
 * the winner's socket must be taken out first.
 */
#include "protocol/hysteria2/realm/rendezvous.h"

#include <mutex>

#include "protocol/hysteria2/realm/discover.h"
#include "runtime/scope.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zantor::protocol::hysteria2::realm {

namespace {

struct realmFamilyConn {
  std::string family;
  bool ipv4 = false;
  PacketConnPtr conn;
  std::vector<AddrPort> localAddresses;
};

// Runs fn(i) for i in [0, n) at the same time and waits for all; where no
// task can be started the call runs inline.
void realmEachAtOnce(size_t n, const std::function<void(size_t)>& fn) {
  // Shared with the tasks, since one may still be inside Done when Wait returns. fn can go by
  // reference, because no call of it outlasts the Wait.
  auto wg = std::make_shared<runtime::WaitGroup>();
  for (size_t i = 0; i < n; ++i) {
    wg->Add();
    if (runtime::Go([wg, &fn, i] {
          auto d = runtime::Defer([&] { wg->Done(); });
          fn(i);
        })) {
      fn(i);
      wg->Done();
    }
  }
  wg->Wait();
}

void realmCloseAll(std::vector<realmFamilyConn>& fams) {
  for (auto& f : fams) {
    if (f.conn) f.conn->Close();
  }
  fams.clear();
}

}  // namespace

Result<PunchedPath> Rendezvous(const Context& ctx, const Options& opts, const ControlClient& control,
                               const ListenPacketFunc& listen) {
  // 1. One socket per family.
  std::vector<realmFamilyConn> all(2);
  all[0].family = "v4";
  all[0].ipv4 = true;
  all[1].family = "v6";
  std::vector<Error> errs(2);
  // Each call writes only its own elements of `all` and `errs`, so no lock is needed.
  realmEachAtOnce(2, [&](size_t i) {
    AddrPort remote{all[i].ipv4 ? IP::V4(0, 0, 0, 0) : IP::FromBytes(std::array<uint8_t, 16>{}), 0};
    auto c = listen(ctx, "udp", "", remote);
    if (c) {
      all[i].conn = std::move(*c);
    } else {
      errs[i] = Error::Wrap(c.error(), all[i].family);
    }
  });
  std::vector<realmFamilyConn> fams;
  for (auto& f : all) {
    if (f.conn) fams.push_back(std::move(f));
  }
  if (fams.empty()) return Error::Wrap(JoinErrors(errs), "listen UDP for realm");
  // Holds fams by reference and so follows its later replacement. It runs on success too, where it
  // closes the losers.
  auto closeOnFailure = runtime::Defer([&] { realmCloseAll(fams); });

  // 2. Public addresses.
  bool want4 = false, want6 = false;
  for (const auto& f : fams) (f.ipv4 ? want4 : want6) = true;
  auto servers = ResolveSTUNServers(ctx, opts.STUNServers, opts.Resolver, want4, want6);
  if (!servers) return Error::Wrap(servers.error(), "resolve STUN servers");
  // errs is indexed like fams, which may have shrunk: without an IPv4 socket, index 0 is now v6.
  errs.assign(fams.size(), Error());
  realmEachAtOnce(fams.size(), [&](size_t i) {
    std::vector<AddrPort> mine;
    for (const auto& s : *servers) {
      if (s.ip.Is4() == fams[i].ipv4) mine.push_back(s);
    }
    auto found = Discover(ctx, fams[i].conn, mine);
    if (found) {
      fams[i].localAddresses = std::move(*found);
    } else {
      errs[i] = Error::Wrap(found.error(), fams[i].family);
    }
  });
  std::vector<realmFamilyConn> alive;
  for (size_t i = 0; i < fams.size(); ++i) {
    if (errs[i]) {
      // This socket is not carried over into `alive`, so the deferred close would no longer reach
      // it.
      fams[i].conn->Close();
    } else {
      alive.push_back(std::move(fams[i]));
    }
  }
  fams = std::move(alive);
  if (fams.empty()) return Error::Wrap(JoinErrors(errs), "realm STUN discovery");
  std::vector<AddrPort> local;
  for (const auto& f : fams) local.insert(local.end(), f.localAddresses.begin(), f.localAddresses.end());

  // 3 and 4. Register.
  auto meta = GeneratePunchMetadata();
  if (!meta) return Error::Wrap(meta.error(), "generate punch metadata");
  auto resp = control.Connect(ctx, opts.RealmID, local, *meta);
  if (!resp) return Error::Wrap(resp.error(), "realm connect");

  // 5. Punch on every family at once; the first through wins.
  struct report {
    size_t family = 0;
    PunchResult result;
    Error err;
  };
  // There is room for one report per family, so a loser's Send does not block after this function
  // has returned, and shared ownership keeps the channel alive for it.
  auto reports = std::make_shared<runtime::Chan<report>>(fams.size());
  auto [pctx, cancel] = runtime::WithCancel(ctx);
  // Declared after closeOnFailure and therefore run before it: the punches are cancelled first,
  // then their sockets close.
  auto stopPunching = runtime::Defer([cancel = cancel] { cancel(); });
  for (size_t i = 0; i < fams.size(); ++i) {
    std::vector<AddrPort> peer;
    for (const auto& a : resp->Addresses) {
      IP ip = a.ip.Unmap();
      if (ip.Is4() == fams[i].ipv4) peer.push_back({ip, a.port});
    }
    // Captured by value, because a losing punch can outlast this call. The keys are those in the
    // control server's response, not the ones generated above.
    auto run = [reports, pctx = pctx, conn = fams[i].conn, peer = std::move(peer), m = resp->PunchMetadata, i] {
      auto r = Punch(pctx, conn, peer, m);
      reports->Send(r ? report{i, *r, {}} : report{i, {}, r.error()});
    };
    // If no task can be started, the punch runs here to its end, and the next family begins only
    // after it.
    if (runtime::Go(run)) run();
  }
  errs.assign(fams.size(), Error());
  for (size_t got = 0; got < fams.size(); ++got) {
    auto r = reports->Recv();
    if (!r) break;
    if (r->err) {
      errs[r->family] = Error::Wrap(r->err, fams[r->family].family);
      continue;
    }
    // `out` takes its own reference to the socket; the reset below empties the slot, so the
    // deferred close passes over it.
    PunchedPath out{fams[r->family].conn, r->result.PeerAddr, fams[r->family].family, r->result.Type};
    // The other families' sockets close; their punching ends with them.
    fams[r->family].conn.reset();
    return out;
  }
  return Error::Wrap(JoinErrors(errs), "realm punch");
}

}  // namespace zantor::protocol::hysteria2::realm
