// End-to-end proof of the HTTP CONNECT and SOCKS5 adapters: the binary
// fetches through real proxies from Debian's packages, the adapters meet
// error answers and a UDP relay, and scripted hostile proxies check the
// failure paths. Peers listen on 127.0.0.1 only, on free ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "adapter/parser.h"
#include "dns_question.h"
#include "interop.h"
#include "log/log.h"
#include "platform/json/reader.h"
#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/nettest/wait.h"
#include "proxy_peers.h"
#include "runtime/context.h"

namespace {

namespace pp = proxy_peers;
namespace json = zantor::platform::json;
namespace net = zantor::platform::net;
using zantor::constant::Metadata;
using zantor::platform::net::nettest::PeerSession;
using zantor::platform::net::nettest::ScriptedPeer;
using zantor::runtime::Error;
using namespace std::chrono_literals;

// Path of the binary that PeerTest::fetch runs as a child process; its value comes from the
// --fetch= option named in main.
std::string gFetch;
// Handed to StartOrigin in Peers::Start; its value comes from the --origin= option.
std::string gOriginScript;

// Builds a proxy from JSON text with the same parser the program uses. A rejected map records a
// test failure and yields null instead of stopping the test, so callers assert the pointer before
// they dial.
zantor::constant::ProxyPtr parse(const std::string& text) {
  auto v = json::ReadValue(text);
  EXPECT_TRUE(v.ok()) << text;
  auto p = zantor::adapter::ParseProxy(*v->AsMap());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
  return p.ok() ? *p : nullptr;
}

Metadata tcpTo(uint16_t port, const std::string& host = "") {
  Metadata m;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = port;
  m.Host = host;
  return m;
}

// Dials through the proxy within a deadline; the error text, or "" on success.
std::string dialError(const zantor::constant::ProxyPtr& p, Metadata m,
                      std::chrono::milliseconds timeout = 5s) {
  // The deadline covers the dial alone. Failures come back as text so that tables of cases can
  // compare them with one expected string, where "" stands for success.
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), timeout);
  auto c = p->DialContext(ctx, m);
  cancel();
  if (c.ok()) {
    (*c)->Close();
    return "";
  }
  return c.error().Text();
}

// ---------------------------------------------------------------- peers

struct Peers : pp::SuitePeers {
  // Each port stays 0 until Start reaches its daemon, so a Start that returns early leaves the
  // later ones at 0.
  uint16_t tinyproxy = 0, squid = 0, squidTls = 0, nghttpx = 0, dante = 0, microsocks = 0, stunnel = 0;
  std::string socksUser;
  // Set once the account command has succeeded; without it the destructor would run userdel for an
  // account this run did not make.
  bool userMade = false;

  ~Peers() {
    daemons.clear();  // stops them, dante first of all, before its user goes
    if (userMade) std::system(("userdel " + socksUser + " >/dev/null 2>&1").c_str());
  }

