/*
 * Runs a TLS client over a byte connection: the handshake state machine makes and consumes
 * records, and this code moves them, then carries application data. The first Read or Write
 * completes the handshake if nobody has yet. Sealing and sending happen together under writeMu_,
 * so records leave in the order they were numbered, whether they come from a writer, an alert or a
 * key update. Failures stick in readErr_ and writeErr_, and later calls return them again.
 */
#include "platform/utls/conn.h"

#include <cstring>

#include "platform/utls/compress.h"
#include "runtime/errorf.h"

namespace zantor::platform::utls {

namespace {

// Post-handshake messages (tickets, key updates) accepted in a row without
// application data between them: a real server sends a few tickets and an
// occasional key update; a stream of them only burns the client's time.
constexpr size_t kMaxPostHandshakeMessages = 32;

}  // namespace

// conn is copied into conn_, not moved, because the hs_ initializer still reads it for the remote
// address; a null conn gives an empty one.
UConn::UConn(net::ConnPtr conn, Config config, HelloID id)
    : conn_(conn),
      hs_(std::move(config), std::move(id), &records_, conn ? conn->RemoteAddr().String() : std::string()) {
  if (const auto& hooks = hs_.GetConfig().hooks) {
    records_.SetHooks(hooks.get());
    hookLink_.c = this;
    hooks->Attach(&hookLink_);
  }
}

UConn::~UConn() = default;

// Lends a hook the raw connection under writeMu_, so its bytes cannot land inside a record being
// sent. A failure sticks and stops ordinary writes too.
Error UConn::HookLink::Write(const std::function<Error(const Hooks::RawWriter&)>& fn) {
  std::lock_guard lk(c->writeMu_);
  if (c->writeErr_) return c->writeErr_;
  if (c->closeNotifySent_) return Error::New("tls: protocol is shutdown");
  Error e = fn([this](ByteView b) { return c->conn_->Write(b).err; });
  if (e) c->writeErr_ = e;
  return e;
}

std::shared_ptr<UConn> UConn::UClient(net::ConnPtr conn, Config config, HelloID id) {
  return std::shared_ptr<UConn>(new UConn(std::move(conn), std::move(config), std::move(id)));
}

std::shared_ptr<UConn> UConn::Client(net::ConnPtr conn, Config config) {
  return UClient(std::move(conn), std::move(config), HelloID{});
}

Error UConn::BuildHandshakeState() {
  std::lock_guard lk(handshakeMu_);
  return hs_.BuildHandshakeState();
}

Error UConn::Fill() {
  auto r = conn_->Read(records_.ReadSpace(records_.Missing()));
  if (r.err) {
    // End of stream inside a record is a truncation, not a clean end.
    if (runtime::Is(r.err, runtime::ErrEOF) && records_.Buffered()) return runtime::ErrUnexpectedEOF;
    return r.err;
  }
  records_.Commit(r.n);
  return {};
}

Error UConn::Flush() {
  Bytes& out = hs_.Output();
  if (out.empty()) return {};
  auto r = conn_->Write(out);
  // Cleared even when the write failed, so the same records are never sent twice.
  out.clear();
  return r.err;
}

Error UConn::SendAlert(uint8_t desc) {
  std::lock_guard lk(writeMu_);
  // Level, then description: close_notify goes out as a warning (1), everything else as fatal (2),
  // so a record overflow is {2, 22}.
  uint8_t a[2] = {uint8_t(desc == kAlertCloseNotify ? 1 : 2), desc};
  auto sealed = records_.Seal(21, a);
  if (!sealed) return sealed.error();
  return conn_->Write(*sealed).err;
}

// The alert is best effort: its own failure is dropped and the caller keeps the original cause.
// SendAlert locks writeMu_, so the caller must not hold it.
Error UConn::Fatal(uint8_t alert, Error err) {
  SendAlert(alert);
  return err;
}

// The handshake runs once and its outcome is kept; concurrent callers wait on handshakeMu_ and
// then get the same result. A context that has already ended is reported without being stored, so
// a later call may still try.
Error UConn::Handshake(const runtime::Context& ctx) {
  std::lock_guard lk(handshakeMu_);
  if (handshakeDone_) return {};
  if (handshakeErr_) return handshakeErr_;
  if (Error e = ctx.Err()) return e;
  // Closing the connection is what wakes a blocked read or write. The callback holds its own
  // reference to the connection, not to this object.
  auto stop = runtime::AfterFunc(ctx, [conn = conn_] { conn->Close(); });
  Error err = RunHandshake();
  if (!stop() && ctx.Err()) {
    // The context ended while the handshake ran; its error explains the
    // closed connection better than the read failure it caused.
    if (err) err = ctx.Err();
  }
  if (err) {
    handshakeErr_ = err;
    std::lock_guard wl(writeMu_);
    readErr_ = writeErr_ = err;
    // No key of a failed handshake is used again.
    records_.SetReadCipher(nullptr);
    records_.SetWriteCipher(nullptr);
    return err;
  }
  handshakeDone_ = true;
  return {};
}

// Drives the state machine: its records out, the peer's bytes in, until it
// is done or has failed (its alert is then among the records written).
Error UConn::RunHandshake() {
  if (hs_.GetConfig().quic) return Error::New("tls: QUIC mode runs on the QUIC connection, not on a Conn");
  Error err = hs_.Start();
  for (;;) {
    {
      std::lock_guard wl(writeMu_);
      Error werr = Flush();
      // Tested only after Flush, so the alert gets out first; if both failed, the handshake error
      // is the one returned.
      if (err) return err;
      if (werr) return werr;
    }
    // Also tested after Flush: the client's last records must leave before the handshake counts as
    // complete.
    if (hs_.Done()) return {};
    if (Error e = Fill()) return e;
    err = hs_.ReadRecords();
  }
}

Error UConn::HandlePostHandshake(ByteView msg) {
  auto action = hs_.HandlePostHandshake(msg);
  if (!action) {
    if (uint8_t a = hs_.TakeAlert()) SendAlert(a);
    return action.error();
  }
  switch (*action) {
    case ClientHandshake::PostAction::None:
      return {};
    case ClientHandshake::PostAction::RefuseRenegotiation: {
      // A warning alert, and the connection goes on.
      std::lock_guard lk(writeMu_);
      uint8_t a[2] = {1, kAlertNoRenegotiation};
      // Sealed here because SendAlert would mark this description as fatal.
      auto sealed = records_.Seal(21, a);
      if (!sealed) return sealed.error();
      return conn_->Write(*sealed).err;
    }
    case ClientHandshake::PostAction::UpdateWriteKey: {
      // Held from the key change until the message is written, so no application record sealed
      // under the new key can overtake it.
      std::lock_guard lk(writeMu_);
      // With the write side broken no reply can go out, but reading may continue, so this is no
      // error.
      if (writeErr_) return {};
      auto sealed = hs_.UpdateWriteKey();
      if (!sealed) return sealed.error();
      return conn_->Write(*sealed).err;
    }
  }
  return {};
}

// Loops until unread plaintext exists, then returns from that one record: 250 bytes read through a
// 100-byte span come as 100, 100 and 50. Failures inside the loop only set readErr_, and the next
// pass returns it.
net::IoResult UConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (!handshakeDone_) {
    if (Error e = Handshake(runtime::Background())) return {0, e};
  }
  std::lock_guard lk(readMu_);
  Bytes& hsBuf = hs_.PostHandshakeBuffer();
  int empties = 0;
  while (appPos_ >= appBuf_.size()) {
    if (readErr_) return {0, readErr_};
    // Complete post-handshake messages first.
    if (hsBuf.size() >= 4) {
      // The length is 24 bits after the type byte: 4, 0, 1, 2 gives 258, so the message is
      // complete at 262 bytes.
      size_t len = size_t(hsBuf[1]) << 16 | size_t(hsBuf[2]) << 8 | hsBuf[3];
      if (hsBuf.size() >= 4 + len) {
        Bytes msg(hsBuf.begin(), hsBuf.begin() + long(4 + len));
        hsBuf.erase(hsBuf.begin(), hsBuf.begin() + long(4 + len));
        if (++postHandshakeMessages_ > kMaxPostHandshakeMessages) {
          readErr_ = Fatal(kAlertUnexpectedMessage, Error::New("tls: too many post-handshake messages"));
          continue;
        }
        if (Error e = HandlePostHandshake(msg)) readErr_ = e;
        continue;
      }
      // Reached only while the message is incomplete, so an oversized claim is refused before more
      // of it is buffered.
      if (len > kMaxCertificateMessage) {
        readErr_ = Fatal(kAlertIllegalParameter, Error::New("tls: handshake message too large"));
        continue;
      }
    }
    RecordLayer::Record rec;
    auto got = records_.Next(rec);
    if (!got) {
      Error e = got.error();
      // AlertOf gives 0 for errors that call for no alert.
      if (uint8_t a = AlertOf(e)) e = Fatal(a, e);
      readErr_ = e;
      continue;
    }
    if (!*got) {
      if (Error e = Fill()) readErr_ = e;
      continue;
    }
    switch (rec.type) {
      case kApplicationData:
        // A handshake message may span records, but nothing may come between its parts.
        if (!hsBuf.empty()) {
          readErr_ =
              Fatal(kAlertUnexpectedMessage, Error::New("tls: interleaved handshake and application data"));
          break;
        }
        if (rec.data.empty()) {
          // Counted per Read call: the 101st empty record ends the connection, so a peer cannot
          // keep the loop spinning without data.
          if (++empties > 100) readErr_ = Fatal(kAlertUnexpectedMessage, Error::New("tls: too many empty records"));
          break;
        }
        // The loop condition guarantees the previous data is used up, so overwriting it loses
        // nothing.
        appBuf_.assign(rec.data.begin(), rec.data.end());
        appPos_ = 0;
        postHandshakeMessages_ = 0;
        break;
      case kHandshake:
        hsBuf.insert(hsBuf.end(), rec.data.begin(), rec.data.end());
        break;
      case kAlert:
        if (rec.data.size() != 2) {
          readErr_ = Fatal(kAlertDecodeError, Error::New("tls: malformed alert"));
        } else if (rec.data[1] == kAlertCloseNotify) {
          readErr_ = runtime::ErrEOF;
        } else if (rec.data[0] == 1 && hs_.State().version == code::kVersion12) {
          // TLS 1.2 warnings other than close_notify are ignored.
        } else {
          readErr_ = RemoteAlert(rec.data[1]);
        }
        break;
      case kChangeCipherSpec:
        readErr_ = Fatal(kAlertUnexpectedMessage, RecordLayer::ErrUnexpectedChangeCipherSpec());
        break;
      default:
        readErr_ = Fatal(kAlertUnexpectedMessage, Error::New("tls: unexpected record type"));
    }
  }
  size_t n = std::min(p.size(), appBuf_.size() - appPos_);
  std::memcpy(p.data(), appBuf_.data() + appPos_, n);
  appPos_ += n;
  return {n, {}};
}

