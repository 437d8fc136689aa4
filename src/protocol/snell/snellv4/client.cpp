#include "protocol/snell/snellv4/client.h"

namespace zantor::protocol::snell::snellv4 {

const Error ErrUserKeyTooLong = Error::New("snell: user key too long");
const Error ErrMissingDialer = Error::New("snell: missing dialer");

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  if (o.psk.empty()) return ErrMissingPSK;
  if (o.userKey.size() > 255) return ErrUserKeyTooLong;
  // Compared as an int because the enum can hold values outside its named modes.
  if (int m = int(o.obfs.Mode); m < 0 || m > 2) return Extend(ErrUnknownObfsMode, std::to_string(m));
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<Client> c(new Client(std::move(o)));
  if (c->o_.reuse) c->pool_->Init();
  return c;
}

std::unique_ptr<reuse::RecordWriter> Client::NewWriter(std::shared_ptr<runtime::Writer> upstream) const {
  return std::make_unique<RecordWriter>(std::move(upstream), o_.psk, o_.random);
}

std::unique_ptr<reuse::RecordReader> Client::NewReader(std::shared_ptr<runtime::Reader> upstream) const {
  return std::make_unique<RecordReader>(std::move(upstream), o_.psk);
}

Result<net::ConnPtr> Client::DialContext(const runtime::Context& ctx, const Destination& destination) {
  auto dial = [&]() -> Result<net::ConnPtr> {
    // Checked on dialing, not in New: a client that only gets ready connections needs no dialer.
    if (!o_.dialer) return ErrMissingDialer;
    auto c = o_.dialer(ctx, "tcp", o_.server);
    if (!c) return c.error();
    return WrapObfs(std::move(c).value(), o_.obfs);
  };
  if (o_.reuse) return reuse::DialOnSession(shared_from_this(), dial, destination);
  if (pool_->IsClosed()) return runtime::ErrClosed;
  auto c = dial();
  if (!c) return c.error();
  // The stream shares ownership of the client, so it can outlive the caller's pointer.
  return net::ConnPtr(std::make_shared<reuse::Stream>(std::move(c).value(), shared_from_this(), destination));
}

Result<net::ConnPtr> Client::DialConn(net::ConnPtr conn, const Destination& destination) {
  auto c = std::make_shared<reuse::Stream>(WrapObfs(std::move(conn), o_.obfs), shared_from_this(), destination);
  if (Error e = c->WriteRequest({})) return e;
  return net::ConnPtr(std::move(c));
}

net::PacketConnPtr Client::DialPacketConn(net::ConnPtr conn) {
  return std::make_shared<clientPacketConn>(WrapObfs(std::move(conn), o_.obfs), shared_from_this());
}

Error Client::Close() {
  return pool_->Close();
}

void Client::Reset() {
  if (o_.reuse) pool_->Reset();
}

}  // namespace zantor::protocol::snell::snellv4
