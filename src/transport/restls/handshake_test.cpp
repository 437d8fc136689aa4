// The client's proof in the ClientHello and the TLS 1.2 eager keys, driven
// through the hooks the TLS client calls.
#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/blake3.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "platform/utls/presets.h"
#include "runtime/context.h"
#include "transport/restls/config.h"
#include "transport/restls/restls.h"

namespace zantor::transport::restls {
namespace {

using platform::crypto::Blake3;
namespace u = platform::utls;
namespace c = u::code;
using u::Bytes;
using u::ByteView;

std::shared_ptr<const Config> config(const char* hint, const char* fp = "") {
  auto r = NewRestlsConfig("example.com", "secret", hint, "", fp);
  EXPECT_TRUE(r);
  return *r;
}

Bytes keyedHash(const Config& cfg, ByteView data) {
  Blake3 h = Blake3::Keyed(std::span<const uint8_t, 32>(cfg.RestlsSecret));
  h.Update(data);
  Bytes out(32);
  h.Finalize(out);
  return out;
}

// A marshalled preset hello with key-share data filled in.
u::ClientHello hello(const u::HelloID& id) {
  u::PresetOptions o;
  o.serverName = "example.com";
  auto h = u::BuildPresetHello(id, o);
  EXPECT_TRUE(h);
  if (auto* ks = h->Find(c::kExtKeyShare))
    for (auto& s : ks->shares)
      if (s.data.empty()) s.data = Bytes(s.group == c::kGroupP256 ? 65 : 32, uint8_t(s.group));
  h->Marshal();
  return std::move(*h);
}

Bytes sessionId(const u::ClientHello& h) {
  return Bytes(h.raw.begin() + 39, h.raw.begin() + 71);
}

TEST(RestlsHandshake, SessionIdForTls13) {
  for (const auto& id : {u::HelloChrome106(), u::HelloFirefox105(), u::HelloSafari16()}) {
    auto cfg = config("tls13");
    auto hooks = NewRestlsHooks(cfg);
    u::ClientHello h = hello(id);
    Bytes before = sessionId(h);
    ASSERT_FALSE(hooks->OnClientHello(h)) << id.Client;
    Bytes sid = sessionId(h);
    // every share in order, GREASE placeholders included
    Bytes fed;
    for (const auto& s : h.Find(c::kExtKeyShare)->shares) {
      fed.push_back(uint8_t(s.group >> 8));
      fed.push_back(uint8_t(s.group));
      fed.insert(fed.end(), s.data.begin(), s.data.end());
    }
    Bytes want = keyedHash(*cfg, fed);
    EXPECT_EQ(Bytes(sid.begin(), sid.begin() + 16), Bytes(want.begin(), want.begin() + 16)) << id.Client;
    EXPECT_EQ(Bytes(sid.begin() + 16, sid.end()), Bytes(before.begin() + 16, before.end())) << id.Client;
  }
}

// TLS 1.2: 11, 11 and 10 bytes of the hashes of the X25519, P-256 and P-384
// keys, or 8 bytes each with a session ticket; the key exchange then uses
// the committed key of the server's curve.
TEST(RestlsHandshake, SessionIdForTls12) {
  for (bool ticket : {false, true}) {
    auto cfg = config("tls12");
    auto hooks = NewRestlsHooks(cfg);
    u::ClientHello h = hello(u::HelloChrome106());
    Bytes tk = {1, 2, 3, 4, 5};
    if (ticket) {
      h.Find(c::kExtSessionTicket)->data = tk;
      h.Marshal();
    }
    ASSERT_FALSE(hooks->OnClientHello(h));
    Bytes sid = sessionId(h);
    std::vector<size_t> bounds = ticket ? std::vector<size_t>{0, 8, 16, 24, 32} : std::vector<size_t>{0, 11, 22, 32};
    size_t i = 0;
    for (uint16_t g : {c::kGroupX25519, c::kGroupP256, c::kGroupP384}) {
      auto k = hooks->EcdheKey(g);
      ASSERT_TRUE(k && *k);
      EXPECT_EQ((*k)->Group(), g);
      EXPECT_EQ((*k)->Public().size(), g == c::kGroupX25519 ? 32u : g == c::kGroupP256 ? 65u : 97u);
      Bytes want = keyedHash(*cfg, (*k)->Public());
      EXPECT_EQ(Bytes(sid.begin() + long(bounds[i]), sid.begin() + long(bounds[i + 1])),
                Bytes(want.begin(), want.begin() + long(bounds[i + 1] - bounds[i])))
          << ticket << " " << g;
      i++;
    }
    if (ticket) {
      Bytes want = keyedHash(*cfg, tk);
      EXPECT_EQ(Bytes(sid.begin() + 24, sid.end()), Bytes(want.begin(), want.begin() + 8));
    }
  }
}

// Hint 13 with a hello that does not offer TLS 1.3 uses the TLS 1.2
// construction, which needs TLS 1.2 listed first.
TEST(RestlsHandshake, Hint13WithoutTls13) {
  for (auto [versions, ok] : {std::pair{std::vector<uint16_t>{0x0303, 0x0302}, true},
                              std::pair{std::vector<uint16_t>{0x0302, 0x0303}, false}}) {
    auto cfg = config("tls13");
    auto hooks = NewRestlsHooks(cfg);
    u::ClientHello h = hello(u::HelloChrome106());
    h.Find(c::kExtSupportedVersions)->values = versions;
    h.Marshal();
    Error e = hooks->OnClientHello(h);
    if (ok) {
      EXPECT_FALSE(e) << e.Text();
      auto k = hooks->EcdheKey(c::kGroupP256);
      EXPECT_TRUE(k && *k);
    } else {
      EXPECT_EQ(e.Text(), "session id should only be generated from pub key and session ticket for TLS 1.2");
    }
  }
}

// A TLS 1.2 server on P-521 gets a fresh key (the session id could not
// commit to one), and later connections present Chrome 106.
TEST(RestlsHandshake, P521MovesLaterConnectionsToChrome) {
  auto cfg = config("tls12", "safari");
  EXPECT_EQ(cfg->ClientID->Load().Client, "Safari");
  auto hooks = NewRestlsHooks(cfg);
  u::ClientHello h = hello(u::HelloSafari16());
  ASSERT_FALSE(hooks->OnClientHello(h));
  auto k = hooks->EcdheKey(c::kGroupP521);
  ASSERT_TRUE(k);
  EXPECT_FALSE(*k);
  auto id = cfg->ClientID->Load();
  EXPECT_EQ(id.Client, "Chrome");
  EXPECT_EQ(id.Version, "106");
}

// Through the TLS client: the hello a Firefox configuration sends over the
// wire is Firefox 105's with the keyed session id; a server that never
// answers ends the handshake with the caller's context error.
TEST(RestlsHandshake, HelloOnTheWireAndContextExpiry) {
  namespace net = platform::net;
  auto cfg = config("tls13", "firefox");
  // A server that takes the hello record and never answers.
  Bytes hello;
  net::nettest::ScriptedPeer server([&hello](net::nettest::PeerSession& s) {
    auto head = s.ReadN(5);
    if (!head) return;
    auto body = s.ReadN(size_t(uint8_t((*head)[3]) << 8 | uint8_t((*head)[4])));
    if (body) hello.assign(body->begin(), body->end());
    s.Drain();  // until the client gives up
  });
  auto raw = net::DialTcp(runtime::Background(), server.Addr());
  ASSERT_TRUE(raw);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(300));
  auto r = NewRestls(ctx, *raw, cfg);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) << r.error().Text();
  (*raw)->Close();
  ASSERT_TRUE(server.WaitFinished(1));

  u::ParsedHello ph;
  ASSERT_TRUE(u::ParseClientHello(hello, ph));
  EXPECT_EQ(ph.cipherSuites.front(), 0x1301);
  EXPECT_EQ(ph.cipherSuites[1], 0x1303);  // Firefox's order
  std::vector<uint16_t> types;
  Bytes fed;
  for (const auto& [t, body] : ph.extensions) {
    types.push_back(t);
    if (t == c::kExtKeyShare)
      for (size_t i = 2; i + 4 <= body.size();) {
        size_t n = size_t(body[i + 2] << 8 | body[i + 3]);
        fed.insert(fed.end(), body.begin() + long(i), body.begin() + long(i + 2));
        fed.insert(fed.end(), body.begin() + long(i + 4), body.begin() + long(i + 4 + n));
        i += 4 + n;
      }
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), c::kExtEch), 0);
  EXPECT_EQ(types.back(), c::kExtPadding);
  Bytes want = keyedHash(*cfg, fed);
  EXPECT_EQ(Bytes(ph.sessionId.begin(), ph.sessionId.begin() + 16), Bytes(want.begin(), want.begin() + 16));
}

}  // namespace
}  // namespace zantor::transport::restls
