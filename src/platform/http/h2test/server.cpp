/*
 * Runs HTTP/2 test servers on loopback, from the listening socket to the nghttp2 session. An
 * accept thread hands each plaintext socket to a serving thread, which owns that connection's
 * session and streams; nghttp2 callbacks mostly fill per-stream buffers, and the poll loop moves
 * those buffers to and from the sockets. With TLS, a second listener decrypts and dials the
 * plaintext one, so the serving code is the same either way. Recorded calls and the thread list
 * are shared under one mutex. Teardown stops whatever produces work before freeing what that work
 * uses.
 */
#include "platform/http/h2test/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "platform/tls/tlstest/ssl_relay.h"
#include "platform/tls/tlstest/tlstest.h"

namespace zantor::platform::http::h2test {

namespace tlstest = platform::tls::tlstest;

namespace {

int connectLocal(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void nonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Builds a five-byte prefix (a zero flag and a big-endian length), then tag 0x0A, the varint size
// and the payload. For n = 300 the varint is AC 02, so vl is 2 and the prefix says 1 + 2 + 300 =
// 303.
void appendMessage(std::string& out, const char* p, size_t n) {
  uint8_t v[10];
  size_t vl = 0;
  for (uint64_t x = n; ; x >>= 7) {
    if (x < 0x80) {
      v[vl++] = uint8_t(x);
      break;
    }
    v[vl++] = uint8_t(x) | 0x80;
  }
  uint32_t l = uint32_t(1 + vl + n);
  char head[5] = {0, char(l >> 24), char(l >> 16), char(l >> 8), char(l)};
  out.append(head, 5);
  out.push_back(0x0A);
  out.append(reinterpret_cast<const char*>(v), vl);
  out.append(p, n);
}

// The result points into both strings, so they must outlive the submit call that takes it; nghttp2
// copies names and values there, as no NO_COPY flag is set. Passing temporaries is only valid
// within the same full expression.
nghttp2_nv nv(const std::string& n, const std::string& v) {
  return {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
}

// Once a relayed stream holds this many response bytes, serve stops polling its target for input.
// The check comes before the read, so one more read may go past it.
constexpr size_t kOutLimit = 256 << 10;

}  // namespace

// A listener on 127.0.0.1 whose thread hands each accepted socket to onConn
// until the listener is destroyed.
class LocalAcceptor {
 public:
  explicit LocalAcceptor(std::function<void(int)> onConn) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd_, 64);
    // The bind left the port at zero, so the kernel picked a free one; reading the address back is
    // how it becomes known.
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // onConn runs on this thread, one socket at a time, so a slow handler delays the next accept.
    // Whatever it captures must outlive the join in the destructor.
    thread_ = std::thread([this, onConn = std::move(onConn)] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        onConn(fd);
      }
    });
  }
  ~LocalAcceptor() {
    // The flag is set before the shutdown wakes the blocked accept, so the thread leaves even if
    // that accept still returns a socket.
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TLSFront::impl {
  tlstest::Issued ca, leaf;
  SSL_CTX* ctx = nullptr;
  // Appended to on the accept thread only and cleared after that thread is joined, so it needs no
  // lock.
  std::vector<std::unique_ptr<tlstest::SslRelay>> relays;
};

TLSFront::TLSFront(uint16_t target, std::string alpn)
    : impl_(std::make_unique<impl>()), alpn_(std::move(alpn)), target_(target) {
  ::signal(SIGPIPE, SIG_IGN);
  tlstest::CertRequest caReq;
  caReq.commonName = "h2 test CA";
  caReq.isCA = true;
  impl_->ca = tlstest::Make(caReq);
  tlstest::CertRequest leafReq;
  leafReq.commonName = "localhost";
  leafReq.dnsNames = {"localhost"};
  leafReq.ips = {"127.0.0.1"};
  // The issuer is a pointer into impl_, so the CA has to be made before the leaf it signs.
  leafReq.issuer = &impl_->ca;
  impl_->leaf = tlstest::Make(leafReq);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(impl_->ctx, impl_->leaf.cert.Raw());
  SSL_CTX_use_PrivateKey(impl_->ctx, impl_->leaf.key.get());
  if (!alpn_.empty()) {
    SSL_CTX_set_alpn_select_cb(
        impl_->ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) {
          auto* want = static_cast<std::string*>(arg);
          // The offer is a run of length-prefixed names. For h2 and http/1.1 it is 12 bytes long
          // and i takes the values 0 and 3, then 12 ends the loop.
          for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
            if (in[i] == want->size() && std::memcmp(in + i + 1, want->data(), want->size()) == 0) {
              *out = in + i + 1;
              *outlen = in[i];
              return SSL_TLSEXT_ERR_OK;
            }
          }
          // Without a match the handshake goes on with no protocol selected, rather than failing.
          return SSL_TLSEXT_ERR_NOACK;
        },
        &alpn_);
  }
  // Started last, because a connection can arrive at once and its handler uses the context, alpn_
  // and target_.
  acceptor_ = std::make_unique<LocalAcceptor>([this](int fd) {
    int plain = connectLocal(target_);
    if (plain < 0) {
      ::close(fd);
      return;
    }
    impl_->relays.push_back(std::make_unique<tlstest::SslRelay>(impl_->ctx, fd, plain));
  });
}

