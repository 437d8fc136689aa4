// Reads arbitrary bytes as WireGuard datagrams from the network. The first
// byte picks the reader: 0 the initiation's decoder and the responder's
// reading of it, 1 the response's decoder and the initiator's reading (of a
// handshake in progress), 2 the cookie reply's decoder and the cookie
// generator, 3 the AmneziaWG classifier (with header junk and ranges set),
// 4 the MAC checks. Short inputs are cut or padded to the message's size
// the way a decoder sees them. Nothing may crash; every reading fails
// cleanly or succeeds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/wireguard/cookie.h"
#include "platform/wireguard/noise.h"
#include "protocol/amneziawg/settings.h"

namespace {

namespace wg = zantor::platform::wireguard;

wg::Identity fixedIdentity(uint8_t seed) {
  wg::Identity id;
  id.priv.fill(seed);
  zantor::platform::crypto::X25519Clamp(id.priv);
  id.pub = zantor::platform::crypto::X25519Public(id.priv);
  return id;
}

struct State {
  wg::Identity initiator = fixedIdentity(1), responder = fixedIdentity(2);
  wg::Handshake inProgress;  // the initiator's, after its initiation
  wg::CookieGenerator generator;
  wg::CookieChecker checker;
  zantor::protocol::amneziawg::Shaper shaper;

  State() {
    inProgress.SetRemoteStatic(initiator, responder.pub);
    zantor::platform::crypto::X25519KeyPair eph;
    eph.priv.fill(3);
    zantor::platform::crypto::X25519Clamp(eph.priv);
    eph.pub = zantor::platform::crypto::X25519Public(eph.priv);
    (void)wg::CreateInitiation(initiator, inProgress, 7, eph, wg::Tai64n{}, 1);
    generator.Init(responder.pub);
    std::vector<uint8_t> msg(wg::kInitiationSize, 0);
    generator.AddMacs(msg, wg::kInitiationMac1);
    checker.Init(responder.pub);
    shaper.BeginConfig();
    for (auto [k, v] : {std::pair{"jc", "2"}, {"s1", "10"}, {"s2", "20"}, {"s4", "3"}, {"h1", "100-200"},
                        {"h2", "300-400"}, {"h4", "500-600"}})
      (void)shaper.DeviceLine(k, v);
    (void)shaper.EndConfig();
  }
};

template <size_t N>
std::array<uint8_t, N> fit(const uint8_t* d, size_t n) {
  std::array<uint8_t, N> a{};
  std::memcpy(a.data(), d, std::min(n, N));
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  if (size == 0) return 0;
  uint8_t mode = data[0] % 5;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  switch (mode) {
    case 0: {
      auto msg = wg::Initiation::Decode(fit<wg::kInitiationSize>(d, n));
      auto c = wg::ReadInitiation(st.responder, msg);
      if (c) {
        wg::Handshake hs;
        hs.SetRemoteStatic(st.responder, c->remoteStatic);
        (void)wg::FinishInitiation(st.responder, hs, *c, msg, zantor::runtime::Now());
      }
      break;
    }
    case 1: {
      auto msg = wg::Response::Decode(fit<wg::kResponseSize>(d, n));
      msg.receiver = 7;
      wg::Handshake hs = st.inProgress;
      if (!wg::ConsumeResponse(st.initiator, hs, msg)) (void)wg::DeriveKeys(hs);
      break;
    }
    case 2: {
      auto msg = wg::CookieReply::Decode(fit<wg::kCookieReplySize>(d, n));
      wg::CookieGenerator g;
      g.Init(st.responder.pub);
      std::vector<uint8_t> sent(wg::kInitiationSize, 0);
      g.AddMacs(sent, wg::kInitiationMac1);
      (void)g.ConsumeReply(msg);
      break;
    }
    case 3: {
      auto ob = st.shaper.Current();
      (void)ob->Classify(std::span(d, n));
      break;
    }
    case 4: {
      std::span<const uint8_t> msg(d, n);
      (void)st.checker.CheckMac1(msg, wg::kInitiationMac1);
      (void)st.checker.CheckMac2(msg, wg::kInitiationMac1, msg.first(std::min<size_t>(n, 6)));
      break;
    }
  }
  return 0;
}
