/*
 * Runs client streams over record writers and readers, either one stream per connection or many in
 * turn on a pooled session. The first write or CloseWrite sends the request, and the first read
 * takes the reply before any stream data. On a session, the writer, reader and state word outlive
 * each stream, so a closing stream must leave both directions at an end record before the next may
 * start. SessionStream::Close therefore chooses between releasing the session as idle, draining it
 * and closing it. A Read still running in another thread can take over the draining, and the two
 * settle it through atomic flags and state switches.
 */
#include "protocol/snell/internal/reuse/stream.h"

#include "runtime/task.h"

namespace zantor::protocol::snell::reuse {

const Error ErrSessionBusy = Error::New("snell: reuse session is busy");
const Error ErrReadTooMuchAfterEOF = Error::New("snell: read too much data after client EOF");

namespace {

// from is a copy, so the value that a failed exchange writes back is dropped. Callers learn only
// whether they won the switch.
bool casState(std::atomic<uint32_t>& s, uint32_t from, uint32_t to) {
  return s.compare_exchange_strong(from, to);
}

}  // namespace

net::Addr DestinationAddr(const Destination& d) {
  if (d.IsFqdn()) return net::Addr::Tcp(net::AddrPort{{}, d.port});
  return net::Addr::Tcp(net::AddrPort{d.ip, d.port});
}

// Request and data go into one buffer so that they leave together. With 70000 bytes in all, the
// first write carries 65535 and the second 4465.
Error WriteRequestTo(RecordWriter& w, ByteView userKey, const Destination& destination, ByteView data) {
  Bytes buf;
  Request req{CommandConnect, userKey, destination};
  buf.reserve(req.Len() + data.size());
  if (Error e = req.Write(buf)) return e;
  buf.insert(buf.end(), data.begin(), data.end());
  const size_t first = std::min(buf.size(), kFirstWriteMax);
  if (IoResult r = w.Write(ByteView(buf).first(first)); r.err) return Error::Wrap(r.err, "write request");
  if (first < buf.size()) {
    if (IoResult r = w.Write(ByteView(buf).subspan(first)); r.err) return Error::Wrap(r.err, "write request");
  }
  return {};
}

Error ReadReplyFrom(RecordReader& r) {
  auto rec = r.ReadRecord();
  if (!rec) return Error::Wrap(rec.error(), "read reply");
  auto rest = ParseReply(*rec);
  if (!rest) return rest.error();
  if (!rest->empty()) r.SetCache(*rest);
  return {};
}

// Stream.

Stream::Stream(net::ConnPtr conn, std::shared_ptr<const Codec> codec, Destination destination)
    : ForwardingConn(std::move(conn)), codec_(std::move(codec)), destination_(std::move(destination)) {}

// writer_ is set before requestSent_, because Write uses writer_ without the lock once it sees the
// flag.
Error Stream::WriteRequest(ByteView data) {
  auto w = codec_->NewWriter(inner_);
  if (Error e = WriteRequestTo(*w, codec_->UserKey(), destination_, data)) return e;
  writer_ = std::move(w);
  requestSent_ = true;
  return {};
}

IoResult Stream::Write(std::span<const uint8_t> p) {
  if (!requestSent_) {
    std::unique_lock lk(access_);
    // Checked again under the lock: another writer may have sent the request while this one
    // waited, and then p goes out as ordinary data.
    if (!requestSent_) {
      if (Error e = WriteRequest(p)) return {0, e};
      return {p.size(), {}};
    }
  }
  return writer_->Write(p);
}

Error Stream::CloseWrite() {
  // Runs once and keeps its result, so a repeated call sends no second end record and returns the
  // first call's error.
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

// reader_ doubles as the mark that the reply was accepted: it is set only after the reply has been
// read without error.
Error Stream::readResponse() {
  if (reader_) return {};
  auto r = codec_->NewReader(inner_);
  if (Error e = ReadReplyFrom(*r)) return e;
  reader_ = std::move(r);
  return {};
}

IoResult Stream::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  // The server's end is the stream's end: later reads do not wait for a
  // record that will never come.
  if (ended_) return {0, runtime::ErrEOF};
  if (Error e = readResponse()) return {0, e};
  IoResult r = reader_->Read(p);
  if (runtime::Is(r.err, runtime::ErrEOF)) ended_ = true;
  return r;
}

// Session.

Session::Session(net::ConnPtr conn, std::shared_ptr<const Codec> codec)
    : conn_(std::move(conn)), codec_(codec), userKey_(codec->UserKey().begin(), codec->UserKey().end()) {
  // The codec goes with its client; the writer and reader are made now
  // while it is surely there (they need nothing of it afterwards).
  writer_ = codec->NewWriter(conn_);
  reader_ = codec->NewReader(conn_);
}

std::shared_ptr<SessionPool> Session::pool() const {
  auto c = codec_.lock();
  return c ? c->Sessions() : nullptr;
}

// Without a pool nobody could take the session again, so it is closed instead. MoveToPool likewise
// closes a session it refuses.
bool Session::park(uint32_t state, bool startDrain) {
  auto p = pool();
  if (!p) {
    Close();
    return false;
  }
  return p->MoveToPool(shared_from_this(), State(state), startDrain);
}

Error Session::Close() {
  if (state_.exchange(StateClosed) == StateClosed) return {};
  return conn_->Close();
}

RecordWriter& Session::Writer() { return *writer_; }
RecordReader& Session::Reader() { return *reader_; }

Result<net::ConnPtr> Session::DialConn(const Destination& destination) {
  switch (state_.load()) {
    case StateClosed:
      return runtime::ErrClosed;
    case StateActive:
      return net::ConnPtr(std::make_shared<SessionStream>(shared_from_this(), destination));
    default:
      return ErrSessionBusy;
  }
}

void Session::Release(bool reusable) {
  if (reusable) {
    if (casState(state_, StateActive, StateIdle)) park(StateIdle, false);
    return;  // a session closed meanwhile stays closed
  }
  Close();
}

// MoveToPool counts the drain task under the pool's lock before the task exists, so a pool closing
// at that moment still waits for it. Once it has returned true, exactly one DrainDone must follow:
// from drain, or from the branch below when no task could be started.
void Session::StartDrain() {
  if (!casState(state_, StateActive, StateDraining)) return;
  auto p = pool();
  if (!p) {
    Close();
    return;
  }
  auto self = shared_from_this();
  if (!p->MoveToPool(self, StateDraining, true)) return;
  if (runtime::Go([self, p] { self->drain(*p); })) {
    // No task: the rest cannot be read away.
    Close();
    p->DrainDone();
  }
}

// NextRecord yields cached bytes first, so what the stream left unread counts too. A total of
// 524288 bytes is still accepted; one more closes the session. The end record makes it idle where
// it is parked, unless it was closed meanwhile.
void Session::drain(SessionPool& p) {
  size_t total = 0;
  for (;;) {
    auto rec = Reader().NextRecord();
    if (!rec) {
      if (runtime::Is(rec.error(), runtime::ErrEOF))
        casState(state_, StateDraining, StateIdle);
      else
        Close();
      break;
    }
    total += rec->size();
    if (total > kMaxDrain) {
      Close();
      break;
    }
  }
  p.DrainDone();
}

Result<net::ConnPtr> DialOnSession(const std::shared_ptr<const Codec>& codec,
                                   const std::function<Result<net::ConnPtr>()>& dial, const Destination& destination) {
  auto pool = codec->Sessions();
  auto t = pool->Take();
  if (t.closed) return runtime::ErrClosed;
  std::shared_ptr<Session> s = std::move(t.session);
  if (!s) {
    auto c = dial();
    if (!c) return c.error();
    // The pool may have been closed during the dial, and its Close reaches parked sessions only,
    // not this connection.
    if (pool->IsClosed()) {
      (*c)->Close();
      return runtime::ErrClosed;
    }
    s = std::make_shared<Session>(std::move(c).value(), codec);
  }
  // Both kinds of session arrive here active: Take switched a pooled one, and a new one starts
  // that way.
  auto c = s->DialConn(destination);
  if (!c) s->Close();
  return c;
}

// Stream on a session.

SessionStream::SessionStream(std::shared_ptr<Session> session, Destination destination)
    : ForwardingConn(session->Conn()), session_(std::move(session)), destination_(std::move(destination)) {}

Error SessionStream::writeRequest(ByteView data) {
  if (Error e = WriteRequestTo(session_->Writer(), session_->UserKey(), destination_, data)) {
    // A request that failed may have gone out in part, so the session's record stream cannot carry
    // another one.
    session_->Release(false);
    return e;
  }
  requestSent_ = true;
  return {};
}

IoResult SessionStream::Write(std::span<const uint8_t> p) {
  // The session may already carry the next stream.
  if (closed_) return {0, runtime::ErrClosed};
  if (!requestSent_) {
    std::unique_lock lk(access_);
    if (!requestSent_) {
      if (Error e = writeRequest(p)) return {0, e};
      return {p.size(), {}};
    }
  }
  return session_->Writer().Write(p);
}

Error SessionStream::CloseWrite() {
  std::call_once(closeWriteOnce_, [&] {
    {
      std::lock_guard lk(access_);
      if (!requestSent_) {
        if ((closeWriteErr_ = writeRequest({}))) return;
      }
    }
    closeWriteErr_ = session_->Writer().WriteZeroChunk();
  });
  return closeWriteErr_;
}

Error SessionStream::readResponse() {
  if (replyRead_) return {};
  if (Error e = ReadReplyFrom(session_->Reader())) return e;
  replyRead_ = true;
  return {};
}

IoResult SessionStream::Read(std::span<uint8_t> p) {
  if (closed_) return {0, runtime::ErrClosed};
  // Counted before closed_ is checked again, while Close sets closed_ before it looks at the
  // count. So either Close sees this Read or this Read sees the close, and two readers never share
  // the session's reader.
  ++readActions_;
  struct uncount {
    std::atomic<int32_t>& n;
    ~uncount() { --n; }
  } u{readActions_};
  if (closed_) return {0, runtime::ErrClosed};
  // This stream ended at the server's end record; what follows on the
  // session belongs to the next stream.
  if (readClosed_) return {0, runtime::ErrEOF};
  if (Error e = readResponse()) return {0, e};
  size_t drained = 0;
  for (;;) {
    IoResult r = session_->Reader().Read(p);
    // Still open after the read: the result is the caller's. Otherwise the loop goes on, using p
    // merely as a place to discard bytes.
    if (!closed_) {
      if (runtime::Is(r.err, runtime::ErrEOF)) readClosed_ = true;
      return r;
    }
    // Closed while this call was reading: this call reads the stream's rest
    // away for the session, within the grace Close gave it.
    if (runtime::Is(r.err, runtime::ErrEOF)) {
      // Set before the state switch, since Close makes its own switch to draining first and then
      // looks at this flag. Whichever comes second finds the other's mark and makes the session
      // idle.
      readClosed_ = true;
      session_->Conn()->SetReadDeadline(runtime::kNoDeadline);
      casState(session_->ReuseState(), StateDraining, StateIdle);
      return r;
    }
    // This includes the grace deadline running out. The caller sees the closed error, not the
    // timeout.
    if (r.err) {
      session_->Close();
      return {0, runtime::ErrClosed};
    }
    drained += r.n;
    if (drained > kMaxDrain) {
      session_->Close();
      return {0, ErrReadTooMuchAfterEOF};
    }
  }
}

Error SessionStream::Close() {
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    // With no reply read, the server's answer could still arrive and would be taken for the next
    // stream's reply.
    if (!replyRead_) {
      session_->Release(false);
      return;
    }
    // The server needs this stream's end record before a new request on the same connection. If
    // CloseWrite already ran, this only returns its stored result.
    if ((closeErr_ = CloseWrite())) {
      session_->Release(false);
      return;
    }
    // Deadlines belong to the connection, so those set for this stream would otherwise cut off the
    // drain or the next stream.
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
    // The Read in progress drains (see Read), for a while.
    auto& st = session_->ReuseState();
    if (casState(st, StateActive, StateDraining)) {
      session_->Conn()->SetReadDeadline(runtime::DeadlineAfter(kDrainGrace));
      // The Read may have met the end record before the switch to draining, when its own switch to
      // idle failed. In that case the session is made idle here, or it would stay draining with
      // nobody reading.
      if (readClosed_ && casState(st, StateDraining, StateIdle)) {
        session_->Conn()->SetReadDeadline(runtime::kNoDeadline);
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

}  // namespace zantor::protocol::snell::reuse
