/*
 * Carries the packets of one flow over a lane, either on a stream with a 2-byte length before each
 * packet or as QUIC datagrams. A datagram direction encodes a packet whole or in fragments, and on
 * reading decodes, gathers fragments and drops what does not fit the rules without reporting it.
 * KestravFlowPacketConn reads from one direction and writes to another, which are the same object
 * when both ways use one lane. Reading and writing take separate locks, so one can wait while the
 * other goes on. Closing sends the close signals first and then closes the lanes.
 */
#include "transport/kestrav/packet.h"

#include <algorithm>
#include <cstring>

#include "runtime/errorf.h"

namespace zantor::transport::kestrav {

namespace net = platform::net;

namespace {

constexpr uint32_t kV2KindFragment = 0x40000000u, kV2KindClose = 0x80000000u, kV2FlowMask = 0x3FFFFFFFu;

uint32_t get32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
void put32(uint8_t* b, uint32_t v) {
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}

enum class Kind : uint8_t { Single = 0, Fragment = 1, Close = 2, Unused = 3 };

// The kind and flow-id header of every form.
void putHeader(KestravPacketWire w, uint8_t* b, Kind k, uint32_t flowID) {
  if (w == KestravPacketWire::V1) {
    b[0] = uint8_t(k);
    put32(b + 1, flowID);
  } else {
    // The kind takes the top two bits and the flow id the lower 30, so a close on flow 5 is
    // 0x80000005. Version 1 spends a whole byte on the kind instead: 02 00 00 00 05.
    put32(b, (flowID & kV2FlowMask) | uint32_t(k) << 30);
  }
}

// One fragment, checked and fed into the packets under reassembly.
// A stored part is its whole datagram (moved in, not copied); the fragment
// bytes start after the header.
KestravDecoded reassemble(KestravPacketWire w, KestravFragmentMap& fragments, std::vector<uint8_t> d,
                          runtime::TimePoint now) {
  const size_t H = kestravFragmentHeader(w);
  const size_t at = kestravSingleHeader(w);  // the packet id follows the kind and flow id
  // A fragment without payload is dropped, so it cannot fill a slot and count as received.
  if (d.size() <= H) return {};
  uint32_t id = get32(d.data() + at);
  uint8_t index = d[at + 4], count = d[at + 5];
  uint16_t total = uint16_t(d[at + 6] << 8 | d[at + 7]);
  auto payload = std::span<const uint8_t>(d).subspan(H);
  // Id 0 is not a valid packet id, and a packet in one part should have come as a single.
  if (id == 0 || count < 2 || index >= count || total == 0) return {};
  bool v3 = w == KestravPacketWire::V3;
  // Each other part holds at least one byte, which caps this one: with a total of 10 in 4 parts,
  // none may exceed 7 bytes.
  if (v3 && (total < count || payload.size() > size_t(total) - count + 1)) return {};

  // There is no timer: stale packets leave when another well-formed fragment arrives. The expiry
  // is set by a packet's first fragment, and later ones do not extend it.
  std::erase_if(fragments, [now](const auto& kv) { return kv.second.expires < now; });
  auto it = fragments.find(id);
  if (it == fragments.end()) {
    // A full table turns away new packets, so those already under reassembly can still finish.
    if (fragments.size() >= kKestravMaxReassembly) return {};
    KestravFragmentState st;
    st.count = count;
    st.total = total;
    st.parts.resize(count);
    st.expires = now + kKestravFragmentExpiry;
    it = fragments.emplace(id, std::move(st)).first;
  }
  KestravFragmentState& st = it->second;
  if (st.count != count || st.total != total) {
    fragments.erase(it);
    return {};
  }
  auto& slot = st.parts[index];
  // An identical repeat is ignored. One with other bytes drops the whole packet, since nothing
  // tells which copy is right.
  if (!slot.empty()) {
    auto kept = std::span<const uint8_t>(slot).subspan(H);
    if (!std::equal(kept.begin(), kept.end(), payload.begin(), payload.end())) fragments.erase(it);
    return {};
  }
  size_t n = payload.size();
  slot = std::move(d);
  st.received++;
  st.bytes += n;
  size_t missing = st.count - st.received;
  // For V3 each part still missing must bring at least one byte, so the room shrinks by that many:
  // with a total of 100 in 3 parts, the first may bring at most 98. The other forms are held to
  // the total alone.
  size_t room = v3 ? (st.total >= missing ? st.total - missing : 0) : st.total;
  if (st.bytes > room) {
    fragments.erase(it);
    return {};
  }
  if (st.received < st.count) return {};
  KestravDecoded out;
  // Every index has now arrived once. Parts are joined in index order, whatever order they came
  // in, each without its header; a sum that differs from the total gives the same empty result as
  // a dropped fragment.
  if (st.bytes == st.total) {
    out.kind = KestravDecoded::Packet;
    out.buf.reserve(st.total);
    for (const auto& part : st.parts) out.buf.insert(out.buf.end(), part.begin() + H, part.end());
  }
  fragments.erase(it);
  return out;
}

}  // namespace

Error kestravPacketTooLarge(KestravPacketWire w) {
  return runtime::Errorf("{} UDP packet exceeds 65535 bytes", w == KestravPacketWire::V1 ? "Kestrav" : "KestravV2");
}

KestravDecoded decodeKestravDatagram(KestravPacketWire w, uint32_t flowID, KestravFragmentMap& fragments,
                                     std::vector<uint8_t> datagram, runtime::TimePoint now) {
  const size_t h = kestravSingleHeader(w);
  if (datagram.size() < h) return {};
  Kind kind;
  uint32_t id;
  if (w == KestravPacketWire::V1) {
    if (datagram[0] > 3) return {};
    kind = Kind(datagram[0]);
    id = get32(datagram.data() + 1);
  } else {
    uint32_t word = get32(datagram.data());
    kind = Kind(word >> 30);
    id = word & kV2FlowMask;
  }
  if (id != flowID) return {};
  switch (kind) {
    case Kind::Single:
      // Version 1 has no empty packets: an empty single is padding.
      if (w == KestravPacketWire::V1 && datagram.size() == h) return {};
      // The header stays in the buffer and h marks where the packet starts, which spares a copy.
      return KestravDecoded{KestravDecoded::Packet, std::move(datagram), h};
    case Kind::Fragment:
      return reassemble(w, fragments, std::move(datagram), now);
    case Kind::Close:
      if (datagram.size() == h) return KestravDecoded{KestravDecoded::Close, {}, 0};
      return {};
    default:
      return {};
  }
}

Error encodeKestravDatagrams(KestravPacketWire w, uint32_t flowID, size_t singleLimit, uint32_t& packetID,
                             std::span<const uint8_t> p,
                             const std::function<Error(std::vector<uint8_t>)>& send) {
  const size_t h = kestravSingleHeader(w);
  if (h + p.size() <= singleLimit) {
    std::vector<uint8_t> d(h + p.size());
    putHeader(w, d.data(), Kind::Single, flowID);
    if (!p.empty()) std::memcpy(d.data() + h, p.data(), p.size());
    return send(std::move(d));
  }
  uint32_t id = packetID;
  // The id moves on before the first send, so a packet that fails halfway does not share its id
  // with the next one. It wraps to 1 because reassemble rejects 0.
  packetID = packetID == 0xFFFFFFFFu ? 1 : packetID + 1;
  const size_t H = kestravFragmentHeader(w);
  // Rounds up: if fragments held 1000 bytes, 2500 would make three, the last of 500. The total is
  // sent in two bytes and the count in one, so callers must keep packets within those ranges, as
  // WritePacket does with its size check.
  const size_t count = (p.size() + kKestravFragmentSize - 1) / kKestravFragmentSize;
  for (size_t i = 0, off = 0; off < p.size(); ++i, off += kKestravFragmentSize) {
    size_t n = std::min(kKestravFragmentSize, p.size() - off);
    std::vector<uint8_t> d(H + n);
    putHeader(w, d.data(), Kind::Fragment, flowID);
    put32(d.data() + h, id);
    d[h + 4] = uint8_t(i);
    d[h + 5] = uint8_t(count);
    d[h + 6] = uint8_t(p.size() >> 8);
    d[h + 7] = uint8_t(p.size());
    std::memcpy(d.data() + H, p.data() + off, n);
    // The remaining fragments are not sent. What the peer already holds of this packet never
    // completes and is cleared by its expiry.
    if (Error e = send(std::move(d))) return e;
  }
  return {};
}

std::vector<uint8_t> encodeKestravCloseDatagram(KestravPacketWire w, uint32_t flowID) {
  std::vector<uint8_t> d(kestravSingleHeader(w));
  putHeader(w, d.data(), Kind::Close, flowID);
  return d;
}

// ---- QUIC link ----

namespace {

class quicDatagramLink final : public KestravDatagramLink {
 public:
  explicit quicDatagramLink(std::shared_ptr<platform::quic::Connection> c) : c_(std::move(c)) {}
  Error Send(std::span<const uint8_t> d) override { return c_->SendDatagram(d); }
  Result<std::vector<uint8_t>> Receive(const runtime::Context& ctx) override { return c_->ReceiveDatagram(ctx); }
  size_t MaxPayload() const override { return c_->MaxDatagramPayload(); }
  const runtime::Context& Done() const override { return c_->Context(); }

