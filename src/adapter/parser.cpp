/*
 * Builds proxies from configuration maps and reports their state as JSON. ParseProxy looks the
 * type up in a fixed table, runs the parse function found there, lets an enabled multiplexer take
 * over the result, and wraps the outcome in the auto-closing adapter that a Proxy holds. The
 * record's health methods prefer the state kept for a test URL and fall back to the general one.
 * MarshalJSON lays that health data and the adapter's properties over the JSON the adapter writes
 * about itself.
 */
#include "adapter/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/singmux.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "runtime/errorf.h"

namespace zantor::adapter {

namespace json = platform::json;
using constant::Error;
using constant::Result;

namespace {

// Every type the parser knows, named once, with the parse function that
// lives beside its adapter. Types whose adapters this build does not have
// yet have none and fail with a clear error.
constexpr std::pair<std::string_view, outbound::ParseFunc> kTypes[] = {
    {"direct", outbound::ParseDirect},
    {"reject", outbound::ParseReject},
    {"dns", outbound::ParseDns},
    {"http", outbound::ParseHttp},
    {"socks5", outbound::ParseSocks5},
    {"ss", outbound::ParseShadowSocks},
    {"ssr", outbound::ParseShadowSocksR},
    {"vmess", outbound::ParseVmess},
    {"vless", outbound::ParseVless},
    {"trojan", outbound::ParseTrojan},
    {"gost-relay", outbound::ParseGostRelay},
    {"hysteria", outbound::ParseHysteria},
    {"hysteria2", outbound::ParseHysteria2},
    {"tuic", outbound::ParseTuic},
    {"trusttunnel", outbound::ParseTrustTunnel},
    {"masque", outbound::ParseMasque},
    {"wireguard", outbound::ParseWireGuard},
    {"openvpn", outbound::ParseOpenVPN},
    {"tailscale", nullptr},
    {"ssh", outbound::ParseSsh},
    {"snell", outbound::ParseSnell},
    {"mieru", outbound::ParseMieru},
    {"anytls", outbound::ParseAnyTLS},
    {"sudoku", outbound::ParseSudoku},
    {"lua", outbound::ParseLua},
    {"qz", outbound::ParsePellor},
    {"kestrav", outbound::ParseKestrav},
};

}  // namespace

// Lists types without a parse function too, such as tailscale. The views point at string literals,
// so they stay valid after the call.
std::vector<std::string_view> ProxyTypes() {
  std::vector<std::string_view> types;
  for (const auto& t : kTypes) types.push_back(t.first);
  return types;
}

Result<constant::ProxyPtr> ParseProxy(const json::Map& mapping, const std::vector<ProxyOption>& options) {
  // A type that is not text, such as the number 5, gives the same error as a missing key.
  auto typeIt = mapping.find("type");
  if (typeIt == mapping.end() || !typeIt->second.IsText()) return Error::New("missing type");
  const std::string& type = *typeIt->second.AsText();

  proxyOption po;
  // Options run in the order given, so a later one overwrites what an earlier one set.
  for (const auto& opt : options) opt(po);

  // The match is exact and case-sensitive: "Direct" does not find "direct".
  auto entry =
      std::find_if(std::begin(kTypes), std::end(kTypes), [&](const auto& t) { return t.first == type; });
  if (entry == std::end(kTypes)) return runtime::Errorf("unsupport proxy type: {}", type);
  // Must come before the call through entry->second, which is null for these types.
  if (!entry->second) return runtime::Errorf("proxy type {} is not available in this build", type);
  // Carries values that come from the caller's options and not from the map.
  outbound::BasicOption given;
  given.DialerForAPI = po.DialerForAPI;
  given.TunnelForAPI = po.TunnelForAPI;
  given.ProviderName = po.ProviderName;
  auto adapter = entry->second(mapping, given);
  if (!adapter) return adapter.error();

  // An enabled multiplexer takes the adapter's place; only a map counts.
  if (auto smux = mapping.find("smux"); smux != mapping.end() && smux->second.IsMap()) {
    // A `smux` of plain true never gets here and is ignored. Inside a map a bad value fails the
    // whole proxy even when `enabled` is absent, because decoding comes before the Enabled check.
    outbound::SingMuxOption smuxOption;
    if (Error e = common::structure::NewDecoder(common::structure::ProxySettings())
                      .Decode(*smux->second.AsMap(), &smuxOption)) {
      return e;
    }
    if (smuxOption.Enabled) {
      // The adapter is moved into the multiplexer, so the local is empty of use until the new one
      // is assigned; on failure the function returns before touching it again.
      auto wrapped = outbound::NewSingMux(smuxOption, std::move(adapter).value());
      if (!wrapped) return wrapped.error();
      adapter = std::move(wrapped).value();
    }
  }

  // Wrapped last, so that auto-closing covers the multiplexer when there is one.
  auto wrapper = std::make_shared<outbound::AutoCloseProxyAdapter>(std::move(adapter).value());
  return constant::ProxyPtr(std::make_shared<Proxy>(std::move(wrapper)));
}

Proxy::Proxy(std::shared_ptr<outbound::AutoCloseProxyAdapter> adapter) : adapter_(std::move(adapter)) {}

// A URL with a state of its own answers from that state alone; other URLs get the general flag.
bool Proxy::AliveForTestUrl(std::string_view url) const {
  auto [state, ok] = extra_.Load(std::string(url));
  return ok ? state->alive.load() : alive_.load();
}

// Gives the newest delay, which is the last entry. An empty history gives 0xffff (65535), and a
// URL that has a state but no entries does not fall back to the general history.
uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto [state, ok] = extra_.Load(std::string(url));
  auto history = ok ? state->history.Copy() : history_.Copy();
  if (history.empty()) return 0xffff;
  return history.back().Delay;
}

