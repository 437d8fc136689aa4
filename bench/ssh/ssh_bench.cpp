// The fetch binary through the ssh adapter against OpenSSH's own client
// carrying the same request through the same sshd (`ssh -W host:port` fed
// the request, its output counted), whole process, one 16 MiB plain-HTTP
// GET per run from nginx on 127.0.0.1, the two interleaved, medians of the
// runs: wall time (goal: the tool at most 1.2x ssh), processor time per MiB
// and peak RSS of each. Then the adapter's time to its first channel
// (TCP connect, key exchange, public-key login, channel open), in process.
// Needs openssh-server, openssh-client, nginx-light and root (sshd switches
// to a throwaway user).
//
//   bench_ssh [runs] [path-to-quaylet-fetch]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "log/log.h"
#include "peers.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "runtime/context.h"

namespace {

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// One run of ssh -W: the request goes in, the answer is counted, and only
// once all of it has come is ssh's input closed. (Ending the input at once
// would half-close the channel, and nginx stops answering a client that
// did; with the input open to the end, ssh does not leave by itself.)
peers::RunResult runSsh(const std::vector<std::string>& argv, const std::string& request, size_t bodySize) {
  peers::RunResult res;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return res;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], request.data(), request.size());
  size_t want = SIZE_MAX;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    res.out.append(buf.data(), static_cast<size_t>(n));
    if (want == SIZE_MAX) {
      if (auto end = res.out.find("\r\n\r\n"); end != std::string::npos) want = end + 4 + bodySize;
    }
    if (res.out.size() >= want && in[1] >= 0) {
      ::close(in[1]);
      in[1] = -1;
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  res.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  res.cpu = std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  res.maxRssKiB = ru.ru_maxrss;
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  std::string tool = argc > 2 ? argv[2] : QUAYLET_FETCH_BIN;
  std::string sshd = peers::FindProgram("sshd"), ssh = peers::FindProgram("ssh");
  if (sshd.empty() || ssh.empty() || peers::FindProgram("nginx").empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "bench_ssh needs root, sshd (openssh-server), ssh and nginx (nginx-light)\n");
    return 2;
  }
  zantor::log::SetOutput(nullptr);
  peers::ScratchDir dir;
  constexpr size_t kBig = 16777216;
  // Text, since the fetch answers with the body as text.
  std::string body;
  body.reserve(kBig);
  for (size_t i = 0; body.size() < kBig; ++i) body += "line " + std::to_string(i) + " of the benchmark body\n";
  body.resize(kBig);
  dir.Write("www/big.txt", body);

  std::string user = "qfsshbench" + std::to_string(::getpid());
  std::string home = dir.File("home");
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(dir.File("keys"));
  // A user without a password is locked, and sshd lets no locked user in.
  if (sh("useradd -M -d " + home + " -s /bin/sh " + user + " && echo '" + user + ":pass' | chpasswd") != 0) {
    std::fprintf(stderr, "cannot create the SSH user\n");
    return 2;
  }
  struct UserGone {
    std::string user;
    ~UserGone() { sh("userdel " + user + " >/dev/null 2>&1"); }
  } userGone{user};
  sh("ssh-keygen -q -t ed25519 -N '' -C h -f " + dir.File("keys/host"));
  sh("ssh-keygen -q -t ed25519 -N '' -C c -f " + dir.File("keys/client"));
  sh("cp " + dir.File("keys/client.pub") + " " + home + "/.ssh/authorized_keys && chown -R " + user + ": " + home);

  uint16_t http = peers::FreePort(), sshPort = peers::FreePort();
  peers::Nginx nginx(dir,
                     "  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n    root " + dir.File("www") +
                         ";\n  }\n",
                     {http});
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", nginx.Log().c_str());
    return 2;
  }
  dir.Write("sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(sshPort) + "\nHostKey " +
                               dir.File("keys/host") + "\nPidFile " + dir.File("sshd.pid") + "\nAuthorizedKeysFile " +
                               home + "/.ssh/authorized_keys\nStrictModes no\nUsePAM no\nAllowUsers " + user +
                               "\nAllowTcpForwarding yes\nPermitTTY no\nX11Forwarding no\nMaxStartups 100\n");
  std::filesystem::create_directories("/run/sshd");
  peers::Daemon daemon({sshd, "-D", "-e", "-f", dir.File("sshd_config")}, dir.File("sshd.log"));
  if (!peers::WaitTcp(sshPort)) {
    std::fprintf(stderr, "sshd did not start:\n%s\n", daemon.Log().c_str());
    return 2;
  }
  peers::RunOptions quiet;
  auto scan = peers::Run({peers::FindProgram("ssh-keyscan"), "-p", std::to_string(sshPort), "127.0.0.1"}, quiet);
  std::string knownHosts = scan.out.substr(0, scan.out.find('\n'));
  std::string hostKey = knownHosts.substr(knownHosts.find(' ') + 1);
  dir.Write("known_hosts", knownHosts + "\n");

  auto quote = [](const std::string& s) { return zantor::platform::json::Write(zantor::platform::json::Value(s)).value(); };
  std::string proxy = R"({"type":"ssh","name":"s","server":"127.0.0.1","port":)" + std::to_string(sshPort) +
                      R"(,"username":)" + quote(user) + R"(,"host-key":[)" + quote(hostKey) +
                      R"(],"private-key":)" + quote(readFile(dir.File("keys/client"))) + "}";
  std::string target = "127.0.0.1:" + std::to_string(http);
  peers::RunOptions toolRun;
  toolRun.stdinData = R"({"url":"http://)" + target + R"(/big.txt","allowHttpSubscription":true,"maxBodyBytes":)" +
                      std::to_string(kBig) + R"(,"timeoutMs":60000,"proxy":)" + proxy + "}";
  toolRun.env = {{"PATH", "/usr/bin:/bin"}};
  const std::string sshRequest = "GET /big.txt HTTP/1.0\r\nHost: x\r\n\r\n";
  std::vector<std::string> sshArgs = {ssh,
                                      "-F",
                                      "none",
                                      "-o",
                                      "UserKnownHostsFile=" + dir.File("known_hosts"),
                                      "-o",
                                      "StrictHostKeyChecking=yes",
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "IdentitiesOnly=yes",
                                      "-i",
                                      dir.File("keys/client"),
                                      "-p",
                                      std::to_string(sshPort),
                                      "-W",
                                      target,
                                      user + "@127.0.0.1"};

  std::vector<double> toolWall, sshWall, toolCpu, sshCpu;
  std::vector<long> toolRss, sshRss;
  for (int i = -2; i < runs; ++i) {  // two warm-up rounds
    auto t = peers::Run({tool}, toolRun);
    auto s = runSsh(sshArgs, sshRequest, kBig);
    if (t.exitCode != 0 || t.out.size() < kBig || t.out.find("\"ok\":true") == std::string::npos ||
        s.exitCode != 0 || s.out.size() < kBig) {
      std::fprintf(stderr, "a run failed: tool %d with %zu bytes out (%s), ssh %d with %zu bytes\nsshd: %s\n",
                   t.exitCode, t.out.size(), t.out.substr(0, 200).c_str(), s.exitCode, s.out.size(),
                   daemon.Log().c_str());
      return 1;
    }
    if (i < 0) continue;
    toolWall.push_back(double(t.wall.count()));
    sshWall.push_back(double(s.wall.count()));
    toolCpu.push_back(double(t.cpu.count()) / 1000.0 / 16);
    sshCpu.push_back(double(s.cpu.count()) / 1000.0 / 16);
    toolRss.push_back(t.maxRssKiB);
    sshRss.push_back(s.maxRssKiB);
  }
  double tw = median(toolWall), sw = median(sshWall);
  bool met = tw <= 1.2 * sw;
  std::printf("16 MiB over ssh, %d runs (medians)\n", runs);
  std::printf("%-14s %10s %14s %10s\n", "", "wall ms", "cpu ms/MiB", "RSS MiB");
  std::printf("%-14s %10.0f %14.2f %10.1f\n", "quaylet-fetch", tw, median(toolCpu), median(toolRss) / 1024.0);
  std::printf("%-14s %10.0f %14.2f %10.1f\n", "ssh -W", sw, median(sshCpu), median(sshRss) / 1024.0);
  std::printf("wall ratio %.2f (goal <= 1.2x): %s\n", tw / sw, met ? "met" : "MISSED");

  // Time to the first channel, in process: a new adapter each time.
  std::vector<double> first;
  auto mapping = zantor::platform::json::ReadValue(proxy);
  for (int i = -2; i < runs; ++i) {
    auto p = zantor::adapter::ParseProxy(*mapping->AsMap());
    if (!p) {
      std::fprintf(stderr, "proxy: %s\n", p.error().Text().c_str());
      return 1;
    }
    zantor::constant::Metadata m;
    m.DstIP = zantor::platform::net::IP::V4(127, 0, 0, 1);
    m.DstPort = http;
    auto start = std::chrono::steady_clock::now();
    auto c = (*p)->DialContext(zantor::runtime::Background(), m);
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
      return 1;
    }
    (*c)->Close();
    if (i >= 0) first.push_back(took);
  }
  std::printf("time to the first channel: %.1f ms (median of %d)\n", median(first), runs);
  return 0;
}