 private:
  std::shared_ptr<platform::quic::Connection> c_;
};

}  // namespace

std::shared_ptr<KestravDatagramLink> kestravQUICDatagramLink(std::shared_ptr<platform::quic::Connection> c) {
  return std::make_shared<quicDatagramLink>(std::move(c));
}

// ---- stream direction ----

runtime::IoResult KestravStreamPacketDirection::ReadPacket(std::span<uint8_t> b) {
  // head_, body_ and their counts outlive the call, so a read cut short by a deadline resumes
  // where it stopped: with one length byte in, the next call waits for just the second.
  std::lock_guard lk(readLock_);
  // Reads into dst from *have on; the end of the stream inside a frame is
  // an unexpected end.
  auto fill = [this](std::span<uint8_t> dst, size_t& have, bool frameStart) -> Error {
    while (have < dst.size()) {
      auto r = conn_->Read(dst.subspan(have));
      have += r.n;
      if (r.err) {
        if (runtime::Is(r.err, runtime::ErrEOF) && !(frameStart && have == 0)) return runtime::ErrUnexpectedEOF;
        if (have == dst.size()) break;
        return r.err;
      }
    }
    return {};
  };
  if (headHave_ < 2) {
    if (Error e = fill(head_, headHave_, true)) return {0, e};
    body_.resize(size_t(head_[0]) << 8 | head_[1]);
    bodyHave_ = 0;
  }
  if (Error e = fill(body_, bodyHave_, false)) return {0, e};
  // Cleared only once the body is complete, since this count tells the next call whether it starts
  // a new frame. A packet longer than b is cut to fit and its rest is lost, as on a UDP socket.
  headHave_ = 0;
  size_t n = std::min(body_.size(), b.size());
  if (n) std::memcpy(b.data(), body_.data(), n);
  return {n, {}};
}

runtime::IoResult KestravStreamPacketDirection::WritePacket(std::span<const uint8_t> p) {
  if (p.size() > kKestravMaxPacket) return {0, kestravPacketTooLarge(wire_)};
  std::vector<uint8_t> frame(2 + p.size());
  frame[0] = uint8_t(p.size() >> 8);
  frame[1] = uint8_t(p.size());
  if (!p.empty()) std::memcpy(frame.data() + 2, p.data(), p.size());
  std::lock_guard lk(writeLock_);
  if (Error e = writeKestravFull(*conn_, frame)) return {0, e};
  return {p.size(), {}};
}

// ---- datagram direction ----

void KestravDatagramDirection::CloseSignal() {
  // The result is ignored, so closing goes on whether or not this datagram could be sent.
  conn_->Send(encodeKestravCloseDatagram(wire_, flowID_));
}

runtime::IoResult KestravDatagramDirection::ReadPacket(std::span<uint8_t> b) {
  std::lock_guard lk(readLock_);
  for (;;) {
    // One wait context serves every datagram until the deadline moves (a
    // moved deadline cancels it) or it ends: a context per datagram costs
    // a timer and a signal each, twice for a fragmented packet.
    runtime::Context ctx;
    {
      std::lock_guard dl(deadlineLock_);
      if (!readCancel_ || readCtx_.Done()->Fired()) {
        if (readCancel_) readCancel_();
        std::tie(readCtx_, readCancel_) = readDeadline_ == runtime::kNoDeadline
                                              ? runtime::WithCancel(runtime::Background())
                                              : runtime::WithDeadline(runtime::Background(), readDeadline_);
      }
      ctx = readCtx_;
    }
    // Works on a copy of the context with deadlineLock_ released, so SetReadDeadline can get in
    // and cancel the wait.
    auto r = conn_->Receive(ctx);
    if (!r) {
      // A moved deadline woke the receive: wait again under the new one.
      if (runtime::Is(r.error(), runtime::ErrCanceled) && !conn_->Done().Err()) continue;
      if (runtime::Is(r.error(), runtime::ErrContextDeadlineExceeded)) return {0, runtime::ErrDeadlineExceeded};
      return {0, r.error()};
    }
    // Padding, other flows' datagrams and incomplete packets give neither kind below, so the loop
    // simply receives again.
    auto d = decodeKestravDatagram(wire_, flowID_, fragments_, std::move(r).value(), runtime::Now());
    if (d.kind == KestravDecoded::Close) return {0, runtime::ErrEOF};
    if (d.kind == KestravDecoded::Packet) {
      auto pkt = d.packet();
      size_t n = std::min(pkt.size(), b.size());
      if (n) std::memcpy(b.data(), pkt.data(), n);
      return {n, {}};
    }
  }
}

Error KestravDatagramDirection::SetReadDeadline(runtime::TimePoint t) {
  std::lock_guard dl(deadlineLock_);
  readDeadline_ = t;
  // Wakes a waiting read, and makes the next one take a fresh context.
  if (readCancel_) readCancel_();
  return {};
}

Error KestravDatagramDirection::SetWriteDeadline(runtime::TimePoint t) {
  std::lock_guard dl(deadlineLock_);
  // Wakes nobody: WritePacket looks at this once, before it sends, and a packet already being sent
  // goes on past the deadline.
  writeDeadline_ = t;
  return {};
}

runtime::IoResult KestravDatagramDirection::WritePacket(std::span<const uint8_t> p) {
  if (p.size() > kKestravMaxPacket) return {0, kestravPacketTooLarge(wire_)};
  std::lock_guard lk(writeLock_);
  runtime::TimePoint wd;
  {
    std::lock_guard dl(deadlineLock_);
    wd = writeDeadline_;
  }
  if (wd != runtime::kNoDeadline && runtime::Now() >= wd) return {0, runtime::ErrDeadlineExceeded};
  // The single form only while it fits what the connection carries now.
  size_t limit = conn_->MaxPayload();
  // A MaxPayload of 0 falls back to the fixed limit. Otherwise the smaller one wins, so the
  // connection can lower the limit but not raise it.
  limit = limit == 0 ? kKestravDatagramLimit : std::min(limit, kKestravDatagramLimit);
  Error e = encodeKestravDatagrams(wire_, flowID_, limit, packetID_, p,
                                   [this](std::vector<uint8_t> d) { return conn_->Send(d); });
  if (e) return {0, e};
  return {p.size(), {}};
}

// ---- flow packet connection ----

KestravFlowPacketConn::KestravFlowPacketConn(KestravPacketDirectionPtr reader, KestravPacketDirectionPtr writer,
                                             net::Addr target, net::Addr local, std::vector<KestravLanePtr> lanes)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      target_(std::move(target)),
      local_(std::move(local)),
      lanes_(std::move(lanes)) {
  directions_.push_back(writer_);
  if (reader_ != writer_) directions_.push_back(reader_);
}

net::PacketResult KestravFlowPacketConn::ReadFrom(std::span<uint8_t> p) {
  if (closed_) return {0, {}, runtime::ErrClosed};
  auto r = reader_->ReadPacket(p);
  if (r.err) return {0, {}, closed_ ? runtime::ErrClosed : r.err};
  // The flow has one peer, so target_ is named as the source of each packet, just as WriteTo
  // ignores its address.
  return {r.n, target_, {}};
}

runtime::IoResult KestravFlowPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  if (closed_) return {0, runtime::ErrClosed};
  auto r = writer_->WritePacket(p);
  if (r.err && closed_) r.err = runtime::ErrClosed;
  return r;
}

