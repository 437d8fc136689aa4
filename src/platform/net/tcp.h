// TCP connections and listeners on non-blocking sockets.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/conn.h"
#include "platform/net/netfd.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::platform::net {

class TcpConn final : public Conn, public HalfCloser, public SyscallConn {
 public:
  // Wraps a connected socket (ownership moves here, also on failure).
  static runtime::Result<std::shared_ptr<TcpConn>> FromFd(int fd);
  // remote: the peer's address when the caller knows it already.
  explicit TcpConn(std::unique_ptr<NetFd> fd, std::optional<AddrPort> remote = std::nullopt);

  IoResult Read(std::span<uint8_t> p) override { return fd_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return fd_->Write(p); }
  Error Close() override { return fd_->Close(); }
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override { return fd_->SetDeadline(NetFd::Dir::Read, t); }
  Error SetWriteDeadline(TimePoint t) override { return fd_->SetDeadline(NetFd::Dir::Write, t); }
  Error CloseRead() override { return fd_->Shutdown(SHUT_RD); }
  Error CloseWrite() override { return fd_->Shutdown(SHUT_WR); }
  int Fd() const override { return fd_->Fd(); }

  NetFd& netFd() { return *fd_; }

 private:
  std::unique_ptr<NetFd> fd_;
  mutable std::mutex addrMu_;
  mutable std::optional<AddrPort> local_, remote_;
};

// Connects an already created (and configured) socket to remote, waiting
// until the connection is up, ctx ends or ctx's deadline passes. The socket
// is closed on failure.
runtime::Result<std::shared_ptr<TcpConn>> ConnectTcpFd(const runtime::Context& ctx, int fd,
                                                       const AddrPort& remote);

// Creates a socket for remote's family and connects it.
runtime::Result<std::shared_ptr<TcpConn>> DialTcp(const runtime::Context& ctx, const AddrPort& remote);

class TcpListener {
 public:
  explicit TcpListener(std::unique_ptr<NetFd> fd);
  // Waits for the next connection; ErrClosed once the listener is closed.
  runtime::Result<std::shared_ptr<TcpConn>> Accept(const runtime::Context& ctx = {});
  AddrPort Addr() const { return local_; }
  Error Close() { return fd_->Close(); }
  Error SetDeadline(TimePoint t) { return fd_->SetDeadline(NetFd::Dir::Read, t); }
  int Fd() const { return fd_->Fd(); }

 private:
  std::unique_ptr<NetFd> fd_;
  AddrPort local_;
};

// Listens on local (port 0 picks a free port), with SO_REUSEADDR.
runtime::Result<std::shared_ptr<TcpListener>> ListenTcp(const AddrPort& local, int backlog = 128);

}  // namespace zantor::platform::net
