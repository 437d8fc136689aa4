/*
 * Picks the proxy for a connection and logs the outcome. resolveMetadata first honours a proxy
 * named in the metadata, then takes an address from the hosts table, and then lets the mode
 * choose: a fixed proxy name, or a walk through the rules in match. All of it reads one
 * process-wide State, and a route without proxy or error means a direct connection.
 */
#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "component/resolver/resolver.h"
#include "log/log.h"

namespace zantor::tunnel {

namespace res = component::resolver;
using constant::AdapterType;

// The extern declaration in tunnel.h gives this const map external linkage; without it the map
// would be local to this file.
const std::map<std::string, TunnelMode> modeByName = {
    {"global", TunnelMode::Global}, {"rule", TunnelMode::Rule}, {"direct", TunnelMode::Direct}};
const std::map<std::string, TunnelStatus> statusByName = {
    {"suspend", TunnelStatus::Suspend}, {"inner", TunnelStatus::Inner}, {"running", TunnelStatus::Running}};

namespace {

// The dispatcher's state. Made once; nothing in this tool changes it after
// start, but matching still takes the read side of the lock so a change
// could never interleave with a match.
struct State {
  std::atomic<TunnelStatus> status{TunnelStatus::Suspend};
  std::atomic<TunnelMode> mode{TunnelMode::Rule};
  std::atomic<FindProcessMode> processMode{FindProcessMode::Strict};
  std::map<std::string, ProxyPtr> proxies;
  std::vector<RulePtr> rules;
  std::map<std::string, std::vector<RulePtr>> ruleSets;
  std::shared_mutex ruleLock;
};

// Built on the first call, which C++ makes thread-safe, so use during static initialisation
// elsewhere is fine too.
State& state() {
  static State s;
  return s;
}

// Whether p, or an adapter it wraps, is of kind t.
bool isKind(const ProxyPtr& p, AdapterType t, const Metadata& m) {
  constant::ProxyAdapterPtr a = p;
  // The limit of 32 levels ends the walk even if adapters wrap each other in a circle.
  for (int depth = 0; a && depth < 32; ++depth) {
    if (a->Type() == t) return true;
    auto inner = a->Unwrap(m, false);
    if (!inner) break;
    a = inner;
  }
  return false;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The reference points into State, so the caller holds ruleLock while using it. An unknown list
// name falls back to the default rules.
const std::vector<RulePtr>& getRules(const Metadata& metadata) {
  auto& s = state();
  if (auto it = s.ruleSets.find(metadata.SpecialRules); it != s.ruleSets.end()) {
    log::Debugln("[Rule] use {} rules", metadata.SpecialRules);
    return it->second;
  }
  log::Debugln("[Rule] use default rules");
  return s.rules;
}

// The first usable rule wins. A matching rule is still passed over if its proxy is unknown, is of
// kind Pass, or cannot carry a UDP connection.
std::pair<ProxyPtr, RulePtr> match(Metadata& metadata, const RuleMatchHelper& helper) {
  auto& s = state();
  // Held for the whole walk, including a DNS lookup that a rule starts through the helper.
  std::shared_lock lk(s.ruleLock);
  for (const auto& rule : getRules(metadata)) {
    auto [matched, adapter] = rule->Match(metadata, helper);
    if (!matched) continue;
    auto it = s.proxies.find(adapter);
    if (it == s.proxies.end()) continue;
    const ProxyPtr& p = it->second;
    if (isKind(p, AdapterType::Pass, metadata)) {
      log::Debugln("{} match Pass rule", p->Name());
      continue;
    }
    if (metadata.NetWork == constant::NetWork::UDP && !p->SupportUDP()) {
      log::Debugln("{} UDP is not supported", p->Name());
      continue;
    }
    return {p, rule};
  }
  // The null rule tells logMetadata that nothing matched.
  return {LookupProxy("DIRECT"), nullptr};
}

}  // namespace

TunnelMode Mode() {
  return state().mode.load();
}
TunnelStatus Status() {
  return state().status.load();
}
FindProcessMode ProcessLookupMode() {
  return state().processMode.load();
}

ProxyPtr LookupProxy(const std::string& name) {
  auto& s = state();
  auto it = s.proxies.find(name);
  return it == s.proxies.end() ? nullptr : it->second;
}

RouteResult resolveMetadata(Metadata& metadata) {
  // Comes before mode and rules; an unknown name is an error here, not a direct connection.
  if (!metadata.SpecialProxy.empty()) {
    if (auto p = LookupProxy(metadata.SpecialProxy)) return {p, nullptr, {}};
    return {nullptr, nullptr, Error::New(fmt::format("proxy {} not found", metadata.SpecialProxy))};
  }
  bool resolved = false;
  if (!metadata.Host.empty()) {
    auto [hit, found] = res::DefaultHosts().Search(metadata.Host, false);
    // A hit that maps to another domain is ignored here; an address replaces any DstIP already
    // set.
    if (found && !hit.IsDomain) {
      if (auto ip = hit.RandIP(); ip.ok()) {
        metadata.DstIP = *ip;
        resolved = true;
      }
    }
  }
  RuleMatchHelper helper;
  bool ipTried = false;
  // Rules call this when they need an address. It captures locals by reference, so it must not
  // outlive this call. One lookup serves all rules: if the first fails, later calls return at
  // once.
  helper.ResolveIP = [&] {
    if (ipTried || resolved || metadata.Host.empty() || metadata.DstIP.IsValid()) return;
    ipTried = true;
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), res::DefaultDNSTimeout);
    auto ip = res::ResolveIP(ctx, metadata.Host);
    cancel();
    if (!ip.ok()) {
      log::Debugln("[DNS] resolve {} error: {}", metadata.Host, ip.error().Text());
    } else {
      log::Debugln("[DNS] {} --> {}", metadata.Host, ip->String());
      metadata.DstIP = *ip;
    }
    // Set after a failure too, so DstIP may still be invalid.
    resolved = true;
  };
  // The engine's own connections (inbound Inner, the only kind here) never
  // look up a process; no rule exists that could ask for one anyway.
  helper.CheckPassRule = [&metadata](const std::string& name) {
    auto p = LookupProxy(name);
    return p && isKind(p, AdapterType::PassRule, metadata);
  };
  switch (Mode()) {
    case TunnelMode::Global:
      // May be null when no such proxy is registered; the same holds for DIRECT.
      return {LookupProxy("GLOBAL"), nullptr, {}};
    case TunnelMode::Direct:
      return {LookupProxy("DIRECT"), nullptr, {}};
    default: {
      auto [p, r] = match(metadata, helper);
      return {p, r, {}};
    }
  }
}

void logMetadata(const Metadata& metadata, const RulePtr& rule, const std::string& chain) {
  std::string net = upper(constant::String(metadata.NetWork));
  std::string src = metadata.SourceDetail();
  std::string dst = metadata.RemoteAddress();
  if (!metadata.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, chain);
  } else if (rule) {
    // With a payload this reads like DomainSuffix(example.test), without one just the type.
    std::string what =
        rule->Payload().empty() ? rule->RuleType() : fmt::format("{}({})", rule->RuleType(), rule->Payload());
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, what, chain);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, chain);
  }
}

void logMetadataErr(const Metadata& metadata, const RulePtr& rule, const constant::ProxyAdapter& proxy,
                    const Error& err) {
  std::string net = upper(constant::String(metadata.NetWork));
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, proxy.Name(), rule->RuleType(),
                rule->Payload(), metadata.SourceDetail(), metadata.RemoteAddress(), err.Text());
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, proxy.Name(), metadata.SourceDetail(),
                metadata.RemoteAddress(), err.Text());
  }
}

}  // namespace zantor::tunnel
