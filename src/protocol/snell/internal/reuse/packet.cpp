/*
 * Carries UDP datagrams over one stream connection, one record per datagram. The first WriteTo
 * sends the UDP request and then waits for the server's reply; ReadFrom waits for the same reply
 * but never sends the request. Each half of this handshake runs under its own mutex and, once it
 * succeeds, leaves behind the writer or reader that later datagrams use.
 */
#include "protocol/snell/internal/reuse/packet.h"

#include <cstring>

#include "protocol/shadowsocks/method.h"

namespace zantor::protocol::snell::reuse {

const Error ErrUDPResponseTooShort = Error::New("snell: udp response too short");

PacketStream::PacketStream(net::ConnPtr conn, std::shared_ptr<const Codec> codec, PacketRules rules)
    : StreamPacketConn(std::move(conn)), codec_(std::move(codec)), rules_(rules) {}

Error PacketStream::writeRequest() {
  if (requestSent_) return {};
  std::lock_guard lk(writeMu_);
  // Another caller may have sent the request while this one waited for the lock.
  if (requestSent_) return {};
  Bytes buf;
  if (Error e = Request{CommandUDP, codec_->UserKey(), {}}.Write(buf)) return e;
  auto w = codec_->NewWriter(stream_);
  if (IoResult r = w->Write(buf); r.err) return Error::Wrap(r.err, "write udp request");
  // Set before the flag, since a caller that finds the flag set goes straight on to use writer_.
  writer_ = std::move(w);
  requestSent_ = true;
  return {};
}

Error PacketStream::readReply() {
  if (replyRead_) return {};
  // Not writeMu_: a ReadFrom may block here before any request is sent, and WriteTo must still be
  // able to send it.
  std::lock_guard lk(readMu_);
  if (replyRead_) return {};
  auto r = codec_->NewReader(stream_);
  auto rec = r->ReadRecord();
  if (!rec) return Error::Wrap(rec.error(), "read udp reply");
  auto rest = ParseReply(*rec);
  if (!rest) return rest.error();
  // Bytes behind the reply in the same record go back to the reader rather than being lost.
  if (!rest->empty()) r->SetCache(*rest);
  reader_ = std::move(r);
  replyRead_ = true;
  return {};
}

IoResult PacketStream::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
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
  // The limit covers the command byte and address as well as the payload.
  if (buf.size() > rules_.maxRecord) return {0, ErrPayloadTooLarge};
  if (Error e = writer_->WritePacketBuffer(buf)) return {0, e};
  return {p.size(), {}};
}

net::PacketResult PacketStream::ReadFrom(std::span<uint8_t> p) {
  if (Error e = readReply()) return {0, {}, e};
  for (;;) {
    auto rec = reader_->NextRecord();
    if (!rec) return {0, {}, rec.error()};
    if (rules_.skipOtherRecords) {
      // Checked before the type byte, so a 7-byte record is an error even if its first byte would
      // have it skipped.
      if (rec->size() < 8) return {0, {}, ErrUDPResponseTooShort};
      if ((*rec)[0] != 4 && (*rec)[0] != 6) continue;
    }
    shadowsocks::SpanReader br(*rec);
    auto src = AddressSerializer.Read(br);
    if (!src) return {0, {}, src.error()};
    ByteView data = ByteView(*rec).subspan(br.Consumed());
    // Too small a buffer loses the datagram: its record is gone.
    if (data.size() > p.size()) return {0, {}, runtime::ErrShortBuffer};
    if (!data.empty()) std::memcpy(p.data(), data.data(), data.size());
    return {data.size(), shadowsocks::AddrOf(*src), {}};
  }
}

}  // namespace zantor::protocol::snell::reuse
