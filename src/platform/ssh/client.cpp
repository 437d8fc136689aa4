#include "platform/ssh/client.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "platform/encoding/base64.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::platform::ssh {

using runtime::Error;
using runtime::TimePoint;

namespace {

// Per channel: received bytes not yet read, and written bytes not yet
// handed to the library. The SSH window bounds what waits inside libssh;
// these bound what waits here.
constexpr size_t kInCap = 256 * 1024;
constexpr size_t kOutCap = 256 * 1024;
// The most one library call moves.
constexpr size_t kChunk = 64 * 1024;
// The socketpair's buffers: room for a few records each way.
constexpr int kPairBuffer = 512 * 1024;
// A handshake whose context has no deadline still ends some time.
constexpr long kHandshakeBackstopSeconds = 120;

// One channel's shared part, guarded by State::mu.
struct chanState {
  std::vector<uint8_t> in;
  size_t inOff = 0;
  std::vector<uint8_t> out;
  size_t outOff = 0;
  bool remoteEof = false;
  bool inStalled = false;    // the owner stopped reading for lack of room
  bool readClosed = false;   // CloseRead or Close: incoming bytes are dropped
  bool writeClosed = false;  // CloseWrite or Close: EOF goes once out is empty
  bool closed = false;       // Close
  Error readErr, writeErr;
  TimePoint readDeadline = runtime::kNoDeadline, writeDeadline = runtime::kNoDeadline;

  size_t inLen() const { return in.size() - inOff; }
  size_t outLen() const { return out.size() - outOff; }
};

struct openRequest {
  std::string host;
  int port = 0;
  std::shared_ptr<chanState> ch;  // set when the channel opened
  Error err;
  runtime::SignalPtr done = runtime::NewSignal();
  bool abandoned = false;  // the dialer gave up (guarded by State::mu)
};

// The owner's record of a channel.
struct ownedChan {
  std::shared_ptr<chanState> st;
  ssh_channel ch = nullptr;
  std::shared_ptr<openRequest> opening;  // set until the server answered
  bool eofSent = false;
};

void compact(std::vector<uint8_t>& v, size_t& off) {
  if (off == v.size()) {
    v.clear();
    off = 0;
  } else if (off >= kChunk) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string libError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown error";
}

}  // namespace

struct Client::State : std::enable_shared_from_this<Client::State> {
  // Fixed once the tasks run.
  net::ConnPtr conn;
  std::string address;
  ClientConfig cfg;
  TimePoint handshakeDeadline = runtime::kNoDeadline;
  int libFd = -1;   // libssh's end of the pair
  int pumpFd = -1;  // the pumps' end
  int wakeFd = -1;  // wakes the owner's poll
  // Counts the wakes. The eventfd alone cannot tell the owner that a wake
  // came: libssh's own polls inside a channel call (a non-blocking read, an
  // open) poll every descriptor of the owner's event, ours included, and
  // run the callback that empties it. So the owner compares this count
  // before it sleeps.
  std::atomic<uint64_t> wakes{0};
  // What libFd names: libssh takes the descriptor over once ssh_connect has
  // handed it to its socket (and closes it when the session ends), but not
  // when it failed before that. Closed by libssh, the number may name some
  // other owner's descriptor by the time this state goes, so it is closed
  // here only while it still names our end of the pair.
  dev_t libDev = 0;
  ino_t libIno = 0;

  std::mutex mu;
  std::condition_variable cv;
  uint64_t gen = 0;  // moves on every change a waiter may care about
  std::deque<std::shared_ptr<openRequest>> opens;
  bool closeRequested = false;
  bool ended = false;
  Error endErr;

  runtime::SignalPtr handshakeDone = runtime::NewSignal();
  Error handshakeErr;  // written before handshakeDone fires
  runtime::SignalPtr done = runtime::NewSignal();
  std::atomic<std::thread::id> ownerThread{};

  // The owner's own.
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  std::vector<ownedChan> chans;
  std::array<uint8_t, kChunk> scratch{};
  // Packets libssh took in; any call may take some.
  ssh_counter_struct received{}, sent{};

