// Client key pairs: inline PEM, or two files under the safe folders that are
// watched (inotify) and reloaded 100 ms after their last change.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "component/ca/ca.h"
#include "constant/path.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/errorf.h"

namespace zantor::component::ca {

namespace tls = platform::tls;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kQuietPeriod = 100ms;

std::atomic<uint64_t> reloadsFailed{0};

struct PairState {
  std::shared_mutex mu;
  std::shared_ptr<const KeyPair> pair;
  std::string certPath;  // resolved, as configured
  std::string keyPath;
};

// The path with its symbolic links followed: the form the safe-path check
// judged, and so the one that is opened.
std::string canonical(const std::string& path) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::path(path), ec);
  return ec ? fs::path(path).lexically_normal().string() : c.string();
}

// Loads both files, refusing paths that resolve outside the safe folders
// (checked again on every reload: a link may have been changed meanwhile).
Result<KeyPair> loadFiles(const constant::HomePath& sp, const std::string& certPath,
                          const std::string& keyPath) {
  if (!sp.IsSafePath(certPath)) return sp.ErrNotSafePath(certPath);
  if (!sp.IsSafePath(keyPath)) return sp.ErrNotSafePath(keyPath);
  return tls::LoadX509KeyPair(canonical(certPath), canonical(keyPath));
}

// Watches the folders of the two files and reloads the pair after changes.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  static std::shared_ptr<Watcher> Start(std::shared_ptr<PairState> st) {
    int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return nullptr;
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) {
      close(ifd);
      return nullptr;
    }
    auto w = std::shared_ptr<Watcher>(new Watcher(std::move(st), ifd, efd));
    for (const std::string* p : {&w->st_->certPath, &w->st_->keyPath}) {
      fs::path path(*p);
      std::string dir = path.parent_path().string();
      int wd = inotify_add_watch(ifd, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO);
      if (wd < 0) return nullptr;
      w->targets_[{wd, path.filename().string()}] = *p;
    }
    // Without a task nothing watches: the pair loaded at start stays in use.
    // The task lets go of the watcher before it says it has ended, so the
    // owner that waited for the end releases the pair on its own thread.
    if (runtime::Go([w]() mutable {
          w->run();
          runtime::SignalPtr ended = w->ended_;
          w.reset();
          ended->Fire();
        })) {
      w->ended_->Fire();
      return nullptr;
    }
    return w;
  }
  ~Watcher() {
    close(ifd_);
    close(efd_);
  }
  void Stop() {
    uint64_t one = 1;
    (void)!write(efd_, &one, sizeof one);
  }
  // Stops the task and waits (briefly) until it has ended, and until a
  // reload already under way has finished: past this, nothing reads the
  // files or the home folder's settings for this pair.
  void StopAndWait() {
    Stop();
    auto until = runtime::DeadlineAfter(5s);
    ended_->Wait(until);
    std::unique_lock lk(mu_);
    stopped_ = true;
    runtime::detail::WaitUntil(reloaded_, lk, until, [this] { return reloading_ == 0; });
  }

 private:
  Watcher(std::shared_ptr<PairState> st, int ifd, int efd) : st_(std::move(st)), ifd_(ifd), efd_(efd) {}

  void run() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      ssize_t n = read(ifd_, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->len == 0) continue;
        auto it = targets_.find({ev->wd, std::string(ev->name)});
        if (it != targets_.end()) touch(it->second);
      }
    }
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& [_, t] : timers_) t->Stop();
  }

  // Each event restarts the file's quiet period (a timer that has fired is
  // armed again).
  void touch(const std::string& path) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto& t = timers_[path];
    if (t) {
      t->Reset(kQuietPeriod);
      return;
    }
    std::weak_ptr<Watcher> weak = weak_from_this();
    t = runtime::AfterFunc(kQuietPeriod, [weak, path] {
      auto w = weak.lock();
      if (!w) return;
      {
        std::lock_guard lk(w->mu_);
        if (w->stopped_) return;
        w->reloading_++;
      }
      // Without a task now the reload is tried again after another quiet
      // period: given up, the old pair would stay until the files change
      // once more.
      if (runtime::Go([w] {
            w->reload();
            w->reloadEnded();
          })) {
        w->reloadEnded();
        w->touch(path);
      }
    });
  }

  void reloadEnded() {
    std::lock_guard lk(mu_);
    reloading_--;
    reloaded_.notify_all();
  }

  void reload() {
    std::unique_lock lk(st_->mu);
    auto kp = loadFiles(constant::Path(), st_->certPath, st_->keyPath);
    // A broken file keeps the previous pair in use.
    if (kp) {
      st_->pair = std::make_shared<const KeyPair>(std::move(*kp));
    } else {
      reloadsFailed.fetch_add(1);
    }
  }

  std::shared_ptr<PairState> st_;
  runtime::SignalPtr ended_ = runtime::NewSignal();
  int ifd_, efd_;
  std::map<std::pair<int, std::string>, std::string> targets_;
  std::mutex mu_;
  bool stopped_ = false;  // under mu_: stopped; no reload starts any more
  int reloading_ = 0;     // under mu_: reloads started and not yet ended
  std::condition_variable reloaded_;
  std::map<std::string, runtime::TimerPtr> timers_;
};