Error KestravFlowPacketConn::Close() {
  std::call_once(closeOnce_, [this] {
    // Set before anything is closed, so a read or write broken off by the closing lanes reports
    // ErrClosed rather than the lane's own error. The first error among the lanes is the one kept.
    closed_ = true;
    for (const auto& d : directions_) d->CloseSignal();
    for (const auto& l : lanes_) {
      Error e = l->Close();
      if (!closeErr_) closeErr_ = e;
    }
  });
  return closeErr_;
}

Error KestravFlowPacketConn::SetDeadline(runtime::TimePoint t) {
  Error r = reader_->SetReadDeadline(t);
  Error w = writer_->SetWriteDeadline(t);
  return r ? r : w;
}

KestravPacketDirectionPtr newKestravPacketDirection(KestravPacketWire w, const KestravLane& lane, uint32_t flowID) {
  // A UDP lane without a QUIC connection falls through to the stream form.
  if (lane.mode == KestravCarrier::UDP && lane.quicConn) {
    return std::make_shared<KestravDatagramDirection>(w, kestravQUICDatagramLink(lane.quicConn), flowID);
  }
  return std::make_shared<KestravStreamPacketDirection>(w, lane.stream);
}

namespace {

std::shared_ptr<KestravFlowPacketConn> newFlowPacketConn(KestravPacketWire w, KestravFlow flow, net::Addr target) {
  auto writer = newKestravPacketDirection(w, *flow.up, flow.flowID);
  // With one lane for both ways the directions are one object. The constructor then lists it once
  // and Close sends a single close signal.
  auto reader = flow.down == flow.up ? writer : newKestravPacketDirection(w, *flow.down, flow.flowID);
  std::vector<KestravLanePtr> lanes{flow.up};
  if (flow.down != flow.up) lanes.push_back(flow.down);
  // The local address comes from the up lane's stream even when packets travel as datagrams, so
  // that stream must be set.
  net::Addr local = flow.up->stream->LocalAddr();
  return std::make_shared<KestravFlowPacketConn>(std::move(reader), std::move(writer), std::move(target),
                                                 std::move(local), std::move(lanes));
}

}  // namespace

std::shared_ptr<KestravFlowPacketConn> newKestravFlowPacketConn(KestravFlow flow, net::Addr target) {
  return newFlowPacketConn(KestravPacketWire::V1, std::move(flow), std::move(target));
}

// The version changes only the datagram headers and the name in the size error; on a stream lane
// both versions send the same 2-byte length and packet.
std::shared_ptr<KestravFlowPacketConn> newKestravV2FlowPacketConn(KestravFlow flow, net::Addr target) {
  return newFlowPacketConn(KestravPacketWire::V2, std::move(flow), std::move(target));
}

}  // namespace zantor::transport::kestrav
