// End-to-end proof of the SSH adapter against OpenSSH's sshd and dropbear on
// 127.0.0.1, each with a throwaway system user and keys made by ssh-keygen
// for the run: fetches by the binary with ed25519, RSA (rsa-sha2) and
// passphrase-protected ECDSA PKCS#8 keys, with key files under the home
// folder and a safe path, and with a password; every map pins the host key
// ssh-keyscan reports. Then the refusals, a server that drops the
// connection between two dials, concurrent first dials sharing one login,
// servers that misbehave before the login, and the channel Conn in the
// contract suite.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "adapter/parser.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using namespace std::chrono_literals;

std::string gFetch, gOrigin;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string quote(const std::string& s) {
  return json::Write(json::Value(s)).value();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Peers : pp::SuitePeers {
  std::string user = "qfssh" + std::to_string(getpid());
  bool userMade = false;
  uint16_t sshd = 0, dropbear = 0;
  std::string sshdKey, dropbearKey;  // "type base64" from ssh-keyscan
  pp::Daemon* sshdDaemon = nullptr;
  int sshdRuns = 0;
  // The target of the contract suite's channels.
  std::shared_ptr<net::TcpListener> target;

  ~Peers() {
    if (target) target->Close();
    killSshdSessions();
    daemons.clear();
    if (userMade) std::system(("userdel " + user + " >/dev/null 2>&1").c_str());
  }

  std::string key(const std::string& name) const { return dir.File("keys/" + name); }
  // Each start of sshd logs to a file of its own.
  std::string sshdName() const { return "sshd" + std::to_string(sshdRuns); }
  std::string sshdLog() const { return dir.File(sshdName() + ".log"); }

  bool sh(const std::string& cmd) {
    if (!failure.empty()) return false;
    if (std::system(cmd.c_str()) != 0) failure = "failed: " + cmd;
    return failure.empty();
  }

  std::string keyscan(uint16_t port) {
    auto r = pp::Run({pp::FindProgram("ssh-keyscan"), "-p", std::to_string(port), "127.0.0.1"}, "");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      // "[127.0.0.1]:port type base64": the key is what follows the host.
      return line.substr(line.find(' ') + 1);
    }
    failure = "ssh-keyscan found no key on port " + std::to_string(port);
    return "";
  }

  void startSshd() {
    ++sshdRuns;
    start(sshdName(), {pp::FindProgram("sshd"), "-D", "-e", "-f", dir.File("sshd_config")}, sshd);
    if (failure.empty()) sshdDaemon = daemons.back().get();
  }

  // The session processes of sshd (each connection's monitor and its
  // unprivileged child, which holds the socket too), found from the
  // listener's id down.
  void killSshdSessions() {
    if (!sshdDaemon) return;
    std::vector<pid_t> todo = {sshdDaemon->Pid()}, found;
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
        std::istringstream children(readFile(task.path().string() + "/children"));
        for (pid_t child; children >> child;) {
          found.push_back(child);
          todo.push_back(child);
        }
      }
    }
    for (pid_t p : found) ::kill(p, SIGKILL);
  }

  // The server drops every connection and comes back on the same port.
  void restartSshd() {
    killSshdSessions();
    sshdDaemon->Stop();
    sshdDaemon = nullptr;
    startSshd();
  }

  void Start() {
    if (!pp::IsRoot()) {
      failure = "the SSH servers need root (they switch to a throwaway user)";
      return;
    }
    StartOrigin(gOrigin);

    std::string home = dir.File("home");
    if (!sh("useradd -M -d " + home + " -s /bin/sh " + user + " && echo '" + user + ":pass' | chpasswd")) return;
    userMade = true;
    std::filesystem::create_directories(home + "/.ssh");
    std::filesystem::create_directories(dir.File("keys"));
    std::string kg = "ssh-keygen -q -C t ";
    sh(kg + "-t ed25519 -N '' -f " + key("host_ed25519"));
    sh(kg + "-t ed25519 -N '' -f " + key("client_ed25519"));
    sh(kg + "-t rsa -b 2048 -N '' -f " + key("client_rsa"));
    sh(kg + "-t ecdsa -m PKCS8 -N secret -f " + key("client_ecdsa"));
    sh(kg + "-t ed25519 -N '' -f " + key("other_ed25519"));
    sh("dropbearkey -t ed25519 -f " + key("host_dropbear") + " >/dev/null 2>&1");
    sh("cat " + key("client_ed25519.pub") + " " + key("client_rsa.pub") + " " + key("client_ecdsa.pub") + " > " +
       home + "/.ssh/authorized_keys");
    sh("chown -R " + user + ": " + home + " && chmod 755 " + home + " && chmod 700 " + home +
       "/.ssh && chmod 600 " + home + "/.ssh/authorized_keys");
    // The fetch's own home folder (HOME/.config/zantor) with a key in it.
    std::filesystem::create_directories(dir.File("fetch-home/.config/zantor"));
    std::filesystem::copy_file(key("client_ed25519"), dir.File("fetch-home/.config/zantor/id_ed25519"));
    sh("mkfifo " + key("fifo"));
    if (!failure.empty()) return;

    sshd = pp::FreePort();
    dir.Write("sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(sshd) + "\nHostKey " +
                                 key("host_ed25519") + "\nPidFile " + dir.File("sshd.pid") +
                                 "\nAuthorizedKeysFile " + home +
                                 "/.ssh/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication yes\n"
                                 "KbdInteractiveAuthentication no\nPermitRootLogin no\nAllowUsers " +
                                 user +
                                 "\nAllowTcpForwarding yes\nPermitTTY no\nX11Forwarding no\nLogLevel VERBOSE\n");
    // The privilege-separation folder the package's service would make.
    std::filesystem::create_directories("/run/sshd");
    startSshd();
    dropbear = pp::FreePort();
    start("dropbear",
          {"dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(dropbear), "-r", key("host_dropbear"), "-P",
           dir.File("dropbear.pid")},
          dropbear);
    if (!failure.empty()) return;
    sshdKey = keyscan(sshd);
    dropbearKey = keyscan(dropbear);

    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) failure = "contract target: " + ln.error().Text();
    else target = *ln;
  }
};