// Returns copies, so later changes to a state do not show in the caller's map. The callback
// returns true to go on to the next URL.
std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&](const std::string& url, const std::shared_ptr<extraProxyState>& s) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
    return true;
  });
  return out;
}

namespace {

// Times are cut to whole seconds since the epoch, so 12.9 s becomes 12. No entries give an empty
// list, not null.
json::Value HistoryValue(const std::vector<constant::DelayHistory>& h) {
  json::List list;
  for (const auto& d : h) {
    json::Map m;
    m["time"] = json::Value(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(d.Time.time_since_epoch()).count()));
    m["delay"] = json::Value(d.Delay);
    list.emplace_back(std::move(m));
  }
  return json::Value(std::move(list));
}

}  // namespace

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return inner.error();
  json::Map m;
  // Adapter JSON that does not parse, or is not a map, is dropped without an error, and the keys
  // below stand alone.
  if (auto v = json::ReadValue(*inner); v && v->IsMap()) m = std::move(*v->AsMap());
  // From here on keys are written over the adapter's, so on a clash such as `name` the record's
  // value wins.
  m["history"] = HistoryValue(DelayHistory());
  json::Map extra;
  for (const auto& [url, state] : ExtraDelayHistories()) {
    json::Map s;
    s["alive"] = json::Value(state.Alive);
    s["history"] = HistoryValue(state.History);
    extra[url] = json::Value(std::move(s));
  }
  m["extra"] = json::Value(std::move(extra));
  // The general flag only; the flags of single URLs are under `extra`.
  m["alive"] = json::Value(alive_.load());
  m["name"] = json::Value(Name());
  m["udp"] = json::Value(SupportUDP());
  m["uot"] = json::Value(SupportUOT());
  // Fetched once, so the fields below come from the same answer.
  constant::ProxyInfo info = ProxyInfo();
  m["xudp"] = json::Value(info.XUDP);
  m["tfo"] = json::Value(info.TFO);
  m["mptcp"] = json::Value(info.MPTCP);
  m["smux"] = json::Value(info.SMUX);
  m["interface"] = json::Value(info.Interface);
  m["routing-mark"] = json::Value(info.RoutingMark);
  m["provider-name"] = json::Value(info.ProviderName);
  m["dialer-proxy"] = json::Value(info.DialerProxy);
  return json::Write(json::Value(std::move(m)));
}

}  // namespace zantor::adapter
