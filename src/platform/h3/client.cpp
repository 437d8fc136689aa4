/*
 * Runs the client side of HTTP/3 on a QUIC connection. A request goes out as HEADERS and DATA
 * frames on its own stream, and a buffered reader separates the frames of the response from its
 * body bytes. Handlers called by the connection parse the server's control stream and queue
 * datagrams by stream, while mu_ guards the settings and queues and cv_ wakes those who wait for
 * them. The connection must be started before use, which its factory does, and a request stream
 * shares ownership of it.
 */
#include "platform/h3/client.h"

#include <fmt/format.h>

#include "platform/quic/wire.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::platform::h3 {

namespace {

// Bounds what a server can make this side store while nobody calls ReceiveDatagram: the 65th
// waiting datagram is dropped.
constexpr size_t kMaxDatagramsPerStream = 64;

runtime::Error H3Error(std::string what) { return runtime::Error::New("http3: " + what); }

// Type and length are variable-length integers, so the header has no fixed size: length 5 takes
// one byte, 300 takes two (41 2c).
Bytes FrameHeader(uint64_t type, uint64_t len) {
  Bytes b;
  quic::AppendVarint(b, type);
  quic::AppendVarint(b, len);
  return b;
}

runtime::Error WriteAll(net::Conn& c, ByteView b) {
  auto r = c.Write(b);
  return r.err;
}

// Reserved frame and stream types (0x1f * N + 0x21) are ignored.
bool Reserved(uint64_t t) { return t >= 0x21 && (t - 0x21) % 0x1f == 0; }

}  // namespace

// Adds what one read gives to the end of the buffer, which starts over once it has been used up.
// With a full buffer it reads nothing and reports success, so callers must make room first.
runtime::Error StreamReader::Fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == buf_.size()) return {};
  auto r = s_->Read(std::span<uint8_t>(buf_).subspan(end_));
  end_ += r.n;
  // Bytes win over an error that came with them, so data before the end of the stream is not lost.
  if (r.n > 0) return {};
  return r.err ? r.err : runtime::ErrUnexpectedEOF;
}