TLSFront::~TLSFront() {
  // Joining the accept thread first means no relay can be added while the list is cleared; the
  // context goes last because the relays were made with it.
  acceptor_.reset();
  impl_->relays.clear();
  SSL_CTX_free(impl_->ctx);
}

uint16_t TLSFront::Port() const {
  return acceptor_->Port();
}

const platform::tls::Certificate& TLSFront::CA() const {
  return impl_->ca.cert;
}

Server::Server(Options o) : o_(std::move(o)) {
  ::signal(SIGPIPE, SIG_IGN);
  acceptor_ = std::make_unique<LocalAcceptor>([this](int fd) {
    ++conns_;
    // The destructor reads threads_ without this lock, which works only because it joins the
    // accept thread first.
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, fd] { serve(fd); });
  });
  if (o_.tls) front_ = std::make_unique<TLSFront>(acceptor_->Port(), o_.alpn);
}

Server::~Server() {
  // The front goes first since it dials the plaintext listener. Then stop_ is set for the serving
  // loops, which look at it on each pass, and the acceptor is joined so that threads_ can no
  // longer grow.
  front_.reset();
  stop_ = true;
  acceptor_.reset();
  for (auto& t : threads_) t.join();
}

uint16_t Server::Port() const {
  return front_ ? front_->Port() : acceptor_->Port();
}

const platform::tls::Certificate& Server::CA() const {
  // Needs the tls option: without it front_ is null.
  return front_->CA();
}

std::vector<Call> Server::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

namespace {

struct stream {
  int sock = -1;
  std::map<std::string, std::string> fields;
  // An index into the shared call list, not a pointer, because other connections may grow the
  // vector and move its elements.
  size_t call = 0;
  std::string in;      // request bytes not yet decoded (relay)
  std::string toSock;  // payload for the TCP connection
  // Bytes received for the target but not yet reported to nghttp2 as consumed; the client's window
  // stays reduced by them.
  size_t unconsumed = 0;
  std::string out;  // response body not yet taken by the session
  bool reqEnded = false, sockEof = false, shutWr = false;
};

// The pointers lead to Server members shared by all connections; the session and streams belong to
// one serving thread and need no lock.
struct conn {
  Server* srv;
  const Options* o;
  std::mutex* mu;
  std::vector<Call>* calls;
  std::atomic<int>* open;
  std::atomic<int>* maxOpen;
  nghttp2_session* s = nullptr;
  std::map<int32_t, stream> streams;
};

ssize_t readBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                 void* user) {
  auto* c = static_cast<conn*>(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  auto& st = it->second;
  // An empty buffer is not the end of the body. Deferring parks the stream until
  // nghttp2_session_resume_data is called, so code that adds output or sets an end flag must also
  // resume it.
  if (st.out.empty()) {
    bool ended = c->o->target ? st.sockEof : st.reqEnded;
    if (!ended) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    // The body ends without END_STREAM, which leaves the trailer block to close the stream.
    std::string n = "grpc-status", v = "0";
    nghttp2_nv tr[] = {nv(n, v)};
    nghttp2_submit_trailer(s, id, tr, 1);
    return 0;
  }
  size_t n = std::min(len, st.out.size());
  std::memcpy(buf, st.out.data(), n);
  st.out.erase(0, n);
  // Echoed bytes are the client's: its window opens as they leave.
  if (!c->o->target && !c->o->unwrap) nghttp2_session_consume(s, id, n);
  return ssize_t(n);
}

}  // namespace