// Made on first use and stopped at exit with the other statics: the suite
// and the contract cases share the servers and the user.
Peers& sshPeers() {
  static Peers peers;
  static bool started = (peers.Start(), true);
  (void)started;
  return peers;
}

// The map of an ssh proxy on port, pinning hostKey, with extra keys.
std::string sshProxy(uint16_t port, const std::string& hostKey, const std::string& extra) {
  return R"({"type":"ssh","name":"s","server":"127.0.0.1","port":)" + std::to_string(port) + R"(,"username":)" +
         quote(sshPeers().user) + R"(,"host-key":[)" + quote(hostKey) + "]" + extra + "}";
}

zantor::constant::ProxyPtr parse(const std::string& text) {
  auto v = json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return nullptr;
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

Metadata to(uint16_t port) {
  Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

// One HTTP/1.0 exchange over c; the answer's last line.
std::string get(const net::ConnPtr& c, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  if (c->Write(zantor::runtime::AsBytes(req)).err) return "write failed";
  c->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto r = c->Read(buf);
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  return got;
}

// A channel through proxy p to the suite's target listener, with the
// accepted end; the pair keeps p.
zantor::runtime::Result<net::nettest::ConnPair> channelPair(const zantor::constant::ProxyPtr& p) {
  auto m = to(sshPeers().target->Addr().port);
  auto a = p->DialContext(zantor::runtime::Background(), m);
  if (!a) return a.error();
  auto b = sshPeers().target->Accept();
  if (!b) return b.error();
  return net::nettest::ConnPair{*a, *b, p};
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zantor::log::SetOutput(nullptr);
    ASSERT_TRUE(P().failure.empty()) << P().failure;
  }
  Peers& P() { return sshPeers(); }

  pp::RunResult fetch(const std::string& url, const std::string& proxy, int timeoutMs = 10000,
                      std::map<std::string, std::string> env = {}) {
    std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                      std::to_string(timeoutMs) + ",\"proxy\":" + proxy + "}";
    env["SSL_CERT_FILE"] = P().pki.caCert;
    if (!env.count("HOME")) env["HOME"] = P().dir.File("fetch-home");
    return pp::Run({gFetch}, req, env, 30s);
  }

  void fetchAll(const std::string& name, const std::string& proxy, std::map<std::string, std::string> env = {}) {
    for (const auto& [scheme, port] : {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      // localhost: the name goes to the server, which resolves it.
      std::string url = std::string(scheme) + "://localhost:" + std::to_string(port) + "/" + name;
      auto r = fetch(url, proxy, 10000, env);
      EXPECT_EQ(r.exitCode, 0) << name << " " << url;
      bool ok = r.out.find("\"ok\":true") != std::string::npos && r.out.find("/" + name) != std::string::npos;
      EXPECT_TRUE(ok) << name << " " << url << ": " << r.out << "\n" << serverLogs();
    }
  }

  // The end of each server's log, for a failed fetch's report.
  std::string serverLogs() {
    std::string out;
    for (const auto& d : P().daemons) {
      std::string log = d->Log();
      if (log.size() > 3000) log = "..." + log.substr(log.size() - 3000);
      out += "--- the log of server process " + std::to_string(d->Pid()) + ":\n" + log + "\n";
    }
    return out;
  }

  std::string fails(const std::string& proxy, std::map<std::string, std::string> env = {}) {
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x", proxy, 10000, std::move(env));
    EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
    return r.out;
  }

  // The error of one adapter-level dial through the proxy.
  std::string dialError(const std::string& proxy) {
    auto p = parse(proxy);
    if (!p) return "no proxy";
    auto m = to(P().originHttp);
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 10s);
    auto c = p->DialContext(ctx, m);
    cancel();
    if (c.ok()) return "dialled";
    return c.error().Text();
  }
};

TEST_F(SshTest, FetchesThroughBothServersWithEveryLogin) {
  const std::string ed = quote(readFile(P().key("client_ed25519")));
  const std::map<std::string, std::string> safe = {{"SAFE_PATHS", P().dir.File("keys")}};
  struct Login {
    std::string name, extra;
    std::map<std::string, std::string> env;
  } logins[] = {
      {"ed25519", R"(,"private-key":)" + ed, {}},
      {"rsa", R"(,"private-key":)" + quote(readFile(P().key("client_rsa"))), {}},
      {"ecdsa-pkcs8", R"(,"private-key":)" + quote(readFile(P().key("client_ecdsa"))) + R"(,"private-key-passphrase":"secret")", {}},
      // A relative path lies under the home folder.
      {"key-in-home", R"(,"private-key":"id_ed25519")", {}},
      {"key-in-safe-path", R"(,"private-key":)" + quote(P().key("client_ed25519")), safe},
      {"password", R"(,"password":"pass")", {}},
      // The key is tried first; the server refuses it and the password
      // gets in.
      {"key-then-password",
       R"(,"password":"pass","private-key":)" + quote(readFile(P().key("other_ed25519"))), {}},
  };
  for (const auto& [server, port, hostKey] :
       {std::tuple{"sshd", P().sshd, P().sshdKey}, std::tuple{"dropbear", P().dropbear, P().dropbearKey}}) {
    for (const auto& l : logins) fetchAll(std::string(server) + "-" + l.name, sshProxy(port, hostKey, l.extra), l.env);
  }
  // Only the listed key of several is needed; algorithms may be named.
  fetchAll("two-keys", R"({"type":"ssh","name":"s","server":"127.0.0.1","port":)" + std::to_string(P().sshd) +
                           R"(,"username":)" + quote(P().user) + R"(,"host-key":[)" + quote(P().dropbearKey) + "," +
                           quote(P().sshdKey) + R"(],"host-key-algorithms":["ssh-ed25519"],"private-key":)" + ed +
                           "}");
}

TEST_F(SshTest, RefusalsReachTheAnswer) {
  const std::string other = quote(readFile(P().key("other_ed25519")));
  const std::string invalid = R"("message":"Proxy configuration is invalid")";
  const std::string network = R"("code":"NETWORK")";
  struct Case {
    const char* name;
    std::string proxy, answer, dial;  // dial: the adapter's error, when dialled
    std::map<std::string, std::string> env;
  } cases[] = {
      {"key not authorised", sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + other), network,
       "ssh: unable to authenticate, attempted methods [publickey], no supported methods remain", {}},
      {"wrong password", sshProxy(P().sshd, P().sshdKey, R"(,"password":"bad")"), network,
       "ssh: unable to authenticate, attempted methods [password], no supported methods remain", {}},
      {"wrong password at dropbear", sshProxy(P().dropbear, P().dropbearKey, R"(,"password":"bad")"), network,
       "ssh: unable to authenticate, attempted methods [password], no supported methods remain", {}},
      {"another server's host key", sshProxy(P().sshd, P().dropbearKey, R"(,"password":"pass")"), network,
       "ssh: handshake failed: host key mismatch, server send :" + P().sshdKey, {}},
      {"key path outside the safe folders", sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + quote(P().key("client_ed25519"))),
       invalid, "", {}},
      {"key path escaping the home folder", sshProxy(P().sshd, P().sshdKey, R"(,"private-key":"../../../keys/client_ed25519")"),
       invalid, "", {}},
      {"a host key that does not parse", sshProxy(P().sshd, "ssh-ed25519 AAAA", R"(,"password":"pass")"), invalid, "", {}},
      // A FIFO in a safe folder neither blocks the construction nor is read.
      {"key path to a FIFO", sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + quote(P().key("fifo"))), invalid,
       "", {{"SAFE_PATHS", P().dir.File("keys")}}},
      {"key path to a missing file", sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + quote(P().key("none"))),
       invalid, "", {{"SAFE_PATHS", P().dir.File("keys")}}},
      {"no host key",
       R"({"type":"ssh","name":"s","server":"127.0.0.1","port":)" + std::to_string(P().sshd) + R"(,"username":)" +
           quote(P().user) + R"(,"password":"pass"})",
       R"("message":"Proxy must verify certificates and use its own dialer")", "", {}},
  };
  for (const auto& c : cases) {
    std::string out = fails(c.proxy, c.env);
    EXPECT_NE(out.find(c.answer), std::string::npos) << c.name << ": " << out;
    if (!c.dial.empty()) {
      EXPECT_EQ(dialError(c.proxy), c.dial) << c.name;
    }
  }
  // The refused paths, at construction.
  auto v = json::ReadValue(sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + quote(P().key("client_ed25519"))));
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("path is not subpath of home directory or SAFE_PATHS"), std::string::npos)
      << p.error().Text();
  v = json::ReadValue(sshProxy(P().sshd, "ssh-ed25519 AAAA", ""));
  p = zantor::adapter::ParseProxy(*v->AsMap());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Text().starts_with("parse host key :")) << p.error().Text();
}