// eofAtStart tells a stream that ended between values from one cut inside a value; the latter
// gives ErrUnexpectedEOF.
runtime::Error StreamReader::ReadVarint(uint64_t& v, bool& eofAtStart) {
  eofAtStart = false;
  if (pos_ == end_) {
    if (auto err = Fill()) {
      eofAtStart = runtime::Is(err, runtime::ErrEOF);
      return err;
    }
  }
  // The top two bits of the first byte give the size: 0x40 means 2 bytes, 0xC0 means 8.
  size_t n = size_t{1} << (buf_[pos_] >> 6);
  while (end_ - pos_ < n) {
    // Moves the unread part to the front to make room for the rest of the integer. The loop relies
    // on buf_ holding at least 8 bytes.
    if (pos_ > 0) {
      std::copy(buf_.begin() + ptrdiff_t(pos_), buf_.begin() + ptrdiff_t(end_), buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    if (auto err = Fill()) return runtime::Is(err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : err;
  }
  quic::Reader r(ByteView(buf_).subspan(pos_, n));
  r.ReadVarint(v);
  pos_ += n;
  return {};
}

// Buffered bytes go first, as they precede what the stream would return. Once they are gone, body
// data is read straight into out without a copy through buf_.
net::IoResult StreamReader::ReadSome(std::span<uint8_t> out) {
  if (pos_ < end_) {
    size_t n = std::min(out.size(), end_ - pos_);
    std::copy_n(buf_.begin() + ptrdiff_t(pos_), n, out.begin());
    pos_ += n;
    return {n, {}};
  }
  return s_->Read(out);
}

// Succeeds just when out is full, so an end of stream, even before the first byte, is
// ErrUnexpectedEOF. An empty out reads nothing.
runtime::Error StreamReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto r = ReadSome(out.subspan(got));
    got += r.n;
    if (got < out.size() && r.err) return runtime::Is(r.err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : r.err;
  }
  return {};
}

// To be applied to the configuration before connecting: Start refuses a connection that grants the
// server no unidirectional streams. Server-opened bidirectional streams are not granted.
void SetServerStreamLimits(quic::Config& cfg) {
  cfg.maxIncomingStreams = 0;
  cfg.maxIncomingUniStreams = kServerUniStreams;
}

// resp_ is built from the members c_ and s_, since the parameters have been moved from by then.
RequestStream::RequestStream(std::shared_ptr<ClientConn> c, quic::StreamPtr s)
    : c_(std::move(c)), s_(std::move(s)), resp_(std::make_shared<StreamReader>(s_), c_->MaxFieldSectionSize()) {
  std::lock_guard lk(c_->mu_);
  // Creates the empty queue on purpose: OnDatagram drops what has no queue. Client request streams
  // are numbered 0, 4, 8 and so on, so the ID divided by 4 is the key that datagrams carry.
  c_->datagrams_[s_->StreamID() / 4];
}

// Removing the queue makes later datagrams for this stream be dropped. The lock is released before
// the stream is closed.
RequestStream::~RequestStream() {
  {
    std::lock_guard lk(c_->mu_);
    c_->datagrams_.erase(s_->StreamID() / 4);
  }
  s_->Close();
}

runtime::Error RequestStream::WriteHeaders(const Fields& fields) {
  Bytes block = EncodeFieldSection(fields);
  Bytes frame = FrameHeader(kFrameHeaders, block.size());
  frame.insert(frame.end(), block.begin(), block.end());
  return WriteAll(*s_, frame);
}

const runtime::Error ErrFieldSectionTooLarge = runtime::Error::New("http3: header section too large");

// Returns the next HEADERS frame, skipping unknown frames before it. It can be called again, which
// is how RoundTripOn gets past interim responses.
runtime::Result<Fields> ResponseReader::ReadHeaders() {
  for (;;) {
    uint64_t type, len;
    bool eof;
    if (auto err = r_->ReadVarint(type, eof)) return err;
    if (auto err = r_->ReadVarint(len, eof)) return err;
    if (type == kFrameHeaders) {
      // Checked before the block is allocated, since len is the peer's claim. The error is
      // returned unwrapped because RequestStream::ReadHeaders compares it with ==.
      if (len > maxFieldSectionSize_) return ErrFieldSectionTooLarge;
      Bytes block(len);
      if (auto err = r_->ReadFull(block)) return err;
      auto f = DecodeFieldSection(block, maxFieldSectionSize_);
      if (!f) return runtime::Error::Wrap(f.error(), "http3");
      return f;
    }
    if (type == kFrameData) return H3Error("DATA frame before the headers");
    if (!Reserved(type) && (type == kFrameSettings || type == kFrameGoaway || type == 0x03 || type == 0x0d)) {
      return H3Error(fmt::format("frame {:#x} not allowed on a request stream", type));
    }
    if (len > kMaxControlFrameLength) return H3Error("frame too large");
    Bytes skip(len);
    if (auto err = r_->ReadFull(skip)) return err;
  }
}

// Joins the payloads of successive DATA frames into one byte stream. dataLeft_ holds what remains
// of the current frame between calls, and bodyDone_ makes the end permanent.
net::IoResult ResponseReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  while (dataLeft_ == 0) {
    if (bodyDone_) return {0, runtime::ErrEOF};
    uint64_t type, len;
    bool eof;
    if (auto err = r_->ReadVarint(type, eof)) {
      if (eof) {
        bodyDone_ = true;
        return {0, runtime::ErrEOF};
      }
      return {0, err};
    }
    if (auto err = r_->ReadVarint(len, eof)) return {0, err};
    if (type == kFrameData) {
      // A frame of length 0 leaves dataLeft_ at 0, so the loop goes on to the next header.
      dataLeft_ = len;
      continue;
    }
    if (type == kFrameHeaders) {  // trailers
      if (len > maxFieldSectionSize_) return {0, H3Error("trailer section too large")};
      Bytes block(len);
      if (auto err = r_->ReadFull(block)) return {0, err};
      auto f = DecodeFieldSection(block, maxFieldSectionSize_);
      if (!f) return {0, runtime::Error::Wrap(f.error(), "http3")};
      trailers_ = std::move(*f);
      // Trailers end the body; the next pass of the loop returns ErrEOF.
      bodyDone_ = true;
      continue;
    }
    if (len > kMaxControlFrameLength) return {0, H3Error("frame too large")};
    Bytes skip(len);
    if (auto err = r_->ReadFull(skip)) return {0, err};
  }
  // Limited to the current frame, so that the next header is not taken for body: with 10 bytes
  // left and room for 4096, it asks for 10. The minimum is taken in 64 bits, before the cast could
  // cut a large length.
  auto r = r_->ReadSome(p.first(size_t(std::min<uint64_t>(p.size(), dataLeft_))));
  dataLeft_ -= r.n;
  if (r.n > 0) return {r.n, {}};
  // A truncated body must not look like a complete one.
  if (runtime::Is(r.err, runtime::ErrEOF)) return {0, H3Error("stream ended inside a DATA frame")};
  return r;
}

runtime::Result<Fields> RequestStream::ReadHeaders() {
  auto f = resp_.ReadHeaders();
  // The oversized block is still unread, so the stream cannot be used further and the server is
  // told to stop sending.
  if (!f && f.error() == ErrFieldSectionTooLarge) s_->CancelRead(kH3ExcessiveLoad);
  return f;
}

net::IoResult RequestStream::Read(std::span<uint8_t> p) { return resp_.Read(p); }

// Makes one DATA frame of each non-empty call. The returned count covers p without the frame
// header, and on failure it is 0 even if part of the frame went out.
net::IoResult RequestStream::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {0, {}};
  Bytes frame = FrameHeader(kFrameData, p.size());
  frame.insert(frame.end(), p.begin(), p.end());
  auto r = s_->Write(frame);
  if (r.err) return {0, r.err};
  return {p.size(), {}};
}