  // The order matters: the origin comes first because its ports are written into the tinyproxy and
  // squid rules, tinyproxy comes before nghttpx, which forwards to it, and dante before stunnel,
  // which does the same.
  void Start() {
    if (!NeedRoot("squid, dante, useradd")) return;
    StartOrigin(gOriginScript);
    // For adapters that dial over TLS inside this process, such as those in
    // LargeUploadThroughTheTunnels. The fetch binary gets its own value for this variable from
    // fetch().
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    // tinyproxy allows CONNECT only to the ports listed this way, so both origin ports have to be
    // named.
    std::string ports =
        "ConnectPort " + std::to_string(originHttp) + "\nConnectPort " + std::to_string(originHttps);

    tinyproxy = pp::FreePort();
    dir.Write("tinyproxy.conf",
              "Port " + std::to_string(tinyproxy) +
                  "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\nPidFile \"" +
                  dir.File("tinyproxy.pid") + "\"\nBasicAuth user pass\n" + ports + "\n");
    start("tinyproxy", {"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, tinyproxy);

    squid = pp::FreePort();
    squidTls = pp::FreePort();
    std::system(("mkdir -p " + dir.File("squid")).c_str());
    // Writes one "user:hash" line, the format that basic_ncsa_auth reads. The shell runs openssl
    // to make the hash, so the password here must stay equal to the one in the test cases.
    std::system(
        ("printf 'user:%s\\n' \"$(openssl passwd -apr1 pass)\" > " + dir.File("squid/passwd")).c_str());
    std::string ncsa = "/usr/lib/squid/basic_ncsa_auth";
    // squid takes the first http_access rule that matches: CONNECT to a port other than the
    // origin's is denied before credentials count, then authenticated clients pass, then the rest
    // is denied. The short shutdown_lifetime keeps squid from waiting long for open connections
    // when it is stopped.
    dir.Write("squid/squid.conf",
              "http_port 127.0.0.1:" + std::to_string(squid) + "\nhttps_port 127.0.0.1:" +
                  std::to_string(squidTls) + " tls-cert=" + pki.chain + " tls-key=" + pki.key +
                  "\nauth_param basic program " + ncsa + " " + dir.File("squid/passwd") +
                  "\nauth_param basic realm test\nacl authed proxy_auth REQUIRED\nacl SSL_ports port " +
                  std::to_string(originHttp) + " " + std::to_string(originHttps) +
                  "\nacl CONNECT method CONNECT\nhttp_access deny CONNECT !SSL_ports\nhttp_access allow "
                  "authed\nhttp_access deny all\ncache deny all\ncache_mem 8 MB\npid_filename " +
                  dir.File("squid/squid.pid") + "\naccess_log stdio:" + dir.File("squid/access.log") +
                  "\ncache_log " + dir.File("squid/cache.log") + "\ncache_store_log none\ncoredump_dir " +
                  dir.File("squid") + "\nshutdown_lifetime 1 seconds\n");
    // squid started by root goes on as the user proxy, which must be able to read the password
    // file and write its logs and pid file in this folder.
    std::system(("chown -R proxy: " + dir.File("squid")).c_str());
    // -N keeps squid in the foreground, so the process started here is the one that serves and can
    // be stopped.
    start("squid", {"squid", "-N", "-f", dir.File("squid/squid.conf")}, squidTls);
    // start was given only the TLS port, so the plain one is checked here. An earlier failure is
    // kept, since it names the first cause.
    if (failure.empty() && !pp::WaitTcp(squid)) failure = "squid plain port did not open";

    nghttpx = pp::FreePort();
    // nghttpx checks no credentials itself: it ends TLS and HTTP/2 and passes requests on to
    // tinyproxy, whose user and password apply. The empty configuration file keeps the machine's
    // own nghttpx settings out of the run.
    start("nghttpx",
          {"nghttpx", "--conf=/dev/null", "--http2-proxy", "-f127.0.0.1," + std::to_string(nghttpx),
           "-b127.0.0.1," + std::to_string(tinyproxy), "--no-ocsp", "--workers=1",
           "--errorlog-file=" + dir.File("nghttpx.err"), pki.key, pki.cert},
          nghttpx);

    // dante checks the system password database: a throwaway user of this
    // run, removed again when the peers stop.
    socksUser = "qfpeer" + std::to_string(getpid());
    // -M makes no home directory, so there is none to remove later. The && makes the whole command
    // fail if either the account or its password cannot be set.
    if (std::system(("useradd -M " + socksUser + " && echo '" + socksUser + ":pass' | chpasswd").c_str()) !=
        0) {
      failure = "cannot create the SOCKS test user";
      return;
    }
    userMade = true;
    dante = pp::FreePort();
    // user.privileged is root because checking a system password needs rights that nobody lacks.
    // The udpreply rule is separate from udpassociate: without it the relay would accept outgoing
    // datagrams and block the answers.
    dir.Write("danted.conf",
              "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(dante) +
                  "\nexternal: 127.0.0.1\nsocksmethod: username\nclientmethod: none\n"
                  "user.privileged: root\nuser.unprivileged: nobody\n"
                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                  "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
                  "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n");
    start("danted", {"danted", "-f", dir.File("danted.conf"), "-p", dir.File("danted.pid"), "-N", "1"},
          dante);

    microsocks = pp::FreePort();
    // microsocks takes its one user and password from the command line, so it needs neither the
    // system account nor a configuration file.
    start("microsocks",
          {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(microsocks), "-u", "user", "-P", "pass"},
          microsocks);

    stunnel = pp::FreePort();
    // stunnel only ends TLS and hands the plain SOCKS5 stream to dante, so cases on this port log
    // in with dante's account. The empty pid setting means no pid file is written.
    dir.Write("stunnel.conf", "foreground = yes\npid =\n[socks5-over-tls]\naccept = 127.0.0.1:" +
                                  std::to_string(stunnel) + "\nconnect = 127.0.0.1:" + std::to_string(dante) +
                                  "\ncert = " + pki.chain + "\nkey = " + pki.key + "\n");
    start("stunnel", {"stunnel4", dir.File("stunnel.conf")}, stunnel);

    StartExampleDns();
  }
};

// The fixture takes the address of this pointer as a template argument, so it needs static storage
// and is read only when a test runs.
Peers* gPeers = nullptr;

// Fixture for the tests that need the real daemons; P() gives them the running Peers with its
// ports and certificates.
class PeerTest : public peers::PeersTest<Peers, &gPeers> {
 protected:
  // The proxy text is placed in the request as a JSON object, not as a quoted string, and nothing
  // is escaped, so both arguments must already be fit for JSON. The binary's own limit of 10 s
  // lies below the 30 s given to Run, which leaves it time to report a timeout itself. An empty
  // caFile means the suite's authority.
  pp::RunResult fetch(const std::string& url, const std::string& proxy, const std::string& caFile = "") {
    std::string req = "{\"url\":\"" + url +
                      "\",\"allowHttpSubscription\":true,\"timeoutMs\":10000,\"proxy\":" + proxy + "}";
    return pp::Run({gFetch}, req, {{"SSL_CERT_FILE", caFile.empty() ? P().pki.caCert : caFile}}, 30s);
  }
};

// extra goes in just before the closing brace, so it must be empty or begin with a comma: port
// 8080 with ,"tls":true ends in "port":8080,"tls":true}.
std::string httpProxy(uint16_t port, const std::string& extra = "") {
  return "{\"type\":\"http\",\"name\":\"p\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         extra + "}";
}
// The rule for extra is the same as in httpProxy.
std::string socksProxy(uint16_t port, const std::string& extra = "") {
  return "{\"type\":\"socks5\",\"name\":\"p\",\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         extra + "}";
}

