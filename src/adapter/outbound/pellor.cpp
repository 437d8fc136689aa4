#include "adapter/outbound/pellor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/socks5.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/json/writer.h"
#include "platform/net/tcp.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "runtime/task.h"

extern char** environ;

namespace zantor::adapter::outbound {

namespace json = platform::json;
namespace net = platform::net;
using namespace std::chrono_literals;

// A build without images links this; a build given them links a strong
// definition made by zantor_embed_pellor, which wins.
__attribute__((weak)) const PellorImages& CarriedPellorImages() {
  static const PellorImages none;
  return none;
}

namespace {

constexpr auto kReadyWait = 8s;
constexpr auto kReadyTick = 20ms;
constexpr auto kProbeTimeout = 100ms;
constexpr auto kStopWait = 2s;
constexpr const char* kUser = "quaylets";

const json::Value* find(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string qzLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// A value's default text form: texts as they are, booleans as true/false,
// integral numbers as plain decimals, other numbers in their shortest form.
std::string textForm(const json::Value* v) {
  if (!v) return "";
  if (const std::string* t = v->AsText()) return *t;
  if (const bool* b = v->AsBool()) return *b ? "true" : "false";
  if (const double* d = v->AsNumber()) {
    std::string out;
    json::AppendDouble(out, *d);
    return out;
  }
  return "";
}

// The opts map: the first key's value when it is a non-empty map, else
// the second's when it is a map, else none.
const json::Map& optsMap(const json::Map& m, std::string_view first, std::string_view second) {
  static const json::Map empty;
  if (const json::Value* v = find(m, first); v && v->IsMap() && !v->AsMap()->empty()) return *v->AsMap();
  if (const json::Value* v = find(m, second); v && v->IsMap()) return *v->AsMap();
  return empty;
}

// qzText over a list of (map, key) candidates.
std::string firstText(std::initializer_list<std::pair<const json::Map*, std::string_view>> candidates) {
  for (const auto& [m, key] : candidates) {
    std::string t = qzText(*m, {key});
    if (!t.empty()) return t;
  }
  return "";
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Error errnoError(const char* what) {
  return runtime::Errorf("{}: {}", what, std::strerror(errno));
}

Error writeFile(const std::string& path, std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return errnoError(("open " + path).c_str());
  auto closeFd = runtime::Defer([&] { ::close(fd); });
  // The mode asked for at creation passes through the umask.
  if (::fchmod(fd, 0700) != 0) return errnoError(("chmod " + path).c_str());
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errnoError(("write " + path).c_str());
    off += size_t(n);
  }
  return {};
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return out;
}

// Writes all of data to a pipe; a reader that has gone makes EPIPE, not a
// SIGPIPE that would end the process.
Error writePipe(int fd, std::span<const uint8_t> data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Error err;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errnoError("write");
      if (errno == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipeSet, nullptr, &zero);  // the signal this write raised
      }
      break;
    }
    off += size_t(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

#ifdef __linux__
// The inode of the socket listening on 127.0.0.1:port, from the kernel's
// TCP table.
std::optional<unsigned long> listenerInode(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the header
  char want[16];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long inode = 0;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %*d %*d %lu", local, remote, &state, &inode) != 4) {
      continue;
    }
    if (state == 0x0A && std::strcmp(local, want) == 0) return inode;
  }
  return std::nullopt;
}

// root and every process below it, by the parent links of /proc.
std::set<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(f, stat);
      // The name in parentheses may hold anything; the parent follows the
      // last ')' and the state letter.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0;
      if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      children.emplace(pid_t(ppid), pid_t(pid));
    }
    closedir(d);
  }
  std::set<pid_t> tree = {root};
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  return tree;
}

bool holdsSocket(pid_t pid, unsigned long inode) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (want == target) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Whether the listener on port belongs to the child or a process below it.
bool listenerOwnedBy(pid_t child, uint16_t port) {
  auto inode = listenerInode(port);
  if (!inode) return false;
  for (pid_t p : processTree(child))
    if (holdsSocket(p, *inode)) return true;
  return false;
}
#else
bool listenerOwnedBy(pid_t, uint16_t) {
  return true;
}
#endif

}  // namespace

std::string qzText(const json::Map& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::Value* v = find(m, k);
    if (!v || !v->AsText()) continue;
    std::string t = trim(*v->AsText());
    if (!t.empty()) return t;
  }
  return "";
}

