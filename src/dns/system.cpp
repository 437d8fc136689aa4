/*
 * Sends queries to the name servers listed in the system's resolv.conf, and keeps a registry of
 * DNS clients found by proxy name. systemClient holds one client per listed address, rereads the
 * file when its last good reading is over 300 seconds old, and uses defaultNS when no client is
 * usable. Path, port and default servers are process-wide settings under one mutex; the registry
 * has its own lock. SetupSystemResolver installs the result once and copies the default servers at
 * that moment, so SetDefaultNSAddrs has to be called earlier to affect it.
 */
#include "dns/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "component/resolver/resolver.h"
#include "dns/log.h"
#include "dns/util.h"

namespace zantor::dns {

namespace res = component::resolver;
using platform::net::IP;

namespace {

NameServer server(std::string net, std::string addr) {
  NameServer s;
  s.Net = std::move(net);
  s.Addr = std::move(addr);
  return s;
}
struct Settings {
  std::mutex mu;
  std::string resolvConf = "/etc/resolv.conf";
  std::string port = "53";
  // Two public resolvers reached over UDP port 53.
  std::vector<std::string> defaultNS = {"8.8.8.8:53", "1.1.1.1:53"};
};
Settings& settings() {
  static Settings s;
  return s;
}

constexpr auto kRefreshInterval = std::chrono::seconds(300);
// An address missing from the file is dropped at the 14th reading in a row without it: thirteen
// readings raise disableTimes from 0 to 13, and the next finds 13 > 12.
constexpr uint32_t kMaxDisableTimes = 12;

// The standard text of an address that may carry an IPv6 zone.
std::optional<std::string> normalizeAddr(const std::string& s) {
  auto pct = s.find('%');
  std::string base = s.substr(0, pct);
  auto ip = IP::Parse(base);
  if (!ip) return std::nullopt;
  if (pct == std::string::npos) return ip->String();
  std::string zone = s.substr(pct + 1);
  if (!ip->Is6() || zone.empty()) return std::nullopt;
  return ip->String() + "%" + zone;
}

struct TailscaleEntry {
  uint64_t id = 0;
  ClientPtr client;
};
struct TailscaleRegistry {
  std::shared_mutex mu;
  std::map<std::string, TailscaleEntry> m;
  std::atomic<uint64_t> counter{0};
};
TailscaleRegistry& tailnets() {
  static TailscaleRegistry r;
  return r;
}

// A double-quoted text with quotes, backslashes and control bytes escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned; as negative values, those from 0x80 up would pass the c <
  // 0x20 test and be escaped. UTF-8 text goes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string ResolvConfPath() {
  std::lock_guard lk(settings().mu);
  return settings().resolvConf;
}
void SetResolvConfPath(std::string path) {
  std::lock_guard lk(settings().mu);
  settings().resolvConf = std::move(path);
}
std::string SystemNameServerPort() {
  std::lock_guard lk(settings().mu);
  return settings().port;
}
void SetSystemNameServerPort(std::string port) {
  std::lock_guard lk(settings().mu);
  settings().port = std::move(port);
}
std::vector<std::string> DefaultNSAddrs() {
  std::lock_guard lk(settings().mu);
  return settings().defaultNS;
}
void SetDefaultNSAddrs(std::vector<std::string> addrs) {
  std::lock_guard lk(settings().mu);
  settings().defaultNS = std::move(addrs);
}

Result<std::vector<std::string>> dnsReadConfig() {
  std::string path = ResolvConfPath();
  std::ifstream f(path);
  if (!f.is_open()) {
    Error cause = Error::New(std::strerror(errno));
    return Error::Wrap(cause, fmt::format("failed to read {}", path));
  }
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, value;
    // Fields after the value are ignored, and an address that does not parse is skipped, so a
    // successful read may still give an empty list.
    if (!(fields >> key >> value) || key != "nameserver") continue;
    if (auto a = normalizeAddr(value)) out.push_back(*a);
  }
  return out;
}

// ---- system client ----

systemClient::systemClient(Clock now) : now_(now ? std::move(now) : Clock([] { return runtime::Now(); })) {}