// Nine proxy settings times two schemes make 18 fetches. For http the adapter still opens a
// CONNECT tunnel, which is why the proxies must allow the plain origin port as well.
TEST_F(PeerTest, FetchesThroughEveryProxy) {
  const std::string auth = ",\"username\":\"user\",\"password\":\"pass\"";
  // dante knows only the system account made in Start, so its user name changes with each run.
  const std::string dauth = ",\"username\":\"" + P().socksUser + "\",\"password\":\"pass\"";
  struct Case {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"tinyproxy", httpProxy(P().tinyproxy, auth)},
      {"squid", httpProxy(P().squid, auth)},
      {"squid over TLS", httpProxy(P().squidTls, auth + ",\"tls\":true")},
      {"squid over TLS, sni", httpProxy(P().squidTls, auth + ",\"tls\":true,\"sni\":\"localhost\"")},
      {"nghttpx HTTP/2", httpProxy(P().nghttpx, auth + ",\"tls\":true,\"alpn\":[\"h2\"]")},
      {"nghttpx, h2 preferred",
       httpProxy(P().nghttpx, auth + ",\"tls\":true,\"alpn\":[\"h2\",\"http/1.1\"]")},
      {"dante", socksProxy(P().dante, dauth)},
      {"microsocks", socksProxy(P().microsocks, auth)},
      {"dante over TLS (stunnel)", socksProxy(P().stunnel, dauth + ",\"tls\":true")},
  };
  for (const auto& c : cases) {
    for (const auto& [scheme, port] :
         {std::pair{"http", P().originHttp}, std::pair{"https", P().originHttps}}) {
      std::string host = std::string(scheme) == "https" ? "localhost" : "127.0.0.1";
      // The system resolver is not part of this build yet: https goes to the
      // IP literal, which the test certificate names too.
      host = "127.0.0.1";
      std::string url = std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/via-proxy";
      auto r = fetch(url, c.proxy);
      EXPECT_EQ(r.exitCode, 0) << c.name << " " << scheme;
      EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << c.name << " " << scheme << ": " << r.out;
      EXPECT_NE(r.out.find("via-proxy"), std::string::npos) << c.name << " " << scheme << ": " << r.out;
    }
  }
}