void Server::serve(int fd) {
  nonBlocking(fd);
  conn c{this, &o_, &mu_, &calls_, &open_, &maxOpen_, nullptr, {}};
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
    static_cast<conn*>(u)->streams[f->hd.stream_id];
    return 0;
  });
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
             uint8_t, void* u) {
        auto* c = static_cast<conn*>(u);
        auto it = c->streams.find(f->hd.stream_id);
        if (it != c->streams.end()) {
          // A repeated field keeps its last value. Request trailers land here too, but after the
          // call was recorded, so Calls does not show them.
          it->second.fields[std::string(reinterpret_cast<const char*>(n), nl)] =
              std::string(reinterpret_cast<const char*>(v), vl);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<conn*>(u);
    auto it = c->streams.find(f->hd.stream_id);
    if (it == c->streams.end()) return 0;
    auto& st = it->second;
    // Trailers also arrive as HEADERS; the category check keeps them from being recorded and
    // answered as a second request.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      {
        std::lock_guard lk(*c->mu);
        st.call = c->calls->size();
        c->calls->push_back(Call{st.fields, {}});
      }
      int open = ++*c->open;
      int prev = c->maxOpen->load();
      // A failed exchange reloads prev. With open at 4 and prev at 3, if another thread stores 5
      // first, prev becomes 5 and the loop ends without lowering the maximum.
      while (open > prev && !c->maxOpen->compare_exchange_weak(prev, open)) {
      }
      std::string sn = ":status", sv = std::to_string(c->o->status), cn = "content-type", cv = c->o->contentType,
                  gn = "grpc-status", gv = c->o->grpcStatus;
      std::vector<nghttp2_nv> hdr = {nv(sn, sv), nv(cn, cv)};
      if (c->o->status != 200 || !gv.empty()) {
        if (!gv.empty()) hdr.push_back(nv(gn, gv));
        // With no data provider nghttp2 ends the stream on the header block, giving a headers-only
        // answer. No target connection is made on this path.
        nghttp2_submit_response(s, f->hd.stream_id, hdr.data(), hdr.size(), nullptr);
      } else {
        if (c->o->target) {
          st.sock = connectLocal(c->o->target);
          if (st.sock >= 0) nonBlocking(st.sock);
          else st.sockEof = true;
        }
        nghttp2_data_provider prd{};
        prd.read_callback = &readBody;
        nghttp2_submit_response(s, f->hd.stream_id, hdr.data(), hdr.size(), &prd);
      }
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st.reqEnded = true;
      nghttp2_session_resume_data(s, f->hd.stream_id);
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
        auto* c = static_cast<conn*>(u);
        auto it = c->streams.find(id);
        if (it == c->streams.end()) return 0;
        auto& st = it->second;
        const char* p = reinterpret_cast<const char*>(data);
        if (!c->o->target) {
          {
            std::lock_guard lk(*c->mu);
            (*c->calls)[st.call].body.append(p, len);
          }
          if (!c->o->unwrap) {
            st.out.append(p, len);
            nghttp2_session_resume_data(s, id);
            return 0;
          }
          // Unwrapped output differs in size from the input, so the window is given back on
          // arrival instead of in readBody.
          nghttp2_session_consume(s, id, len);
        } else {
          st.unconsumed += len;
          if (c->o->raw) {
            st.toSock.append(p, len);
            return 0;
          }
        }
        st.in.append(p, len);
        while (st.in.size() >= 5) {
          uint32_t l = uint32_t(uint8_t(st.in[1])) << 24 | uint32_t(uint8_t(st.in[2])) << 16 |
                       uint32_t(uint8_t(st.in[3])) << 8 | uint8_t(st.in[4]);
          // A message may span several DATA frames; an incomplete one stays in st.in until the
          // rest arrives.
          if (st.in.size() < 5 + size_t(l)) break;
          // Field 1 of bytes: tag, varint length, payload.
          size_t i = 6;
          uint64_t n = 0;
          for (int shift = 0; i < 5 + l; shift += 7) {
            uint8_t b = uint8_t(st.in[i++]);
            n |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
          }
          // For a 300-byte payload l is 303, the varint leaves i at 8, and 8 + 300 equals 5 + 303,
          // so it fits. A message with another first tag, or a size past its end, is dropped.
          if (l > 0 && uint8_t(st.in[5]) == 0x0A && i + n <= 5 + l) (c->o->target ? st.toSock : st.out).append(st.in, i, n);
          st.in.erase(0, 5 + l);
        }
        if (!c->o->target) nghttp2_session_resume_data(s, id);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
    auto* c = static_cast<conn*>(u);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    if (it->second.sock >= 0) ::close(it->second.sock);
    c->streams.erase(it);
    --*c->open;
    return 0;
  });
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows now reopen only through nghttp2_session_consume, which is what lets a slow target hold
  // back the client.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&c.s, cb, &c, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
  nghttp2_submit_settings(c.s, NGHTTP2_FLAG_NONE, iv, 1);
  // Stream 0 means the whole connection: 16 MiB, room for sixteen streams with full 1 MiB windows.
  nghttp2_session_set_local_window_size(c.s, NGHTTP2_FLAG_NONE, 0, 16 << 20);

  std::string wbuf;
  char buf[16384];
  while (!stop_) {
    if (mute) {
      // Reads nothing: waits for the other side to hang up, looking at the
      // switches (mute, stop) every few milliseconds.
      pollfd hup{fd, POLLRDHUP, 0};
      if (::poll(&hup, 1, 5) > 0) break;
      continue;
    }
    for (;;) {
      const uint8_t* d;
      ssize_t n = nghttp2_session_mem_send(c.s, &d);
      if (n <= 0) break;
      wbuf.append(reinterpret_cast<const char*>(d), size_t(n));
    }
    if (!wbuf.empty()) {
      ssize_t n = ::write(fd, wbuf.data(), wbuf.size());
      if (n > 0) wbuf.erase(0, size_t(n));
      else if (n < 0 && errno != EAGAIN) break;
    }
    if (!nghttp2_session_want_read(c.s) && !nghttp2_session_want_write(c.s) && wbuf.empty()) break;
    std::vector<pollfd> fds = {{fd, short(POLLIN | (wbuf.empty() ? 0 : POLLOUT)), 0}};
    // Stream ids[i] matches fds[i + 1], since the client socket takes slot 0. Ids are kept because
    // receiving client data can erase streams before the results are used.
    std::vector<int32_t> ids;
    for (auto& [id, st] : c.streams) {
      if (st.sock < 0) continue;
      short ev = 0;
      if (!st.sockEof && st.out.size() < kOutLimit) ev |= POLLIN;
      if (!st.toSock.empty()) ev |= POLLOUT;
      fds.push_back({st.sock, ev, 0});
      ids.push_back(id);
    }
    // The timeout bounds how long a change of stop_ or mute goes unnoticed on an idle connection.
    if (::poll(fds.data(), fds.size(), 20) < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0 && nghttp2_session_mem_recv(c.s, reinterpret_cast<uint8_t*>(buf), size_t(n)) < 0) break;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = c.streams.find(ids[i]);
      if (it == c.streams.end()) continue;
      auto& st = it->second;
      short re = fds[i + 1].revents;
      if ((re & POLLOUT) && !st.toSock.empty()) {
        ssize_t n = ::write(st.sock, st.toSock.data(), st.toSock.size());
        if (n > 0) st.toSock.erase(0, size_t(n));
      }
      // Credit returns to the client only after the target's socket has taken every pending byte.
      if (st.toSock.empty() && st.unconsumed) {
        nghttp2_session_consume(c.s, ids[i], st.unconsumed);
        st.unconsumed = 0;
      }
      // Passes on the client's half-close once its last bytes are written; responses can still
      // flow back. shutWr makes it happen once.
      if (st.reqEnded && st.toSock.empty() && !st.shutWr) {
        ::shutdown(st.sock, SHUT_WR);
        st.shutWr = true;
      }
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(st.sock, buf, sizeof buf);
        if (n > 0 && o_.raw) {
          st.out.append(buf, size_t(n));
        } else if (n > 0) {
          // Each read becomes one message, so message boundaries follow the reads, not the
          // target's writes.
          appendMessage(st.out, buf, size_t(n));
        } else if (n == 0 || errno != EAGAIN) {
          st.sockEof = true;
        }
        nghttp2_session_resume_data(c.s, ids[i]);
      }
    }
  }
  // Deleting the session does not run the stream-close callback, so streams still open are closed
  // and uncounted here.
  for (auto& [id, st] : c.streams) {
    if (st.sock >= 0) ::close(st.sock);
    --open_;
  }
  nghttp2_session_del(c.s);
  ::close(fd);
}

Relay::Relay(Options opts) {
  // Port 0 lets the kernel choose; the listener must exist before the server, whose target is that
  // port.
  ln_ = platform::net::ListenTcp(*platform::net::AddrPort::Parse("127.0.0.1:0")).value();
  opts.target = ln_->Addr().port;
  srv_ = std::make_unique<Server>(std::move(opts));
}

Relay::~Relay() {
  // Stops the server, joining its threads, while the listener they dial is still open.
  srv_.reset();
  ln_->Close();
}

runtime::Result<platform::net::ConnPtr> Relay::Accept() {
  auto c = ln_->Accept();
  if (!c) return c.error();
  return platform::net::ConnPtr(*c);
}

}  // namespace zantor::platform::http::h2test