// Owned by the loader: releasing the loader stops the watcher.
struct LoaderHandle {
  std::shared_ptr<PairState> st;
  std::shared_ptr<Watcher> watcher;
  ~LoaderHandle() {
    if (watcher) watcher->StopAndWait();
  }
};

std::string pemOf(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  std::string out;
  if (b && write(b, obj) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

}  // namespace

uint64_t FailedKeyPairReloads() {
  return reloadsFailed.load();
}

Result<KeyPairLoader> NewTLSKeyPairLoader(const std::string& certificate, const std::string& privateKey) {
  std::string certText = certificate, keyText = privateKey;
  if (certText.empty() && keyText.empty()) {
    auto gen = NewRandomTLSKeyPair("rsa");
    if (!gen) return gen.error();
    certText = gen->certPem;
    keyText = gen->keyPem;
  }
  auto inline_ = tls::X509KeyPair(certText, keyText);
  if (inline_) {
    auto pair = std::make_shared<const KeyPair>(std::move(*inline_));
    return KeyPairLoader([pair]() -> Result<std::shared_ptr<const KeyPair>> { return pair; });
  }
  const constant::HomePath& sp = constant::Path();
  auto st = std::make_shared<PairState>();
  st->certPath = sp.Resolve(certText);
  st->keyPath = sp.Resolve(keyText);
  auto loaded = loadFiles(sp, st->certPath, st->keyPath);
  if (!loaded) {
    return runtime::Errorf("parse certificate failed, maybe format error:{}, or path error: {}",
                           inline_.error().Text(), loaded.error().Text());
  }
  st->pair = std::make_shared<const KeyPair>(std::move(*loaded));
  auto handle = std::make_shared<LoaderHandle>();
  handle->st = st;
  handle->watcher = Watcher::Start(st);  // null when watching is impossible: no reloads then
  return KeyPairLoader([handle]() -> Result<std::shared_ptr<const KeyPair>> {
    std::shared_lock lk(handle->st->mu);
    return handle->st->pair;
  });
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  EVP_PKEY* key = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (keyType == "p256") {
    key = EVP_EC_gen("P-256");
  } else if (keyType == "p384") {
    key = EVP_EC_gen("P-384");
    md = EVP_sha384();
  } else if (keyType == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    md = nullptr;  // Ed25519 signs the message itself
  } else {
    key = EVP_RSA_gen(2048);
  }
  if (!key) return Error::New("generate key: " + tls::TakeSslErrorText());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Error::New("create certificate: out of memory");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  constexpr long kYear = 8760L * 3600;
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), kYear);
  X509_set_pubkey(x.get(), key);
  if (X509_sign(x.get(), key, md) <= 0) return Error::New("sign certificate: " + tls::TakeSslErrorText());

  RandomKeyPair out;
  out.certPem = pemOf([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x.get());
  // PKCS #8, "PRIVATE KEY".
  out.keyPem = pemOf(
      [](BIO* b, void* o) {
        return PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                             nullptr);
      },
      key);
  if (out.certPem.empty() || out.keyPem.empty())
    return Error::New("encode key pair: " + tls::TakeSslErrorText());
  out.fingerprint = CalculateFingerprint(tls::Certificate::FromX509(x.get()).Der());
  return out;
}

}  // namespace zantor::component::ca
