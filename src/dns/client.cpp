/*
 * Holds DNS clients that answer or alter queries around another client. One answers by itself with
 * a fixed response code; the other two wrap a client, one adding a client subnet to the query on
 * its way out, the other refusing record types and removing them from replies. The warp functions
 * read the settings from a parameter map and return the given client itself when nothing there
 * applies, so wrappers can be stacked.
 */
#include "dns/client.h"

#include <fmt/format.h>

#include <charconv>

#include "dns/log.h"
#include "dns/util.h"
#include "runtime/errorf.h"

namespace zantor::dns {

namespace dm = platform::dnsmsg;

// ---- rcode client ----

Result<Msg> rcodeClient::ExchangeContext(const Context&, const Msg& query) {
  // Starting from the query keeps its id and question, which the asker needs to match the reply.
  Msg m = query.Copy();
  m.hdr.response = true;
  m.hdr.rcode = static_cast<uint8_t>(rcode_);
  return m;
}

// Names match exactly, so "refused" gives code 5 while "REFUSED" is an error.
Result<std::shared_ptr<rcodeClient>> newRCodeClient(const std::string& name) {
  static const std::pair<const char*, int> kCodes[] = {
      {"success", 0},    {"format_error", 1},    {"server_failure", 2},
      {"name_error", 3}, {"not_implemented", 4}, {"refused", 5},
  };
  for (const auto& [n, code] : kCodes) {
    if (name == n) return std::make_shared<rcodeClient>(code, "rcode://" + name);
  }
  return runtime::Errorf("unsupported RCode type: {}", name);
}

// ---- client subnet ----

std::string Prefix::String() const {
  return fmt::format("{}/{}", ip.String(), bits);
}

// Puts the prefix into the message as its client subnet option, adding an OPT record if there is
// none. A subnet already present stays untouched unless override is set, and is then replaced in
// place, so the message does not gain a second one.
void setEdns0Subnet(Msg& msg, const Prefix& prefix, bool override) {
  RR* opt = msg.IsEdns0();
  dm::EdnsOption* existing = nullptr;
  if (opt) {
    if (auto* o = std::get_if<dm::OPT>(&opt->data)) {
      for (auto& option : o->options) {
        if (dm::EdnsOptionCode(option) == dm::EdnsCodeSubnet) {
          // This pointer into the options stays valid because the list grows below only when no
          // option was found.
          existing = &option;
          break;
        }
      }
    }
  }
  if (existing && !override) return;
  if (!opt) {
    msg.extra.push_back(dm::NewOPT(0));
    opt = &msg.extra.back();
  }
  auto* o = std::get_if<dm::OPT>(&opt->data);
  if (!o) {
    // An OPT record whose rdata was built raw: replace it with a parsed one.
    opt->data = dm::OPT{};
    o = &std::get<dm::OPT>(opt->data);
  }
  // The scope of a replaced option is carried over. In raw form it is the fourth byte, after two
  // bytes of family and one of source prefix length, hence the size test. An option held in a
  // third form would make std::get throw.
  uint8_t scope = 0;
  if (existing) {
    if (auto* s = std::get_if<dm::EdnsSubnet>(existing)) {
      scope = s->sourceScope;
    } else if (auto& raw = std::get<dm::EdnsRaw>(*existing); raw.data.size() >= 4) {
      scope = raw.data[3];
    }
  } else {
    o->options.push_back(dm::EdnsSubnet{});
    existing = &o->options.back();
  }
  dm::EdnsSubnet s = dm::EdnsSubnet::FromPrefix(prefix.ip, prefix.bits);
  s.sourceScope = scope;
  *existing = std::move(s);
}

Result<Msg> clientWithEdns0Subnet::ExchangeContext(const Context& ctx, const Msg& query) {
  // The caller's query is const and may be used again, so the option goes into a copy.
  Msg copy = query.Copy();
  setEdns0Subnet(copy, ecsPrefix_, ecsOverride_);
  return dnsClient_->ExchangeContext(ctx, copy);
}

namespace {

// The pointer leads into the map and is good only while that entry lives; null means the key is
// absent.
const std::string* param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? nullptr : &it->second;
}

bool isTrue(const Params& p, const std::string& key) {
  const std::string* v = param(p, key);
  return v && *v == "true";
}

// Reads "address/bits" or a bare address. The most bits allowed is eight times the address's byte
// count, so a 16-byte address takes up to 128.
std::optional<Prefix> parsePrefix(const std::string& s) {
  auto slash = s.find('/');
  if (slash != std::string::npos) {
    auto ip = platform::net::IP::Parse(std::string_view(s).substr(0, slash));
    std::string_view bits = std::string_view(s).substr(slash + 1);
    int n = -1;
    // Decimal digits only, no sign and no leading zero.
    if (!ip || bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    // Parsing must use up the whole text, or "2x" would pass as 2.
    if (ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;
    if (n < 0 || n > static_cast<int>(ip->Bytes().size()) * 8) return std::nullopt;
    return Prefix{*ip, n};
  }
  // A bare address is its own full-length prefix; a zone is dropped.
  std::string_view addr = std::string_view(s).substr(0, s.find('%'));
  if (addr.size() != s.size() && addr.find(':') == std::string_view::npos) return std::nullopt;
  auto ip = platform::net::IP::Parse(addr);
  if (!ip) return std::nullopt;
  return Prefix{*ip, static_cast<int>(ip->Bytes().size()) * 8};
}

}  // namespace

ClientPtr warpClientWithEdns0Subnet(ClientPtr client, const Params& params) {
  const std::string* ecs = param(params, "ecs");
  if (!ecs || ecs->empty()) return client;
  auto prefix = parsePrefix(*ecs);
  if (!prefix) {
    // A bad prefix does not stop the set-up: the client goes on without a subnet.
    logWarn("DNS [{}] config with invalid ecs: {}", client->Address(), *ecs);
    return client;
  }
  logDebug("DNS [{}] config with ecs: {}", client->Address(), prefix->String());
  bool override = isTrue(params, "ecs-override");
  // The client is moved here, so the log lines that read its address have to come earlier.
  return std::make_shared<clientWithEdns0Subnet>(std::move(client), *prefix, override);
}

// ---- disabled types ----

ClientPtr warpClientWithDisableTypes(ClientPtr client, const Params& params) {
  std::set<uint16_t> types;
  if (isTrue(params, "disable-ipv4")) types.insert(dm::TypeA);
  if (isTrue(params, "disable-ipv6")) types.insert(dm::TypeAAAA);
  static constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (key.compare(0, kPrefix.size(), kPrefix) != 0 || value != "true") continue;
    std::string_view num = std::string_view(key).substr(kPrefix.size());
    unsigned n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The range test must precede the cast to 16 bits, where 65537 would turn into 1, the type of
    // A records. Malformed numbers are skipped silently, as are types the library does not know.
    if (num.empty() || ec != std::errc() || end != num.data() + num.size() || n > 0xFFFF) continue;
    if (dm::IsKnownType(static_cast<uint16_t>(n))) types.insert(static_cast<uint16_t>(n));
  }
  if (types.empty()) return client;
  return std::make_shared<clientWithDisableTypes>(std::move(client), std::move(types));
}

Result<Msg> clientWithDisableTypes::ExchangeContext(const Context& ctx, const Msg& query) {
  for (const auto& q : query.question) {
    // One disabled question is enough to answer the whole query as empty, without asking the
    // wrapped client.
    if (disableTypes_.count(q.qtype)) return handleMsgWithEmptyAnswer(query);
  }
  auto r = dnsClient_->ExchangeContext(ctx, query);
  if (!r.ok()) return r;
  auto strip = [&](std::vector<RR>& sec) {
    // A reply to a permitted question can still carry disabled types, such as addresses in the
    // extra section, so all three sections are filtered.
    std::erase_if(sec, [&](const RR& rr) { return disableTypes_.count(rr.type) != 0; });
  };
  strip(r->answer);
  strip(r->ns);
  strip(r->extra);
  return r;
}

}  // namespace zantor::dns
