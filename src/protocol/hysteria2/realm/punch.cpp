#include "protocol/hysteria2/realm/punch.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "platform/crypto/compare.h"
#include "platform/crypto/random.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"

namespace zantor::protocol::hysteria2::realm {

using runtime::Errorf;

namespace {

// Masks (or unmasks) the bytes after the salt with SHA-256(key ‖ salt).
void punchMask(std::span<uint8_t> rest, std::span<const uint8_t, 32> key, std::span<const uint8_t> salt) {
  uint8_t in[32 + kPunchSaltSize];
  std::memcpy(in, key.data(), 32);
  std::memcpy(in + 32, salt.data(), kPunchSaltSize);
  uint8_t ks[SHA256_DIGEST_LENGTH];
  SHA256(in, sizeof in, ks);
  for (size_t i = 0; i < rest.size(); ++i) rest[i] ^= ks[i % sizeof ks];
}

}  // namespace

std::vector<uint8_t> EncodePunchPacketFrom(uint8_t type, std::span<const uint8_t, 16> nonce,
                                           std::span<const uint8_t, 32> key,
                                           std::span<const uint8_t, kPunchRandomSize> random) {
  size_t padding = (size_t{random[8]} << 8 | random[9]) % (kPunchMaxPadding + 1);
  std::vector<uint8_t> p(kPunchHeaderSize + padding);
  std::memcpy(p.data(), random.data(), kPunchSaltSize);
  std::memcpy(p.data() + 8, kPunchMagic.data(), kPunchMagic.size());
  p[16] = type;
  std::memcpy(p.data() + 17, nonce.data(), nonce.size());
  std::memcpy(p.data() + kPunchHeaderSize, random.data() + 10, padding);
  punchMask(std::span(p).subspan(kPunchSaltSize), key, std::span(p).first(kPunchSaltSize));
  return p;
}

Result<std::vector<uint8_t>> EncodePunchPacket(uint8_t type, std::span<const uint8_t, 16> nonce,
                                               std::span<const uint8_t, 32> key) {
  std::array<uint8_t, kPunchRandomSize> random;
  // Probes go out ten times a second to up to some dozens of addresses:
  // the per-thread keystream, not a system call per packet.
  platform::crypto::FastRandomBytes(random);
  return EncodePunchPacketFrom(type, nonce, key, random);
}

Result<uint8_t> DecodePunchPacket(std::span<const uint8_t> packet, std::span<const uint8_t, 16> nonce,
                                  std::span<const uint8_t, 32> key) {
  if (packet.size() < kPunchHeaderSize) return Error::New("packet too short");
  if (packet.size() > kPunchMaxSize) return Error::New("packet too long");
  // Only the fixed head needs unmasking; the padding plays no part.
  uint8_t head[kPunchHeaderSize - kPunchSaltSize];
  std::memcpy(head, packet.data() + kPunchSaltSize, sizeof head);
  punchMask(head, key, packet.first(kPunchSaltSize));
  // The head came out of the key's keystream: a compare that stops at the
  // first differing byte would tell a forger, by its timing, how much of
  // the keystream (and then of the nonce) it had guessed.
  if (!platform::crypto::ConstantTimeEqual(kPunchMagic, std::span<const uint8_t>(head, kPunchMagic.size())))
    return Error::New("magic mismatch");
  uint8_t type = head[8];
  if (type != kPunchProbe && type != kPunchAnswer) return Errorf("unknown punch type: {}", type);
  if (!platform::crypto::ConstantTimeEqual(nonce, std::span<const uint8_t>(head + 9, nonce.size())))
    return Error::New("nonce mismatch");
  return type;
}

std::vector<AddrPort> CandidatePunchAddrs(const std::vector<AddrPort>& peer) {
  std::vector<AddrPort> out;
  std::set<AddrPort> seen;
  for (const auto& a : peer) {
    if (!a.ip.IsValid() || a.port == 0 || !seen.insert(a).second) continue;
    out.push_back(a);
  }
  // A NAT that gives each new destination the next port (or one a few
  // above) shows its mapping as close ports: probe the gaps and the few
  // ports above, where our probes' mappings are likely to land.
  std::vector<IP> order;
  std::map<IP, std::vector<uint16_t>> ports;
  for (const auto& a : out) {
    if (!a.ip.Is4()) continue;
    auto& v = ports[a.ip];
    if (v.empty()) order.push_back(a.ip);
    v.push_back(a.port);
  }
  for (const IP& ip : order) {
    auto& v = ports[ip];
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (v.size() < 2) continue;
    bool close = true;
    for (size_t i = 1; i < v.size(); ++i) close = close && v[i] - v[i - 1] <= 4;
    if (!close) continue;
    int added = 0;
    uint32_t hi = std::min<uint32_t>(uint32_t{v.back()} + 4, 65535);
    for (uint32_t p = v.front(); p <= hi && added < 32; ++p) {
      AddrPort c{ip, static_cast<uint16_t>(p)};
      if (seen.insert(c).second) {
        out.push_back(c);
        ++added;
      }
    }
  }
  return out;
}

Result<PunchResult> Punch(const Context& ctx, const PacketConnPtr& conn, const std::vector<AddrPort>& peer,
                          const PunchMetadata& meta) {
  auto cands = CandidatePunchAddrs(peer);
  if (cands.empty()) return Error::New("no compatible peer addresses");
  auto [pctx, cancel] = runtime::WithTimeout(ctx, kPunchTimeout);
  auto cleanup = runtime::Defer([&, cancel = cancel] {
    conn->SetReadDeadline(runtime::kNoDeadline);
    cancel();
  });
  auto send = [&](uint8_t type, const AddrPort& to) {
    // A failed probe is no reason to stop: another candidate or the next
    // round may get through.
    auto p = EncodePunchPacket(type, meta.Nonce, meta.ObfuscationKey);
    if (p) (void)conn->WriteTo(*p, platform::net::Addr::Udp(to));
  };
  std::vector<uint8_t> buf(kPunchMaxSize);
  runtime::TimePoint nextSend = runtime::Now();
  while (!pctx.Err()) {
    if (runtime::Now() >= nextSend) {
      for (const auto& c : cands) send(kPunchProbe, c);
      nextSend = runtime::Now() + kPunchInterval;
    }
    (void)conn->SetReadDeadline(std::min(nextSend, pctx.Deadline()));
    auto r = conn->ReadFrom(buf);
    if (r.err) {
      if (r.err.IsTimeout()) continue;
      return Error::Wrap(r.err, "punch read");
    }
    if (!r.addr.IsIP()) continue;
    AddrPort from{r.addr.addrPort.ip.Unmap(), r.addr.addrPort.port};
    auto type = DecodePunchPacket(std::span(buf).first(r.n), meta.Nonce, meta.ObfuscationKey);
    if (!type) continue;
    if (*type == kPunchProbe) send(kPunchAnswer, from);
    return PunchResult{from, *type};
  }
  return Error::Wrap(pctx.Err(), "punch timeout");
}

}  // namespace zantor::protocol::hysteria2::realm
