/*
 * Tests the parts of the MASQUE adapter that work without a network: how local prefixes are read
 * from the options, and which maps the parser builds or refuses. Adapters are made from JSON by
 * masqueFromMap, which fills in a valid EC key pair generated once for the run unless a test
 * passes its own. No test dials, so no tunnel is built.
 */
#include "adapter/outbound/masque.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "adapter/outbound/parse.h"
#include "platform/encoding/base64.h"
#include "platform/json/reader.h"

namespace zantor::adapter::outbound {
namespace {

// A fresh P-256 key: the SEC 1 private key and the PKIX public key, base64.
std::pair<std::string, std::string> ecKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  // The get0 call lends a pointer that still belongs to k, so only k is freed at the end.
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(k);
  // A null output pointer makes the i2d call allocate the buffer itself, which is why it is
  // released with OPENSSL_free after encoding.
  unsigned char* priv = nullptr;
  int n = i2d_ECPrivateKey(const_cast<EC_KEY*>(ec), &priv);
  unsigned char* pub = nullptr;
  int m = i2d_PUBKEY(k, &pub);
  std::string a = platform::encoding::StdBase64.Encode(std::span<const uint8_t>(priv, size_t(n)));
  std::string b = platform::encoding::StdBase64.Encode(std::span<const uint8_t>(pub, size_t(m)));
  OPENSSL_free(priv);
  OPENSSL_free(pub);
  EVP_PKEY_free(k);
  return {a, b};
}

// extra is appended after the last field, so it must be empty or begin with a comma. An empty priv
// or pub means the shared generated key, so a test replaces only the key it wants to be wrong.
Result<std::shared_ptr<Masque>> masqueFromMap(const std::string& extra, std::string priv = "", std::string pub = "") {
  static const auto keys = ecKey();
  std::string json = R"({"name":"m","server":"192.0.2.1","port":443,"private-key":")" +
                     (priv.empty() ? keys.first : priv) + R"(","public-key":")" + (pub.empty() ? keys.second : pub) +
                     "\"" + extra + "}";
  auto v = platform::json::ReadValue(json);
  if (!v) return v.error();
  auto a = ParseMasque(*v->AsMap(), BasicOption{});
  if (!a) return a.error();
  // The parser returns the general adapter pointer; the cast gives the tests access to Masque's
  // own accessors, such as DeviceMTU and Tunnels.
  return std::dynamic_pointer_cast<Masque>(*a);
}

TEST(MasqueAdapter, LocalPrefixes) {
  struct Case {
    std::string ip, ipv6, want, err;
  } cases[] = {
      {"172.16.0.2", "", "172.16.0.2/32", ""},
      {"10.0.0.2/24", "", "10.0.0.2/24", ""},
      {"", "2001:db8::2", "2001:db8::2/128", ""},
      {"172.16.0.2", "2001:db8::2/64", "172.16.0.2/32 2001:db8::2/64", ""},
      {"", "", "", "missing local address"},
      {"300.1.1.1", "", "", "ip address parse error: netip.ParsePrefix(\"300.1.1.1/32\"): invalid prefix"},
      {"", "zz::1", "", "ipv6 address parse error: netip.ParsePrefix(\"zz::1/128\"): invalid prefix"},
  };
  for (const auto& c : cases) {
    MasqueOption o;
    o.Ip = c.ip;
    o.Ipv6 = c.ipv6;
    auto p = o.Prefixes();
    if (!c.err.empty()) {
      EXPECT_EQ(p.ok() ? "" : p.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    std::string got;
    // Joins the prefixes with single spaces in the order returned, so the comparison checks the
    // order as well as the values.
    for (const auto& [ip, bits] : *p) got += (got.empty() ? "" : " ") + ip.String() + "/" + std::to_string(bits);
    EXPECT_EQ(got, c.want);
  }
}

TEST(MasqueAdapter, NeedsALocalAddressAndECDSAKeys) {
  auto a = masqueFromMap(R"(,"ip":"172.16.0.2")");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->DeviceMTU(), 1280u);
  EXPECT_TRUE((*a)->IsL3Protocol(Metadata{}));
  EXPECT_EQ((*a)->Tunnels(), 0);  // nothing dialled yet
  (*a)->Close();
  auto m = masqueFromMap(R"(,"ip":"172.16.0.2","mtu":1400)");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->DeviceMTU(), 1400u);
  (*m)->Close();
  // Each case breaks one thing and leaves the rest valid, so the intended check is the one
  // reached. "%%%" is not base64, while "AAAA" decodes to three bytes that are no DER key and so
  // fails one step later. The last two cases have good keys, since those are checked before
  // prefixes and MTU.
  struct Case {
    std::string extra, priv, pub, err;
  } cases[] = {
      {R"(,"ip":"172.16.0.2")", "%%%", "", "failed to decode private key"},
      {R"(,"ip":"172.16.0.2")", "AAAA", "", "failed to parse private key"},
      {R"(,"ip":"172.16.0.2")", "", "AAAA", "failed to parse public key"},
      {"", "", "", "missing local address"},
      {R"(,"ip":"172.16.0.2","mtu":-1)", "", "", "masque mtu -1 out of range"},
  };
  for (const auto& c : cases) {
    auto b = masqueFromMap(c.extra, c.priv, c.pub);
    ASSERT_FALSE(b) << c.extra;
    // Compares only the beginning of the text, because the decoding errors go on with details from
    // the base64 decoder.
    EXPECT_EQ(b.error().Text().rfind(c.err, 0), 0u) << b.error().Text();
  }
  // A key of another algorithm.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char* pub = nullptr;
  int n = i2d_PUBKEY(ed, &pub);
  std::string edPub = platform::encoding::StdBase64.Encode(std::span<const uint8_t>(pub, size_t(n)));
  OPENSSL_free(pub);
  EVP_PKEY_free(ed);
  auto e = masqueFromMap(R"(,"ip":"172.16.0.2")", "", edPub);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "failed to assert public key as ECDSA");
}

}  // namespace
}  // namespace zantor::adapter::outbound