  ~State() {
    struct stat sb;
    if (libFd >= 0 && ::fstat(libFd, &sb) == 0 && sb.st_dev == libDev && sb.st_ino == libIno) ::close(libFd);
    for (int fd : {pumpFd, wakeFd})
      if (fd >= 0) ::close(fd);
  }

  void notifyLocked() {
    ++gen;
    cv.notify_all();
  }

  void wake() {
    wakes.fetch_add(1, std::memory_order_seq_cst);
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Waits for a change or the deadline, on the runtime's clock.
  void waitLocked(std::unique_lock<std::mutex>& lk, TimePoint deadline) {
    uint64_t seen = gen;
    runtime::detail::WaitUntil(cv, lk, deadline, [&] { return gen != seen; });
  }

  // -- pumps --------------------------------------------------------------

  // From the server to libssh.
  void pumpDown() {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      auto r = conn->Read(buf);
      if (r.err || !sendAll(pumpFd, buf.data(), r.n)) break;
    }
    // libssh reads the end of the stream and ends the session.
    ::shutdown(pumpFd, SHUT_WR);
  }

  // From libssh to the server.
  void pumpUp() {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      ssize_t n = ::recv(pumpFd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (conn->Write(std::span(buf).first(static_cast<size_t>(n))).err) break;
    }
    conn->Close();
    ::shutdown(pumpFd, SHUT_RDWR);
  }

  // -- owner --------------------------------------------------------------

  void run() {
    // libssh may write to its end after the pumps shut theirs; the signal
    // that would raise must not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ownerThread = std::this_thread::get_id();

    Error err = handshake();
    if (!err) err = startLoop();
    handshakeErr = err;
    handshakeDone->Fire();
    Error end = err ? err : loop();
    teardown(end);
  }

