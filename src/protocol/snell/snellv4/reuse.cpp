/*
 * Runs one stream after another over a single server connection. A stream sends its request with
 * its first write, strips the reply on its first read, and on Close sends an end record and
 * decides what becomes of the session. That decision goes through the session's atomic state:
 * idle, draining or closed, switched by compare-and-exchange because a Read, a Close and a drain
 * task may meet there. The record writer and reader outlive the streams, so salt and nonces carry
 * on.
 */
#include "protocol/snell/snellv4/reuse.h"

#include "protocol/snell/snellv4/client.h"
#include "runtime/task.h"

namespace zantor::protocol::snell::snellv4 {

const Error ErrSessionBusy = Error::New("snell: reuse session is busy");
const Error ErrReadTooMuchAfterEOF = Error::New("snell: read too much data after client EOF");

using reuse::StateActive;
using reuse::StateClosed;
using reuse::StateDraining;
using reuse::StateIdle;

namespace {

// Takes from by value because the exchange overwrites it with the state found. The strong form
// does not fail by chance, so false means that the state was another one.
bool casState(std::atomic<uint32_t>& s, uint32_t from, uint32_t to) {
  return s.compare_exchange_strong(from, to);
}

}  // namespace

reuseSession::reuseSession(net::ConnPtr conn, std::shared_ptr<const Client> client)
    : conn_(std::move(conn)),
      client_(client),
      psk_(client->Options().psk),
      userKey_(client->Options().userKey),
      random_(client->Options().random) {}

std::shared_ptr<SessionPool> reuseSession::pool() const {
  auto c = client_.lock();
  return c ? c->PoolPtr() : nullptr;
}

bool reuseSession::park(uint32_t state, bool startDrain) {
  auto p = pool();
  if (!p) {
    Close();
    return false;
  }
  return p->MoveToPool(shared_from_this(), reuse::State(state), startDrain);
}

// The exchange lets one caller through to the connection; later calls return no error. The
// switches in this code start from active or draining, so none of them leads out of closed.
Error reuseSession::Close() {
  if (state_.exchange(StateClosed) == StateClosed) return {};
  return conn_->Close();
}

// Streams must share one writer: it holds the nonce counter, and a second one would put a new salt
// into the middle of the direction.
RecordWriter& reuseSession::Writer() {
  std::call_once(writerOnce_, [&] {
    writer_ = std::make_unique<RecordWriter>(conn_, psk_, random_);
  });
  return *writer_;
}

RecordReader& reuseSession::Reader() {
  std::call_once(readerOnce_, [&] { reader_ = std::make_unique<RecordReader>(conn_, psk_); });
  return *reader_;
}

Result<net::ConnPtr> reuseSession::DialConn(const Destination& destination) {
  switch (state_.load()) {
    case StateClosed:
      return runtime::ErrClosed;
    case StateActive:
      return net::ConnPtr(std::make_shared<reuseConn>(shared_from_this(), destination));
    default:
      return ErrSessionBusy;
  }
}

void reuseSession::Release(bool reusable) {
  if (reusable) {
    // Parks just when this call made the switch, so a second Release does not park the session
    // twice.
    if (casState(state_, StateActive, StateIdle)) park(StateIdle, false);
    return;  // a session closed meanwhile stays closed
  }
  Close();
}

void reuseSession::StartDrain() {
  if (!casState(state_, StateActive, StateDraining)) return;
  auto p = pool();
  if (!p) {
    Close();
    return;
  }
  auto self = shared_from_this();
  // Once this succeeds, one DrainDone is owed: drain pays it at its end, or the branch below when
  // no task could start.
  if (!p->MoveToPool(self, StateDraining, true)) return;
  if (runtime::Go([self, p] { self->drain(*p); })) {
    // No task: the rest cannot be read away.
    Close();
    p->DrainDone();
  }
}

void reuseSession::drain(SessionPool& p) {
  size_t total = 0;
  for (;;) {
    auto rec = Reader().NextRecord();
    if (!rec) {
      // The session is already in the pool, so changing the state is enough to make it idle.
      if (runtime::Is(rec.error(), runtime::ErrEOF))
        casState(state_, StateDraining, StateIdle);
      else
        Close();
      break;
    }
    total += rec->size();
    // Tested after adding: 32 full records of 16383 bytes make 524256 and pass, the 33rd makes
    // 540639 and closes the session.
    if (total > kMaxDrain) {
      Close();
      break;
    }
  }
  p.DrainDone();
}

// Stream.

reuseConn::reuseConn(std::shared_ptr<reuseSession> session, Destination destination)
    : ForwardingConn(session->Conn()), session_(std::move(session)), destination_(std::move(destination)) {}

// Callers hold access_. Request and first data go to the writer as one buffer, so they can share a
// record. requestSent_ is set after success alone; a failed write closes the session, since part
// of the request may be out.
Error reuseConn::writeRequest(ByteView data) {
  Bytes buf;
  Request req{CommandConnect, session_->UserKey(), destination_};
  buf.reserve(req.Len() + data.size());
  if (Error e = req.Write(buf)) return e;
  buf.insert(buf.end(), data.begin(), data.end());
  if (IoResult r = session_->Writer().Write(buf); r.err) {
    session_->Release(false);
    return Error::Wrap(r.err, "write request");
  }
  requestSent_ = true;
  return {};
}

IoResult reuseConn::Write(std::span<const uint8_t> p) {
  if (!requestSent_) {
    std::unique_lock lk(access_);
    // Another writer may have sent the request while this one waited for the lock; then p goes out
    // as plain stream data below.
    if (!requestSent_) {
      if (Error e = writeRequest(p)) return {0, e};
      // Counts the caller's bytes alone, without the request in front of them.
      return {p.size(), {}};
    }
  }
  return session_->Writer().Write(p);
}

Error reuseConn::CloseWrite() {
  std::call_once(closeWriteOnce_, [&] {
    {
      std::lock_guard lk(access_);
      // A stream closed before its first write still sends its request, so that the end record has
      // a stream to end.
      if (!requestSent_) {
        if ((closeWriteErr_ = writeRequest({}))) return;
      }
    }
    closeWriteErr_ = session_->Writer().WriteZeroChunk();
  });
  return closeWriteErr_;
}

Error reuseConn::readResponse() {
  if (replyRead_) return {};
  RecordReader& r = session_->Reader();
  auto rec = r.ReadRecord();
  if (!rec) return Error::Wrap(rec.error(), "read reply");
  auto rest = ParseReply(*rec);
  if (!rest) return rest.error();
  // The reply's record may also carry the first stream data; the cache hands it to the next Read.
  if (!rest->empty()) r.SetCache(*rest);
  replyRead_ = true;
  return {};
}

IoResult reuseConn::Read(std::span<uint8_t> p) {
  if (closed_) return {0, runtime::ErrClosed};
  ++readActions_;
  struct uncount {
    std::atomic<int32_t>& n;
    ~uncount() { --n; }
  } u{readActions_};
  // Tested again after counting: Close sets closed_ before it looks at the count, so a Read that
  // passes here is seen by Close unless it has already returned.
  if (closed_) return {0, runtime::ErrClosed};
  // This stream ended at the server's end record; what follows on the
  // session belongs to the next stream.
  if (readClosed_) return {0, runtime::ErrEOF};
  if (Error e = readResponse()) return {0, e};
  size_t drained = 0;
  for (;;) {
    IoResult r = session_->Reader().Read(p);
    if (!closed_) {
      if (runtime::Is(r.err, runtime::ErrEOF)) readClosed_ = true;
      return r;
    }
    // Closed while this call was reading: this call reads the stream's rest
    // away for the session.
    if (runtime::Is(r.err, runtime::ErrEOF)) {
      // Set before the switch: if Close has not yet marked the session as draining, the switch
      // fails and Close finds readClosed_ set instead.
      readClosed_ = true;
      casState(session_->ReuseState(), StateDraining, StateIdle);
      return r;
    }
    if (r.err) {
      session_->Close();
      return r;
    }
    drained += r.n;
    if (drained > kMaxDrain) {
      session_->Close();
      return {0, ErrReadTooMuchAfterEOF};
    }
  }
}

Error reuseConn::Close() {
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    // With the reply unread the next stream could take it for its own, so the session is given up.
    if (!replyRead_) {
      session_->Release(false);
      return;
    }
    if ((closeErr_ = CloseWrite())) {
      session_->Release(false);
      return;
    }
    // The connection outlives this stream, and a deadline left on it would strike the drain or the
    // next stream.
    session_->Conn()->SetReadDeadline(runtime::kNoDeadline);
    session_->Conn()->SetWriteDeadline(runtime::kNoDeadline);
    if (readClosed_) {
      session_->Release(true);
      return;
    }
    if (readActions_.load() <= 0) {
      session_->StartDrain();
      return;
    }
    // The Read in progress drains (see Read).
    auto& st = session_->ReuseState();
    if (casState(st, StateActive, StateDraining)) {
      if (readClosed_ && casState(st, StateDraining, StateIdle)) {
        session_->Park(StateIdle);
      } else {
        session_->Park(StateDraining);
      }
    } else if (st.load() != StateClosed) {
      session_->Close();
    }
  });
  return closeErr_;
}

net::Addr reuseConn::RemoteAddr() const {
  // A host name has no address here, so just the port is filled in.
  if (destination_.IsFqdn()) return net::Addr::Tcp(net::AddrPort{{}, destination_.port});
  return net::Addr::Tcp(net::AddrPort{destination_.ip, destination_.port});
}

}  // namespace zantor::protocol::snell::snellv4