// The pinned key under each spelling, holding a key the server does not
// have: a spelling the option decoder reads is checked against the server
// and refused there; one it does not read pins nothing, so the fetch refuses
// the map and the adapter refuses to be built without a key.
TEST_F(SshTest, OnlyAHostKeyTheDecoderReadsPins) {
  struct Case {
    const char* key;
    bool read;
  } cases[] = {{"host-key", true}, {"host_key", true}, {"HOST-KEY", true},
               {"hostKey", false}, {"hostkey", false}, {"host__key", false}};
  for (const auto& c : cases) {
    std::string proxy = R"({"type":"ssh","name":"s","server":"127.0.0.1","port":)" + std::to_string(P().sshd) +
                        R"(,"username":)" + quote(P().user) + R"(,"password":"pass",")" + c.key + R"(":[)" +
                        quote(P().dropbearKey) + "]}";
    std::string out = fails(proxy);
    auto v = json::ReadValue(proxy);
    ASSERT_TRUE(v.ok());
    auto p = zantor::adapter::ParseProxy(*v->AsMap());
    if (c.read) {
      EXPECT_NE(out.find(R"("code":"NETWORK")"), std::string::npos) << c.key << ": " << out;
      EXPECT_EQ(dialError(proxy), "ssh: handshake failed: host key mismatch, server send :" + P().sshdKey) << c.key;
    } else {
      EXPECT_NE(out.find(R"("message":"Proxy must verify certificates and use its own dialer")"), std::string::npos)
          << c.key << ": " << out;
      ASSERT_FALSE(p.ok()) << c.key;
      EXPECT_NE(p.error().Text().find("host-key is required"), std::string::npos) << p.error().Text();
    }
  }
}

