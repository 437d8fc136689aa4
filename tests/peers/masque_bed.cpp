/*
 * Sets up the tunnel bed with outside programs and runs fetches in it. Start has openssl make the
 * keys and the certificate, then starts the origin, the servers and, with extras, unbound; later
 * steps use the files and key strings that earlier ones left. Problems go into failure instead of
 * being returned, so a caller looks there after Start. Proxy builds its map from those key
 * strings, so it has to come after Start too.
 */
#include "masque_bed.h"

#include <thread>

namespace peers {

using namespace std::chrono_literals;

Daemon* MasqueBed::start(const std::string& name, std::vector<std::string> argv, const std::string& readyText) {
  daemons.push_back(std::make_unique<Daemon>(argv, dir.File(name + ".log")));
  auto* d = daemons.back().get();
  if (!readyText.empty()) {
    // At most 30 s (a loaded machine starts a peer slowly), or until it exits.
    auto ready = [&] { return d->Log().find(readyText) != std::string::npos; };
    WaitUntil([&] { return ready() || !d->Running(); }, 30s);
    // The wait also ends when the peer exits or the time runs out, so the log is read once more.
    // An earlier failure is kept.
    if (!ready() && failure.empty()) failure = name + " did not start: " + d->Log();
  }
  return d;
}

// A P-256 key: the SEC 1 private key and the PKIX public key, both in
// standard base64; the PEM key file is kept as name.pem.
std::pair<std::string, std::string> MasqueBed::ecKey(const std::string& name) {
  std::string pem = dir.File(name + ".pem");
  std::string cmd = "openssl ecparam -name prime256v1 -genkey -noout -out " + pem + " && openssl ec -in " + pem +
                    " -outform DER 2>/dev/null | base64 -w0 > " + pem + ".priv && openssl ec -in " + pem +
                    " -pubout -outform DER 2>/dev/null | base64 -w0 > " + pem + ".pub";
  // A pipeline reports the status of its last program, here base64, so a failing openssl ec can
  // leave an empty key behind a zero status; Start therefore checks the strings as well.
  if (std::system(cmd.c_str()) != 0) return {};
  return {ReadFile(pem + ".priv"), ReadFile(pem + ".pub")};
}

void MasqueBed::peer(const std::string& name, const std::string& tun, uint16_t port, const std::string& subnet,
                     std::vector<std::string> extra) {
  std::vector<std::string> argv{programs_.peer, "-listen", ns.ServerAddr(0) + ":" + std::to_string(port),
                                "-cert",        dir.File("server.crt"), "-key", dir.File("server.pem"),
                                "-client-key",  clientPub, "-tun", tun};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The device has to exist before ip can give it an address, so the steps below follow the wait
  // for the server's line. Once it is up, the /24 makes the kernel route the subnet into it.
  auto* d = start(name, ns.In(ns.Server(0), argv), "listening on");
  if (name == "closing") closing = d;
  for (auto step : std::vector<std::vector<std::string>>{{ns.Ip(), "addr", "add", subnet, "dev", tun},
                                                         {ns.Ip(), "link", "set", tun, "up"}}) {
    if (std::string e = ns.Must(ns.Server(0), step); !e.empty() && failure.empty()) failure = e;
  }
}

void MasqueBed::Start(bool extras) {
  if (!ns.Failure().empty()) {
    failure = ns.Failure();
    return;
  }
  serverPub = ecKey("server").second;
  otherPub = ecKey("other").second;
  std::tie(clientPriv, clientPub) = ecKey("client");
  strangerPriv = ecKey("stranger").first;
  std::string crt = dir.File("server.crt");
  if (serverPub.empty() || clientPub.empty() ||
      std::system(("openssl req -new -x509 -key " + dir.File("server.pem") + " -subj /CN=masque.test -days 2 -out " +
                   crt + " 2>/dev/null")
                      .c_str()) != 0) {
    failure = "openssl could not make the keys";
    return;
  }
  start("origin", ns.In(ns.Server(0), {"/usr/bin/env", "ORIGIN_HOST=0.0.0.0", "/usr/bin/python3", programs_.origin,
                                        std::to_string(kOrigin), "-"}),
        "listening");
  masqueTun = ns.IfName("mq");
  peer("masque", masqueTun, kMasque, "10.95.0.1/24", {});
  if (!extras) return;
  peer("closing", ns.IfName("mc"), kMasqueClosing, "10.94.0.1/24", {"-close-after", "1s"});
  std::string unbound = FindProgram("unbound");
  if (unbound.empty()) {
    failure = "unbound is not installed";
    return;
  }
  std::string conf = "server:\n  interface: 10.95.0.1\n  port: 53\n  username: \"\"\n  chroot: \"\"\n"
                     "  directory: \"" + dir.Path() + "\"\n  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n"
                     "  module-config: \"iterator\"\n  access-control: 10.95.0.0/24 allow\n"
                     "  local-zone: \".\" refuse\n  local-zone: \"origin.test.\" static\n"
                     "  local-data: \"origin.test. 60 IN A 10.95.0.1\"\nremote-control:\n  control-enable: no\n";
  start("unbound", ns.In(ns.Server(0), {unbound, "-d", "-c", dir.Write("unbound.conf", conf)}));
}

// extra lands just before the closing brace, so it must be empty or begin with a comma. An empty
// priv or pub stands for the bed's own client or server key.
std::string MasqueBed::Proxy(const std::string& extra, uint16_t port, const std::string& ip, const std::string& priv,
                             const std::string& pub) const {
  return R"({"type":"masque","name":"m","server":")" + ns.ServerAddr(0) + R"(","port":)" + std::to_string(port) +
         R"(,"private-key":")" + (priv.empty() ? clientPriv : priv) + R"(","public-key":")" +
         (pub.empty() ? serverPub : pub) + R"(","ip":")" + ip +
         R"(","mtu":1200,"uri":"https://masque.test/cdn-cgi/connect-ip","sni":"masque.test")" + extra + "}";
}

RunResult MasqueBed::Fetch(const std::string& url, const std::string& proxy, int timeoutMs, size_t maxBodyBytes) const {
  std::string req = "{\"url\":\"" + url + "\",\"allowHttpSubscription\":true,\"timeoutMs\":" +
                    std::to_string(timeoutMs);
  if (maxBodyBytes) req += ",\"maxBodyBytes\":" + std::to_string(maxBodyBytes);
  req += ",\"proxy\":" + proxy + "}";
  RunOptions o;
  o.stdinData = req;
  // The process outlasts the request's own limit, so the tool can still report a timeout itself:
  // 10,000 ms gives 40 s, which the floor raises to 60 s, and 45,000 ms gives 75 s.
  o.timeout = std::max(std::chrono::milliseconds(60s), std::chrono::milliseconds(timeoutMs) + 30s);
  return Run(ns.In(ns.Client(), {programs_.fetch}), o);
}

std::string MasqueBed::Log(uint16_t port) const {
  for (auto& d : daemons)
    if (d->Log().find("listening on " + ns.ServerAddr(0) + ":" + std::to_string(port)) != std::string::npos)
      return d->Log();
  return "";
}

}  // namespace peers