net::IoResult UConn::Write(std::span<const uint8_t> p) {
  if (!handshakeDone_) {
    if (Error e = Handshake(runtime::Background())) return {0, e};
  }
  std::lock_guard lk(writeMu_);
  if (writeErr_) return {0, writeErr_};
  if (closeNotifySent_) return {0, Error::New("tls: protocol is shutdown")};
  // Comes after the error checks, so an empty write still reports a broken or shut-down
  // connection.
  if (p.empty()) return {};
  const auto& hooks = hs_.GetConfig().hooks;
  if (hooks && hooks->OwnsWrites()) {
    // writeMu_ is held here, so the hook must use the writer it is given; going through its link
    // would lock the same mutex again.
    auto r = hooks->WriteApplication(p, [this](ByteView b) { return conn_->Write(b).err; });
    if (r.err) writeErr_ = r.err;
    return r;
  }
  auto sealed = records_.Seal(kApplicationData, p);
  Error e = sealed ? conn_->Write(*sealed).err : sealed.error();
  if (e) {
    // Part of a record may already be out, so nothing can follow it on this stream.
    writeErr_ = e;
    return {0, e};
  }
  return {p.size(), {}};
}

// Takes no lock and sends no alert, so it can interrupt a Read or Write that is blocked while
// holding its mutex.
Error UConn::Close() {
  closed_ = true;
  return conn_->Close();
}

