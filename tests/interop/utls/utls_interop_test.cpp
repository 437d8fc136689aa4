// Our TLS client against real servers on 127.0.0.1: openssl s_server,
// gnutls-serv and nginx, each in a TLS 1.3 and a TLS 1.2-only setup, every
// preset, with an HTTP exchange. Certificates are made per run; servers
// listen on free ports and are stopped at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/utls/conn.h"
#include "platform/utls/test_support.h"
#include "platform/net/nettest/wait.h"

// Spawns the TLS servers found on the machine as child processes, then runs every entry of
// Presets() through Fetch() against each of them and checks the reply, the TLS version and, on
// nginx, the ALPN result. StartServers() returns Server entries, each owning a Peer whose
// destructor stops its process, so the vector has to live as long as the fetches. E() holds the
// certificates, the verifier and the directory that servers and client share. Ready() must succeed
// before a port is fetched from.
extern char** environ;

namespace zantor::platform::utls {
namespace {

namespace fs = std::filesystem;
using testing::Cert;
using testing::MakeCert;

class Peer {
 public:
  // argv comes by value so that data() yields writable pointers into strings that live until
  // posix_spawnp has returned; the pointer array must end with a null.
  Peer(std::vector<std::string> argv, int port, const fs::path& log) : port_(port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added: descriptor 1 is opened on the log first, so that stderr
    // can then be made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Peer() {
    // pid_ is -1 after a failed spawn, and kill(-1, ...) would signal every process this user may
    // signal. waitpid() then reaps the child, so the destructor returns only once it has exited.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  ::testing::AssertionResult Ready() {
    // A child that was spawned but exits at once still has a pid_ here; it shows up as a port that
    // never opens within 30 seconds.
    if (pid_ <= 0) return ::testing::AssertionFailure() << "the peer did not start";
    return zantor::platform::net::nettest::Eventually([&] { return testing::DialLocal(port_); }, "the peer's port",
                                                      std::chrono::seconds(30));
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_;
};

bool Have(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Env {
  fs::path dir;
  // Members are initialised in declaration order: both leaves are signed with ca and the verifier
  // reads its PEM, so ca must stay above them.
  Cert ca = MakeCert({.commonName = "Interop Root", .dnsName = "", .isCa = true});
  Cert leaf = MakeCert({.commonName = "localhost"}, &ca);
  Cert rsaLeaf = MakeCert({.commonName = "localhost", .keyType = "rsa"}, &ca);
  std::shared_ptr<CertificateVerifier> verifier = CertPoolVerifier::FromPem(ca.certPem);
  Env() {
    char tmpl[] = "/tmp/utls-interop-XXXXXX";
    dir = mkdtemp(tmpl);
    // The temporary stream closes at the end of the statement, so each file is complete before a
    // server reads it.
    auto write = [&](const char* name, const std::string& s) { std::ofstream(dir / name) << s; };
    write("leaf.pem", leaf.certPem);
    write("leaf.key", leaf.keyPem);
    write("rsa.pem", rsaLeaf.certPem);
    write("rsa.key", rsaLeaf.keyPem);
    write("chain.pem", leaf.certPem + ca.certPem);
  }
  ~Env() { fs::remove_all(dir); }
  std::string P(const char* name) const { return (dir / name).string(); }
};
Env& E() {
  static Env e;
  return e;
}

std::vector<std::pair<std::string, HelloID>> Presets() {
  // The test expects 0x0304 from the randomized preset wherever the server offers it, hence the
  // weight on TLS 1.3; the 32 fixed bytes give HelloRandomized() the same input in each run.
  Weights w;
  w.tls13 = 1;
  w.p256OnlyShare = 0;
  return {{"chrome", HelloChrome133()},
          {"chrome120", HelloChrome120()},
          {"chrome_psk", HelloChrome100PSK()},
          {"chrome_psk_shuffle", HelloChrome106()},
          {"chrome_padding_psk_shuffle", HelloChrome114PSK()},
          {"chrome_pq", HelloChrome115PQ()},
          {"chrome_pq_psk", HelloChrome115PQPSK()},
          {"firefox", HelloFirefox120()},
          {"safari", HelloSafari16()},
          {"ios", HelloIOS14()},
          {"android", HelloAndroid11OkHttp()},
          {"edge", HelloEdge85()},
          {"qq", HelloQQBrowser111()},
          {"randomized", HelloRandomized(Bytes(32, 3), w)}};
}

// One handshake and one HTTP/1.1 request; returns the response text.
std::string Fetch(int port, const HelloID& id, ConnectionState* st, std::string* errOut,
                  std::function<void(UConn&)> edit = nullptr) {
  auto conn = testing::DialLocal(port);
  if (!conn) {
    *errOut = "dial failed";
    return {};
  }
  Config cfg;
  cfg.serverName = "localhost";
  cfg.verifier = E().verifier;
  auto c = UConn::UClient(conn, cfg, id);
  if (edit) {
    // The state is built so that edit finds it filled in, then built again after the change;
    // without edit neither call is made here.
    c->BuildHandshakeState();
    edit(*c);
    c->BuildHandshakeState();
  }
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::seconds(10));
  Error err = c->Handshake(ctx);
  cancel();
  if (err) {
    *errOut = err.Text();
    return {};
  }
  *st = c->State();
  std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (auto w = c->Write(runtime::AsBytes(req)); w.err) {
    *errOut = w.err.Text();
    return {};
  }
  std::string out;
  uint8_t buf[4096];
  // openssl and gnutls-serv send an HTML page, nginx a body that starts with hello right after the
  // blank line; either mark ends the loop without waiting for the close. A read error ends it too
  // and is not reported, so the caller judges the text received so far with Ok().
  while (out.find("</html>") == std::string::npos && out.find("\r\n\r\nhello") == std::string::npos) {
    auto r = c->Read(buf);
    if (r.err) break;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  c->Close();
  return out;
}

struct Server {
  std::string name;
  bool tls12;
  std::unique_ptr<Peer> peer;
};

std::vector<Server> StartServers() {
  std::vector<Server> out;
  const Env& e = E();
  for (bool tls12 : {false, true}) {
    if (Have("openssl")) {
      int port = testing::FreePort();
      std::vector<std::string> argv = {
          "openssl", "s_server",      "-quiet", "-accept",       "127.0.0.1:" + std::to_string(port),
          "-cert",   e.P("leaf.pem"), "-key",   e.P("leaf.key"), "-www"};
      if (tls12) {
        argv.insert(argv.end(), {"-tls1_2", "-serverpref"});
      }
      out.push_back(
          {"openssl s_server", tls12,
           std::make_unique<Peer>(argv, port, e.dir / ("openssl" + std::to_string(tls12) + ".log"))});
    }
    if (Have("gnutls-serv")) {
      int port = testing::FreePort();
      std::vector<std::string> argv = {
          "gnutls-serv",  "--http",        "-q",          "-p", std::to_string(port), "--x509certfile",
          e.P("rsa.pem"), "--x509keyfile", e.P("rsa.key")};
      if (tls12) argv.push_back("--priority=NORMAL:-VERS-TLS1.3");
      out.push_back(
          {"gnutls-serv", tls12,
           std::make_unique<Peer>(argv, port, e.dir / ("gnutls" + std::to_string(tls12) + ".log"))});
    }
  }
  if (Have("nginx")) {
    int p13 = testing::FreePort(), p12 = testing::FreePort();
    fs::path nd = e.dir / "nginx";
    fs::create_directories(nd / "logs");
    // nginx creates tmp/body and its siblings but not their parent, and it resolves these relative
    // paths against the -p directory.
    fs::create_directories(nd / "tmp");
    std::ofstream(nd / "nginx.conf")
        << "worker_processes 1;\npid nginx.pid;\nerror_log stderr warn;\n"
           "events { worker_connections 64; }\nhttp {\n access_log off;\n"
           " client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;\n"
           " fastcgi_temp_path tmp/fcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;\n"
           " default_type text/plain;\n"
           " ssl_certificate "
        << e.P("chain.pem") << ";\n ssl_certificate_key " << e.P("leaf.key")
        << ";\n server { listen 127.0.0.1:" << p13
        << " ssl; ssl_protocols TLSv1.2 TLSv1.3;\n  location / { return 200 \"hello "
           "$ssl_protocol\\n\"; } }\n server { listen 127.0.0.1:"
        << p12
        << " ssl; ssl_protocols TLSv1.2;\n  "
           "location / { return 200 \"hello $ssl_protocol\\n\"; } }\n}\n";
    // One nginx serves both ports; a second entry shares it.
    auto peer = std::make_unique<Peer>(
        std::vector<std::string>{"nginx", "-e", "stderr", "-p", nd.string() + "/", "-c",
                                 (nd / "nginx.conf").string(), "-g", "daemon off;"},
        p13, e.dir / "nginx.log");
    out.push_back({"nginx", false, std::move(peer)});
    // This Peer only carries p12: its child, true, exits at once, and Ready() dials the port that
    // the nginx process above has opened. The exited child stays unreaped until the destructor
    // waits for it, so its pid cannot pass to another process meanwhile.
    out.push_back(
        {"nginx", true, std::make_unique<Peer>(std::vector<std::string>{"true"}, p12, e.dir / "x.log")});
  }
  return out;
}

bool Ok(const std::string& resp) {
  return resp.find(" 200 ") != std::string::npos || resp.find("200 OK") != std::string::npos ||
         resp.find("200 ok") != std::string::npos;
}

TEST(UtlsInterop, EveryPresetAgainstEveryServer) {
  auto servers = StartServers();
  if (servers.empty()) GTEST_SKIP() << "no TLS server installed";
  for (auto& s : servers) {
    SCOPED_TRACE(s.name + (s.tls12 ? " (TLS 1.2 only)" : ""));
    ASSERT_TRUE(s.peer->Ready()) << "server did not start, see " << E().dir;
    for (auto& [name, id] : Presets()) {
      SCOPED_TRACE(name);
      ConnectionState st;
      std::string err;
      std::string resp = Fetch(s.peer->Port(), id, &st, &err);
      EXPECT_TRUE(err.empty()) << err;
      EXPECT_TRUE(Ok(resp)) << resp.substr(0, 200);
      bool only12 = name == "android" || name == "360";
      // 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3. The android preset is expected at 1.2 everywhere:
      // on the first nginx port it gives 0x0303 while chrome gives 0x0304.
      EXPECT_EQ(st.version, (s.tls12 || only12) ? 0x0303 : 0x0304);
      // nginx here speaks HTTP/1.1 only, so ALPN settles on http/1.1.
      if (s.name == "nginx" && name != "android" && name != "randomized" && name != "360") {
        EXPECT_EQ(st.negotiatedProtocol, "http/1.1");
      }
    }
  }
}

}  // namespace
}  // namespace zantor::platform::utls
