#include "adapter/outbound/ssh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "adapter/outbound/parse.h"
#include "constant/path.h"
#include "runtime/errorf.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace ssh = platform::ssh;

namespace {

// No private key comes near this; a larger file is not one.
constexpr off_t kMaxKeyFile = 1 << 20;

// Reads a key file. It is opened without blocking and must be a regular
// file, so a FIFO or a device under a safe folder cannot stall the
// construction or fill the memory.
Result<std::string> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return runtime::Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFile) {
    ::close(fd);
    return runtime::Errorf("read {}: not a regular file of at most 1 MiB", path);
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return runtime::Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The key itself, or the file it names under the safe folders. The file
// opened is the path with its links followed: the form the check judged.
Result<std::string> privateKeyText(const std::string& value) {
  if (value.find("PRIVATE KEY") != std::string::npos) return value;
  const constant::HomePath& home = constant::Path();
  std::string path = home.Resolve(value);
  if (!home.IsSafePath(path)) return home.ErrNotSafePath(path);
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return readKeyFile(ec ? path : real.string());
}

}  // namespace

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& o) {
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  ssh::ClientConfig cfg;
  cfg.user = o.UserName;
  cfg.hostKeyAlgorithms = o.HostKeyAlgorithms;
  if (!o.PrivateKey.empty()) {
    auto pem = privateKeyText(o.PrivateKey);
    if (!pem) return pem.error();
    auto key = ssh::ParsePrivateKey(*pem, o.PrivateKeyPassphrase);
    if (!key) return key.error();
    cfg.key = *key;
  }
  if (!o.Password.empty()) {
    cfg.usePassword = true;
    cfg.password = o.Password;
  }
  // Without a pinned key any server would be accepted, and the login and
  // every byte sent would go to whoever answers in its place.
  if (o.HostKey.empty()) return runtime::Errorf("ssh {}: host-key is required", addr);
  std::vector<ssh::PublicKey> keys;
  for (size_t i = 0; i < o.HostKey.size(); ++i) {
    auto k = ssh::ParseAuthorizedKey(o.HostKey[i]);
    if (!k) return runtime::Errorf("parse host key :entry {}: {}", i + 1, k.error().Text());
    keys.push_back(std::move(*k));
  }
  // The server's key must equal one of these in its wire form.
  cfg.hostKeyCallback = [keys = std::move(keys)](const std::string&, const ssh::PublicKey& key) -> Error {
    for (const auto& k : keys)
      if (k.wire == key.wire) return {};
    return runtime::Errorf("host key mismatch, server send :{} {}", key.type, ssh::WireBase64(key));
  };
  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Ssh, false);
  return std::make_shared<Ssh>(s, o, std::move(cfg));
}

Ssh::Ssh(const BaseSettings& s, SshOption option, ssh::ClientConfig config)
    : Base(s), option_(std::move(option)), config_(std::move(config)) {}

Result<ssh::ClientPtr> Ssh::connect(const Context& ctx) {
  ssh::ClientPtr client;
  {
    std::lock_guard lk(cMutex_);
    if (client_) return client_;
    auto c = dialer_->DialContext(ctx, "tcp", addr_);
    if (!c) return c.error();
    auto made = ssh::Client::Connect(ctx, std::move(c).value(), addr_, config_);
    if (!made) return made.error();
    client_ = client = std::move(made).value();
  }
  // The watcher: once this connection ends, the next dial logs in again.
  // Registered outside the lock, since it runs at once (here) when the
  // connection has ended already.
  std::weak_ptr<Base> weak = weak_from_this();
  client->Done()->OnFire([weak, raw = client.get()] {
    auto self = std::static_pointer_cast<Ssh>(weak.lock());
    if (!self) return;
    std::lock_guard lk(self->cMutex_);
    if (self->client_.get() == raw) self->client_.reset();
  });
  return client;
}

Result<constant::ConnPtr> Ssh::DialContext(const Context& ctx, Metadata& m) {
  auto client = connect(ctx);
  if (!client) return client.error();
  auto c = (*client)->Dial(ctx, "tcp", m.RemoteAddress());
  if (!c) return c.error();
  return NewConn(std::move(c).value(), *this);
}

Error Ssh::Close() {
  std::lock_guard lk(cMutex_);
  if (client_) return client_->Close();
  return {};
}

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<ProxyAdapterPtr> ParseSsh(const platform::json::Map& mapping, const BasicOption& given) {
  SshOption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewSsh(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
