#include "transport/pellor/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/net/tcp.h"
#include "runtime/errorf.h"
#include "runtime/scope.h"
#include "runtime/task.h"

extern char** environ;

namespace zantor::transport::pellor {

namespace net = platform::net;
using runtime::Error;
using runtime::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadyWait = 8s;
constexpr auto kReadyTick = 20ms;
constexpr auto kProbeTimeout = 100ms;
constexpr auto kStopWait = 2s;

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
    if (sscanf(line.c_str(), " %*d: %63s %63s %x %*s %*s %*s %*d %*d %lu", local, remote, &state, &inode) !=
        4) {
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

Runtime::Runtime(Endpoint endpoint, const Images& images) : endpoint_(std::move(endpoint)), images_(images) {}

Runtime::~Runtime() {
  Stop();
}

bool Runtime::Alive() const {
  return child_ > 0 && !done_->Fired();
}

Runtime::State Runtime::state() const {
  return {child_, listener_.port, temp_, done_ && done_->Fired()};
}

void Runtime::Stop() {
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
  temp_.clear();
  listener_ = {};
}

Result<Listener> Runtime::Start(const runtime::Context& ctx) {
  if (child_ > 0) {
    if (!done_->Fired()) return listener_;
    Stop();
  }

  // A port the system picks, free for the moment.
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  uint16_t port = (*ln)->Addr().port;
  (*ln)->Close();

  // The listener's password and the configuration.
  uint8_t secret[32];
  platform::crypto::RandomBytes(secret);
  std::string password = platform::encoding::HexEncode(secret);
  auto config = ConfigText(endpoint_, port, password);
  if (!config) return config.error();

  if (Error e = makeFolder()) return e;
  auto stopOnFailure = runtime::Defer([&] { Stop(); });
  auto exe = writeImages();
  if (!exe) return exe.error();
  if (Error e = spawn(ctx, *exe)) return e;
  listener_ = {port, password};

  // The configuration, one line; the pipe stays open.
  std::string line = *config + "\n";
  if (writePipe(input_, runtime::AsBytes(line)))
    return Error::New("Pellor: native runtime configuration failed");

  if (Error e = awaitListener(ctx)) return e;
  stopOnFailure.Dismiss();
  return listener_;
}

Error Runtime::makeFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisel-torvel-quaylets-pellor-XXXXXX";
  if (!::mkdtemp(pattern.data())) return errnoError("mkdtemp");
  temp_ = pattern;
  return {};
}

// The two images in the folder, each read back and checked; the path of
// the executable.
Result<std::string> Runtime::writeImages() {
  std::string exe = temp_ + "/quaylet-pellor";
  std::string lib = temp_ + "/pellorproxy.dylib";
  for (const auto& [path, image, digest] : {std::tuple{exe, images_.executable, images_.executableSha256},
                                            std::tuple{lib, images_.library, images_.librarySha256}}) {
    if (Error e = writeFile(path, image)) return e;
    auto back = readFile(path);
    if (!back || sha256(*back) != digest) return Error::New("Pellor: native asset integrity check failed");
  }
  return exe;
}

// The child: the executable with "--stdin", its input a pipe, its output
// discarded; no shell. A task waits for its end (done_).
Error Runtime::spawn(const runtime::Context& ctx, const std::string& exe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = exe;
  char* argv[] = {path.data(), const_cast<char*>("--stdin"), nullptr};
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
  return {};
}

// Ready once the listener answers and is the child's own: a process that
// took the port first would otherwise be handed the credentials and every
// connection.
Error Runtime::awaitListener(const runtime::Context& ctx) {
  runtime::TimePoint deadline = runtime::DeadlineAfter(kReadyWait);
  runtime::SignalPtr signals[] = {done_, ctx.Done()};
  for (;;) {
    runtime::TimePoint tick = std::min(runtime::DeadlineAfter(kReadyTick), deadline);
    int which = runtime::WaitAny(signals, tick);
    if (which == 0) return Error::New("Pellor: native runtime rejected configuration or exited");
    if (which == 1) return ctx.Err();
    if (runtime::Now() >= deadline) return Error::New("Pellor: native listener startup timed out");
    auto [probeCtx, cancelProbe] = runtime::WithTimeout(ctx, kProbeTimeout);
    auto probe = net::DialTcp(probeCtx, {net::IP::V4(127, 0, 0, 1), listener_.port});
    cancelProbe();
    if (!probe) continue;
    (*probe)->Close();
    if (listenerOwnedBy(child_, listener_.port)) return {};
  }
}

}  // namespace zantor::transport::pellor