std::pair<std::vector<ClientPtr>, Error> systemClient::getDnsClients() const {
  // Held through the file read as well, so concurrent queries wait for one refresh instead of each
  // starting their own.
  std::lock_guard lk(mu_);
  Error readErr;
  auto now = now_();
  if (!lastFlush_ || now - *lastFlush_ > kRefreshInterval) {
    auto addrs = dnsReadConfig();
    if (!addrs.ok()) {
      // A failed read leaves the known clients untouched. The error is returned only when none of
      // them is usable.
      readErr = addrs.error();
    } else {
      logDebug("[DNS] system dns update to [{}]", fmt::join(*addrs, " "));
      for (const auto& a : *addrs) {
        std::string one[] = {a};
        // A known address keeps its existing client; only new ones are built.
        if (res::IsSystemDnsBlacklisted(one) || dnsClients_.count(a)) continue;
        std::string hostPort = platform::net::JoinHostPort(a, SystemNameServerPort());
        auto built = transform({server("udp", hostPort)}, nullptr);
        if (built.empty()) continue;
        dnsClients_[a] = systemDnsClient{0, built[0]};
      }
      bool present = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        bool listed = std::find(addrs->begin(), addrs->end(), it->first) != addrs->end();
        if (listed) {
          it->second.disableTimes = 0;
          present = true;
        } else if (it->second.disableTimes > kMaxDisableTimes) {
          it = dnsClients_.erase(it);
          continue;
        } else {
          ++it->second.disableTimes;
        }
        ++it;
      }
      // The time moves on only if a listed address has a client. Otherwise the next call reads the
      // file again without waiting for the interval.
      if (present) lastFlush_ = now;
    }
  }
  std::vector<ClientPtr> out;
  for (const auto& [addr, c] : dnsClients_) {
    // A client absent from the latest reading is held back but not yet discarded, so it can return
    // without being rebuilt.
    if (c.disableTimes == 0) out.push_back(c.dnsClient);
  }
  if (!out.empty()) return {out, {}};
  return {{}, readErr};
}

std::string systemClient::Address() const {
  // Asking for the address may therefore reread the file too.
  auto [clients, err] = getDnsClients();
  std::string label;
  if (clients.empty() && !defaultNS.empty()) {
    clients = defaultNS;
    label = "[defaultNS]";
  }
  std::vector<std::string> addrs;
  for (const auto& c : clients) addrs.push_back(c->Address());
  return fmt::format("system{}({})", label, fmt::join(addrs, ","));
}

Result<Msg> systemClient::ExchangeContext(const Context& ctx, const Msg& query) {
  auto [clients, err] = getDnsClients();
  if (clients.empty() && !defaultNS.empty()) {
    clients = defaultNS;
    // The default servers also stand in for an unreadable file, so its error must not end the
    // query.
    err = {};
  }
  if (err) return err;
  auto br = batchExchange(ctx, clients, query);
  if (br.err) return br.err;
  return std::move(br.msg);
}

// ---- tailnet registry ----

std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr client) {
  auto& r = tailnets();
  uint64_t id = ++r.counter;
  {
    std::unique_lock lk(r.mu);
    r.m[name] = TailscaleEntry{id, std::move(client)};
  }
  // The id guards a newer registration: if a name is registered as 1 and again as 2, the first
  // one's function finds 2 and removes nothing.
  return [name, id] {
    auto& r = tailnets();
    std::unique_lock lk(r.mu);
    if (auto it = r.m.find(name); it != r.m.end() && it->second.id == id) r.m.erase(it);
  };
}

Result<Msg> tailscaleDNSClient::ExchangeContext(const Context& ctx, const Msg& query) {
  ClientPtr c;
  {
    auto& r = tailnets();
    std::shared_lock lk(r.mu);
    // Copying the pointer keeps the client alive if it is unregistered meanwhile, and lets the
    // lock go before the exchange, which may be slow.
    if (auto it = r.m.find(name_); it != r.m.end()) c = it->second.client;
  }
  if (!c) return Error::New(fmt::format("proxy {} does not provide Tailscale DNS", quote(name_)));
  return c->ExchangeContext(ctx, query);
}

// ---- start-up ----

void SetupSystemResolver() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto rs = NewResolver(Config{});
    auto sys = std::make_shared<systemClient>();
    std::vector<NameServer> fallback;
    for (const auto& a : DefaultNSAddrs()) fallback.push_back(server("", a));
    sys->defaultNS = transform(fallback, nullptr);
    // The empty configuration gave a resolver without servers. main is filled in before
    // SetSystemResolver makes the resolver visible to others.
    rs.Main->main = {sys};
    res::SetSystemResolver(std::make_shared<Resolvers>(rs.Main, nullptr, nullptr));
  });
}

}  // namespace zantor::dns
