/*
 * Runs the realm control client against a local ControlServer that replies with a prepared HTTP
 * answer. The success cases check both directions: the request the server captured and the
 * addresses and metadata decoded from its reply. The failure cases check the error text and
 * whether a StatusError can be found in the chain. The remaining tests cover construction,
 * cancellation, random punch metadata and the joining of errors.
 */
#include "protocol/hysteria2/realm/control.h"

#include <gtest/gtest.h>

#include <mutex>

#include "protocol/hysteria2/realm/fake_control_test.h"

namespace {

namespace realm = zantor::protocol::hysteria2::realm;
namespace http = zantor::platform::http;
namespace net = zantor::platform::net;
using zantor::protocol::hysteria2::realm::realmtest::ControlServer;
using zantor::protocol::hysteria2::realm::realmtest::PlainClient;
using zantor::protocol::hysteria2::realm::realmtest::HTTPAnswer;
using zantor::runtime::Background;

// Every byte differs within its array, so a shifted or reordered one shows. The key runs from 0xe0
// to 0xff without wrapping.
realm::PunchMetadata testMeta() {
  realm::PunchMetadata m;
  for (size_t i = 0; i < 16; ++i) m.Nonce[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 32; ++i) m.ObfuscationKey[i] = static_cast<uint8_t>(0xe0 + i);
  return m;
}

// These are the hex forms of the arrays in testMeta and must change together with it.
const std::string kNonceHex = "000102030405060708090a0b0c0d0e0f";
const std::string kObfsHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(ControlClient, RequestAndAnswer) {
  // The "extra" key checks that unknown keys in an answer are skipped.
  std::string ok = R"({"addresses":["203.0.113.5:40000","[2001:db8::1]:443"],"nonce":")" + kNonceHex +
                   R"(","obfs":")" + kObfsHex + R"(","extra":1})";
  // All trailing slashes must go, or the path would start with "//v1". The last realm id must stay
  // one path segment, so its slash becomes %2F instead of splitting it.
  struct Case {
    const char* name;
    std::string suffix;  // after the server's URL
    std::string token;
    std::string realmID;
    std::string wantPath;
  } cases[] = {
      {"plain", "", "t0k", "home", "/v1/home/connect"},
      {"trailing slashes", "//", "t0k", "home", "/v1/home/connect"},
      {"slash and blank escaped", "/", "", "a/b c?;,", "/v1/a%2Fb%20c%3F%3B%2C/connect"},
  };
  for (const auto& c : cases) {
    // A fresh server per case means Head and Body can only hold that case's request.
    ControlServer srv(HTTPAnswer(200, ok));
    auto cc = realm::NewControlClient(srv.URL() + c.suffix, c.token, PlainClient());
    ASSERT_TRUE(cc.ok()) << c.name;
    std::vector<net::AddrPort> mine{*net::AddrPort::Parse("198.51.100.1:1000"), *net::AddrPort::Parse("[::1]:7")};
    auto r = (*cc)->Connect(Background(), c.realmID, mine, testMeta());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(srv.Head().substr(0, srv.Head().find("\r\n")), "POST " + c.wantPath + " HTTP/1.1") << c.name;
    EXPECT_NE(srv.Head().find("Content-Type: application/json\r\n"), std::string::npos) << c.name;
    // The header must be there exactly when a token is set; an empty token sends none.
    EXPECT_EQ(srv.Head().find("Authorization") != std::string::npos, !c.token.empty()) << c.name;
    if (!c.token.empty()) { EXPECT_NE(srv.Head().find("Authorization: Bearer t0k\r\n"), std::string::npos); }
    // The body is compared as text, which also fixes the order of the keys.
    EXPECT_EQ(srv.Body(), R"({"addresses":["198.51.100.1:1000","[::1]:7"],"nonce":")" + kNonceHex +
                              R"(","obfs":")" + kObfsHex + R"("})")
        << c.name;
    ASSERT_EQ(r->Addresses.size(), 2u);
    EXPECT_EQ(r->Addresses[0].String(), "203.0.113.5:40000");
    EXPECT_EQ(r->Addresses[1].String(), "[2001:db8::1]:443");
    EXPECT_EQ(r->PunchMetadata, testMeta());
  }
}

