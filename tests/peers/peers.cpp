#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/net/nettest/wait.h"
#include "runtime/task.h"

extern char** environ;

// The engine's tasks are never joined: a test process that returns from
// main may still have one finishing (dropping the last reference to a TLS
// connection, say) while the exit handlers run, and OpenSSL's own handler
// frees the locks such a task is taking. The tool never runs it (it ends
// with _exit); test processes keep OpenSSL's state to the end too, for a
// task that outlives WaitForTasks. Before any other initialiser, since only
// OpenSSL's first initialisation decides.
__attribute__((constructor(101))) static void keepOpenSSLAtExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace peers {

namespace fs = std::filesystem;

void WaitForTasks(milliseconds limit) {
  if (auto r = zantor::platform::net::nettest::TasksBackTo(0, limit); !r) {
    std::fprintf(stderr, "tasks of the engine still run at exit: %s\n", r.message());
  }
}

// ---- files and ports ----

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "peers.XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
  // Daemons that drop privileges still have to reach their files.
  ::chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string ScratchDir::Write(const std::string& name, const std::string& content) const {
  std::string p = File(name);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

namespace {

bool bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Test processes run in parallel and each starts servers on ports it picks
// before the server binds them. Asking the kernel for an ephemeral port and
// releasing it lets two processes (or an outgoing connection) end up on the
// same number, and a test then talks to another test's server. So ports come
// from below the ephemeral range, and each one handed out is claimed with a
// lock file held until the process ends; a port is used only when its lock is
// ours and it binds for both TCP and UDP.
uint16_t FreePort(int type) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  static const std::string dir = [] {
    std::string d = "/tmp/zantor-test-ports";
    ::mkdir(d.c_str(), 0777);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  constexpr uint16_t kLow = 20000, kHigh = 32000;
  static uint32_t next = kLow + static_cast<uint32_t>(::getpid()) * 37 % (kHigh - kLow);
  for (int tries = 0; tries < kHigh - kLow; ++tries) {
    uint16_t port = static_cast<uint16_t>(next);
    next = next + 1 >= kHigh ? kLow : next + 1;
    std::string path = dir + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port)) {
      ::close(fd);
      continue;
    }
    (void)type;
    return port;  // fd stays open: the claim lasts until this process ends
  }
  return 0;
}

// Another process's socket announces nothing to us: its port is polled.
bool WaitTcp(uint16_t port, milliseconds timeout) {
  return static_cast<bool>(zantor::platform::net::nettest::Eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
      },
      "a listener", timeout));
}