TEST_F(SshTest, TheNextDialLogsInAgainAfterTheServerDropped) {
  auto p = parse(sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + quote(readFile(P().key("client_ed25519")))));
  ASSERT_TRUE(p);
  auto dial = [&] {
    auto m = to(P().originHttp);
    auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 10s);
    auto c = p->DialContext(ctx, m);
    cancel();
    return c;
  };
  auto first = dial();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_NE(get(*first, "/before").find("/before"), std::string::npos);
  auto open = dial();  // a channel left open on the connection
  ASSERT_TRUE(open.ok()) << open.error().Text();

  P().restartSshd();
  ASSERT_TRUE(P().failure.empty()) << P().failure;
  // The open channel hears of the end.
  uint8_t b[1];
  (*open)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
  auto r = (*open)->Read(b);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.err.IsTimeout()) << r.err.Text();

  auto again = dial();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NE(get(*again, "/after").find("/after"), std::string::npos);
  EXPECT_EQ(count(readFile(P().sshdLog()), "Accepted publickey"), 1) << readFile(P().sshdLog());
}

TEST_F(SshTest, ConcurrentFirstDialsShareOneLogin) {
  int before = count(readFile(P().sshdLog()), "Accepted publickey");
  auto p = parse(sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + quote(readFile(P().key("client_ed25519")))));
  ASSERT_TRUE(p);
  constexpr int kDials = 4;
  std::vector<std::string> answers(kDials);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDials; ++i) {
    threads.emplace_back([&, i] {
      auto m = to(P().originHttp);
      auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 10s);
      auto c = p->DialContext(ctx, m);
      cancel();
      answers[i] = c.ok() ? get(*c, "/d" + std::to_string(i)) : c.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDials; ++i)
    EXPECT_NE(answers[i].find("/d" + std::to_string(i)), std::string::npos) << answers[i];
  EXPECT_EQ(count(readFile(P().sshdLog()), "Accepted publickey"), before + 1);
}