  Error handshake() {
    session = ssh_new();
    if (!session) return Error::New("ssh: cannot make a session");
    socket_t fd = libFd;
    long timeout = kHandshakeBackstopSeconds;
    if (handshakeDeadline != runtime::kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(handshakeDeadline - runtime::Now()).count();
      timeout = std::max<long>(1, static_cast<long>(left) + 1);
    }
    bool no = false;
    int quiet = SSH_LOG_NOLOG;
    // The session reads no configuration or known-hosts file of the
    // machine: everything it does comes from the proxy configuration.
    if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &quiet) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
        (!cfg.user.empty() && ssh_options_set(session, SSH_OPTIONS_USER, cfg.user.c_str()) != SSH_OK)) {
      return runtime::Errorf("ssh: session options: {}", libError(session));
    }
    if (!cfg.hostKeyAlgorithms.empty()) {
      std::string list;
      for (const auto& a : cfg.hostKeyAlgorithms) list += (list.empty() ? "" : ",") + a;
      if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK)
        return runtime::Errorf("ssh: host key algorithms {:?}: {}", list, libError(session));
    }
    ssh_set_blocking(session, 1);
    if (ssh_connect(session) != SSH_OK) return runtime::Errorf("ssh: handshake failed: {}", libError(session));

    auto key = serverKey();
    if (!key) return runtime::Error::Wrap(key.error(), "ssh: handshake failed");
    if (cfg.hostKeyCallback) {
      if (Error e = cfg.hostKeyCallback(address, *key)) return runtime::Error::Wrap(e, "ssh: handshake failed");
    }
    return login();
  }

  runtime::Result<PublicKey> serverKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key)
      return runtime::Errorf("ssh: no server host key: {}", libError(session));
    char* b64 = nullptr;
    int rc = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    if (rc != SSH_OK || !b64) return Error::New("ssh: cannot encode the server host key");
    auto wire = encoding::StdBase64.Decode(b64);
    ssh_string_free_char(b64);
    if (!wire || wire->size() < 4) return Error::New("ssh: cannot encode the server host key");
    PublicKey out;
    size_t n = (size_t((*wire)[0]) << 24) | (size_t((*wire)[1]) << 16) | (size_t((*wire)[2]) << 8) | (*wire)[3];
    if (n > wire->size() - 4) return Error::New("ssh: cannot encode the server host key");
    out.type.assign(reinterpret_cast<const char*>(wire->data() + 4), n);
    out.wire = std::move(*wire);
    return out;
  }

  Error login() {
    std::vector<std::string> tried;
    if (cfg.key) {
      tried.push_back("publickey");
      int rc = ssh_userauth_publickey(session, cfg.user.c_str(), static_cast<ssh_key>(cfg.key->Handle()));
      if (rc == SSH_AUTH_SUCCESS) return {};
      if (rc == SSH_AUTH_ERROR) return runtime::Errorf("ssh: public key authentication: {}", libError(session));
    }
    if (cfg.usePassword) {
      tried.push_back("password");
      int rc = ssh_userauth_password(session, cfg.user.c_str(), cfg.password.c_str());
      if (rc == SSH_AUTH_SUCCESS) return {};
      if (rc == SSH_AUTH_ERROR) return runtime::Errorf("ssh: password authentication: {}", libError(session));
    }
    if (tried.empty()) return Error::New("ssh: unable to authenticate: no key or password configured");
    return runtime::Errorf("ssh: unable to authenticate, attempted methods [{}], no supported methods remain",
                           fmt::join(tried, " "));
  }

  static int onWake(socket_t fd, int, void*) {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    return 0;
  }

  Error startLoop() {
    ssh_set_blocking(session, 0);
    ssh_set_counters(session, &sent, &received);
    event = ssh_event_new();
    if (!event || ssh_event_add_session(event, session) != SSH_OK ||
        ssh_event_add_fd(event, wakeFd, POLLIN, onWake, nullptr) != SSH_OK) {
      return Error::New("ssh: cannot start the connection's event loop");
    }
    return {};
  }

  bool alive() { return ssh_is_connected(session) && !(ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)); }

  Error lost() { return runtime::Errorf("ssh: connection lost: {}", libError(session)); }

  Error loop() {
    for (;;) {
      uint64_t woken = wakes.load(std::memory_order_seq_cst);
      {
        std::lock_guard lk(mu);
        if (closeRequested) return {};
        while (!opens.empty()) {
          auto req = std::move(opens.front());
          opens.pop_front();
          ownedChan oc;
          oc.ch = ssh_channel_new(session);
          oc.opening = req;
          if (!oc.ch) {
            req->err = runtime::Errorf("ssh: cannot make a channel: {}", libError(session));
            req->done->Fire();
            continue;
          }
          chans.push_back(std::move(oc));
        }
      }
      // Any library call may take in packets for any channel: a window that
      // opened for one already served, data for another. So the channels
      // are served again until a pass moves nothing and takes in nothing;
      // only then can the poll wait without leaving work behind.
      for (;;) {
        uint64_t packets = received.in_packets;
        bool moved = false;
        service(moved);
        if (!alive()) return lost();
        if (!moved && received.in_packets == packets) break;
      }
      // A wake during the passes may have been taken by libssh's poll: its
      // work (a write, an open, a close) is looked at again before sleeping.
      if (wakes.load(std::memory_order_seq_cst) != woken) continue;
      if (ssh_event_dopoll(event, -1) == SSH_ERROR && (errno != EINTR || !alive())) return lost();
    }
  }

  // One pass over every channel: answers to opens, bytes each way, ends.
  void service(bool& moved) {
    for (size_t i = 0; i < chans.size();) {
      ownedChan& oc = chans[i];
      bool keep = oc.opening ? serviceOpen(oc, moved) : serviceChannel(oc, moved);
      if (keep) {
        ++i;
      } else {
        ssh_channel_free(oc.ch);
        chans.erase(chans.begin() + static_cast<std::ptrdiff_t>(i));
        moved = true;
      }
    }
  }

  bool serviceOpen(ownedChan& oc, bool& moved) {
    auto& req = *oc.opening;
    int rc = ssh_channel_open_forward(oc.ch, req.host.c_str(), req.port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return true;
    moved = true;
    std::lock_guard lk(mu);
    if (rc != SSH_OK) {
      req.err = runtime::Errorf("ssh: open a channel to {}: {}", net::JoinHostPort(req.host, std::to_string(req.port)),
                                libError(session));
      req.done->Fire();
      return false;
    }
    if (req.abandoned) {
      req.done->Fire();
      return false;
    }
    oc.st = std::make_shared<chanState>();
    req.ch = oc.st;
    oc.opening.reset();
    req.done->Fire();
    return true;
  }

  bool serviceChannel(ownedChan& oc, bool& moved) {
    chanState& st = *oc.st;
    // Out first, so what was written before a Close still goes.
    for (;;) {
      size_t n;
      {
        std::lock_guard lk(mu);
        if (st.writeErr) break;
        n = std::min({st.outLen(), kChunk, size_t(ssh_channel_window_size(oc.ch))});
        if (n == 0) break;
        std::memcpy(scratch.data(), st.out.data() + st.outOff, n);
      }
      int w = ssh_channel_write(oc.ch, scratch.data(), static_cast<uint32_t>(n));
      std::lock_guard lk(mu);
      if (w < 0) {
        st.writeErr = runtime::Errorf("ssh: channel write: {}", libError(session));
        notifyLocked();
        break;
      }
      st.outOff += static_cast<size_t>(w);
      compact(st.out, st.outOff);
      notifyLocked();
      if (w > 0) moved = true;
      if (static_cast<size_t>(w) < n) break;
    }
    bool closed, sendEof;
    {
      std::lock_guard lk(mu);
      closed = st.closed;
      sendEof = st.writeClosed && st.outLen() == 0 && !oc.eofSent && !st.writeErr;
    }
    if (closed) return false;  // freeing the channel closes it
    if (sendEof && !ssh_channel_is_closed(oc.ch)) {
      ssh_channel_send_eof(oc.ch);
      oc.eofSent = true;
      moved = true;
    }

    for (;;) {
      size_t room;
      {
        std::lock_guard lk(mu);
        if (st.remoteEof || st.readErr) break;
        room = st.readClosed ? kChunk : std::min(kInCap - std::min(kInCap, st.inLen()), kChunk);
        if (room == 0) {
          st.inStalled = true;
          break;
        }
      }
      int r = ssh_channel_read_nonblocking(oc.ch, scratch.data(), static_cast<uint32_t>(room), 0);
      std::lock_guard lk(mu);
      if (r > 0) {
        if (!st.readClosed) st.in.insert(st.in.end(), scratch.data(), scratch.data() + r);
        notifyLocked();
        moved = true;
        continue;
      }
      if (r == SSH_EOF || (r == 0 && ssh_channel_is_eof(oc.ch))) {
        st.remoteEof = true;
        notifyLocked();
        moved = true;
      } else if (r < 0) {
        st.readErr = runtime::Errorf("ssh: channel read: {}", libError(session));
        notifyLocked();
        moved = true;
      }
      break;
    }
    if (ssh_channel_is_closed(oc.ch)) {
      std::lock_guard lk(mu);
      if (!st.remoteEof || !st.writeErr) {
        st.remoteEof = true;
        if (!st.writeErr) st.writeErr = Error::New("ssh: channel closed by the server");
        notifyLocked();
        moved = true;
      }
    }
    return true;
  }

  void teardown(Error end) {
    {
      std::lock_guard lk(mu);
      if (closeRequested && !handshakeErr) end = {};
      ended = true;  // no new opens from here on
      endErr = end;
    }
    for (auto& oc : chans) ssh_channel_free(oc.ch);
    if (event) {
      // Freeing the event leaves the handles of added descriptors behind.
      ssh_event_remove_fd(event, wakeFd);
      if (session) ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
    if (session) {
      if (ssh_is_connected(session)) ssh_disconnect(session);
      ssh_free(session);
    }
    session = nullptr;
    event = nullptr;
    conn->Close();
    ::shutdown(pumpFd, SHUT_RDWR);
    // OpenSSL keeps a random generator per thread: it goes before the end
    // is announced, so nothing of the connection outlives a Close.
    OPENSSL_thread_stop();
    // The end is announced before the channels hear of it, so whoever sees
    // a channel fail finds the connection already forgotten by its users.
    done->Fire();

    std::lock_guard lk(mu);
    Error each = end ? end : runtime::ErrClosed;
    for (auto& oc : chans) {
      if (oc.opening) {
        oc.opening->err = each;
        oc.opening->done->Fire();
      } else {
        if (!oc.st->readErr) oc.st->readErr = each;
        if (!oc.st->writeErr) oc.st->writeErr = each;
      }
    }
    chans.clear();
    for (auto& req : opens) {
      req->err = each;
      req->done->Fire();
    }
    opens.clear();
    notifyLocked();
  }

  // -- the user's side ----------------------------------------------------

  void requestClose() {
    {
      std::lock_guard lk(mu);
      closeRequested = true;
    }
    wake();
  }
};

namespace {

class channelConn final : public net::Conn, public net::HalfCloser {
 public:
  channelConn(ClientPtr client, std::shared_ptr<Client::State> s, std::shared_ptr<chanState> st, net::Addr remote)
      : client_(std::move(client)), s_(std::move(s)), st_(std::move(st)), remote_(std::move(remote)) {}
  ~channelConn() override { Close(); }

  net::IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (st_->readClosed) return {0, runtime::ErrClosed};
      if (p.empty()) return {0, {}};
      if (size_t have = st_->inLen(); have > 0) {
        size_t n = std::min(have, p.size());
        std::memcpy(p.data(), st_->in.data() + st_->inOff, n);
        st_->inOff += n;
        compact(st_->in, st_->inOff);
        if (st_->inStalled && st_->inLen() <= kInCap / 2) {
          st_->inStalled = false;
          s_->wake();
        }
        return {n, {}};
      }
      if (st_->remoteEof) return {0, runtime::ErrEOF};
      if (st_->readErr) return {0, st_->readErr};
      if (runtime::Now() >= st_->readDeadline) return {0, runtime::ErrDeadlineExceeded};
      s_->waitLocked(lk, st_->readDeadline);
    }
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    std::unique_lock lk(s_->mu);
    size_t done = 0;
    while (done < p.size()) {
      if (st_->writeClosed) return {done, runtime::ErrClosed};
      if (st_->writeErr) return {done, st_->writeErr};
      if (size_t room = kOutCap - std::min(kOutCap, st_->outLen()); room > 0) {
        size_t n = std::min(room, p.size() - done);
        bool wasEmpty = st_->outLen() == 0;
        st_->out.insert(st_->out.end(), p.data() + done, p.data() + done + n);
        done += n;
        if (wasEmpty) s_->wake();
        continue;
      }
      if (runtime::Now() >= st_->writeDeadline) return {done, runtime::ErrDeadlineExceeded};
      s_->waitLocked(lk, st_->writeDeadline);
    }
    return {done, {}};
  }

  Error Close() override {
    std::lock_guard lk(s_->mu);
    if (st_->closed) return {};
    st_->closed = st_->readClosed = st_->writeClosed = true;
    s_->notifyLocked();
    s_->wake();
    return {};
  }
  Error CloseRead() override {
    std::lock_guard lk(s_->mu);
    st_->readClosed = true;
    st_->in.clear();
    st_->inOff = 0;
    s_->notifyLocked();
    s_->wake();
    return {};
  }
  Error CloseWrite() override {
    std::lock_guard lk(s_->mu);
    st_->writeClosed = true;
    s_->notifyLocked();
    s_->wake();
    return {};
  }

  net::Addr LocalAddr() const override { return s_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    st_->readDeadline = t;
    s_->notifyLocked();
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    st_->writeDeadline = t;
    s_->notifyLocked();
    return {};
  }

 private:
  ClientPtr client_;  // keeps the connection while the channel lives
  std::shared_ptr<Client::State> s_;
  std::shared_ptr<chanState> st_;
  net::Addr remote_;
};

}  // namespace

