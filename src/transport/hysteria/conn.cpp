/*
 * Carries traffic over an established connection: quicConn wraps a TCP stream, quicPktConn a UDP
 * session, and HandleMessages feeds the sessions. Incoming datagrams are unpacked, reassembled and
 * queued by session ID, and ReadFrom takes them from that queue; outgoing packets go straight to
 * the QUIC connection. The session map is shared between the receive task and the sessions, under
 * udpSessionMutex.
 */
#include "platform/crypto/random.h"
#include "runtime/errorf.h"
#include "transport/hysteria/internal.h"

namespace zantor::transport::hysteria {

namespace proto = protocol;

namespace {
// A session's reads after its Close.
const Error errSessionClosed = Error::New("closed", uint32_t(runtime::ErrorKind::Closed));
}  // namespace

Error rejected(const std::string& message) { return runtime::Errorf("connection rejected: {}", message); }

std::string sourceText(const std::string& host, uint16_t port) {
  return net::JoinHostPort(host, std::to_string(port));
}

// Runs until receiving fails. Datagrams that do not unpack, fragments of an unfinished message and
// messages for an unknown session are passed over without ending the loop.
void hyConnection::HandleMessages() {
  proto::Defragger defragger;
  for (;;) {
    auto d = quic->ReceiveDatagram(quic->Context());
    if (!d) return;
    auto m = proto::Unpack(*d);
    if (!m) continue;
    auto whole = defragger.Feed(*m);
    if (!whole) continue;
    // The lock is held through the hand-over, so a session cannot close
    // its queue while a message goes in.
    std::shared_lock lk(udpSessionMutex);
    auto it = udpSessionMap.find(whole->SessionID);
    if (it != udpSessionMap.end()) it->second->TryPush(std::move(*whole));
  }
}

runtime::IoResult quicConn::Read(std::span<uint8_t> p) {
  {
    // Covers the wait for the response, so two first Reads cannot both parse it. It is released
    // before the data is read.
    std::lock_guard lk(readMu_);
    if (responseErr_) return {0, responseErr_};
    if (!established_) {
      auto resp = proto::ReadServerResponse(*stream_);
      if (!resp || !resp->OK) {
        responseErr_ = resp ? rejected(resp->Message) : resp.error();
        // A deadline that ended the wait is no verdict: the next Read waits
        // for the response again.
        Error err = responseErr_;
        if (!resp && resp.error().IsTimeout()) {
          responseErr_ = {};
          return {0, err};
        }
        // The refusal stays in responseErr_, so later Reads return it without touching the closed
        // stream.
        stream_->CancelRead(0);
        stream_->Close();
        return {0, err};
      }
      established_ = true;
    }
  }
  auto r = stream_->Read(p);
  // Close stops the receiving side first: a Read it wakes reports the close.
  if (r.err && closed_.load()) return {0, runtime::ErrClosed};
  return r;
}

Error quicConn::Close() {
  // Set before CancelRead, so that a Read woken by it already sees the flag.
  closed_.store(true);
  stream_->CancelRead(0);
  return stream_->Close();
}

net::PacketResult quicPktConn::ReadFrom(std::span<uint8_t> p) {
  proto::OwnedUDPMessage m;
  if (Error e = queue_->Pop(m)) return {0, {}, runtime::Is(e, runtime::ErrClosed) ? errSessionClosed : e};
  // Whatever does not fit is lost, as with a UDP socket: a 1,500-byte message read into 1,024
  // bytes returns 1,024.
  size_t n = std::min(p.size(), m.Data.size());
  std::copy_n(m.Data.begin(), n, p.begin());
  std::string text = sourceText(m.Host, m.Port);
  net::Addr from;
  if (auto ap = net::AddrPort::Parse(text)) {
    from = net::Addr::Udp({ap->ip.Unmap(), ap->port});
  } else {
    from = net::Addr::Named("udp", text);
  }
  return {n, from, {}};
}

// Tries the packet whole first and splits it only when the connection reports it too large, using
// the size limit carried in that error.
Error quicPktConn::Send(std::span<const uint8_t> payload, std::string_view address) {
  auto hp = proto::SplitHostPort(address);
  if (!hp) return hp.error();
  proto::UDPMessage m{id_, hp->first, hp->second, 0, 0, 1, payload};
  Error err = conn_->quic->SendDatagram(m.Pack());
  const auto* tooLarge = runtime::As<platform::quic::DatagramTooLargeDetail>(err);
  if (!tooLarge) return err;
  // Gives 1 to 65535, never the 0 of an unsplit message: a remainder of 65534 becomes 65535. The
  // fragments share this number.
  m.MsgID = uint16_t(1 + platform::crypto::FastRandomUint64() % 65535);
  auto frags = proto::FragUDPMessage(m, tooLarge->maxPayload);
  if (!frags) return frags.error();
  for (const auto& f : *frags) {
    if (Error e = conn_->quic->SendDatagram(f.Pack())) return e;
  }
  return {};
}

runtime::IoResult quicPktConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (queue_->Closed()) return {0, errSessionClosed};
  if (Error e = Send(p, addr.String())) return {0, e};
  return {p.size(), {}};
}

// May be called by the user and by the task watching the stream; only the first call acts.
Error quicPktConn::Close() {
  std::call_once(closeOnce_, [&] {
    {
      std::unique_lock lk(conn_->udpSessionMutex);
      auto it = conn_->udpSessionMap.find(id_);
      // The queue is compared as well as the ID, because a newer session may have taken over the
      // same ID.
      if (it != conn_->udpSessionMap.end() && it->second == queue_) conn_->udpSessionMap.erase(it);
    }
    queue_->Close();
    stream_->CancelRead(0);
    stream_->Close();
  });
  return {};
}

}  // namespace zantor::transport::hysteria