TEST_F(SshTest, ServersThatMisbehaveFailWithinTheFetchTimeout) {
  namespace nt = net::nettest;
  struct Case {
    const char* name;
    nt::PeerScript script;
  } cases[] = {
      {"garbage for a version line", {nt::Send("HTTP/1.1 400 Bad Request\r\n\r\n"), nt::Hang()}},
      {"closes during key exchange", {nt::Send("SSH-2.0-OpenSSH_9.2p1\r\n"), nt::ReadUntil("\r\n"), nt::Close()}},
      {"stalls", {nt::Hang()}},
  };
  for (auto& c : cases) {
    nt::ScriptedPeer peer(std::vector<nt::PeerScript>{c.script});
    auto start = std::chrono::steady_clock::now();
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/x",
                   sshProxy(peer.Addr().port, P().sshdKey, R"(,"password":"pass")"), 2000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.out.find(R"("code":"NETWORK")"), std::string::npos) << c.name << ": " << r.out;
    // The fetch's 2 s, with room for a slow machine's start-up.
    EXPECT_LT(took, 10s) << c.name;
  }
}

// Bytes written on a channel leave at once while other channels sit idle
// beside it. After anything arrives, the connection's owner passes over its
// channels once more before it sleeps, calling into libssh for each of
// them, and libssh polls every descriptor of the owner's event, the owner's
// wake-up one included, taking the signal of a write made meanwhile: the
// owner then slept with the bytes unsent, and a fetch waited for its answer
// until its timeout. Here each write follows the read of the last echo, so
// it comes during that last pass.
TEST_F(SshTest, AWriteDuringTheOwnersLastPassLeaves) {
  auto p = parse(sshProxy(P().sshd, P().sshdKey, R"(,"private-key":)" + quote(readFile(P().key("client_ed25519")))));
  ASSERT_TRUE(p);
  auto pair = channelPair(p);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  net::ConnPtr a = pair->a, b = pair->b;
  std::vector<net::nettest::ConnPair> idle;
  for (int i = 0; i < 16; ++i) {
    auto more = channelPair(p);
    ASSERT_TRUE(more.ok()) << more.error().Text();
    idle.push_back(*more);
  }
  std::thread echo([b = b] {
    uint8_t c;
    for (;;) {
      if (b->Read({&c, 1}).err || b->Write({&c, 1}).err) return;
    }
  });
  int lost = 0;
  for (int i = 0; i < 2000 && lost == 0; ++i) {
    uint8_t x = uint8_t(i), got = 0;
    ASSERT_FALSE(a->Write({&x, 1}).err);
    a->SetReadDeadline(zantor::runtime::DeadlineAfter(5s));
    auto r = a->Read({&got, 1});
    if (r.err || got != x) ++lost;
  }
  EXPECT_EQ(lost, 0);
  a->Close();
  b->Close();
  echo.join();
}

// The channel Conn in the contract suite: a channel through sshd to a local
// listener, against the accepted connection.
zantor::runtime::Result<net::nettest::ConnPair> sshChannelPair() {
  Peers& peers = sshPeers();
  if (!peers.failure.empty()) return zantor::runtime::Error::New(peers.failure);
  auto p = parse(sshProxy(peers.sshd, peers.sshdKey, R"(,"private-key":)" + quote(readFile(peers.key("client_ed25519")))));
  if (!p) return zantor::runtime::Error::New("proxy");
  return channelPair(p);
}

ZANTOR_CONN_CONTRACT(SshChannel, sshChannelPair);

}  // namespace

int main(int argc, char** argv) {
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOrigin}});
}