runtime::Error RequestStream::Close() { return s_->Close(); }

runtime::Error RequestStream::WriteCapsule(uint64_t type, ByteView value) {
  return Write(EncodeCapsule(type, value)).err;
}

Bytes EncodeCapsule(uint64_t type, ByteView value) {
  Bytes b;
  quic::AppendVarint(b, type);
  quic::AppendVarint(b, value.size());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

const runtime::Error ErrCapsuleTooLarge = runtime::Error::New("http3: capsule too large");

// Plain ErrEOF means that the input ended between capsules; an end after the first byte of one is
// ErrUnexpectedEOF. The helpers report ErrEOF when they got nothing, and callers past the first
// byte convert it.
runtime::Result<std::pair<uint64_t, Bytes>> ReadCapsuleFrom(runtime::Reader& rd) {
  auto readFull = [&](std::span<uint8_t> out) -> runtime::Error {
    size_t got = 0;
    while (got < out.size()) {
      auto r = rd.Read(out.subspan(got));
      got += r.n;
      if (got < out.size() && r.err) {
        if (runtime::Is(r.err, runtime::ErrEOF) && got > 0) return runtime::ErrUnexpectedEOF;
        return r.err;
      }
    }
    return {};
  };
  auto readVarint = [&](uint64_t& v) -> runtime::Error {
    uint8_t b[8];
    if (auto err = readFull(std::span<uint8_t>(b, 1))) return err;
    size_t n = size_t{1} << (b[0] >> 6);
    if (n > 1) {
      if (auto err = readFull(std::span<uint8_t>(b + 1, n - 1))) {
        return runtime::Is(err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : err;
      }
    }
    quic::Reader r(ByteView(b, n));
    r.ReadVarint(v);
    return {};
  };
  uint64_t type, len;
  if (auto err = readVarint(type)) return err;
  if (auto err = readVarint(len)) return runtime::Is(err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : err;
  // Refused before allocating, with the value left unread, so the reader is no longer at the start
  // of a capsule.
  if (len > kMaxCapsuleLength) {
    return runtime::Error::WithCause(fmt::format("http3: capsule of {} bytes exceeds the limit", len),
                                     ErrCapsuleTooLarge);
  }
  Bytes value(static_cast<size_t>(len));
  if (auto err = readFull(value)) return runtime::Is(err, runtime::ErrEOF) ? runtime::ErrUnexpectedEOF : err;
  return std::pair{type, std::move(value)};
}

// Reads through RequestStream::Read, so a capsule may be spread over several DATA frames.
runtime::Result<std::pair<uint64_t, Bytes>> RequestStream::ReadCapsule() {
  auto c = ReadCapsuleFrom(*this);
  if (!c && runtime::Is(c.error(), ErrCapsuleTooLarge)) s_->CancelRead(kH3DatagramError);
  return c;
}

// Prefixes the stream's number divided by 4, as stream 8 sends 2; OnDatagram uses the same key on
// arrival.
runtime::Error RequestStream::SendDatagram(ByteView payload) {
  Bytes b;
  quic::AppendVarint(b, s_->StreamID() / 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return c_->conn_->SendDatagram(b);
}

// Takes the oldest queued datagram or waits until one comes, ctx ends or the connection ends. The
// queue is checked first, so data already received is returned even after either end.
runtime::Result<Bytes> RequestStream::ReceiveDatagram(const runtime::Context& ctx) {
  uint64_t q = s_->StreamID() / 4;
  // The callback takes mu_ before it notifies, so a signal cannot fall between the check of
  // Fired() and the wait. Registration and removal are therefore done without holding mu_.
  auto id = ctx.Done()->OnFire([c = c_] {
    std::lock_guard lk(c->mu_);
    c->cv_.notify_all();
  });
  auto connDone = c_->conn_->Context().Done();
  auto id2 = connDone->OnFire([c = c_] {
    std::lock_guard lk(c->mu_);
    c->cv_.notify_all();
  });
  std::unique_lock lk(c_->mu_);
  for (;;) {
    auto& q2 = c_->datagrams_[q];
    if (!q2.empty()) {
      Bytes b = std::move(q2.front());
      q2.pop_front();
      lk.unlock();
      ctx.Done()->RemoveCallback(id);
      connDone->RemoveCallback(id2);
      return b;
    }
    if (ctx.Done()->Fired() || connDone->Fired()) break;
    c_->cv_.wait(lk);
  }
  lk.unlock();
  ctx.Done()->RemoveCallback(id);
  connDone->RemoveCallback(id2);
  // The connection's error comes first, as it says more than an ended context.
  if (auto err = c_->conn_->Err()) return err;
  return ctx.Err();
}

ClientConn::ClientConn(std::shared_ptr<quic::Connection> conn, ClientOptions opts)
    : conn_(std::move(conn)), opts_(std::move(opts)) {}

ClientConn::~ClientConn() = default;

runtime::Result<std::shared_ptr<ClientConn>> ClientConn::New(std::shared_ptr<quic::Connection> conn,
                                                             ClientOptions opts) {
  std::shared_ptr<ClientConn> c(new ClientConn(std::move(conn), std::move(opts)));
  // Start needs the shared_ptr to exist: it calls weak_from_this, which in the constructor would
  // give an empty pointer and handlers that do nothing.
  if (auto err = c->Start()) return err;
  return c;
}

runtime::Error ClientConn::Start() {
  // Without credit for them the server cannot open its control stream,
  // and the connection would wait for settings that never come.
  if (conn_->Configuration().maxIncomingUniStreams == 0) {
    return H3Error("the QUIC connection takes no unidirectional streams from the server (SetServerStreamLimits)");
  }
  auto s = conn_->OpenUniStream();
  if (!s) return s.error();
  control_ = *s;
  Bytes payload;
  quic::AppendVarint(payload, kSettingQpackMaxTableCapacity);
  quic::AppendVarint(payload, 0);
  quic::AppendVarint(payload, kSettingQpackBlockedStreams);
  quic::AppendVarint(payload, 0);
  quic::AppendVarint(payload, kSettingMaxFieldSectionSize);
  quic::AppendVarint(payload, opts_.maxFieldSectionSize);
  if (opts_.enableDatagrams) {
    quic::AppendVarint(payload, kSettingH3Datagram);
    quic::AppendVarint(payload, 1);
    quic::AppendVarint(payload, kSettingH3DatagramDraft04);
    quic::AppendVarint(payload, 1);
  }
  // These must not repeat an ID written above: a repeated setting is an error, as it is in
  // ControlStreamParser here.
  for (const auto& [id, v] : opts_.extraSettings) {
    quic::AppendVarint(payload, id);
    quic::AppendVarint(payload, v);
  }
  Bytes b = {0x00};  // control stream type
  Bytes h = FrameHeader(kFrameSettings, payload.size());
  b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), payload.begin(), payload.end());
  if (auto err = WriteAll(*control_, b)) return err;
  // The server's streams and datagrams are read by the connection's own
  // task: a server that opens every stream it may costs no thread here.
  std::weak_ptr<ClientConn> weak = weak_from_this();
  // The handler is held by conn_, which this object owns, so a strong pointer would form a cycle
  // and keep both alive.
  conn_->SetUniStreamHandler([weak](const quic::StreamPtr& s) {
    if (auto self = weak.lock()) self->OnUniStream(s);
  });
  if (opts_.enableDatagrams) {
    conn_->SetDatagramHandler([weak](Bytes d) {
      if (auto self = weak.lock()) self->OnDatagram(std::move(d));
    });
  }
  return {};
}

void ClientConn::OnDatagram(Bytes d) {
  quic::Reader r(d);
  uint64_t q;
  if (!r.ReadVarint(q)) {
    // Fail locks mu_ itself, so this must stay ahead of the lock below.
    Fail(kH3DatagramError, "malformed HTTP datagram");
    return;
  }
  std::lock_guard lk(mu_);
  auto it = datagrams_.find(q);
  // Datagrams for streams not open here are dropped.
  if (it == datagrams_.end() || it->second.size() >= kMaxDatagramsPerStream) return;
  it->second.emplace_back(r.Rest().begin(), r.Rest().end());
  cv_.notify_all();
}

namespace {

// Carries the HTTP/3 code as a detail, from which OnUniStream takes the code to close the
// connection with.
runtime::Error ControlFailure(uint64_t code, std::string why) {
  return runtime::Error::WithDetail(std::move(why), std::make_shared<H3Code>(code));
}

}  // namespace

// Takes bytes cut at arbitrary points and handles the whole frames among them. For 04 02 01 the
// payload is one byte short, so nothing is used and the three bytes wait for the next call. After
// an error the parser must not be fed again.
runtime::Error ControlStreamParser::Feed(ByteView b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  size_t used = 0;
  for (;;) {
    quic::Reader r(ByteView(buf_).subspan(used));
    uint64_t ft, len;
    if (!r.ReadVarint(ft) || !r.ReadVarint(len)) break;
    // Checked as soon as the header is complete, so a huge declared length is not buffered while
    // waiting for its payload.
    if (len > kMaxControlFrameLength) return ControlFailure(kH3ExcessiveLoad, "control frame too large");
    ByteView payload;
    if (!r.ReadBytes(size_t(len), payload)) break;
    used += r.Offset();
    if (first_ && ft != kFrameSettings) return ControlFailure(kH3MissingSettings, "control stream did not begin with SETTINGS");
    if (!first_ && ft == kFrameSettings) return ControlFailure(kH3FrameUnexpected, "second SETTINGS frame");
    if (ft == kFrameData || ft == kFrameHeaders) {
      return ControlFailure(kH3FrameUnexpected, "DATA or HEADERS on the control stream");
    }
    if (ft == kFrameSettings) {
      std::map<uint64_t, uint64_t> settings;
      quic::Reader pr(payload);
      while (!pr.Empty()) {
        uint64_t id, v;
        if (!pr.ReadVarint(id) || !pr.ReadVarint(v)) return ControlFailure(kH3FrameError, "malformed SETTINGS");
        // emplace reports a repeated ID by not inserting it.
        if (!settings.emplace(id, v).second || (id >= 0x02 && id <= 0x05)) {
          return ControlFailure(0x109, "repeated or HTTP/2-only setting");
        }
      }
      onSettings_(std::move(settings));
    }
    first_ = false;
  }
  buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(used));
  return {};
}

runtime::Error ControlStreamParser::End() const {
  return ControlFailure(kH3ClosedCriticalStream, "control stream closed");
}

// Pull version of the same parsing. A read without bytes ends it with the closed-stream error,
// whatever the read itself reported.
runtime::Error ReadControlStream(StreamReader& r,
                                 const std::function<void(std::map<uint64_t, uint64_t>)>& onSettings) {
  ControlStreamParser p(onSettings);
  uint8_t buf[4096];
  for (;;) {
    auto n = r.ReadSome(buf);
    if (n.n > 0) {
      if (auto err = p.Feed(ByteView(buf, n.n))) return err;
      continue;
    }
    return p.End();
  }
}

// Closes first, so that waiters woken afterwards find the connection ended. mu_ is not held during
// the close, as callbacks on the connection's end take it.
void ClientConn::Fail(uint64_t code, const std::string& why) {
  conn_->CloseWithError(code, why);
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

// Called when a stream has news; reads what is there without blocking and keeps the state in uni_
// for the next call. uni_ is used without mu_, so calls must stay on the connection's task.
void ClientConn::OnUniStream(const quic::StreamPtr& s) {
  auto [it, fresh] = uni_.try_emplace(s->StreamID());
  UniStream& u = it->second;
  if (fresh) u.stream = s;
  uint8_t buf[4096];
  for (;;) {
    auto r = s->ReadAvailable(buf);
    if (r.n > 0) {
      if (auto err = FeedUni(u, ByteView(buf, r.n))) {
        auto* code = runtime::As<H3Code>(err);
        // Erasing destroys u and its parser, so from here on just err and code are used.
        uni_.erase(it);
        if (code) Fail(code->code, err.Text());
        return;
      }
      // Refused: its type is not one this client reads.
      if (!u.stream) {
        uni_.erase(it);
        return;
      }
      continue;
    }
    if (!r.err) return;  // nothing more for now
    // The stream ended. The control stream never may; QPACK's streams and
    // one that ended before its type need nothing more.
    bool control = u.kind == UniStream::Control;
    // Taken before the erase below destroys the parser.
    runtime::Error end = control ? u.control->End() : runtime::Error{};
    uni_.erase(it);
    // A connection that ended took its control stream with it.
    if (control && !conn_->Err()) Fail(kH3ClosedCriticalStream, end.Text());
    return;
  }
}

// Settles the stream's type first, then passes bytes on by kind. The type may arrive over several
// calls, and bytes after it in the same call go on to the control parser. An empty u.stream on
// return tells OnUniStream that the stream was refused.
runtime::Error ClientConn::FeedUni(UniStream& u, ByteView b) {
  if (u.kind == UniStream::Type) {
    // The stream type: a variable-length integer of up to 8 bytes.
    while (!b.empty() && (u.typeBytes.empty() || u.typeBytes.size() < size_t{1} << (u.typeBytes[0] >> 6))) {
      u.typeBytes.push_back(b.front());
      b = b.subspan(1);
    }
    if (u.typeBytes.empty() || u.typeBytes.size() < size_t{1} << (u.typeBytes[0] >> 6)) return {};
    uint64_t type = 0;
    quic::Reader tr(u.typeBytes);
    tr.ReadVarint(type);
    if (type == 0x02 || type == 0x03) {
      // QPACK encoder and decoder streams: with no dynamic table granted,
      // an encoder can only say "capacity 0"; drained.
      u.kind = UniStream::Drain;
    } else if (type == 0x00) {
      {
        // The inner scope releases mu_ before Feed runs, since the settings callback locks it
        // again.
        std::lock_guard lk(mu_);
        if (haveControl_) return ControlFailure(kH3StreamCreationError, "second control stream");
        haveControl_ = true;
      }
      u.kind = UniStream::Control;
      // Capturing this is sound because the parser lives in uni_, a member of this object.
      u.control = std::make_unique<ControlStreamParser>([this](std::map<uint64_t, uint64_t> settings) {
        std::lock_guard lk(mu_);
        peerSettings_ = std::move(settings);
        haveSettings_ = true;
        cv_.notify_all();
      });
    } else {
      // Push streams were never allowed (no MAX_PUSH_ID); unknown types
      // are refused.
      u.stream->CancelRead(kH3StreamCreationError);
      u.stream.reset();
      return {};
    }
  }
  if (u.kind == UniStream::Control) return u.control->Feed(b);
  return {};
}

// Returns at once if the settings are already in, even with an ended context. Both wakers are
// detached after mu_ is released, as they were given that mutex.
runtime::Error ClientConn::WaitSettings(const runtime::Context& ctx) {
  auto connDone = conn_->Context().Done();
  runtime::CvWaker wakeOnCtx(ctx.Done(), mu_, cv_), wakeOnConn(connDone, mu_, cv_);
  std::unique_lock lk(mu_);
  while (!haveSettings_ && !ctx.Done()->Fired() && !connDone->Fired()) cv_.wait(lk);
  bool ok = haveSettings_;
  lk.unlock();
  wakeOnCtx.Detach();
  wakeOnConn.Detach();
  if (ok) return {};
  if (auto err = conn_->Err()) return err;
  return ctx.Err();
}

// Before the settings arrive this returns the fallback, so a caller who needs the server's real
// answer must call WaitSettings first.
uint64_t ClientConn::PeerSetting(uint64_t id, uint64_t fallback) const {
  std::lock_guard lk(mu_);
  auto it = peerSettings_.find(id);
  return it == peerSettings_.end() ? fallback : it->second;
}

// The stream gets a shared pointer to the connection, which therefore outlives it.
runtime::Result<RequestStreamPtr> ClientConn::OpenRequestStream() {
  auto s = conn_->OpenStream();
  if (!s) return s.error();
  return std::make_shared<RequestStream>(shared_from_this(), *s);
}

runtime::Result<Response> ClientConn::RoundTrip(const runtime::Context& ctx, const Request& req) {
  // Extended CONNECT depends on a setting of the server, so just these requests wait for it;
  // others are sent at once.
  if (!req.protocol.empty()) {
    if (auto err = WaitSettings(ctx)) return err;
    if (PeerSetting(kSettingEnableConnectProtocol) != 1) {
      return H3Error("the server does not support extended CONNECT");
    }
  }
  auto rs = OpenRequestStream();
  if (!rs) return rs.error();
  return RoundTripOn(ctx, req, *rs);
}

runtime::Result<Response> ClientConn::RoundTripOn(const runtime::Context& ctx, const Request& req,
                                                  RequestStreamPtr stream) {
  // An ended context cancels the request.
  auto stop = runtime::AfterFunc(ctx, [stream] {
    stream->QuicStream()->CancelRead(kH3RequestCancelled);
    stream->QuicStream()->CancelWrite(kH3RequestCancelled);
  });
  Fields f = {{":method", req.method}};
  if (!req.protocol.empty()) f.push_back({":protocol", req.protocol});
  // Plain CONNECT names an authority and nothing more; with a protocol it also carries scheme and
  // path. The pseudo-headers must come before the ordinary ones.
  if (req.method != "CONNECT" || !req.protocol.empty()) {
    f.push_back({":scheme", req.scheme});
    f.push_back({":path", req.path});
  }
  f.push_back({":authority", req.authority});
  for (const auto& h : req.headers) f.push_back(h);
  runtime::Error err = stream->WriteHeaders(f);
  if (!err && req.bodyStream) {
    // The body is sent from its own task so that the response can be read while the upload goes
    // on. The task holds the stream and the body, which may outlast this call.
    err = runtime::Go([stream, body = req.bodyStream] {
      Bytes buf(32 * 1024);
      for (;;) {
        auto r = body->Read(buf);
        // Bytes are written before the error is looked at, so a last piece that comes with ErrEOF
        // is still sent.
        if (r.n > 0 && stream->Write(ByteView(buf.data(), r.n)).err) return;
        if (r.err) {
          if (runtime::Is(r.err, runtime::ErrEOF)) {
            stream->CloseWrite();
          } else {
            // A body that failed is cancelled, not closed, so the server does not take the part
            // sent for the whole.
            stream->QuicStream()->CancelWrite(kH3RequestCancelled);
          }
          return;
        }
      }
    });
  } else {
    if (!err && !req.body.empty()) err = stream->Write(req.body).err;
    // After CONNECT the sending side stays open for the caller's tunnel data.
    if (!err && req.method != "CONNECT") err = stream->CloseWrite();
  }
  Response resp;
  while (!err) {
    auto h = stream->ReadHeaders();
    if (!h) {
      err = h.error();
      break;
    }
    int status = 0;
    Fields rest;
    for (auto& fl : *h) {
      if (fl.name == ":status") {
        if (fl.value.size() != 3 || !std::all_of(fl.value.begin(), fl.value.end(), ::isdigit)) {
          err = H3Error("malformed :status");
          break;
        }
        status = std::stoi(fl.value);
      } else if (!fl.name.empty() && fl.name[0] == ':') {
        err = H3Error("unexpected pseudo-header " + fl.name);
        break;
      } else {
        rest.push_back(std::move(fl));
      }
    }
    if (err) break;
    if (status == 0) {
      err = H3Error("response without :status");
      break;
    }
    // A 103 followed by a 200 takes two passes; the interim headers are dropped with rest.
    if (status >= 100 && status < 200) continue;  // interim
    resp.status = status;
    resp.headers = std::move(rest);
    // Just the headers have been read by now; the caller reads the body from the stream.
    resp.body = stream;
    break;
  }
  stop();
  if (err) {
    // Cancelling makes the stream calls fail with errors of their own, so the context's error is
    // preferred as the cause.
    if (auto cerr = ctx.Err()) return cerr;
    return err;
  }
  return resp;
}

}  // namespace zantor::platform::h3