// Each case is tried twice: an adapter in this process must give the exact error text, then the
// binary must map the same failure to its NETWORK code. tinyproxy answers a wrong password with
// 401 and missing credentials with 407, so the two get different texts. The nghttpx case shows a
// 407 carried back over HTTP/2.
TEST_F(PeerTest, AuthenticationAnswersGiveStageErrors) {
  struct Case {
    const char* name;
    std::string proxy;
    std::string want;
  } cases[] = {
      {"tinyproxy, no credentials", httpProxy(P().tinyproxy),
       "HTTP CONNECT [CONNECT-H1] failed: authentication rejected (407)"},
      {"tinyproxy, wrong password", httpProxy(P().tinyproxy, ",\"username\":\"user\",\"password\":\"bad\""),
       "HTTP CONNECT [CONNECT-H1] failed: proxy rejected with status 401"},
      {"squid, wrong password", httpProxy(P().squid, ",\"username\":\"user\",\"password\":\"bad\""),
       "HTTP CONNECT [CONNECT-H1] failed: authentication rejected (407)"},
      {"nghttpx, no credentials", httpProxy(P().nghttpx, ",\"tls\":true,\"alpn\":[\"h2\"]"),
       "HTTP CONNECT [CONNECT-H2] failed: authentication rejected (407)"},
      {"dante, wrong password",
       socksProxy(P().dante, ",\"username\":\"" + P().socksUser + "\",\"password\":\"bad\""),
       "rejected username/password"},
      {"microsocks, no credentials", socksProxy(P().microsocks), "SOCKS need auth"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.proxy);
    ASSERT_TRUE(p);
    EXPECT_EQ(dialError(p, tcpTo(P().originHttp)), c.want) << c.name;
    // The binary reports them as network failures.
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/", c.proxy);
    EXPECT_NE(r.out.find("\"code\":\"NETWORK\""), std::string::npos) << c.name << ": " << r.out;
  }
}

TEST_F(PeerTest, UntrustedProxyCertificateAnswersTLS) {
  // A trust store without the test authority: the proxy's own certificate
  // fails, inside a CONNECT stage error or a SOCKS connect error.
  const std::string auth = ",\"username\":\"user\",\"password\":\"pass\"";
  for (const std::string& proxy :
       {httpProxy(P().squidTls, auth + ",\"tls\":true"), httpProxy(P().nghttpx, auth + ",\"tls\":true"),
        socksProxy(P().stunnel,
                   ",\"username\":\"" + P().socksUser + "\",\"password\":\"pass\",\"tls\":true")}) {
    // wrongCert replaces the trust store for the child process only; this process keeps the
    // authority set in Start, so later tests are not affected.
    auto r = fetch("http://127.0.0.1:" + std::to_string(P().originHttp) + "/", proxy, P().pki.wrongCert);
    EXPECT_NE(r.out.find("\"code\":\"TLS\""), std::string::npos) << proxy << ": " << r.out;
  }
}

TEST_F(PeerTest, UdpAssociateThroughDanteCarriesDns) {
  auto p = parse(
      socksProxy(P().dante, ",\"username\":\"" + P().socksUser + "\",\"password\":\"pass\",\"udp\":true"));
  ASSERT_TRUE(p);
  // The map asks for UDP with "udp":true, and this must show in SupportUDP before an association
  // is worth trying.
  ASSERT_TRUE(p->SupportUDP());
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = P().dns;
  auto [ctx, cancel] = zantor::runtime::WithTimeout(zantor::runtime::Background(), 5s);
  auto pc = p->ListenPacketContext(ctx, m);
  // The context is cancelled before the association is first used, so the test also requires that
  // a finished association does not depend on the context that set it up.
  cancel();
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_NO_FATAL_FAILURE(peers::ExpectExampleTestAnswer(**pc, P().dns));
  (*pc)->Close();
}

