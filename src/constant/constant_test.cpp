/*
 * Checks how the shared records turn into text and back, and how the safe-path check judges paths.
 * A parse call yields an error value that tests true on failure, so EXPECT_FALSE around one means
 * that it succeeded. The enumeration, Metadata and Chain cases work on values alone. The SafePath
 * cases build real folders and links on disk, because the check resolves links through the file
 * system. The start-up rules get their environment as arguments, so the process environment plays
 * no part.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "constant/constant.h"
#include "constant/path.h"

namespace zantor::constant {
namespace {

TEST(Enumerations, DisplayTexts) {
  EXPECT_EQ(String(AdapterType::Direct), "Direct");
  EXPECT_EQ(String(AdapterType::Pellor), "Pellor");
  // Pellor is 35, so 36 is the first value past the end; 20 and 35 below are the same edge for
  // Type and RuleType. A kind added to an enumeration moves its edge.
  EXPECT_EQ(String(static_cast<AdapterType>(36)), "Unknown");
  EXPECT_EQ(String(static_cast<AdapterType>(-1)), "Unknown");
  EXPECT_EQ(String(Type::Inner), "Inner");
  EXPECT_EQ(String(static_cast<Type>(20)), "Unknown");
  EXPECT_EQ(String(RuleType::NOT), "NOT");
  EXPECT_EQ(String(static_cast<RuleType>(35)), "Unknown");
  EXPECT_EQ(String(static_cast<NetWork>(3)), "invalid");
  EXPECT_EQ(String(static_cast<DNSMode>(4)), "unknown");
  // An out-of-range preference reads as the default, "dual", where the other enumerations have a
  // word of their own for it.
  EXPECT_EQ(String(static_cast<DNSPrefer>(9)), "dual");
}

TEST(Enumerations, UnmarshalText) {
  DNSPrefer p = DNSPrefer::IPv6Only;
  EXPECT_FALSE(UnmarshalText("IPv4-PREFER", &p));
  EXPECT_EQ(p, DNSPrefer::IPv4Prefer);
  EXPECT_FALSE(UnmarshalText("nonsense", &p));
  EXPECT_EQ(p, DNSPrefer::DualStack);

  DNSMode m = DNSMode::FakeIP;
  EXPECT_FALSE(UnmarshalText("Redir-Host", &m));
  EXPECT_EQ(m, DNSMode::Mapping);
  // Hosts is an enumerator, but its name is not accepted as configuration text, and the failed
  // call must leave the earlier Mapping in place.
  Error e = UnmarshalText("HOSTS", &m);
  EXPECT_EQ(e.Text(), "invalid mode");
  EXPECT_EQ(m, DNSMode::Mapping);
}

TEST(Metadata, SetRemoteAddress) {
  Metadata m;
  // A leftover address shows that setting a host name clears DstIP; otherwise the record would
  // name two destinations.
  m.DstIP = *IP::Parse("9.9.9.9");
  EXPECT_FALSE(m.SetRemoteAddress("example.com:80"));
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 80);

  // An IPv4-mapped IPv6 address is stored as plain IPv4, and the host name from the call before is
  // cleared.
  EXPECT_FALSE(m.SetRemoteAddress("[::ffff:1.2.3.4]:443"));
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ(m.DstIP, IP::V4(1, 2, 3, 4));
  EXPECT_EQ(m.RemoteAddress(), "1.2.3.4:443");

  // A port that is not a number is no error: it becomes 0.
  EXPECT_FALSE(m.SetRemoteAddress("example.com:http"));
  EXPECT_EQ(m.DstPort, 0);

  // Text without a port fails, and the host and port must stay as they were.
  Metadata before = m;
  EXPECT_TRUE(m.SetRemoteAddress("example.com"));
  EXPECT_EQ(m.Host, before.Host);
  EXPECT_EQ(m.DstPort, before.DstPort);
}

TEST(Metadata, AddressTexts) {
  Metadata m;
  m.DstPort = 53;
  EXPECT_EQ(m.RemoteAddress(), "<nil>:53");
  EXPECT_EQ(m.String(), "<nil>");
  m.DstIP = *IP::Parse("2001:db8::1");
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:53");
  // NetWork is still TCP here, so there is no UDP address although the IP and port are set.
  EXPECT_FALSE(m.UDPAddr());
  m.NetWork = NetWork::UDP;
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->String(), "[2001:db8::1]:53");

  m.SrcIP = IP::V4(10, 0, 0, 1);
  m.SrcPort = 5000;
  m.Process = "curl";
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "10.0.0.1:5000(curl, uid=1000)");
  m.Type = Type::Inner;
  // For Inner the engine's name replaces the whole source text, even with address and process
  // filled in.
  EXPECT_EQ(m.SourceDetail(), "zantor");
  std::string json = m.MarshalJSON();
  EXPECT_NE(json.find("\"destinationPort\":\"53\""), std::string::npos);
  EXPECT_NE(json.find("\"type\":\"Inner\""), std::string::npos);
}

TEST(Chain, String) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{"a"}.String(), "a");
  // The list runs innermost first, so the text is the last name with the first in brackets; "b" is
  // dropped.
  EXPECT_EQ((Chain{"a", "b", "c"}.String()), "c[a]");
}

// Gives each test a fresh tree with home, extra and outside as siblings. The process id in the
// root's name keeps test processes running at once apart, and TearDown removes the tree.
class SafePath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("zantor-path-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "extra");
    std::filesystem::create_directories(root_ / "outside");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(SafePath, Containment) {
  HomePath p((root_ / "home").string(), false, {(root_ / "extra").string()});
  EXPECT_TRUE(p.IsSafePath("cert.pem"));
  EXPECT_TRUE(p.IsSafePath("sub/../cert.pem"));
  EXPECT_TRUE(p.IsSafePath((root_ / "home").string()));
  EXPECT_FALSE(p.IsSafePath("../outside/cert.pem"));
  EXPECT_FALSE(p.IsSafePath((root_ / "outside/cert.pem").string()));
  EXPECT_TRUE(p.IsSafePath((root_ / "extra/cert.pem").string()));
  // The path climbs out of home but lands in an allowed folder: the place it ends at counts, not
  // the way there.
  EXPECT_TRUE(p.IsSafePath("../extra/cert.pem"));

  HomePath open((root_ / "home").string(), true, {});
  EXPECT_TRUE(open.IsSafePath("/etc/passwd"));
  EXPECT_EQ(p.ErrNotSafePath("/x").Text(),
            "path is not subpath of home directory or SAFE_PATHS: /x \n allowed paths: [" +
                (root_ / "home").string() + " " + (root_ / "extra").string() + "]");
}

TEST_F(SafePath, SymbolicLinksCannotLeadOutside) {
  std::ofstream(root_ / "outside/secret.pem") << "x";
  std::filesystem::create_symlink(root_ / "outside", root_ / "home/link");
  HomePath p((root_ / "home").string(), false, {});
  // The path text lies under home, but the link leads to the sibling folder, so only resolving it
  // shows the escape.
  EXPECT_FALSE(p.IsSafePath("link/secret.pem"));
  // A link that stays inside is fine.
  std::filesystem::create_directories(root_ / "home/real");
  std::filesystem::create_symlink(root_ / "home/real", root_ / "home/inner");
  EXPECT_TRUE(p.IsSafePath("inner/file.pem"));
}

TEST(HomePathFromEnv, Rules) {
  // The list has blank and empty pieces around /a and /b, which are trimmed and dropped.
  HomePath p = NewHomePathFromEnv("/nonexistent-home", "/cwd", nullptr, "TRUE", " /a : :/b  ::");
  EXPECT_EQ(p.HomeDir(), "/nonexistent-home/.config/zantor");
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(p.IsSafePath("/anywhere"));
  // The XDG folder is taken because the one under home does not exist; "yes" is not an accepted
  // true value, so the check stays on.
  HomePath x = NewHomePathFromEnv("/nonexistent-home", "/cwd", "/xdg", "yes", nullptr);
  EXPECT_EQ(x.HomeDir(), "/xdg/zantor");
  EXPECT_FALSE(x.IsSafePath("/anywhere"));
  HomePath noHome = NewHomePathFromEnv(nullptr, "/cwd", nullptr, nullptr, nullptr);
  EXPECT_EQ(noHome.HomeDir(), "/cwd/.config/zantor");
}

}  // namespace
}  // namespace zantor::constant