runtime::Result<ClientPtr> Client::Connect(const runtime::Context& ctx, net::ConnPtr conn, std::string address,
                                           ClientConfig cfg) {
  Init();
  auto st = std::make_shared<State>();
  st->conn = conn;
  st->address = std::move(address);
  st->cfg = std::move(cfg);
  st->handshakeDeadline = ctx.Deadline();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    conn->Close();
    return runtime::Errorf("ssh: socketpair: {}", std::strerror(errno));
  }
  st->libFd = pair[0];
  st->pumpFd = pair[1];
  if (struct stat sb; ::fstat(st->libFd, &sb) == 0) {
    st->libDev = sb.st_dev;
    st->libIno = sb.st_ino;
  }
  st->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (st->wakeFd < 0) {
    conn->Close();
    return runtime::Errorf("ssh: eventfd: {}", std::strerror(errno));
  }
  for (int fd : pair) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof kPairBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPairBuffer, sizeof kPairBuffer);
  }
  ::fcntl(st->libFd, F_SETFL, ::fcntl(st->libFd, F_GETFL) | O_NONBLOCK);

  if (Error e = runtime::Go([st] { st->pumpDown(); })) {
    conn->Close();
    return e;
  }
  if (Error e = runtime::Go([st] { st->pumpUp(); })) {
    conn->Close();
    ::shutdown(st->pumpFd, SHUT_RDWR);
    return e;
  }
  if (Error e = runtime::Go([st] { st->run(); })) {
    conn->Close();
    ::shutdown(st->pumpFd, SHUT_RDWR);
    return e;
  }

  const runtime::SignalPtr waits[] = {st->handshakeDone, ctx.Done()};
  if (runtime::WaitAny(waits) != 0 && !st->handshakeDone->Fired()) {
    // Closing the stream ends the handshake at once; the owner's own end
    // is awaited (briefly) so nothing is left working behind the caller.
    st->requestClose();
    conn->Close();
    st->done->Wait(runtime::DeadlineAfter(std::chrono::seconds(5)));
    return ctx.Err();
  }
  if (st->handshakeErr) {
    st->done->Wait(runtime::DeadlineAfter(std::chrono::seconds(5)));
    return st->handshakeErr;
  }
  return ClientPtr(new Client(std::move(st)));
}

