#include "protocol/snell/snellv4/client.h"

#include <cstring>

#include "protocol/shadowsocks/method.h"

namespace zantor::protocol::snell::snellv4 {

const Error ErrUserKeyTooLong = Error::New("snell: user key too long");
const Error ErrMissingDialer = Error::New("snell: missing dialer");
const Error ErrUDPResponseTooShort = Error::New("snell: udp response too short");

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  if (o.psk.empty()) return ErrMissingPSK;
  if (o.userKey.size() > 255) return ErrUserKeyTooLong;
  if (int m = int(o.obfs.Mode); m < 0 || m > 2) return Extend(ErrUnknownObfsMode, std::to_string(m));
  std::shared_ptr<Client> c(new Client(std::move(o)));
  if (c->o_.reuse) c->pool_->Init();
  return c;
}

Result<std::shared_ptr<reuseSession>> Client::session(const runtime::Context& ctx) {
  auto t = pool_->Take();
  if (t.closed) return runtime::ErrClosed;
  if (t.session) return t.session;
  if (!o_.dialer) return ErrMissingDialer;
  auto c = o_.dialer(ctx, "tcp", o_.server);
  if (!c) return c.error();
  if (pool_->IsClosed()) {
    (*c)->Close();
    return runtime::ErrClosed;
  }
  return std::make_shared<reuseSession>(WrapObfs(std::move(c).value(), o_.obfs), shared_from_this());
}

Result<net::ConnPtr> Client::DialContext(const runtime::Context& ctx, const Destination& destination) {
  if (o_.reuse) {
    auto s = session(ctx);
    if (!s) return s.error();
    auto c = (*s)->DialConn(destination);
    if (!c) (*s)->Close();
    return c;
  }
  if (pool_->IsClosed()) return runtime::ErrClosed;
  if (!o_.dialer) return ErrMissingDialer;
  auto c = o_.dialer(ctx, "tcp", o_.server);
  if (!c) return c.error();
  return net::ConnPtr(std::make_shared<clientConn>(WrapObfs(std::move(c).value(), o_.obfs), shared_from_this(),
                                                   destination));
}

Result<net::ConnPtr> Client::DialConn(net::ConnPtr conn, const Destination& destination) {
  auto c = std::make_shared<clientConn>(WrapObfs(std::move(conn), o_.obfs), shared_from_this(), destination);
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

// Stream.

clientConn::clientConn(net::ConnPtr conn, std::shared_ptr<const Client> client, Destination destination)
    : ForwardingConn(std::move(conn)), client_(std::move(client)), destination_(std::move(destination)) {}

Error clientConn::WriteRequest(ByteView data) {
  Bytes buf;
  Request req{CommandConnect, client_->Options().userKey, destination_};
  buf.reserve(req.Len() + data.size());
  if (Error e = req.Write(buf)) return e;
  buf.insert(buf.end(), data.begin(), data.end());
  auto w = std::make_unique<RecordWriter>(inner_, client_->Options().psk, client_->Options().random);
  if (IoResult r = w->Write(buf); r.err) return Error::Wrap(r.err, "write request");
  writer_ = std::move(w);
  requestSent_ = true;
  return {};
}

IoResult clientConn::Write(std::span<const uint8_t> p) {
  if (!requestSent_) {
    std::unique_lock lk(access_);
    if (!requestSent_) {
      if (Error e = WriteRequest(p)) return {0, e};
      return {p.size(), {}};
    }
  }
  return writer_->Write(p);
}

Error clientConn::CloseWrite() {
  std::call_once(closeWriteOnce_, [&] {
    {
      std::lock_guard lk(access_);
      if (!requestSent_) {
        if ((closeWriteErr_ = WriteRequest({}))) return;
      }
    }
    closeWriteErr_ = writer_->WriteZeroChunk();
  });
  return closeWriteErr_;
}

Error clientConn::readResponse() {
  if (reader_) return {};
  auto r = std::make_unique<RecordReader>(inner_, client_->Options().psk);
  auto rec = r->ReadRecord();
  if (!rec) return Error::Wrap(rec.error(), "read reply");
  auto rest = ParseReply(*rec);
  if (!rest) return rest.error();
  if (!rest->empty()) r->SetCache(*rest);
  reader_ = std::move(r);
  return {};
}

IoResult clientConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  // The server's end is the stream's end: later reads do not wait for a
  // record that will never come.
  if (ended_) return {0, runtime::ErrEOF};
  if (Error e = readResponse()) return {0, e};
  IoResult r = reader_->Read(p);
  if (runtime::Is(r.err, runtime::ErrEOF)) ended_ = true;
  return r;
}

