/*
 * Chooses which carriers the two directions of a flow use and prepares the flow on them, with one
 * second try. planKestravRoute turns a Mix direction into TCP or UDP by the low bit of
 * kestravRouteMix, so the same session and flow ids give the same plan. prepareKestravRoute then
 * runs the plan's primary route through kestravAttempt and, if that fails and a fallback exists,
 * runs the opposite choice under the next flow id. The duration parser serves the environment
 * setting that bounds the first try.
 */
#include "transport/kestrav/route.h"

#include <cmath>
#include <cstdlib>

#include "runtime/errorf.h"
#include "runtime/scope.h"

namespace zantor::transport::kestrav {

uint64_t kestravRouteMix(std::span<const uint8_t, 16> sessionID, uint32_t flowID) {
  auto le64 = [](const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
  };
  // The id is read byte by byte as two little-endian words, so the result does not depend on the
  // host's byte order. The second word is rotated by 32 bits before the XOR, so two equal halves
  // do not simply cancel out.
  uint64_t a = le64(sessionID.data()), b = le64(sessionID.data() + 8);
  uint64_t x = a ^ (b << 32 | b >> 32) ^ uint64_t(flowID);
  x += 0x9E3779B97F4A7C15ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

KestravRoutePlan planKestravRoute(KestravCarrier uplink, KestravCarrier downlink, uint32_t flowID,
                                  std::span<const uint8_t, 16> sessionID) {
  KestravRoutePlan plan;
  if (uplink != KestravCarrier::Mix && downlink != KestravCarrier::Mix) {
    plan.primary = {uplink, downlink};
    return plan;
  }
  // One bit decides both directions, so two Mix directions share a carrier within a route. For
  // example, uplink Mix and downlink TCP with the bit set give primary UDP/TCP and fallback
  // TCP/TCP: a fixed direction stays the same in both.
  bool udp = kestravRouteMix(sessionID, flowID) & 1;
  KestravCarrier chosen = udp ? KestravCarrier::UDP : KestravCarrier::TCP;
  KestravCarrier other = udp ? KestravCarrier::TCP : KestravCarrier::UDP;
  auto pick = [](KestravCarrier c, KestravCarrier forMix) { return c == KestravCarrier::Mix ? forMix : c; };
  plan.primary = {pick(uplink, chosen), pick(downlink, chosen)};
  plan.fallback = KestravRoute{pick(uplink, other), pick(downlink, other)};
  return plan;
}

uint32_t nextKestravFlowID(const KestravProfile& p, uint32_t id) {
  // The mask wraps the id at the profile's width. With a mask of 0xFFFF, id 0xFFFF becomes
  // 0x10000, is masked to 0, and comes back as 1.
  uint32_t next = (id + 1) & p.flowIDMask;
  return next == 0 ? 1 : next;
}

std::optional<runtime::Duration> parseKestravDuration(std::string_view s) {
  using namespace std::chrono;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero too. Any other number needs a
  // unit, and a lone sign is refused by the empty check that follows.
  if (s == "0") return runtime::Duration::zero();
  if (s.empty()) return std::nullopt;
  // Nanoseconds as a long double: exact for every duration the clock
  // holds, and an overflow shows as a value past the limit.
  long double total = 0;
  // Each round takes one number and its unit and adds them up in nanoseconds: "1m30s" gives 60e9
  // and then 30e9, in total 90e9. Units may come in any order and may repeat.
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      i++;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i] - '0') * scale;
        i++;
        digits = true;
      }
    }
    // A digit on either side of the point is enough, so "1.s" and ".5s" both read, while a lone
    // "." does not.
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double ns;
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      ns = 1e3L;
    } else if (unit == "ms") {
      ns = 1e6L;
    } else if (unit == "s") {
      ns = 1e9L;
    } else if (unit == "m") {
      ns = 60e9L;
    } else if (unit == "h") {
      ns = 3600e9L;
    } else {
      return std::nullopt;
    }
    total += (whole + frac) * ns;
    // Checked in every round and kept just under the int64_t maximum of about 9.22e18, because
    // converting a larger floating value to int64_t is undefined.
    if (total > 9.2e18L) return std::nullopt;
  }
  auto d = duration_cast<runtime::Duration>(nanoseconds(int64_t(total)));
  return neg ? -d : d;
}

Result<runtime::Duration> kestravFallbackTimeout() {
  const char* v = std::getenv("KES_MIX_FALLBACK_TIMEOUT");
  if (!v || !*v) return runtime::Duration(std::chrono::seconds(1));
  auto d = parseKestravDuration(v);
  // The conversion drops fractions of a nanosecond, so "0.5ns" parses as zero and is refused here
  // as well.
  if (!d || *d <= runtime::Duration::zero()) return Error::New("invalid KES_MIX_FALLBACK_TIMEOUT");
  return *d;
}

namespace {

Result<KestravFlow> kestravAttempt(const Context& ctx, runtime::Duration timeout, KestravRoute route, uint32_t flowID,
                                   const KestravLanePreparation& prepare) {
  auto [child, cancelAttempt] = runtime::WithTimeout(ctx, timeout);
  runtime::CancelFunc cancel = cancelAttempt;
  // The child context is cancelled on every return, success included, so a prepared flow must not
  // depend on that context to stay alive.
  auto release = runtime::Defer([&] { cancel(); });
  auto flow = prepare(child, route.up, route.down, flowID);
  if (!flow) return flow.error();
  // A preparation can succeed just as its time runs out. Such a flow is closed here and counted as
  // a failure, so the caller never holds a flow from an expired attempt.
  if (Error e = child.Err()) {
    flow->close();
    return e;
  }
  return flow;
}

}  // namespace

Result<KestravPreparedRoute> prepareKestravRoute(const KestravProfile& p, const Context& ctx,
                                                 const KestravRoutePlan& plan, uint32_t flowID,
                                                 runtime::Duration fallbackTimeout,
                                                 runtime::Duration connectTimeout,
                                                 const KestravLanePreparation& prepare) {
  auto first = kestravAttempt(ctx, plan.fallback ? fallbackTimeout : connectTimeout, plan.primary, flowID, prepare);
  if (first) return KestravPreparedRoute{std::move(first).value(), plan.primary};
  // Once the caller's own context has ended, a second attempt would start with an ended context,
  // so the first error is returned. An expired fallbackTimeout ends only the child context and
  // still lets the fallback run.
  if (!plan.fallback || ctx.Err()) return first.error();
  uint32_t next = nextKestravFlowID(p, flowID);
  auto second = kestravAttempt(ctx, connectTimeout, *plan.fallback, next, prepare);
  if (second) return KestravPreparedRoute{std::move(second).value(), *plan.fallback};
  // Both failures are kept: the second error is the one wrapped, and the first appears as text in
  // its prefix.
  return runtime::Wrapf(second.error(), "{} primary preparation: {}; fallback preparation", p.prefix,
                        first.error());
}

}  // namespace zantor::transport::kestrav