TEST_F(PeerTest, LargeUploadThroughTheTunnels) {
  // A 4 MiB request body through each tunnel: the HTTP/2 one has to follow
  // the proxy's flow control on the way up.
  const std::string auth = ",\"username\":\"user\",\"password\":\"pass\"";
  for (const std::string& proxy :
       {httpProxy(P().tinyproxy, auth), httpProxy(P().nghttpx, auth + ",\"tls\":true,\"alpn\":[\"h2\"]"),
        socksProxy(P().stunnel,
                   ",\"username\":\"" + P().socksUser + "\",\"password\":\"pass\",\"tls\":true")}) {
    auto p = parse(proxy);
    ASSERT_TRUE(p);
    Metadata m = tcpTo(P().originHttp);
    auto c = p->DialContext(zantor::runtime::Background(), m);
    ASSERT_TRUE(c.ok()) << proxy << ": " << c.error().Text();
    const size_t n = 4 << 20;
    // The length is exact, 4 << 20 = 4194304 bytes, because the request does not ask for the
    // connection to be closed and the origin has no other way to know where the body ends.
    std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
    ASSERT_FALSE((*c)->Write(zantor::runtime::AsBytes(head)).err);
    std::vector<uint8_t> body(n, 'u');
    // The whole body goes in one call, which must return only when all of it is taken: a short
    // count fails the check below even without an error.
    auto w = (*c)->Write(body);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, n);
    (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    std::string answer;
    uint8_t buf[4096];
    // The connection may stay open after the answer, so the loop stops at the brace that ends the
    // origin's JSON instead of waiting for the end of the stream. The read deadline ends it if no
    // brace comes.
    while (answer.find("}") == std::string::npos) {
      auto r = (*c)->Read(buf);
      if (r.err) break;
      answer.append(reinterpret_cast<char*>(buf), r.n);
    }
    // The origin reports how many body bytes it got, so bytes lost or added inside the tunnel show
    // up as a different number.
    EXPECT_NE(answer.find("\"received\": " + std::to_string(n)), std::string::npos)
        << proxy << ": " << answer;
    (*c)->Close();
  }
}

// ---------------------------------------------------------------- scripted hostile proxies

// Each hostile server answers with its script, then half-closes and reads
// until the client lets go: closing with unread bytes would reset the
// connection and race the end of the stream the case expects.
// Bytes waiting in the receive queue of this machine's UDP socket on the
// port (the kernel's socket tables), or -1 when none is bound there.
long udpQueued(uint16_t port) {
  // The tables print ports as four upper-case hex digits, so port 53 becomes ":0035". With the
  // closing zero that takes six of the eight bytes.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  // Both tables are searched because a socket opened for IPv6 is listed only in udp6, even when it
  // carries IPv4 traffic.
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues;
      in >> slot >> local >> remote >> state >> queues;
      // Only the port is compared, and the first match wins. The fifth field is the send queue and
      // the receive queue in hex, joined by a colon: "00000000:00000300" gives 0x300 = 768.
      if (local.ends_with(suffix)) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  // Distinct from 0, which means a bound socket with nothing waiting. The caller here tests for
  // more than 0 and so keeps polling in both cases.
  return -1;
}

// The closure owns the script, but whatever the script holds by reference must outlive the
// ScriptedPeer. The tests declare such variables before the server, so that they are destroyed
// after it.
ScriptedPeer::Serve Hostile(std::function<void(PeerSession&)> script) {
  return [script = std::move(script)](PeerSession& s) {
    script(s);
    s.CloseWrite();
    s.Drain();
  };
}

// Fixture for tests whose servers run inside this process; it does not derive from PeersTest, so
// they use none of the daemons.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { zantor::log::SetOutput(nullptr); }
};