net::Addr clientConn::RemoteAddr() const {
  if (destination_.IsFqdn()) return net::Addr::Tcp(net::AddrPort{{}, destination_.port});
  return net::Addr::Tcp(net::AddrPort{destination_.ip, destination_.port});
}

// UDP.

clientPacketConn::clientPacketConn(net::ConnPtr conn, std::shared_ptr<const Client> client)
    : conn_(std::move(conn)), client_(std::move(client)) {}

Error clientPacketConn::writeRequest() {
  if (writer_) return {};
  Bytes buf;
  if (Error e = Request{CommandUDP, client_->Options().userKey, {}}.Write(buf)) return e;
  auto w = std::make_unique<RecordWriter>(conn_, client_->Options().psk, client_->Options().random);
  if (IoResult r = w->Write(buf); r.err) return Error::Wrap(r.err, "write udp request");
  writer_ = std::move(w);
  return {};
}

Error clientPacketConn::readReply() {
  if (replyRead_) return {};
  std::lock_guard lk(readMu_);
  if (replyRead_) return {};
  auto r = std::make_unique<RecordReader>(conn_, client_->Options().psk);
  auto rec = r->ReadRecord();
  if (!rec) return Error::Wrap(rec.error(), "read udp reply");
  auto rest = ParseReply(*rec);
  if (!rest) return rest.error();
  if (!rest->empty()) r->SetCache(*rest);
  reader_ = std::move(r);
  replyRead_ = true;
  return {};
}

IoResult clientPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::lock_guard lk(writeMu_);
  auto dst = shadowsocks::DestinationOf(addr);
  if (!dst) return {0, dst.error()};
  if (Error e = writeRequest()) return {0, e};
  // The first datagram waits for the server's answer to the request.
  if (Error e = readReply()) return {0, e};
  Bytes buf;
  buf.reserve(1 + UDPRequestAddressLen(*dst) + p.size());
  buf.push_back(kUDPCommandForward);
  if (Error e = WriteUDPRequestAddress(buf, *dst)) return {0, e};
  buf.insert(buf.end(), p.begin(), p.end());
  if (buf.size() > kMaxPayload) return {0, ErrPayloadTooLarge};
  if (Error e = writer_->WritePacket(buf)) return {0, e};
  return {p.size(), {}};
}

net::PacketResult clientPacketConn::ReadFrom(std::span<uint8_t> p) {
  if (Error e = readReply()) return {0, {}, e};
  for (;;) {
    auto rec = reader_->NextRecord();
    if (!rec) return {0, {}, rec.error()};
    if (rec->size() < 8) return {0, {}, ErrUDPResponseTooShort};
    // Records of another kind are skipped.
    if ((*rec)[0] != 4 && (*rec)[0] != 6) continue;
    shadowsocks::SpanReader br(*rec);
    auto src = AddressSerializer.Read(br);
    if (!src) return {0, {}, src.error()};
    ByteView data = ByteView(*rec).subspan(br.Consumed());
    if (data.size() > p.size()) return {0, {}, runtime::ErrShortBuffer};
    if (!data.empty()) std::memcpy(p.data(), data.data(), data.size());
    return {data.size(), shadowsocks::AddrOf(*src), {}};
  }
}

}  // namespace zantor::protocol::snell::snellv4