int64_t qzInt(const json::Value* v) {
  std::string t = textForm(v);
  if (t.empty()) return 0;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size() || t.size() > 19 || !std::all_of(t.begin() + i, t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoll(t);
}

bool qzBool(const json::Value* v) {
  std::string t = qzLower(textForm(v));
  return t == "true" || t == "1";
}

Result<std::shared_ptr<Pellor>> NewPellorWithImages(const json::Map& m, const BasicOption& given,
                                                    const PellorImages& images) {
  std::string name = qzText(m, {"name"});
  std::string server = qzText(m, {"server"});
  std::string identity = qzText(m, {"password", "uuid", "id"});
  int64_t port = qzInt(find(m, "port"));
  if (name.empty() || server.empty() || identity.empty() || port < 1 || port > 65535) {
    return Error::New("Pellor: missing name, server, port or authentication");
  }
  if (qzBool(find(m, "skip-cert-verify")) || qzBool(find(m, "allowInsecure"))) {
    return Error::New("Pellor: skipping certificate verification is forbidden");
  }
  if (qzBool(find(m, "udp"))) return Error::New("Pellor: UDP is not supported by this adapter");
  if (!qzText(m, {"dialer-proxy"}).empty() || !qzText(m, {"interface-name"}).empty() ||
      qzInt(find(m, "routing-mark")) != 0) {
    return Error::New("Pellor: explicit upstream dialer/interface/routing mark is not supported");
  }

  std::string network = qzLower(qzText(m, {"network", "transport", "qz-network"}));
  if (network == "jatp" || network == "splithttp") network = "xhttp";
  const json::Map& reality = optsMap(m, "reality-opts", "realitySettings");
  std::string security = qzLower(qzText(m, {"security"}));
  if (security.empty()) security = !reality.empty() ? "reality" : qzBool(find(m, "tls")) ? "tls" : "";
  std::string serverName = qzText(m, {"sni", "servername", "server-name", "host"});
  if (serverName.empty()) serverName = server;
  std::string fingerprint = qzText(m, {"client-fingerprint", "fingerprint", "fp"});
  if (fingerprint.empty()) fingerprint = "chrome";

  json::Map stream;
  stream["network"] = json::Value(network);
  stream["security"] = json::Value(security);
  if (network == "pellorrdp" && security == "tls") {
    const json::Map& rdp = optsMap(m, "pellorrdp-opts", "pellorrdpSettings");
    std::string certFp = firstText({{&rdp, "certificateFingerprint"}, {&m, "certificateFingerprint"}});
    bool ok = certFp.size() == 64 && isHex(certFp);
    const json::Value* useCert = find(rdp, "useTLSCertificate");
    if (!useCert) useCert = find(m, "useTLSCertificate");
    if (useCert && !qzBool(useCert)) ok = false;
    if (!ok) {
      return Error::New("PellorRDP/TLS: a SHA256 certificate fingerprint and TLS certificate verification are required");
    }
    json::Map tls;
    tls["serverName"] = json::Value(serverName);
    tls["allowInsecure"] = json::Value(false);
    tls["fingerprint"] = json::Value(fingerprint);
    tls["alpn"] = json::Value(json::List{json::Value("h2")});
    stream["tlsSettings"] = json::Value(std::move(tls));
    json::Map settings;
    std::string user = firstText({{&rdp, "username"}, {&m, "username"}});
    settings["username"] = json::Value(user.empty() ? "PellorUser" : user);
    settings["certificateFingerprint"] = json::Value(qzLower(certFp));
    settings["fakeTitle"] = json::Value(firstText({{&rdp, "fakeTitle"}, {&m, "fakeTitle"}}));
    settings["fakeMessage"] = json::Value(firstText({{&rdp, "fakeMessage"}, {&m, "fakeMessage"}}));
    settings["acceptProxyProtocol"] =
        json::Value(qzBool(find(rdp, "acceptProxyProtocol")) || qzBool(find(m, "acceptProxyProtocol")));
    settings["useTLSCertificate"] = json::Value(true);
    stream["pellorrdpSettings"] = json::Value(std::move(settings));
  } else if (network == "xhttp" && security == "reality") {
    std::string publicKey = firstText({{&reality, "public-key"},
                                       {&reality, "publicKey"},
                                       {&m, "public-key"},
                                       {&m, "publicKey"},
                                       {&m, "pbk"}});
    std::string shortId = firstText(
        {{&reality, "short-id"}, {&reality, "shortId"}, {&m, "short-id"}, {&m, "shortId"}, {&m, "sid"}});
    static const std::regex kPublicKey("^[A-Za-z0-9_-]{43}=?$");
    bool idOk = shortId.size() >= 2 && shortId.size() <= 16 && shortId.size() % 2 == 0 && isHex(shortId);
    if (!std::regex_match(publicKey, kPublicKey) || !idOk) {
      return Error::New("Pellor XHTTP/Reality: invalid public key or short ID");
    }
    const json::Map& xhttp = optsMap(m, "xhttp-opts", "xhttpSettings");
    std::string path = firstText({{&xhttp, "path"}, {&m, "endpoint_path"}, {&m, "path"}});
    if (!path.starts_with("/")) return Error::New("Pellor XHTTP/Reality: invalid path");
    json::Map xs;
    xs["path"] = json::Value(path);
    std::string host = firstText({{&xhttp, "host"}, {&m, "endpoint"}, {&m, "host"}});
    xs["host"] = json::Value(host.empty() ? server : host);
    std::string mode = firstText({{&xhttp, "mode"}, {&m, "mode"}});
    xs["mode"] = json::Value(mode.empty() ? "auto" : mode);
    if (const json::Value* v = find(xhttp, "extra")) xs["extra"] = *v;
    if (const json::Value* v = find(xhttp, "split")) {
      xs["split"] = *v;
    } else if (const json::Value* top = find(m, "split")) {
      xs["split"] = *top;
    }
    stream["xhttpSettings"] = json::Value(std::move(xs));
    json::Map rs;
    rs["serverName"] = json::Value(serverName);
    rs["publicKey"] = json::Value(publicKey);
    rs["shortId"] = json::Value(shortId);
    rs["fingerprint"] = json::Value(fingerprint);
    std::string spiderX =
        firstText({{&reality, "spider-x"}, {&reality, "spiderX"}, {&m, "spider-x"}, {&m, "spiderX"}});
    rs["spiderX"] = json::Value(spiderX.empty() ? "/" : spiderX);
    stream["realitySettings"] = json::Value(std::move(rs));
  } else {
    return Error::New(
        "Pellor: supported identity-verified combinations are PellorRDP/TLS and XHTTP/Reality; other "
        "combinations are unavailable");
  }
  if (images.executable.empty() || images.library.empty()) {
    return Error::New("Pellor: native runtime is unavailable on this platform");
  }
  std::string addr = net::JoinHostPort(server, std::to_string(port));
  BaseSettings s;
  s.Name = name;
  s.Addr = addr;
  s.Type = constant::AdapterType::Pellor;
  s.ProviderName = given.ProviderName;
  return std::make_shared<Pellor>(s, std::move(stream), server, int(port), identity, images);
}

Result<std::shared_ptr<Pellor>> NewPellor(const json::Map& mapping, const BasicOption& given) {
  return NewPellorWithImages(mapping, given, CarriedPellorImages());
}

Result<ProxyAdapterPtr> ParsePellor(const json::Map& mapping, const BasicOption& given) {
  auto a = NewPellor(mapping, given);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

Pellor::Pellor(const BaseSettings& s, json::Map stream, std::string server, int port, std::string token,
               const PellorImages& images)
    : Base(s), stream_(std::move(stream)), server_(std::move(server)), port_(port), token_(std::move(token)),
      images_(images) {}

Pellor::~Pellor() {
  Close();
}

Result<std::string> Pellor::configText(uint16_t port, const std::string& password) const {
  json::Map account;
  account["user"] = json::Value(kUser);
  account["pass"] = json::Value(password);
  json::Map inSettings;
  inSettings["auth"] = json::Value("password");
  inSettings["accounts"] = json::Value(json::List{json::Value(std::move(account))});
  inSettings["udp"] = json::Value(false);
  json::Map inbound;
  inbound["tag"] = json::Value("socks-in");
  inbound["listen"] = json::Value("127.0.0.1");
  inbound["port"] = json::Value(port);
  inbound["protocol"] = json::Value("socks");
  inbound["settings"] = json::Value(std::move(inSettings));
  json::Map user;
  user["id"] = json::Value(token_);
  user["level"] = json::Value(0);
  json::Map vnext;
  vnext["address"] = json::Value(server_);
  vnext["port"] = json::Value(port_);
  vnext["users"] = json::Value(json::List{json::Value(std::move(user))});
  json::Map outSettings;
  outSettings["vnext"] = json::Value(json::List{json::Value(std::move(vnext))});
  json::Map outbound;
  outbound["tag"] = json::Value("pellor-out");
  outbound["protocol"] = json::Value("qz");
  outbound["settings"] = json::Value(std::move(outSettings));
  outbound["streamSettings"] = json::Value(stream_);
  json::Map log;
  log["loglevel"] = json::Value("none");
  json::Map config;
  config["log"] = json::Value(std::move(log));
  config["inbounds"] = json::Value(json::List{json::Value(std::move(inbound))});
  config["outbounds"] = json::Value(json::List{json::Value(std::move(outbound))});
  return json::Write(json::Value(std::move(config)));
}

Pellor::Running Pellor::running() {
  std::lock_guard lk(mu_);
  return {child_, listenPort_, temp_, done_ && done_->Fired()};
}

void Pellor::cleanup() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  if (child_ > 0) {
    if (!done_->Wait(runtime::DeadlineAfter(kStopWait))) {
      ::kill(child_, SIGKILL);
      done_->Wait();
    }
  }
  if (!temp_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }
  child_ = 0;
  done_.reset();
  socks_.reset();
  temp_.clear();
  listenPort_ = 0;
}

Error Pellor::start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return Error::New("Pellor: adapter is closed");
  if (child_ > 0) {
    if (!done_->Fired()) return {};
    cleanup();
  }

  // 1. A port the system picks, free for the moment.
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  uint16_t port = (*ln)->Addr().port;
  (*ln)->Close();

  // 2. The listener's password and the configuration.
  uint8_t secret[32];
  platform::crypto::RandomBytes(secret);
  std::string password = platform::encoding::HexEncode(secret);
  auto config = configText(port, password);
  if (!config) return config.error();

  // 3. The folder with the two images, read back and checked.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisel-torvel-quaylets-pellor-XXXXXX";
  if (!::mkdtemp(pattern.data())) return errnoError("mkdtemp");
  temp_ = pattern;
  auto cleanupOnFailure = runtime::Defer([&] { cleanup(); });
  std::string exe = temp_ + "/quaylet-pellor";
  std::string lib = temp_ + "/pellorproxy.dylib";
  for (const auto& [path, image, digest] :
       {std::tuple{exe, images_.executable, images_.executableSha256},
        std::tuple{lib, images_.library, images_.librarySha256}}) {
    if (Error e = writeFile(path, image)) return e;
    auto back = readFile(path);
    if (!back || sha256(*back) != digest) return Error::New("Pellor: native asset integrity check failed");
  }

  // 4. The child: the executable with "--stdin", its input a pipe, its
  // output discarded; no shell.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {exe.data(), const_cast<char*>("--stdin"), nullptr};
  pid_t pid = 0;
  int rc = 0;
  // Another thread that forks while the image was open for writing holds
  // it open in its child until that child execs: the image is busy for
  // that moment. The pause between tries ends early when the caller gives up.
  bool cancelled = false;
  for (int attempt = 0; attempt < 50; attempt++) {
    rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    if (rc != ETXTBSY) break;
    if ((cancelled = ctx.Done()->Wait(runtime::DeadlineAfter(10ms)))) break;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (cancelled) {
    ::close(fds[1]);
    return ctx.Err();
  }
  if (rc != 0) {
    ::close(fds[1]);
    return Error::New("Pellor: unable to start native runtime");
  }
  child_ = pid;
  input_ = fds[1];
  done_ = std::make_shared<runtime::Signal>();
  listenPort_ = port;
  if (Error e = runtime::Go([pid, done = done_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        done->Fire();
      })) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    done_->Fire();
    return e;
  }

  // 5. The configuration, one line; the pipe stays open.
  std::string line = *config + "\n";
  if (writePipe(input_, runtime::AsBytes(line))) return Error::New("Pellor: native runtime configuration failed");

  // 6. The SOCKS5 adapter for the listener.
  Socks5Option so;
  so.Name = name_;
  so.Server = "127.0.0.1";
  so.Port = port;
  so.UserName = kUser;
  so.Password = password;
  auto socks = NewSocks5(so);
  if (!socks) return socks.error();
  socks_ = *socks;

  // 7. Ready once the listener answers and is the child's own: a process
  // that took the port first would otherwise be handed the credentials and
  // every connection.
  runtime::TimePoint deadline = runtime::DeadlineAfter(kReadyWait);
  runtime::SignalPtr signals[] = {done_, ctx.Done()};
  for (;;) {
    runtime::TimePoint tick = std::min(runtime::DeadlineAfter(kReadyTick), deadline);
    int which = runtime::WaitAny(signals, tick);
    if (which == 0) return Error::New("Pellor: native runtime rejected configuration or exited");
    if (which == 1) return ctx.Err();
    if (runtime::Now() >= deadline) return Error::New("Pellor: native listener startup timed out");
    auto [probeCtx, cancelProbe] = runtime::WithTimeout(ctx, kProbeTimeout);
    auto probe = net::DialTcp(probeCtx, {net::IP::V4(127, 0, 0, 1), port});
    cancelProbe();
    if (!probe) continue;
    (*probe)->Close();
    if (!listenerOwnedBy(pid, port)) continue;
    cleanupOnFailure.Dismiss();
    return {};
  }
}

Result<constant::ConnPtr> Pellor::DialContext(const Context& ctx, Metadata& m) {
  if (Error e = start(ctx)) return e;
  std::shared_ptr<Socks5> socks;
  {
    std::lock_guard lk(mu_);
    socks = socks_;
  }
  if (!socks) return Error::New("Pellor: runtime stopped");
  auto c = socks->DialContext(ctx, m);
  if (!c) return c.error();
  (*c)->AppendToChains(*this);
  return c;
}

Error Pellor::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cleanup();
  return {};
}

}  // namespace zantor::adapter::outbound