TEST_F(HostileTest, HttpConnectAnswers) {
  // Written by the server for each connection and read by the test after the loop, hence the
  // mutex. One check at the end is enough, since every case sends the same request.
  std::string lastHead;
  std::mutex mu;
  struct Case {
    const char* name;
    std::function<void(PeerSession&)> answer;
    std::string want;
    std::chrono::milliseconds timeout = 3s;
  } cases[] = {
      {"head that never ends",
       [](PeerSession& s) {
         // A line every 50 ms: the trickle is the point (the client's
         // timeout, not its size limit, must end it).
         s.Send("HTTP/1.1 200 OK\r\n");
         // 100 lines at 50 ms would last 5 s, well beyond the client's 1.5 s. The loop ends sooner
         // when Send fails because the client has gone.
         for (int i = 0; i < 100 && s.Send("X-Pad: y\r\n"); ++i)
           std::this_thread::sleep_for(50ms);
       },
       "HTTP CONNECT [CONNECT-H1] failed: timeout", 1500ms},
      {"endless head at full speed",
       [](PeerSession& s) {
         s.Send("HTTP/1.1 200 OK\r\n");
         std::string pad(8192, 'a');
         // Each line is 3 + 8192 + 2 = 8197 bytes, so 64 of them come to 524608, and no blank line
         // ever follows. A client that read them all would see the stream end and report a closed
         // peer; the expected text therefore needs it to give up on size first.
         for (int i = 0; i < 64 && s.Send("X: " + pad + "\r\n"); ++i) {
         }
       },
       "HTTP CONNECT [CONNECT-H1] failed: transport or protocol error"},
      {"sixteen informational answers",
       [](PeerSession& s) {
         std::string head;
         // Together with the next case this pins the limit: fifteen 1xx answers may come before
         // the final one, and the sixteenth fails the dial although a 200 follows.
         for (int i = 0; i < 16; ++i) head += "HTTP/1.1 100 Continue\r\n\r\n";
         s.Send(head + "HTTP/1.1 200 OK\r\n\r\n");
       },
       "HTTP CONNECT [CONNECT-H1] failed: transport or protocol error"},
      {"fifteen informational answers, then success",
       [](PeerSession& s) {
         std::string head;
         for (int i = 0; i < 15; ++i) head += "HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n";
         s.Send(head + "HTTP/1.1 200 Connection established\r\n\r\n");
       },
       ""},
      {"not HTTP", [](PeerSession& s) { s.Send("SSH-2.0-x\r\n\r\n"); },
       "HTTP CONNECT [CONNECT-H1] failed: transport or protocol error"},
      {"closed mid-head", [](PeerSession& s) { s.Send("HTTP/1.1 200"); },
       "HTTP CONNECT [CONNECT-H1] failed: peer closed connection"},
      {"405", [](PeerSession& s) { s.Send("HTTP/1.1 405 No\r\n\r\n"); },
       "HTTP CONNECT [CONNECT-H1] failed: CONNECT method rejected (405)"},
      {"502",
       [](PeerSession& s) { s.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad"); },
       "HTTP CONNECT [CONNECT-H1] failed: proxy failed with status 502"},
  };
  for (const auto& c : cases) {
    ScriptedPeer srv(Hostile([&](PeerSession& s) {
      std::string h = s.ReadUntil("\r\n\r\n").value_or("");
      {
        // The lock is released before the answer runs, because some scripts go on sending for a
        // second or more.
        std::lock_guard lk(mu);
        lastHead = h;
      }
      c.answer(s);
    }));
    auto p = parse(
        httpProxy(srv.Addr().port, ",\"username\":\"u\",\"password\":\"p\",\"headers\":{\"user-agent\":\"t\"}"));
    ASSERT_TRUE(p);
    auto start = std::chrono::steady_clock::now();
    // An empty want means the dial must succeed, as in the case with fifteen informational
    // answers.
    EXPECT_EQ(dialError(p, tcpTo(443, "origin.test"), c.timeout), c.want) << c.name;
    // The extra second allows for a slow machine while still showing that the client gives up near
    // its own deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + 1s) << c.name;
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(lastHead.starts_with("CONNECT origin.test:443 HTTP/1.1\r\n")) << lastHead;
  EXPECT_NE(lastHead.find("Host: origin.test:443\r\n"), std::string::npos);
  // The name was configured as "user-agent", so the adapter is expected to send it in canonical
  // case.
  EXPECT_NE(lastHead.find("User-Agent: t\r\n"), std::string::npos);
  // dTpw is the Base64 form of "u:p", the credentials given to the proxy above.
  EXPECT_NE(lastHead.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
}

TEST_F(HostileTest, BytesAfterTheConnectHeadStayInTheTunnel) {
  ScriptedPeer srv(Hostile([](PeerSession& s) {
    s.ReadUntil("\r\n\r\n");
    // The head and the first tunnel bytes go out in one Send, so the client may well receive both
    // in one read. What it reads past the blank line belongs to the tunnel and must not be lost
    // with the head.
    s.Send("HTTP/1.1 200 Connection established\r\n\r\nearly bytes");
    std::string more = s.ReadN(4).value_or("");
    s.Send("echo:" + more);
  }));
  auto p = parse(httpProxy(srv.Addr().port));
  ASSERT_TRUE(p);
  Metadata m = tcpTo(80);
  auto c = p->DialContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  uint8_t buf[64];
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "early bytes");
  ASSERT_FALSE((*c)->Write(zantor::runtime::AsBytes("ping")).err);
  // The answer is "echo:" plus the four bytes sent, nine in all. ReadFull gathers them even if
  // they arrive in pieces.
  auto r2 = zantor::runtime::ReadFull(**c, std::span<uint8_t>(buf, 9));
  ASSERT_FALSE(r2.err) << r2.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), "echo:ping");
  (*c)->Close();
}

