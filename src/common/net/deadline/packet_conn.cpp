/*
 * Emulates read deadlines for packet connections, with one loop shared by three kinds of read. The
 * mailbox holds an idle marker or one cached result; a read takes the marker to earn the right to
 * start a background read, and whoever holds it must put something back. Without a deadline, reads
 * go directly to the wrapped connection. A deadline that arrives during such a direct read is
 * forwarded, and from then on emulation stays off.
 */
#include "common/net/deadline/packet_conn.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "runtime/task.h"
#include "runtime/errorf.h"

namespace zantor::common::net::deadline {

netPacketCore::netPacketCore(platform::net::PacketConnPtr pc)
    : pc_(std::move(pc)),
      bpc_(std::dynamic_pointer_cast<platform::bufio::BufferPacketConn>(pc_)),
      resultCh_(std::make_shared<mailbox<item>>()) {
  // The first read needs a marker to take; with an empty mailbox it would wait as if a background
  // read were in flight.
  resultCh_->Put(item{});
}

template <class R, class Deliver, class Direct, class Background, class Fail>
R netPacketCore::readLoop(packetReadKind kind, Deliver deliver, Direct direct, Background background,
                          Fail fail) {
  // Results of another kind stay where they are: this read waits for its
  // own kind, the idle marker, or its deadline.
  auto mine = [kind](const item& it) { return !it || it->kind == kind; };
  for (;;) {
    runtime::SignalPtr sig = pipeDeadline_.Wait();
    item it;
    if (!resultCh_->TakeOrSignal(it, sig, mine)) return fail(runtime::ErrDeadlineExceeded);
    if (it) {
      packetReadResult& r = *it;
      if (r.buffer.Len() > 0 && r.err) {
        // The datagram first; its error waits for the next read of this kind.
        Error err = std::exchange(r.err, {});
        Addr addr = r.addr;
        R out = deliver(r);
        resultCh_->Put(packetReadResult{kind, platform::buf::Buffer{}, std::move(addr), std::move(err)});
        return out;
      }
      // A datagram of zero length without an error also comes through here and is delivered as a
      // successful read of 0 bytes.
      R out = deliver(r);
      resultCh_->Put(item{});
      return out;
    }

    if (disablePipe_.load()) {
      resultCh_->Put(std::move(it));
      return direct();
    }
    if (noDeadline()) {
      // inRead_ is raised before the deadline is checked again, while SetReadDeadline stores the
      // deadline before it checks inRead_ again. Whichever order the two tasks run in, at least
      // one sees the other, so the deadline is not missed.
      inRead_.store(true);
      if (!noDeadline()) {
        inRead_.store(false);
        resultCh_->Put(std::move(it));
        continue;
      }
      resultCh_->Put(std::move(it));
      R res = direct();
      inRead_.store(false);
      return res;
    }
    // TakeOrSignal prefers an item to a fired signal, so an expired deadline can still get here
    // with the marker in hand. It must not start a background read.
    if (sig->Fired()) {
      resultCh_->Put(std::move(it));
      return fail(runtime::ErrDeadlineExceeded);
    }
    // The marker stays out of the mailbox while the task runs, which keeps a second background
    // read from starting. The loop then waits for the result like any later read.
    Error started = runtime::Go([box = resultCh_, background, kind]() mutable {
      packetReadResult r;
      try {
        r = background();
      } catch (...) {
        r = packetReadResult{kind, platform::buf::Buffer{}, Addr{}, runtime::Error::New("deadline read task failed")};
      }
      box->Put(std::move(r));
    });
    // No task will deliver a result, so the marker goes back; otherwise later reads would find the
    // mailbox empty for good.
    if (started) {
      resultCh_->Put(std::move(it));
      return fail(runtime::Wrapf(started, "deadline read task"));
    }
  }
}

PacketResult netPacketCore::ReadFrom(std::span<uint8_t> p) {
  return readLoop<PacketResult>(
      packetReadKind::ReadFrom,
      [&](packetReadResult& r) {
        // What does not fit is dropped, as a datagram read drops it.
        size_t n = std::min(p.size(), r.buffer.Len());
        if (n > 0) std::memcpy(p.data(), r.buffer.Bytes().data(), n);
        r.buffer.Release();
        return PacketResult{n, r.addr, r.err};
      },
      [&] { return pc_->ReadFrom(p); },
      [pc = pc_, size = p.size()] {
        // The task reads into its own buffer because the caller may time out and give up p. An
        // empty p still allocates one byte, but first(size) keeps the read at zero.
        packetReadResult r{packetReadKind::ReadFrom, platform::buf::NewSize(std::max<size_t>(size, 1)), {}, {}};
        PacketResult res = pc->ReadFrom(r.buffer.FreeBytes().first(size));
        r.buffer.Truncate(std::min(res.n, size));
        r.addr = res.addr;
        r.err = res.err;
        return r;
      },
      [](Error err) {
        return PacketResult{0, {}, std::move(err)};
      });
}

PacketResult netPacketCore::ReadPacket(platform::buf::Buffer& b) {
  if (!bpc_) return {0, {}, runtime::Error::New("packet connection has no buffer reads")};
  return readLoop<PacketResult>(
      packetReadKind::ReadPacket,
      [&](packetReadResult& r) {
        // The cached datagram may come from an earlier read with more room: 1500 bytes cached and
        // 1000 free gives 1000, and the other 500 are dropped.
        size_t n = std::min(b.FreeLen(), r.buffer.Len());
        if (n > 0) std::memcpy(b.Extend(n).data(), r.buffer.Bytes().data(), n);
        r.buffer.Release();
        return PacketResult{n, r.addr, r.err};
      },
      [&] { return bpc_->ReadPacket(b); },
      [bpc = bpc_, size = b.FreeLen()] {
        packetReadResult r{packetReadKind::ReadPacket, platform::buf::NewSize(std::max<size_t>(size, 1)), {}, {}};
        PacketResult res = bpc->ReadPacket(r.buffer);
        r.addr = res.addr;
        r.err = res.err;
        return r;
      },
      [](Error err) {
        return PacketResult{0, {}, std::move(err)};
      });
}

platform::bufio::WaitPacketResult netPacketCore::WaitReadPacket(
    const platform::bufio::PacketReadWaiterPtr& waiter) {
  using platform::bufio::WaitPacketResult;
  return readLoop<WaitPacketResult>(
      packetReadKind::WaitReadPacket,
      [](packetReadResult& r) {
        // The buffer is handed over without a copy, so an error kept for later travels in a new,
        // empty one.
        return WaitPacketResult{std::move(r.buffer), r.addr, r.err};
      },
      [&] { return waiter->WaitReadPacket(); },
      [waiter] {
        WaitPacketResult res = waiter->WaitReadPacket();
        return packetReadResult{packetReadKind::WaitReadPacket, std::move(res.buffer), res.addr, res.err};
      },
      [](Error err) {
        return WaitPacketResult{platform::buf::Buffer{}, {}, std::move(err)};
      });
}

Error netPacketCore::SetReadDeadline(runtime::TimePoint t) {
  // disablePipe_ is not cleared again, so the wrapped connection keeps handling deadlines after
  // the first handover.
  if (disablePipe_.load()) return pc_->SetReadDeadline(t);
  if (inRead_.load()) {
    disablePipe_.store(true);
    return pc_->SetReadDeadline(t);
  }
  deadline_.store(t);
  pipeDeadline_.Set(t);
  if (inRead_.load()) {
    disablePipe_.store(true);
    return pc_->SetReadDeadline(t);
  }
  return {};
}

bool netPacketCore::ReaderReplaceable() const {
  return resultCh_->Peek([&](const item* it) {
    // An empty mailbox means a background read is in flight, and a value means a cached result.
    // Unwrapping in either state would bypass a datagram that only this layer can deliver.
    if (!it || it->has_value()) return false;
    return disablePipe_.load() || noDeadline();
  });
}

platform::net::PacketConnPtr NewNetPacketConn(platform::net::PacketConnPtr pc) {
  if (!pc) return nullptr;
  // Both casts look at pc before it is moved into the core. The wrapper chosen offers the same
  // optional interfaces, so callers that probe for them still find them.
  bool enhanced = std::dynamic_pointer_cast<packet::EnhancePacketConn>(pc) != nullptr;
  bool buffers = std::dynamic_pointer_cast<platform::bufio::BufferPacketConn>(pc) != nullptr;
  auto core = std::make_shared<netPacketCore>(std::move(pc));
  if (enhanced && buffers) return std::make_shared<EnhanceSingPacketConn>(std::move(core));
  if (enhanced) return std::make_shared<EnhancePacketConn>(std::move(core));
  if (buffers) return std::make_shared<SingPacketConn>(std::move(core));
  return std::make_shared<NetPacketConn>(std::move(core));
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc) {
  // A non-null pc passes the enhanced test above, so the wrapper returned is an enhanced one and
  // the cast finds it; null stays null.
  return std::dynamic_pointer_cast<packet::EnhancePacketConn>(NewNetPacketConn(std::move(pc)));
}

}  // namespace zantor::common::net::deadline
