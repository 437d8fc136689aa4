// A libssl server that relays its plaintext to a plain TCP connection, so a
// test gets a TLS client and its peer as two Conns (the connection contract
// suite needs both ends). One thread drives both sides with non-blocking
// sockets, so the SSL object is only ever used from that thread.
//
// Closing works both ways: the client's close_notify (or its socket's end)
// ends the plain side's writing; the plain side's end sends close_notify.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/net/tcp.h"
#include "runtime/result.h"

namespace zantor::platform::tls::tlstest {

class SslRelay {
 public:
  // tlsFd and plainFd are owned by the relay from here on.
  SslRelay(SSL_CTX* ctx, int tlsFd, int plainFd) : ssl_(SSL_new(ctx)), tls_(tlsFd), plain_(plainFd) {
    ::signal(SIGPIPE, SIG_IGN);
    SSL_set_fd(ssl_, tls_);
    thread_ = std::thread([this] { run(); });
  }
  ~SslRelay() {
    ::shutdown(tls_, SHUT_RDWR);
    ::shutdown(plain_, SHUT_RDWR);
    thread_.join();
    SSL_free(ssl_);
    ::close(tls_);
    ::close(plain_);
  }

  // A client-side raw TCP connection (to hand to the TLS client) and the
  // plain peer, both on 127.0.0.1, with a relay between them.
  struct Ends {
    net::ConnPtr raw, plain;
    std::shared_ptr<SslRelay> relay;
  };
  static runtime::Result<Ends> Start(SSL_CTX* ctx) {
    auto tcp = [](std::shared_ptr<net::TcpListener> ln)
        -> runtime::Result<std::pair<std::shared_ptr<net::TcpConn>, std::shared_ptr<net::TcpConn>>> {
      auto c = net::DialTcp(runtime::Background(), ln->Addr());
      if (!c) return c.error();
      auto s = ln->Accept();
      if (!s) return s.error();
      return std::pair{*c, *s};
    };
    auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!ln) return ln.error();
    auto tlsSide = tcp(*ln);
    if (!tlsSide) return tlsSide.error();
    auto plainSide = tcp(*ln);
    if (!plainSide) return plainSide.error();
    (*ln)->Close();
    // The relay takes its own descriptors; the Conns it was accepted on are
    // closed, the dialled ends go to the test.
    int tfd = ::dup(tlsSide->second->Fd());
    int pfd = ::dup(plainSide->second->Fd());
    tlsSide->second->Close();
    plainSide->second->Close();
    auto relay = std::make_shared<SslRelay>(ctx, tfd, pfd);
    return Ends{tlsSide->first, plainSide->first, relay};
  }

 private:
  void run() {
    ::fcntl(tls_, F_SETFL, ::fcntl(tls_, F_GETFL) | O_NONBLOCK);
    ::fcntl(plain_, F_SETFL, ::fcntl(plain_, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl_);
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
      if (!wait(tls_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return;
    }
    std::vector<char> toPlain, toTls;  // pending bytes each way
    bool tlsEnded = false, plainEnded = false, sentNotify = false;
    char buf[16384];
    for (;;) {
      bool progress = false;
      // TLS -> plain.
      if (!tlsEnded && toPlain.empty()) {
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          toPlain.assign(buf, buf + n);
          progress = true;
        } else {
          int e = SSL_get_error(ssl_, n);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            tlsEnded = true;
            ::shutdown(plain_, SHUT_WR);
            progress = true;
          }
        }
      }
      if (!toPlain.empty()) {
        ssize_t n = ::write(plain_, toPlain.data(), toPlain.size());
        if (n > 0) {
          toPlain.erase(toPlain.begin(), toPlain.begin() + n);
          progress = true;
          if (toPlain.empty() && tlsEnded) ::shutdown(plain_, SHUT_WR);
        } else if (n < 0 && errno != EAGAIN) {
          return;
        }
      }
      // plain -> TLS.
      if (!plainEnded && toTls.empty()) {
        ssize_t n = ::read(plain_, buf, sizeof buf);
        if (n > 0) {
          toTls.assign(buf, buf + n);
          progress = true;
        } else if (n == 0 || errno != EAGAIN) {
          plainEnded = true;
          progress = true;
        }
      }
      if (!toTls.empty()) {
        ERR_clear_error();
        int n = SSL_write(ssl_, toTls.data(), int(toTls.size()));
        if (n > 0) {
          toTls.erase(toTls.begin(), toTls.begin() + n);
          progress = true;
        } else {
          int e = SSL_get_error(ssl_, n);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
        }
      }
      if (plainEnded && toTls.empty() && !sentNotify) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        sentNotify = true;
        progress = true;
      }
      if (tlsEnded && plainEnded && toPlain.empty() && toTls.empty()) return;
      if (progress) continue;
      // An ended side is only waited on for room to write.
      pollfd fds[2] = {{tls_, 0, 0}, {plain_, 0, 0}};
      if (!tlsEnded && toPlain.empty()) fds[0].events |= POLLIN;
      if (!plainEnded && toTls.empty()) fds[1].events |= POLLIN;
      if (!toTls.empty()) fds[0].events |= POLLOUT;
      if (!toPlain.empty()) fds[1].events |= POLLOUT;
      if (::poll(fds, 2, 1000) < 0) return;
      if ((fds[0].revents | fds[1].revents) & POLLNVAL) return;
    }
  }

  bool wait(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 20000) > 0 && !(p.revents & POLLNVAL);
  }

  SSL* ssl_;
  int tls_, plain_;
  std::thread thread_;
};

}  // namespace zantor::platform::tls::tlstest