TEST_F(HostileTest, DestinationHostsThatWouldBreakTheRequestAreRefused) {
  // Atomic because the script runs on the server's side while the test reads the count.
  std::atomic<int> connections{0};
  ScriptedPeer srv(Hostile([&](PeerSession&) { ++connections; }));
  auto p = parse(httpProxy(srv.Addr().port));
  ASSERT_TRUE(p);
  // A space would split the request line and a line break would add a header of the host's
  // choosing. The string with a zero byte needs its length of 3, since a plain literal would end
  // at "a".
  for (std::string host : std::vector<std::string>{"a b", "a\r\nX-Injected: 1", "evil/path", "user@host",
                                                   std::string("a\0b", 3), "a\tb"}) {
    EXPECT_EQ(dialError(p, tcpTo(80, host)), "invalid HTTP CONNECT destination host") << host;
  }
  // The refusal has to come before the connection is opened, so the server must have seen no
  // client at all.
  EXPECT_EQ(connections.load(), 0);
}

// The error text tells where the stream ended: "EOF" when no byte of the awaited answer had come,
// "unexpected EOF" when it broke off part-way. A silent server is ended only by the dial's own
// deadline.
TEST_F(HostileTest, SocksServerClosingMidHandshake) {
  struct Case {
    const char* name;
    std::function<void(PeerSession&)> script;
    std::string want;
  } cases[] = {
      {"closes at once", [](PeerSession&) {}, "EOF"},
      // The greeting is read first: a socket closed with unread data resets
      // the connection, and the client's next write could then meet the
      // reset instead of the end of the stream.
      {"closes after the method",
       [](PeerSession& s) {
         // Without credentials the greeting is three bytes: the version, a count of one and the
         // "no authentication" method.
         s.ReadN(3);
         s.Send(std::string("\x05\x00", 2));
       },
       "EOF"},
      {"closes inside the reply",
       [](PeerSession& s) {
         s.ReadN(3);
         s.Send(std::string("\x05\x00", 2));
         // A CONNECT request for an IPv4 address takes ten bytes: four of header, four of address
         // and two of port.
         s.ReadN(10);
         // Five bytes of a reply that needs ten: the header announces an IPv4 address, and the
         // stream ends after its first byte.
         s.Send(std::string("\x05\x00\x00\x01\x7f", 5));
       },
       "unexpected EOF"},
      {"never answers", [](PeerSession& s) { s.Drain(); }, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    ScriptedPeer srv(Hostile([&](PeerSession& s) { c.script(s); }));
    auto p = parse(socksProxy(srv.Addr().port));
    ASSERT_TRUE(p);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialError(p, tcpTo(80), 1s), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
}

TEST_F(HostileTest, SocksUnspecifiedBoundAddressAndForeignDatagrams) {
  // The relay: a UDP socket of the test. The server answers the association
  // with 0.0.0.0 and the relay's port, so the adapter must send to the
  // server's own address.
  int relay = socket(AF_INET, SOCK_DGRAM, 0);
  // The port is left at 0 so that the kernel picks a free one on bind; getsockname then reads it
  // back for the server's reply.
  sockaddr_in ra{};
  ra.sin_family = AF_INET;
  ra.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(relay, reinterpret_cast<sockaddr*>(&ra), sizeof ra);
  socklen_t rl = sizeof ra;
  getsockname(relay, reinterpret_cast<sockaddr*>(&ra), &rl);
  uint16_t relayPort = ntohs(ra.sin_port);
  // Lets the test decide when the server script returns, after which Hostile half-closes the
  // control connection. Its future can be taken only once, so the script serves a single
  // connection.
  std::promise<void> endAssociation;

  ScriptedPeer srv(Hostile([&](PeerSession& s) {
    s.ReadN(3);
    s.Send(std::string("\x05\x00", 2));
    s.ReadN(10);
    std::string rep("\x05\x00\x00\x01\x00\x00\x00\x00", 8);
    // The port goes high byte first: 40000 is 0x9C40 and is sent as 9C 40.
    rep += static_cast<char>(relayPort >> 8);
    rep += static_cast<char>(relayPort & 0xff);
    s.Send(rep);
    endAssociation.get_future().wait();  // hold the control connection until told
  }));
  auto p = parse(socksProxy(srv.Addr().port, ",\"udp\":true"));
  ASSERT_TRUE(p);
  Metadata m;
  m.NetWork = zantor::constant::NetWork::UDP;
  m.DstIP = net::IP::V4(127, 0, 0, 1);
  m.DstPort = 53;
  auto pc = p->ListenPacketContext(zantor::runtime::Background(), m);
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto target = net::Addr::Udp({net::IP::V4(10, 1, 2, 3), 53});
  auto w = (*pc)->WriteTo(zantor::runtime::AsBytes("0123456789"), target);
  ASSERT_FALSE(w.err) << w.err.Text();
  // The count covers the caller's payload only, not the ten bytes of SOCKS header added on the
  // wire.
  EXPECT_EQ(w.n, 10u);

  uint8_t dg[256];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  timeval tv{2, 0};
  setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // from receives the address of the client's UDP socket, which the test needs to send datagrams
  // back. 20 bytes are the header of ten and the payload of ten.
  ssize_t n = recvfrom(relay, dg, sizeof dg, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dg), 10),
            std::string("\0\0\0\x01\x0a\x01\x02\x03\x00\x35", 10));

  // A datagram from anyone but the relay is dropped; the relay's one comes
  // through.
  std::string answer = std::string("\0\0\0\x01\x0a\x01\x02\x03\x00\x35", 10) + "answer";
  // This socket sends from the same loopback address as the relay but from another port, so
  // comparing addresses alone would let its datagram through.
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  // The header is as valid as the real answer's, so only the sender can tell the two apart.
  std::string forged = std::string("\0\0\0\x01\x0a\x01\x02\x03\x00\x35", 10) + "forged";
  sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  // The forged one waits at the client's socket before the answer comes.
  EXPECT_TRUE(zantor::platform::net::nettest::Eventually([&] { return udpQueued(ntohs(from.sin_port)) > 0; },
                                                         "the forged datagram at the client"));
  sendto(relay, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(2s));
  uint8_t buf[64];
  // A single read must pass over the forged datagram already in the queue and return the relay's.
  auto r = (*pc)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "answer");
  // The reported sender is the one named in the SOCKS header, not the relay that delivered the
  // datagram.
  EXPECT_EQ(r.addr.String(), "10.1.2.3:53");

  // The server ending the control connection ends the association.
  endAssociation.set_value();
  (*pc)->SetReadDeadline(zantor::runtime::DeadlineAfter(2s));
  // The error must be ErrClosed: a read that merely ran into its 2 s deadline would mean the end
  // of the control connection went unnoticed.
  auto r2 = (*pc)->ReadFrom(buf);
  EXPECT_TRUE(zantor::runtime::Is(r2.err, zantor::runtime::ErrClosed)) << r2.err.Text();
  (*pc)->Close();
  close(stranger);
  close(relay);
}

}  // namespace

// Each pair ties an option prefix to the global that takes its value.
int main(int argc, char** argv) {
  // Scripted servers write to peers that may have gone: SIGPIPE is ignored.
  return peers::InteropMain(argc, argv, {{"--fetch=", &gFetch}, {"--origin=", &gOriginScript}});
}