namespace {

// Whether any UDP socket of this network namespace is bound to port, read
// from the kernel's socket tables. Probing by binding the port ourselves
// would race the server for it: a server that binds while our probe holds
// the port fails with "address already in use".
bool udpPortBound(uint16_t port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      // "  sl  local_address ...": "   0: 0100007F:5711 00000000:0000 07 ..."
      std::istringstream in(line);
      std::string slot, local;
      if (!(in >> slot >> local)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  return static_cast<bool>(zantor::platform::net::nettest::Eventually(done, "a condition", timeout));
}

bool WaitUdp(uint16_t port, milliseconds timeout) {
  return static_cast<bool>(
      zantor::platform::net::nettest::Eventually([&] { return udpPortBound(port); }, "a bound socket", timeout));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WaitLog(const std::string& path, std::string_view text, milliseconds timeout) {
  return static_cast<bool>(zantor::platform::net::nettest::Eventually(
      [&] { return ReadFile(path).find(text) != std::string::npos; }, text, timeout));
}

std::string JsonQuote(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// ---- processes ----

namespace {

std::vector<char*> cArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits up to grace for the child to end (its process descriptor becomes
// readable when it does), then kills it; reaps it either way.
void reap(pid_t pid, milliseconds grace) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + grace;
    int r;
    do {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      r = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    } while (r < 0 && errno == EINTR);
    ended = r > 0;
    ::close(fd);
  } else {
    // No process descriptor (a kernel before 5.3, or the child is reaped
    // already): look at the child.
    ended = static_cast<bool>(zantor::platform::net::nettest::Eventually(
        [&] {
          pid_t w = ::waitpid(pid, nullptr, WNOHANG);
          return w == pid || (w < 0 && errno == ECHILD);
        },
        "the child's end", grace));
    if (ended) return;
  }
  if (!ended) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

Daemon::Daemon(std::vector<std::string> argv, const std::string& logFile,
               const std::map<std::string, std::string>& env)
    : log_(logFile) {
  // Everything the child needs is made before the fork: between fork and
  // exec a child of a threaded process may only make async-signal-safe
  // calls.
  auto args = cArgs(argv);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (!env.count(std::string(kv.substr(0, kv.find('='))))) envStrings.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  auto envp = cArgs(envStrings);
  int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A peer kept for the whole test process (never destroyed) still ends
    // with it instead of outliving the run.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // Its own process group, so a stop reaches what the daemon starts.
    ::setpgid(0, 0);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (int f = 3; f < 1024; ++f) ::close(f);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  ::close(null);
}

Daemon::~Daemon() {
  Stop();
}

bool Daemon::Running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  reap(pid_, milliseconds(2000));
  ::kill(-pid_, SIGKILL);  // anything it left behind in its group
  pid_ = -1;
}

std::string Daemon::Log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return res;

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  auto envp = cArgs(envText);
  auto args = cArgs(argv);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!opts.pendingAtStart.empty()) {
      sigset_t set;
      sigemptyset(&set);
      for (int sig : opts.pendingAtStart) sigaddset(&set, sig);
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
      for (int sig : opts.pendingAtStart) ::kill(::getpid(), sig);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (opts.onStart) opts.onStart(pid);

  // The input goes in from its own thread so that a child that answers
  // before reading everything cannot stall us.
  std::thread writer([fd = in[1], data = opts.stdinData, keep = opts.keepStdinOpen] {
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (!keep) ::close(fd);
  });

  auto deadline = start + opts.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  writer.join();
  res.cpu = std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  res.maxRssKiB = ru.ru_maxrss;
  if (opts.keepStdinOpen) ::close(in[1]);
  res.wall = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

// ---- PKI ----

struct TestPKI::State {
  EVP_PKEY* caKey = nullptr;
  X509* caCert = nullptr;
  long serial = 1;
  ~State() {
    EVP_PKEY_free(caKey);
    X509_free(caCert);
  }
};

namespace {

EVP_PKEY* newKey() {
  return EVP_EC_gen("P-256");
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

X509* newCert(EVP_PKEY* key, const std::string& cn, long serial, std::chrono::hours notBefore,
              std::chrono::hours notAfter) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(notBefore.count()) * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(notAfter.count()) * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return c;
}

void writePem(const std::string& certPath, X509* cert, const std::string& keyPath, EVP_PKEY* key) {
  if (FILE* f = std::fopen(certPath.c_str(), "w")) {
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(keyPath.c_str(), "w")) {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
}

}  // namespace

TestPKI::TestPKI(const std::string& dir) : dir_(dir), st_(std::make_unique<State>()) {
  st_->caKey = newKey();
  st_->caCert =
      newCert(st_->caKey, "Test CA", st_->serial++, std::chrono::hours(-1), std::chrono::hours(24 * 30));
  X509_set_issuer_name(st_->caCert, X509_get_subject_name(st_->caCert));
  addExt(st_->caCert, st_->caCert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(st_->caCert, st_->caCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(st_->caCert, st_->caCert, NID_subject_key_identifier, "hash");
  X509_sign(st_->caCert, st_->caKey, EVP_sha256());
  ca_ = {dir + "/ca.crt", dir + "/ca.key"};
  writePem(ca_.cert, st_->caCert, ca_.key, st_->caKey);
}

TestPKI::~TestPKI() = default;

CertFiles TestPKI::Leaf(const std::string& name, const LeafRequest& leaf) {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, leaf.commonName, st_->serial++, leaf.notBefore, leaf.notAfter);
  X509* issuer = leaf.selfSigned ? cert : st_->caCert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  std::string san;
  for (const auto& d : leaf.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : leaf.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExt(cert, issuer, NID_subject_alt_name, san);
  addExt(cert, issuer, NID_ext_key_usage, "serverAuth");
  if (!leaf.selfSigned) addExt(cert, issuer, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, leaf.selfSigned ? key : st_->caKey, EVP_sha256());
  CertFiles files{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  writePem(files.cert, cert, files.key, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

// ---- nginx and dnsmasq ----

Nginx::Nginx(const ScratchDir& dir, const std::string& serverBlocks, const std::vector<uint16_t>& ports) {
  std::string bin = FindProgram("nginx");
  if (bin.empty()) return;
  fs::create_directories(dir.File("nginx/logs"));
  fs::create_directories(dir.File("nginx/tmp"));
  std::string conf = dir.Write("nginx/nginx.conf", R"(worker_processes 1;
pid nginx.pid;
error_log stderr warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy; fastcgi_temp_path tmp/fcgi;
  uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;
  default_type text/plain;
)" + serverBlocks + "\n}\n");
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{bin, "-e", "stderr", "-p", dir.File("nginx/"),
                                                              "-c", conf, "-g", "daemon off;"},
                                     dir.File("nginx.log"));
  ready_ = true;
  for (uint16_t p : ports) ready_ = ready_ && WaitTcp(p);
}

Dnsmasq::Dnsmasq(const ScratchDir& dir, uint16_t port, const std::map<std::string, std::string>& records) {
  std::string bin = FindProgram("dnsmasq");
  if (bin.empty()) return;
  std::string conf = "port=" + std::to_string(port) +
                     "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nuser=root\n";
  for (const auto& [name, ip] : records) conf += "address=/" + name + "/" + ip + "\n";
  std::string path = dir.Write("dnsmasq-" + std::to_string(port) + ".conf", conf);
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{bin, "-k", "-C", path},
                                     dir.File("dnsmasq-" + std::to_string(port) + ".log"));
  ready_ = WaitTcp(port);
}

// ---- scripted origin ----

ScriptedOrigin::ScriptedOrigin(Handler handler) : handler_(std::move(handler)) {
  peer_.emplace([this](zantor::platform::net::nettest::PeerSession& s) {
    // Up to the blank line: the handler owns whatever follows.
    auto head = s.ReadUntil("\r\n\r\n");
    if (!head) return;
    {
      std::lock_guard lk(requestsMu_);
      requests_.fetch_add(1);
    }
    requestsCv_.notify_all();
    handler_(Exchange{*head, &s});
    s.CloseWrite();
    s.Drain();
  });
  port_ = peer_->Addr().port;
}

ScriptedOrigin::~ScriptedOrigin() {
  Stop();
}

bool ScriptedOrigin::WaitRequests(int n, milliseconds timeout) {
  std::unique_lock lk(requestsMu_);
  return requestsCv_.wait_for(lk, timeout, [&] { return requests_.load() >= n; });
}

void ScriptedOrigin::Stop() {
  peer_.reset();
}

}  // namespace peers

namespace peers {

double CpuSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

long PeakRssKiBOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace peers