Client::~Client() {
  Close();
}

runtime::Result<net::ConnPtr> Client::Dial(const runtime::Context& ctx, std::string_view network,
                                           std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return runtime::Errorf("ssh: unsupported network {:?}", network);
  auto hp = net::SplitHostPort(address);
  if (!hp) return runtime::Errorf("ssh: bad address {:?}", address);
  unsigned port = 0;
  const std::string& ps = hp->second;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port > 65535)
    return runtime::Errorf("ssh: bad port in {:?}", address);

  auto req = std::make_shared<openRequest>();
  req->host = hp->first;
  req->port = static_cast<int>(port);
  {
    std::lock_guard lk(st_->mu);
    if (st_->ended) return st_->endErr ? st_->endErr : runtime::ErrClosed;
    st_->opens.push_back(req);
  }
  st_->wake();
  const runtime::SignalPtr waits[] = {req->done, ctx.Done()};
  if (runtime::WaitAny(waits) != 0) {
    std::lock_guard lk(st_->mu);
    if (!req->done->Fired()) {
      req->abandoned = true;
      return ctx.Err();
    }
  }
  if (req->err) return req->err;
  net::Addr remote;
  if (auto ap = net::AddrPort::Parse(address)) {
    remote = net::Addr::Tcp(*ap);
  } else {
    remote = net::Addr::Named("tcp", std::string(address));
  }
  return net::ConnPtr(std::make_shared<channelConn>(shared_from_this(), st_, req->ch, std::move(remote)));
}

const runtime::SignalPtr& Client::Done() const {
  return st_->done;
}

Error Client::Wait() const {
  st_->done->Wait();
  std::lock_guard lk(st_->mu);
  return st_->endErr;
}

Error Client::Close() {
  st_->requestClose();
  // The owner's end takes a moment; waiting for it means nothing of the
  // connection is left running once Close returns. The owner itself (a
  // callback of Done dropping the last holder) cannot wait for itself.
  if (st_->ownerThread.load() != std::this_thread::get_id())
    st_->done->Wait(runtime::DeadlineAfter(std::chrono::seconds(5)));
  return {};
}

}  // namespace zantor::platform::ssh
