#include "platform/ssh/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/encoding/base64.h"

namespace zantor::platform::ssh {
namespace {

// Keys made once with ssh-keygen for these vectors.
constexpr std::string_view kEd = "AAAAC3NzaC1lZDI1NTE5AAAAIBXyZ4iytzPaDPowYXF/6U8PmDrtnGwewLSkwLbLOS0o";
constexpr std::string_view kEc =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKjPa8Y0vK9PtO7J3EfvrNcWPiYpqegCx7Zy6Rt28lF1YgszyloonDfz"
    "AHepfUg/ZrWZZipMJYWPp9RhWiYpf0M=";
constexpr std::string_view kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC+ZVTLTZsi0CEDS0sA69cAXrg0mILKoyWhLFZIeLgSI2ez+i6sgs+rKMimoecTey5PTTlwOWYM0UdULi"
    "n9VfjzyEAVrU3LaJWyfe05s85B8v37vWG9RlJuZVcq0hZKiGKkOFV+FyH/Cj/1bUB73JDhIMabVC94DbD1acYqN9897w==";

std::string s(std::string_view v) {
  return std::string(v);
}

TEST(ParseAuthorizedKey, AcceptsTheLineFormsAndKeepsTheWireForm) {
  struct Case {
    std::string line, type;
    std::string_view b64;
  } cases[] = {
      {"ssh-ed25519 " + s(kEd), "ssh-ed25519", kEd},
      {"ssh-ed25519 " + s(kEd) + " a comment with  blanks", "ssh-ed25519", kEd},
      {"  \tssh-ed25519\t" + s(kEd) + "\r\n", "ssh-ed25519", kEd},
      {"ecdsa-sha2-nistp256 " + s(kEc) + " c", "ecdsa-sha2-nistp256", kEc},
      {"ssh-rsa " + s(kRsa), "ssh-rsa", kRsa},
      // Options first, quoted blanks and escaped quotes included.
      {"no-pty,command=\"echo \\\"hi there\\\"\" ssh-ed25519 " + s(kEd) + " x", "ssh-ed25519", kEd},
      // A known-hosts line: its host field reads as options.
      {"[127.0.0.1]:2222 ssh-ed25519 " + s(kEd), "ssh-ed25519", kEd},
  };
  for (const auto& c : cases) {
    auto k = ParseAuthorizedKey(c.line);
    ASSERT_TRUE(k.ok()) << c.line << ": " << k.error().Text();
    EXPECT_EQ(k->type, c.type);
    EXPECT_EQ(WireBase64(*k), c.b64);
    EXPECT_EQ(k->wire, *encoding::StdBase64.Decode(c.b64));
  }
}

TEST(ParseAuthorizedKey, RefusesWhatIsNotOneKnownKey) {
  auto ed = *encoding::StdBase64.Decode(kEd);
  std::string truncated = encoding::StdBase64.Encode(std::span(ed).first(ed.size() - 5));
  struct Case {
    std::string line, want;
  } cases[] = {
      {"", "ssh: no key found"},
      {"   \r\n", "ssh: no key found"},
      {"# ssh-ed25519 " + s(kEd), "ssh: no key found"},
      {"ssh-ed25519", "ssh: no key found"},
      {"ssh-foo " + s(kEd), "ssh: unknown key type \"ssh-foo\""},
      {"ssh-ed25519 AAAA*AAA", "ssh: key: illegal base64 data at input byte 4"},
      {"ssh-rsa " + s(kEd), "ssh: the key's data is not a ssh-rsa key"},
      {"ssh-ed25519 " + truncated, "ssh: malformed ssh-ed25519 key"},
      {"ssh-ed25519 AAAA", "ssh: the key's data is not a ssh-ed25519 key"},
      // An options field whose quote never closes hides the key.
      {"command=\"x ssh-ed25519 " + s(kEd), "ssh: unknown key type \"command=\\\"x\""},
  };
  for (const auto& c : cases) {
    auto k = ParseAuthorizedKey(c.line);
    ASSERT_FALSE(k.ok()) << c.line;
    EXPECT_EQ(k.error().Text(), c.want) << c.line;
  }
}

class PrivateKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("sshkeys" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A key made by ssh-keygen: type, passphrase and the file format.
  std::string keygen(const std::string& name, const std::string& args) {
    std::string path = (dir_ / name).string();
    std::string cmd = "ssh-keygen -q " + args + " -C t -f " + path + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(PrivateKeys, ParsesEveryFormatWithItsPassphraseAndFailsOtherwise) {
  struct Case {
    std::string name, args, pass;
  } cases[] = {
      {"ed", "-t ed25519 -N ''", ""},
      {"ed-pass", "-t ed25519 -N secret", "secret"},
      {"rsa-pem", "-t rsa -b 2048 -m PEM -N secret", "secret"},
      {"ec-pkcs8", "-t ecdsa -m PKCS8 -N secret", "secret"},
  };
  for (const auto& c : cases) {
    std::string pem = keygen(c.name, c.args);
    ASSERT_FALSE(pem.empty()) << "ssh-keygen failed (openssh-client) for " << c.name;
    auto k = ParsePrivateKey(pem, c.pass);
    EXPECT_TRUE(k.ok()) << c.name << ": " << (k.ok() ? "" : k.error().Text());
    if (c.pass.empty()) continue;
    // Without the passphrase, or with another, the key does not open and
    // nothing asks for one.
    EXPECT_EQ(ParsePrivateKey(pem, "").error().Text(),
              "ssh: cannot parse the private key (not a key, or encrypted and no passphrase given)")
        << c.name;
    EXPECT_EQ(ParsePrivateKey(pem, "wrong").error().Text(),
              "ssh: cannot parse the private key (not a key, or a wrong passphrase)")
        << c.name;
  }
  EXPECT_FALSE(ParsePrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "")
                   .ok());
  EXPECT_FALSE(ParsePrivateKey("ssh-ed25519 " + s(kEd), "").ok());
  EXPECT_FALSE(ParsePrivateKey(std::string("\0\1\2", 3), "").ok());
}

}  // namespace
}  // namespace zantor::platform::ssh
