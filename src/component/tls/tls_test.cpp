/*
 * Checks the fingerprint table, the configuration conversion, the two ClientHello edits and the
 * state reader without a real handshake. Clients are built over a socket pair whose far end is
 * closed, so the tests build a hello and inspect it both as a structure and as the raw bytes
 * parsed back. The configuration test calls the wrapped callbacks directly with hand-made states
 * and compares what the standard hooks receive. An Error counts as true when it holds a failure,
 * so EXPECT_FALSE and ASSERT_FALSE around a call that returns one mean that it must succeed.
 */
#include "component/tls/tls.h"

#include <gtest/gtest.h>

#include <set>

#include "log/log.h"
#include "platform/tls/tlstest/tlstest.h"
#include "platform/utls/test_support.h"

namespace zantor::component::tls {
namespace {

namespace utls = platform::utls;
namespace stdtls = platform::tls;
namespace code = platform::utls::code;

// The peer end is closed at once because building a hello does no I/O; a client from here cannot
// go on to a handshake. The server name is overwritten, so whatever cfg carried for it is lost.
std::shared_ptr<UConn> newClient(const HelloID& id, utls::Config cfg = {}) {
  auto [conn, peer] = utls::testing::SocketPair();
  ::close(peer);
  cfg.serverName = "example.com";
  return UConn::UClient(conn, cfg, id);
}

// The extensions of the bytes that would be sent, by type.
std::map<uint16_t, utls::Bytes> sentExtensions(UConn& c) {
  // The hello must have been built before this, since raw is read as it stands. Parsing the bytes
  // again catches an edit that changed the structure but was never written out. The map sorts by
  // type, so it says nothing about the order on the wire.
  utls::ParsedHello p;
  EXPECT_TRUE(utls::ParseClientHello(c.Hello().raw, p));
  std::map<uint16_t, utls::Bytes> out;
  for (auto& [t, body] : p.extensions) out[t] = body;
  return out;
}

TEST(GetFingerprint, EachNameGivesABuildablePresetAndOthersNone) {
  // Each row is the configured name, then the preset's client and version. Several names share one
  // preset: "firefox" and "firefox120" both give Firefox 120.
  const std::pair<std::string, std::pair<std::string, std::string>> table[] = {
      {"chrome", {"Chrome", "133"}},
      {"firefox", {"Firefox", "120"}},
      {"safari", {"Safari", "16.0"}},
      {"ios", {"iOS", "14"}},
      {"android", {"Android", "11"}},
      {"edge", {"Edge", "85"}},
      {"360", {"360Browser", "7.5"}},
      {"qq", {"QQBrowser", "11.1"}},
      {"chrome120", {"Chrome", "120"}},
      {"firefox120", {"Firefox", "120"}},
      {"safari16", {"Safari", "16.0"}},
      {"chrome_psk", {"Chrome", "100_PSK"}},
      {"chrome_psk_shuffle", {"Chrome", "106"}},
      {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK"}},
      {"chrome_pq", {"Chrome", "115_PQ"}},
      {"chrome_pq_psk", {"Chrome", "115_PQ_PSK"}},
  };
  for (const auto& [name, want] : table) {
    SCOPED_TRACE(name);
    auto [id, ok] = GetFingerprint(name);
    ASSERT_TRUE(ok);
    EXPECT_EQ(id.Client, want.first);
    EXPECT_EQ(id.Version, want.second);
    // A fixed preset carries no seed; the "randomized" test below expects one.
    EXPECT_FALSE(id.Seed);
    // Every entry names a preset the client can build.
    auto c = newClient(id);
    EXPECT_FALSE(c->BuildHandshakeState());
  }
  // "Chrome" and "chrome " pin down that names are matched exactly, with neither case folding nor
  // trimming.
  for (std::string name : {"", "none", "Chrome", "chrome "}) {
    auto [id, ok] = GetFingerprint(name);
    EXPECT_FALSE(ok) << name;
    EXPECT_TRUE(id.Empty()) << name;
  }
}

TEST(GetFingerprint, OnlyAnUnknownNameWarns) {
  // Subscribe before the calls, or the warning could be published with nobody listening. The
  // deadline on Recv turns a missing warning into a failure instead of a hang.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  GetFingerprint("");
  GetFingerprint("none");
  GetFingerprint("Chrome");
  log::Event e;
  // "" and "none" published nothing, so the first event is the warning.
  ASSERT_EQ((*sub)->Recv(e, runtime::DeadlineAfter(std::chrono::seconds(5))), runtime::ChanStatus::Ok);
  EXPECT_EQ(e.LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(e.Payload, "wrong clientFingerprint:Chrome");
  log::Unsubscribe(*sub);
}

// The pick may differ from one run to the next, so the test accepts any of the four clients and
// then requires later calls to repeat the first answer.
TEST(GetFingerprint, RandomIsDrawnOnceAmongTheFour) {
  auto [first, ok] = GetFingerprint("random");
  ASSERT_TRUE(ok);
  std::set<std::string> allowed{"Chrome", "Safari", "iOS", "Firefox"};
  EXPECT_TRUE(allowed.count(first.Client)) << first.Client;
  // A fresh draw on each call would be very unlikely to agree twenty times in a row, so the loop
  // tells a remembered choice from a new one.
  for (int i = 0; i < 20; ++i) {
    auto [again, ok2] = GetFingerprint("random");
    EXPECT_EQ(again.Client, first.Client);
    EXPECT_EQ(again.Version, first.Version);
  }
}

TEST(GetFingerprint, RandomizedHasOneSeedAndAlwaysOffersTls13) {
  auto [a, ok] = GetFingerprint("randomized");
  ASSERT_TRUE(ok);
  EXPECT_EQ(a.Client, "Randomized");
  EXPECT_EQ(a.Version, "0");
  ASSERT_TRUE(a.Seed);
  EXPECT_EQ(a.Seed->size(), 32u);
  ASSERT_TRUE(a.weights);
  EXPECT_EQ(a.weights->tls13, 1.0);
  EXPECT_EQ(a.weights->p256OnlyShare, 0.0);
  EXPECT_EQ(a.weights->alpn, utls::DefaultWeights().alpn);
  // The seeds are compared by content, so a second call must return the same 32 bytes and not
  // merely another seed of that length.
  auto [b, ok2] = GetFingerprint("randomized");
  EXPECT_EQ(*a.Seed, *b.Seed);
  auto c = newClient(a);
  ASSERT_FALSE(c->BuildHandshakeState());
  // The weights above are only inputs. The built hello shows their effect: TLS 1.3 is offered and
  // the first key share is not P-256.
  EXPECT_TRUE(c->Hello().Offers13());
  auto shares = c->Hello().Find(code::kExtKeyShare);
  ASSERT_TRUE(shares);
  ASSERT_FALSE(shares->shares.empty());
  EXPECT_NE(shares->shares.front().group, code::kGroupP256);
}

// Runs the conversion twice. With the optional settings unset, the results must be unset too,
// because a wrapper around an empty callback would look set to the client. With them filled, each
// wrapper is called to see that arguments and results pass through.
TEST(UConfig, CopiesSettingsAndWrapsOnlyTheCallbacksThatAreSet) {
  stdtls::Config plain;
  plain.serverName = "a.example";
  plain.nextProtos = {"h2", "http/1.1"};
  plain.insecureSkipVerify = true;
  plain.minVersion = stdtls::VersionTLS13;
  plain.maxVersion = stdtls::VersionTLS13;
  auto u = UConfig(plain);
  EXPECT_EQ(u->serverName, "a.example");
  EXPECT_EQ(u->nextProtos, plain.nextProtos);
  EXPECT_TRUE(u->insecureSkipVerify);
  EXPECT_EQ(u->minVersion, stdtls::VersionTLS13);
  EXPECT_EQ(u->maxVersion, stdtls::VersionTLS13);
  EXPECT_FALSE(u->verifier);  // no pool: the system store, as with the standard client
  EXPECT_FALSE(u->verifyConnection);
  EXPECT_FALSE(u->getClientCertificate);
  EXPECT_FALSE(u->encryptedClientHelloRejectionVerify);
  EXPECT_FALSE(u->time);
  EXPECT_TRUE(u->encryptedClientHelloConfigList.empty());

  // A real certificate is needed because the conversion parses the peer's DER; arbitrary bytes
  // would not give a certificate to compare.
  stdtls::tlstest::CertRequest certReq;
  certReq.commonName = "leaf";
  certReq.dnsNames = {"a.example"};
  auto leaf = stdtls::tlstest::Make(certReq);
  stdtls::Config full = plain;
  // The pool is empty but not null, and that is enough for a verifier to be installed.
  full.rootCAs = stdtls::CertPool::New();
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1234));
  full.time = [fixed] { return fixed; };
  stdtls::ConnectionState seen;
  // The hook both records its argument and refuses, so one call checks the converted state going
  // in and the error coming back.
  full.verifyConnection = [&](const stdtls::ConnectionState& s) {
    seen = s;
    return runtime::Error::New("refused by hook");
  };
  auto kp = std::make_shared<stdtls::KeyPair>();
  kp->chain = {leaf.cert};
  full.getClientCertificate = [kp]() -> Result<std::shared_ptr<const stdtls::KeyPair>> { return kp; };
  full.encryptedClientHelloConfigList = {0, 3, 1, 2, 3};
  std::string rejectedFor;
  full.encryptedClientHelloRejectionVerify = [&](const stdtls::ConnectionState& s) {
    rejectedFor = s.serverName;
    return runtime::Error();
  };
  u = UConfig(full);
  EXPECT_EQ(u->encryptedClientHelloConfigList, full.encryptedClientHelloConfigList);
  EXPECT_TRUE(u->verifier);
  ASSERT_TRUE(u->time);
  EXPECT_EQ(u->time(), fixed);

  ASSERT_TRUE(u->verifyConnection);
  utls::ConnectionState us;
  us.version = code::kVersion13;
  // The fingerprinting side holds the suite as a number and the standard side as its name: 0x1301
  // must arrive as TLS_AES_128_GCM_SHA256.
  us.cipherSuite = 0x1301;
  us.negotiatedProtocol = "h2";
  us.serverName = "a.example";
  us.handshakeComplete = true;
  us.echAccepted = true;
  us.peerCertificates = {leaf.cert.Der()};
  auto err = u->verifyConnection(us);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "refused by hook");
  EXPECT_EQ(seen.version, stdtls::VersionTLS13);
  EXPECT_EQ(seen.cipherSuite, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(seen.negotiatedProtocol, "h2");
  EXPECT_EQ(seen.serverName, "a.example");
  EXPECT_TRUE(seen.echAccepted);
  ASSERT_TRUE(u->encryptedClientHelloRejectionVerify);
  // Changing the name between the two calls proves that the rejection hook gets the state passed
  // to it, not the one from the earlier call. Its empty Error must come back as success.
  us.serverName = "public.example";
  EXPECT_FALSE(u->encryptedClientHelloRejectionVerify(us));
  EXPECT_EQ(rejectedFor, "public.example");
  ASSERT_EQ(seen.peerCertificates.size(), 1u);
  EXPECT_EQ(seen.peerCertificates[0].Der(), leaf.cert.Der());

  ASSERT_TRUE(u->getClientCertificate);
  auto got = u->getClientCertificate(utls::CertificateRequestInfo{});
  ASSERT_TRUE(got);
  // Comparing pointers, not contents, requires the wrapper to hand on the same key pair. The
  // request info is dropped, as the standard callback takes no argument.
  EXPECT_EQ(got->get(), kp.get());
}

TEST(HandshakeStateEdits, WebsocketForcesHttp11) {
  auto chrome = newClient(utls::HelloChrome133());
  ASSERT_FALSE(BuildWebsocketHandshakeState(*chrome));
  auto* alpn = chrome->Hello().Find(code::kExtAlpn);
  ASSERT_TRUE(alpn);
  EXPECT_EQ(alpn->protocols, std::vector<std::string>{"http/1.1"});
  // The edit reached the bytes: length 9, one protocol of 8 bytes.
  utls::Bytes want{0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  EXPECT_EQ(sentExtensions(*chrome)[code::kExtAlpn], want);

  // The second case starts from a hello without ALPN, so the edit has to add the extension instead
  // of changing one. The hello is built first to confirm that it is absent, which also covers
  // editing a hello that already exists.
  auto seed = utls::NewPresetSeed();
  ASSERT_TRUE(seed);
  auto noAlpn = newClient(utls::HelloRandomizedNoALPN(*seed));
  ASSERT_FALSE(noAlpn->BuildHandshakeState());
  ASSERT_FALSE(noAlpn->Hello().Find(code::kExtAlpn));
  ASSERT_FALSE(BuildWebsocketHandshakeState(*noAlpn));
  EXPECT_EQ(noAlpn->Hello().extensions.back().type, code::kExtAlpn);
  EXPECT_EQ(sentExtensions(*noAlpn)[code::kExtAlpn], want);
}

TEST(HandshakeStateEdits, RemovingTheHybridGroupLeavesX25519) {
  auto c = newClient(utls::HelloChrome133());
  ASSERT_FALSE(c->BuildHandshakeState());
  auto* groups = c->Hello().Find(code::kExtSupportedGroups);
  ASSERT_TRUE(groups);
  ASSERT_NE(std::find(groups->values.begin(), groups->values.end(), code::kGroupX25519MLKEM768),
            groups->values.end());
  // Taken before the edit, so the expected list is the preset's own order with just the hybrid
  // group missing; a reordering would fail as well.
  std::vector<uint16_t> wantGroups;
  for (auto g : groups->values)
    if (g != code::kGroupX25519MLKEM768) wantGroups.push_back(g);

  ASSERT_FALSE(BuildRemovedX25519MLKEM768HandshakeState(*c));
  // Look the extension up again, as the pointer from before the edit may no longer be valid.
  groups = c->Hello().Find(code::kExtSupportedGroups);
  EXPECT_EQ(groups->values, wantGroups);
  auto* shares = c->Hello().Find(code::kExtKeyShare);
  ASSERT_TRUE(shares);
  std::vector<uint16_t> shareGroups;
  for (const auto& s : shares->shares)
    if (!utls::IsGrease(s.group)) shareGroups.push_back(s.group);
  EXPECT_EQ(shareGroups, std::vector<uint16_t>{code::kGroupX25519});
  // The private keys must shrink with the shares: one X25519 share left means one X25519 key.
  ASSERT_EQ(c->KeyShareKeys().size(), 1u);
  EXPECT_EQ(c->KeyShareKeys()[0]->Group(), code::kGroupX25519);
  // The sent bytes agree: no 0x11EC anywhere in the groups list.
  auto sent = sentExtensions(*c)[code::kExtSupportedGroups];
  // Skips the two-byte list length, then reads big-endian pairs. A body of 00 04 00 1D 00 17 gives
  // 0x001D at i = 2 and 0x0017 at i = 4.
  for (size_t i = 2; i + 1 < sent.size(); i += 2) EXPECT_NE(sent[i] << 8 | sent[i + 1], 0x11ec);
}

// A bare socket is neither kind of TLS connection, so the default state comes back instead of an
// error.
TEST(GetTLSConnectionState, PlainConnectionGivesAnEmptyState) {
  auto [conn, peer] = utls::testing::SocketPair();
  ::close(peer);
  auto s = GetTLSConnectionState(conn);
  EXPECT_EQ(s.version, 0);
  EXPECT_FALSE(s.handshakeComplete);
  EXPECT_TRUE(s.peerCertificates.empty());
}

}  // namespace
}  // namespace zantor::component::tls
