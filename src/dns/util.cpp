/*
 * Sends one DNS query to several upstreams in parallel, keeps answers in a cache, and turns
 * answers into addresses and log text. The exchange treats SERVFAIL and REFUSED as failures, so
 * another upstream can still win. Cache writes work out a lifetime from the record TTLs; cache
 * reads hand back a copy with its expiry, whose TTLs the caller can then lower with updateMsgTTL.
 * Both cache paths build their key with questionKey and have to keep doing so, or stored answers
 * would not be found.
 */
#include "dns/util.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/picker/picker.h"
#include "platform/echparser/echparser.h"
#include "dns/log.h"
#include "runtime/scope.h"

namespace zantor::dns {

namespace dm = platform::dnsmsg;
using platform::net::IP;

const Error ErrAllDNSRequestsFailed = Error::New("all DNS requests failed");

// ---- parallel exchange ----

BatchResult batchExchange(const Context& ctx, const std::vector<ClientPtr>& clients, const Msg& query) {
  BatchResult out;
  out.cacheable = true;
  auto [fast, fctx] = common::picker::Picker<Msg>::WithTimeout(ctx, DefaultDNSTimeout);
  // Closing cancels the exchanges still running, whichever way we leave.
  auto closePicker = runtime::Defer([fast = fast] { fast->Close(); });

  // Only the log lines use these two; a query without a question leaves them empty and is still
  // sent.
  std::string domain, qtype;
  if (!query.question.empty()) {
    domain = query.question[0].name;
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    qtype = dm::TypeToString(query.question[0].qtype);
  }
  // The attempts may outlive this call, so they share their own copy.
  auto q = std::make_shared<const Msg>(query.Copy());

  for (const auto& client : clients) {
    // Clients earlier in the list have already been started when this one is reached. Its result
    // is returned at once, error or not, and closePicker then cancels the others.
    if (auto* rc = dynamic_cast<rcodeClient*>(client.get())) {
      auto r = rc->ExchangeContext(fctx, *q);
      out.cacheable = false;
      if (r.ok()) {
        out.msg = std::move(*r);
      } else {
        out.err = r.error();
      }
      return out;
    }
    // The task holds the client and the query through shared pointers and copies the strings,
    // because it can still be running after batchExchange has returned.
    fast->Go([client, q, fctx = fctx, domain, qtype]() -> std::pair<Msg, Error> {
      logDebug("[DNS] resolve {} {} from {}", domain, qtype, client->Address());
      auto r = client->ExchangeContext(fctx, *q);
      if (!r.ok()) return {Msg{}, r.error()};
      // Turned into errors so that they cannot win the race. Other codes, such as NXDOMAIN, pass
      // as good answers.
      if (r->hdr.rcode == dm::RcodeServerFailure || r->hdr.rcode == dm::RcodeRefused) {
        return {Msg{}, Error::New("server failure: " + dm::RcodeToString(r->hdr.rcode))};
      }
      logDebug("[DNS] {} --> {} from {}", domain, msgToLogString(*r), client->Address());
      return {std::move(*r), {}};
    });
  }

  if (auto won = fast->Wait()) {
    out.msg = std::move(*won);
    return out;
  }
  // With an empty client list nothing was started, so there is no first error and the bare
  // sentinel is returned.
  if (Error first = fast->Err()) {
    // Both errors are joined as causes, so runtime::Is matches the sentinel as well as the
    // upstream's own error.
    out.err =
        Error::WithCause(fmt::format("{}, first error: {}", ErrAllDNSRequestsFailed.Text(), first.Text()),
                         runtime::Join({ErrAllDNSRequestsFailed, first}));
  } else {
    out.err = ErrAllDNSRequestsFailed;
  }
  return out;
}

// ---- cache ----

std::string questionKey(const std::string& name, uint16_t qtype, uint16_t qclass) {
  return dm::Question{name, qtype, qclass}.String();
}

std::optional<CachedMsg> getMsgFromCache(dnsCache& cache, const std::string& name, uint16_t qtype,
                                         uint16_t qclass) {
  auto got = cache.GetWithExpire(questionKey(name, qtype, qclass));
  // An entry holding a null message counts as a miss.
  if (!got || !got->first) return std::nullopt;
  // The copy lets the caller rewrite TTLs without changing the stored message.
  return CachedMsg{got->first->Copy(), got->second};
}

void putMsgToCache(dnsCache& cache, const std::string& name, uint16_t qtype, uint16_t qclass, const Msg& msg,
                   ExpireTime now) {
  if (qtype == dm::TypeTXT && name.rfind("_acme-challenge.", 0) == 0) {
    logDebug("[DNS] dns cache ignored because of acme challenge for: {}", name);
    return;
  }
  auto copy = std::make_shared<Msg>(msg.Copy());
  // This has to come before the minimum is taken: an OPT record uses its TTL field for flags, and
  // a value of 0 there would keep the whole answer out of the cache.
  std::erase_if(copy->extra, [](const RR& rr) { return rr.type == dm::TypeOPT; });
  uint32_t ttl;
  // Checked before the records, since a SERVFAIL often has none and would otherwise get a TTL of
  // 0.
  if (copy->hdr.rcode == dm::RcodeServerFailure) {
    ttl = 5;
  } else {
    std::vector<const RR*> all;
    for (const auto* sec : {&copy->answer, &copy->ns, &copy->extra}) {
      for (const auto& rr : *sec) all.push_back(&rr);
    }
    // An answer without any records gives 0 here and is dropped below, for example an NXDOMAIN
    // without an SOA.
    ttl = minimalTTL(all);
  }
  if (ttl == 0) return;
  cache.SetWithExpire(questionKey(name, qtype, qclass), std::move(copy), now + std::chrono::seconds(ttl));
}

// ---- TTLs ----

uint32_t minimalTTL(const std::vector<const RR*>& records) {
  if (records.empty()) return 0;
  uint32_t m = records[0]->ttl;
  for (const RR* rr : records) m = std::min(m, rr->ttl);
  return m;
}

uint32_t minimalTTL(const std::vector<RR>& records) {
  if (records.empty()) return 0;
  uint32_t m = records[0].ttl;
  for (const RR& rr : records) m = std::min(m, rr.ttl);
  return m;
}

void updateTTL(std::vector<RR>& records, uint32_t ttl) {
  if (records.empty()) return;
  uint32_t delta = minimalTTL(records) - ttl;  // wraps when ttl is above the minimum
  for (RR& rr : records) {
    // With TTLs 100 and 300 and a target of 30, delta is 70 and the results are 30 and 230.
    uint32_t t = rr.ttl - delta;
    if (t < 1) {
      t = 1;
    } else if (t > rr.ttl) {
      // Reached when delta wrapped: a TTL of 30 with a target of 1000 gives t = 1000, so the
      // record keeps its 30.
      t = rr.ttl;
    }
    rr.ttl = t;
  }
}

void setMsgTTL(Msg& msg, uint32_t ttl) {
  for (auto& rr : msg.answer) rr.ttl = ttl;
  for (auto& rr : msg.ns) rr.ttl = ttl;
  for (auto& rr : msg.extra) {
    if (rr.type != dm::TypeOPT) rr.ttl = ttl;
  }
}

// Each section is measured against its own minimum. With ttl 40, answers of 300 and 60 become 280
// and 40, while a lone authority record of 900 drops to 40.
void updateMsgTTL(Msg& msg, uint32_t ttl) {
  updateTTL(msg.answer, ttl);
  updateTTL(msg.ns, ttl);
  updateTTL(msg.extra, ttl);
}

// ---- answers ----

Msg handleMsgWithEmptyAnswer(const Msg& query) {
  Msg m;
  m.SetReply(query);
  m.hdr.authoritative = true;
  m.hdr.recursionAvailable = true;
  return m;
}

std::vector<IP> msgToIP(const Msg& msg) {
  std::vector<IP> ips;
  for (const auto& rr : msg.answer) {
    if (const auto* a = std::get_if<dm::A>(&rr.data)) {
      ips.push_back(IP::FromBytes(a->addr));
    } else if (const auto* aaaa = std::get_if<dm::AAAA>(&rr.data)) {
      ips.push_back(IP::FromBytes(aaaa->addr).Unmap());
    }
  }
  return ips;
}

std::string msgToHTTPSRRInfo(const Msg& msg) {
  std::vector<std::string> alpn;
  std::string publicName;
  bool havePublicName = false, v4 = false, v6 = false;
  for (const auto& rr : msg.answer) {
    if (rr.type != dm::TypeHTTPS) continue;
    const auto* svcb = std::get_if<dm::SVCB>(&rr.data);
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      if (const auto* a = std::get_if<dm::SvcAlpn>(&p)) {
        // The first non-empty list wins; later records do not add to it.
        if (alpn.empty() && !a->alpn.empty()) alpn = a->alpn;
      } else if (const auto* e = std::get_if<dm::SvcECH>(&p)) {
        if (havePublicName || e->config.empty()) continue;
        auto list = platform::echparser::ParseECHConfigList(e->config);
        // A list that fails to parse leaves havePublicName unset, so a later ECH parameter can
        // still supply the name.
        if (list.ok() && !list->empty()) {
          const auto& pn = (*list)[0].PublicName;
          publicName.assign(pn.begin(), pn.end());
          havePublicName = true;
        }
      } else if (const auto* h4 = std::get_if<dm::SvcIPv4Hint>(&p)) {
        // The hints accumulate over all HTTPS records, unlike alpn and the public name.
        v4 = v4 || !h4->hint.empty();
      } else if (const auto* h6 = std::get_if<dm::SvcIPv6Hint>(&p)) {
        v6 = v6 || !h6->hint.empty();
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (havePublicName) parts.push_back("pn:" + publicName);
  if (v4) parts.push_back("ipv4hint");
  if (v6) parts.push_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string msgToLogString(const Msg& msg) {
  std::string qtype = msg.question.empty() ? "" : dm::TypeToString(msg.question[0].qtype);
  if (!msg.question.empty() && msg.question[0].qtype == dm::TypeHTTPS) {
    return fmt::format("[{}] {}", msgToHTTPSRRInfo(msg), qtype);
  }
  std::vector<std::string> ips;
  for (const auto& ip : msgToIP(msg)) ips.push_back(ip.String());
  return fmt::format("[{}] {}", fmt::join(ips, " "), qtype);
}

}  // namespace zantor::dns
