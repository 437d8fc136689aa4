#include "protocol/mieru/apis/client/handshake.h"

#include "protocol/mieru/common/panic.h"
#include "runtime/errorf.h"

namespace zantor::protocol::mieru::apis::client {

using runtime::Error;
using runtime::Errorf;

namespace {
// Sets the read deadline for the response and clears it on every way out.
struct responseDeadline {
  net::Conn& c;
  responseDeadline(net::Conn& conn, runtime::TimePoint ctxDeadline) : c(conn) {
    c.SetReadDeadline(std::min(runtime::DeadlineAfter(kHandshakeTimeout), ctxDeadline));
  }
  ~responseDeadline() { c.SetReadDeadline(runtime::kNoDeadline); }
};
}  // namespace

runtime::Result<model::Response> PostDialHandshake(net::Conn& conn, const model::NetAddrSpec& dst,
                                                   runtime::TimePoint ctxDeadline) {
  model::Request req;
  if (dst.Net.rfind("tcp", 0) == 0)
    req.Command = model::kConnectCommand;
  else if (dst.Net.rfind("udp", 0) == 0)
    req.Command = model::kUDPAssociateCommand;
  else
    return Errorf("unsupported network type {}", dst.Net);
  req.DstAddr = dst.Addr;
  if (Error e = req.WriteToSocks5(conn)) return Error::Wrap(e, "failed to write socks5 connection request to the server");
  responseDeadline rd(conn, ctxDeadline);
  model::Response resp;
  if (Error e = resp.ReadFromSocks5(conn))
    return Error::Wrap(e, "failed to read socks5 connection response from the server");
  if (resp.Reply != 0) return Errorf("server returned socks5 error code {}", resp.Reply);
  return resp;
}

void EarlyConn::SetRequest(model::Request req) {
  std::lock_guard lk(mu_);
  if (ran_) mieru::common::Panic("can't set request when handshake already done");
  request_ = std::move(req);
}

Error EarlyConn::handshake(std::span<const uint8_t> data) {
  if (!request_) return Error::New("request is not set");
  auto b = request_->Bytes();
  if (!b) return Error::Wrap(b.error(), "failed to write socks5 object to the connection");
  b->insert(b->end(), data.begin(), data.end());
  if (auto w = conn_->Write(*b); w.err) return Error::Wrap(w.err, "failed to write socks5 object to the connection");
  responseDeadline rd(*conn_, runtime::kNoDeadline);
  model::Response resp;
  if (Error e = resp.ReadFromSocks5(*conn_)) return Error::Wrap(e, "failed to read socks5 response from the server");
  if (resp.Reply != 0) return Errorf("server returned socks5 error code {}", resp.Reply);
  peerResponse_ = std::move(resp);
  return {};
}

runtime::IoResult EarlyConn::Write(std::span<const uint8_t> p) {
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    if (!ran_) {
      ran_ = true;
      mine = true;
      handshakeErr_ = handshake(p);
      handshaked_->Fire();
    }
  }
  if (handshakeErr_) return {0, handshakeErr_};
  if (mine) return {p.size(), {}};
  return conn_->Write(p);
}

runtime::IoResult EarlyConn::Read(std::span<uint8_t> p) {
  while (!handshaked_->Wait(runtime::DeadlineAfter(std::chrono::milliseconds(10)))) {
    const runtime::TimePoint d{runtime::TimePoint::duration(readDeadline_.load())};
    if (runtime::Now() >= d) return {0, runtime::ErrDeadlineExceeded};
  }
  if (handshakeErr_) return {0, handshakeErr_};
  return conn_->Read(p);
}

Error EarlyConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (!ran_) {
      ran_ = true;
      handshaked_->Fire();
    }
  }
  return conn_->Close();
}

}  // namespace zantor::protocol::mieru::apis::client
