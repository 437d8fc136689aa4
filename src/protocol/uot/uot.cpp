/*
 * Frames datagrams onto a byte stream and takes them off again. Conn::WriteTo builds a whole frame
 * before it takes the write lock, and ReadFrom consumes one frame field by field under the read
 * lock, so the two directions do not wait for each other here. NewConn puts Conn straight on the
 * stream; NewLazyConn puts a LazyClientConn in between, whose first successful write carries the
 * request header.
 */
#include "protocol/uot/uot.h"

#include <cstring>

namespace zantor::protocol::uot {

namespace net = platform::net;
using platform::socksaddr::DefaultSerializer;
using platform::socksaddr::UoTPacketSerializer;

const char* const kMagicAddressV1 = "sp.v1.udp-over-tcp.arpa";
const char* const kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

Error ReadError(const Error& cause) {
  return Error::Wrap(cause, "UoT read");
}

Result<Bytes> EncodeRequest(const Request& r) {
  auto a = DefaultSerializer.Encode(r.Destination);
  if (!a) return a.error();
  Bytes out{uint8_t(r.IsConnect ? 1 : 0)};
  out.insert(out.end(), a->begin(), a->end());
  return out;
}

namespace {

Result<Destination> destinationOf(const net::Addr& a) {
  if (a.IsIP()) return Destination::FromAddrPort(a.addrPort);
  auto hp = net::SplitHostPort(a.name);
  if (!hp) return Error::New("missing port in address");
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(hp->second, &used);
    // stoi stops at the first character it cannot use: "53x" gives 53 with used at 2, and the
    // length test turns that into -1.
    if (used != hp->second.size()) port = -1;
  } catch (...) {
  }
  if (port < 0 || port > 65535) return Error::New("invalid port in address");
  if (auto ip = net::IP::Parse(hp->first)) return Destination{*ip, {}, uint16_t(port)};
  return Destination::FromFqdn(hp->first, uint16_t(port));
}

}  // namespace

IoResult Conn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (p.size() > kMaxPayload) return {0, Error::New("UoT write: datagram longer than 65535 bytes")};
  Bytes out;
  if (!isConnect_) {
    auto d = destinationOf(addr);
    if (!d) return {0, d.error()};
    auto a = UoTPacketSerializer.Encode(*d);
    if (!a) return {0, a.error()};
    out.assign(a->begin(), a->end());
  }
  out.push_back(uint8_t(p.size() >> 8));
  out.push_back(uint8_t(p.size()));
  out.insert(out.end(), p.begin(), p.end());
  // The lock also covers LazyClientConn's check and set of written_, so two first writes through
  // one Conn cannot both send the header.
  std::lock_guard lock(wmu_);
  if (IoResult w = stream_->Write(out); w.err) return {0, w.err};
  return {p.size(), {}};
}

net::PacketResult Conn::ReadFrom(std::span<uint8_t> p) {
  std::lock_guard lock(rmu_);
  if (broken_) return {0, {}, broken_};
  Destination src = destination_;
  if (!isConnect_) {
    auto d = UoTPacketSerializer.Read(*stream_);
    if (!d) return {0, {}, d.error()};
    src = *d;
  }
  uint8_t len[2];
  if (IoResult r = runtime::ReadFull(*stream_, len); r.err) return {0, {}, r.err};
  size_t n = size_t(len[0]) << 8 | len[1];
  if (p.size() < n) return {0, {}, broken_ = ReadError(runtime::ErrShortBuffer)};
  // A zero length is a valid empty datagram, returned with its source and no error.
  if (n > 0) {
    if (IoResult r = runtime::ReadFull(*stream_, p.first(n)); r.err)
      return {0, {}, broken_ = ReadError(r.err)};
  }
  net::Addr from = src.IsFqdn()
                       ? net::Addr::Named("udp", net::JoinHostPort(src.fqdn, std::to_string(src.port)))
                       : net::Addr::Udp({src.ip.Unmap(), src.port});
  return {n, from, {}};
}

IoResult LazyClientConn::Write(std::span<const uint8_t> p) {
  if (written_.load()) return inner_->Write(p);
  auto req = EncodeRequest(request_);
  if (!req) return {0, req.error()};
  req->insert(req->end(), p.begin(), p.end());
  if (IoResult w = inner_->Write(*req); w.err) return {0, w.err};
  // Set only after the write succeeded, so a failed first write leaves NeedHandshake true and the
  // next one starts with the header again.
  written_.store(true);
  return {p.size(), {}};
}

std::shared_ptr<Conn> NewConn(net::ConnPtr stream, Request r) {
  return std::make_shared<Conn>(std::move(stream), std::move(r));
}

std::shared_ptr<Conn> NewLazyConn(net::ConnPtr stream, Request r) {
  auto lazy = std::make_shared<LazyClientConn>(std::move(stream), r);
  return std::make_shared<Conn>(std::move(lazy), std::move(r));
}

}  // namespace zantor::protocol::uot