Error UConn::CloseRead() {
  if (auto* hc = dynamic_cast<net::HalfCloser*>(conn_.get())) return hc->CloseRead();
  return Error::New("tls: CloseRead not supported by the underlying connection");
}

Error UConn::CloseWrite() {
  if (!handshakeDone_) return Error::New("tls: CloseWrite called before handshake complete");
  {
    std::lock_guard lk(writeMu_);
    // A repeated call sends no second alert but still reaches the half-close below.
    if (!closeNotifySent_ && !writeErr_) {
      uint8_t a[2] = {1, kAlertCloseNotify};
      auto sealed = records_.Seal(kAlert, a);
      if (!sealed) return sealed.error();
      if (Error e = conn_->Write(*sealed).err) return e;
    }
    closeNotifySent_ = true;
  }
  if (auto* hc = dynamic_cast<net::HalfCloser*>(conn_.get())) return hc->CloseWrite();
  return {};
}

runtime::Result<Bytes> UConn::ExportKeyingMaterial(std::string_view label, ByteView context, size_t len) {
  if (!handshakeDone_) return Error::New("tls: ExportKeyingMaterial is unavailable before the handshake completes");
  return hs_.ExportKeyingMaterial(label, context, len);
}

UConn::Held UConn::TakeHeld() {
  std::lock_guard lk(readMu_);
  Held h;
  // Only the unread tail is taken: with 10 bytes buffered and appPos_ at 4, the last 6.
  h.plaintext.assign(appBuf_.begin() + long(std::min(appPos_, appBuf_.size())), appBuf_.end());
  appBuf_.clear();
  appPos_ = 0;
  h.raw = records_.TakeBuffered();
  return h;
}

}  // namespace zantor::platform::utls
