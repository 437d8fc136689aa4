// Message functions of the DNS client: the parallel exchange over several
// upstreams, cache reads and writes with TTL bookkeeping, and what the
// resolver and its log read out of answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dns/cache.h"
#include "dns/client.h"
#include "platform/dnsmsg/msg.h"
#include "platform/net/addr.h"

namespace zantor::dns {

using platform::dnsmsg::RR;

// The engine's default DNS timeout.
inline constexpr std::chrono::seconds DefaultDNSTimeout{5};

// "all DNS requests failed": every upstream of a parallel exchange failed.
extern const Error ErrAllDNSRequestsFailed;

struct BatchResult {
  Msg msg;
  bool cacheable = false;
  Error err;
};

// Asks every client at once and keeps the first good answer; SERVFAIL and
// REFUSED answers count as failures of their client. A bare response-code
// client answers in the calling task, at once and not cacheable. With no
// good answer the error is "all DNS requests failed", followed by
// ", first error: " and the earliest failure when there was one.
BatchResult batchExchange(const Context& ctx, const std::vector<ClientPtr>& clients, const Msg& query);

// The cache key of a question.
std::string questionKey(const std::string& name, uint16_t qtype, uint16_t qclass);

struct CachedMsg {
  Msg msg;  // a private copy
  ExpireTime expires;
};
std::optional<CachedMsg> getMsgFromCache(dnsCache& cache, const std::string& name, uint16_t qtype,
                                         uint16_t qclass);
// Stores a copy of msg without OPT records for its smallest TTL (5 seconds
// for SERVFAIL); TTL 0 and ACME challenge TXT answers are not stored. now is
// the current time (a parameter so tests can drive the clock).
void putMsgToCache(dnsCache& cache, const std::string& name, uint16_t qtype, uint16_t qclass, const Msg& msg,
                   ExpireTime now = std::chrono::system_clock::now());

uint32_t minimalTTL(const std::vector<const RR*>& records);
uint32_t minimalTTL(const std::vector<RR>& records);
// Lowers the TTLs so the smallest becomes ttl (1 when ttl is 0); the others
// drop by the same amount, to no less than 1, and no TTL ever rises.
void updateTTL(std::vector<RR>& records, uint32_t ttl);
// Every TTL of the answer and authority sections, and of the additional
// section except OPT records, becomes ttl.
void setMsgTTL(Msg& msg, uint32_t ttl);
// updateTTL on each section separately.
void updateMsgTTL(Msg& msg, uint32_t ttl);

// A reply to query with an empty answer, authoritative and recursion
// available set.
Msg handleMsgWithEmptyAnswer(const Msg& query);

// The A and AAAA addresses of the answer section, IPv4-mapped addresses
// made plain IPv4.
std::vector<platform::net::IP> msgToIP(const Msg& msg);
// "alpn:h3,h2;pn:public.example;ipv4hint;ipv6hint", with only the present
// items, from the HTTPS records of the answer.
std::string msgToHTTPSRRInfo(const Msg& msg);
std::string msgToLogString(const Msg& msg);

}  // namespace zantor::dns