TEST(ControlClient, FailedAnswers) {
  std::string big(70000, 'x');
  // A valid error record cut by the read limit is no record at all.
  std::string longError = R"({"error":"e","message":")" + big + R"("})";
  // Starts with a comma and closes the object, so it completes an answer that so far holds only
  // its addresses.
  std::string meta = R"(,"nonce":")" + kNonceHex + R"(","obfs":")" + kObfsHex + R"("})";
  // Eight MiB of blanks inside an empty list is still valid JSON, so only the size limit can
  // refuse this answer.
  std::string huge = R"({"addresses":[)" + std::string(8 << 20, ' ') + "]" + meta;
  // Metadata faults come back without the "connect: " prefix that the other failures carry, so
  // their expected texts start at "decode connect response metadata". Cutting two hex digits from
  // the nonce leaves 15 bytes; adding two to the key makes 33.
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
    int status;  // of the StatusError, 0 when none
  } cases[] = {
      {"404 with a record", HTTPAnswer(404, R"({"error":"not_found","message":"no such realm"})"),
       "connect: control 404/not_found: no such realm", 404},
      {"500 empty", HTTPAnswer(500, ""), "connect: control 500/", 500},
      {"403 code only", HTTPAnswer(403, R"({"error":"forbidden"})"), "connect: control 403/forbidden", 403},
      {"error body over the limit", HTTPAnswer(400, longError), "connect: control 400/", 400},
      {"not JSON", HTTPAnswer(200, "<html>"), "connect: decode response: ", 0},
      {"bad address", HTTPAnswer(200, R"({"addresses":["example.test:1"])" + meta),
       "connect: decode response: invalid address \"example.test:1\"", 0},
      {"short nonce", HTTPAnswer(200, R"({"addresses":[],"nonce":")" + kNonceHex.substr(2) + R"(","obfs":")" + kObfsHex + "\"}"),
       "decode connect response metadata: invalid nonce length: 15", 0},
      {"odd obfs", HTTPAnswer(200, R"({"nonce":")" + kNonceHex + R"(","obfs":"abc"})"),
       "decode connect response metadata: decode obfs: encoding/hex: odd length hex string", 0},
      {"long obfs", HTTPAnswer(200, R"({"nonce":")" + kNonceHex + R"(","obfs":")" + kObfsHex + "00\"}"),
       "decode connect response metadata: invalid obfs length: 33", 0},
      // A success answer is read to 64 KiB at most, declared or not.
      {"huge success body, declared", HTTPAnswer(200, huge),
       "connect: response body over 65536 bytes: http: response body too large", 0},
      {"huge success body, until close", HTTPAnswer(200, huge, false),
       "connect: response body over 65536 bytes: http: response body too large", 0},
  };
  for (const auto& c : cases) {
    ControlServer srv(c.answer);
    auto cc = realm::NewControlClient(srv.URL(), "", PlainClient());
    ASSERT_TRUE(cc.ok());
    auto r = (*cc)->Connect(Background(), "r", {}, testMeta());
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start is compared, because the JSON reader words the rest of the "not JSON" error.
    // A text shorter than expected also fails here.
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().Text();
    // As looks through the "connect" wrapping and gives null when the chain holds no StatusError,
    // which stands for status 0.
    auto* se = zantor::runtime::As<realm::StatusError>(r.error());
    EXPECT_EQ(se ? se->StatusCode : 0, c.status) << c.name;
  }
}

TEST(ControlClient, EmptyAddressesAndConstruction) {
  // Any status from 200 to 299 counts as success, and an empty list is a valid answer, so callers
  // must expect a peer without addresses.
  ControlServer srv(HTTPAnswer(201, R"({"addresses":[],"nonce":")" + kNonceHex + R"(","obfs":")" + kObfsHex + "\"}"));
  auto cc = realm::NewControlClient(srv.URL(), "", PlainClient());
  ASSERT_TRUE(cc.ok());
  auto r = (*cc)->Connect(Background(), "r", {}, testMeta());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->Addresses.empty());

  EXPECT_EQ(realm::NewControlClient("", "", nullptr).error().Text(), "control server URL is required");
  realm::Options o;
  o.ServerURL = "https://rendezvous.test/";
  // Port hopping is refused first, before the STUN servers and the URL are looked at.
  EXPECT_EQ(realm::NewClientControl(o, true).error().Text(), "realm and port hopping are mutually exclusive");
  // Empty options list no STUN servers, so the failure comes from NewControlClient and gains the
  // "create control client" prefix.
  EXPECT_EQ(realm::NewClientControl({}, false).error().Text(),
            "create control client: control server URL is required");
  // With no HTTP client given, a default transport is built; no request is sent until Connect.
  auto made = realm::NewClientControl(o, false);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->ServerURL(), "https://rendezvous.test");

  // A cancelled context fails the request under "connect".
  auto [ctx, cancel] = zantor::runtime::WithCancel(Background());
  // Cancelling before the call means the test needs no answer from the host. The text after the
  // prefix is left open, since it comes from the transport.
  cancel();
  auto gone = (*made)->Connect(ctx, "r", {}, testMeta());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text().substr(0, 9), "connect: ");
}

TEST(ControlClient, GeneratedMetadataDiffers) {
  auto a = realm::GeneratePunchMetadata();
  auto b = realm::GeneratePunchMetadata();
  ASSERT_TRUE(a.ok() && b.ok());
  // Nonce and key are compared separately, so one left constant would show even if the other
  // varies. Two random 16-byte nonces match by chance only once in 2^128.
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_NE(a->ObfuscationKey, b->ObfuscationKey);
}

TEST(ControlClient, JoinedErrorsKeepDistinctTextsAndIdentity) {
  auto a = zantor::runtime::Error::New("a");
  auto b = zantor::runtime::Error::New("b");
  // The second "a" is a different error with the same text: it is kept as a cause but not printed
  // again. The empty error is dropped.
  auto j = realm::JoinErrors({a, zantor::runtime::Error::New("a"), {}, b});
  EXPECT_EQ(j.Text(), "a | b");
  EXPECT_TRUE(zantor::runtime::Is(j, a));
  EXPECT_TRUE(zantor::runtime::Is(j, b));
  // A single remaining error is returned as it is, without a wrapper, so it still equals a.
  EXPECT_EQ(realm::JoinErrors({{}, a}), a);
}

}  // namespace
