/*
 * Runs the client side of an OpenVPN session, from the first reset to encrypted IP packets. New
 * starts the packet mux and builds the control channel on it; Handshake must then succeed before
 * packets can be read or written. It exchanges resets, runs TLS over the control channel, swaps
 * key method 2 records, derives the data keys and asks for the pushed settings. After that the TLS
 * stream is no longer read, and traffic passes through the data channel straight to the mux. The
 * mutex guards the closed flag and the publishing of the TLS connection and data channel, while a
 * one-slot channel orders writers.
 */
#include "transport/openvpn/client.h"

#include <openssl/x509v3.h>

#include "platform/tls/tls.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::transport::openvpn {

namespace tls = platform::tls;

// Allocated once and not freed, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& ErrAuthFailed = *new Error(Error::New("openvpn authentication failed"));

namespace {

// A plain integer, so that the time stamps fit in atomics and can be read without the mutex.
int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::Now().time_since_epoch()).count();
}

std::string trimmedText(std::string_view s) { return std::string(TrimSpace(s)); }

// A refusal of the server ("AUTH_FAILED" with an optional reason).
Error authFailed(std::string_view msg) {
  while (!msg.empty() && msg.back() == 0) msg.remove_suffix(1);
  // The server's text is appended for the user, while the cause lets callers recognise the refusal
  // with runtime::Is.
  return Error::WithCause(fmt::format("{}: {}", ErrAuthFailed.Text(), msg), ErrAuthFailed);
}

Result<tls::Config> tlsConfig(const ClientConfig& c) {
  tls::Config cfg;
  auto pool = tls::CertPool::New();
  if (!pool->AppendCertsFromPEM(c.CA)) return Error::New("parse openvpn ca certificate");
  // OpenVPN servers are known by their CA, not by a name: the chain is
  // checked against the CA alone, for server authentication, with no host
  // name compared.
  cfg.insecureSkipVerify = true;
  cfg.rootCAs = pool;
  // With the library's own verification turned off above, this callback is what checks the
  // server's chain. It holds the pool by value, so the pool lives as long as the configuration.
  cfg.verifyConnection = [pool](const tls::ConnectionState& st) -> Error {
    return VerifyServerCertificate(st.peerCertificates, pool);
  };
  // A client certificate is offered when both texts are more than blanks; with just one of them,
  // the handshake goes on without it.
  if (!trimmedText(c.Cert).empty() && !trimmedText(c.Key).empty()) {
    auto kp = tls::X509KeyPair(c.Cert, c.Key);
    if (!kp) return runtime::Wrapf(kp.error(), "parse client certificate/key");
    auto shared = std::make_shared<const tls::KeyPair>(std::move(kp).value());
    cfg.getClientCertificate = [shared]() -> Result<std::shared_ptr<const tls::KeyPair>> { return shared; };
  }
  return cfg;
}

}  // namespace

Error VerifyServerCertificate(const std::vector<tls::Certificate>& chain, const std::shared_ptr<tls::CertPool>& roots) {
  if (chain.empty()) return Error::New("openvpn server did not provide certificate");
  tls::VerifyOptions o;
  o.roots = roots;
  // The leaf comes first and the rest serve as intermediates; a chain of one leaves this list
  // empty.
  o.intermediates.assign(chain.begin() + 1, chain.end());
  if (Error e = tls::Verify(chain.front(), o)) return e;
  // The library's check for server use passes a certificate that names no
  // extended key usage at all; OpenVPN asks for one that names server
  // authentication, so that a client certificate of the same authority
  // (every user holds one) cannot play the server.
  X509* leaf = chain.front().Raw();
  // The flag has to be tested too: for a certificate without the extension OpenSSL returns a usage
  // mask with its bits all set, which would look like server authentication.
  if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER))
    return tls::NewCertificateError(tls::CertReason::Invalid,
                                    "x509: openvpn server certificate lacks the server authentication extended key "
                                    "usage");
  return {};
}

// Sends no reset yet; that is left to Handshake. The config is copied, so the caller's pointer
// need not outlive the call.
Result<std::shared_ptr<Client>> Client::New(const ClientConfig* config, PacketIOPtr link) {
  if (!config) return Error::New("nil openvpn client config");
  if (!link) return Error::New("nil openvpn packet io");
  std::optional<TLSCrypt> crypt;
  if (!config->TLSCryptKey.empty()) {
    auto t = TLSCrypt::New(config->TLSCryptKey, true);
    if (!t) return t.error();
    crypt = std::move(t).value();
  }
  std::shared_ptr<Client> c(new Client());
  c->config_ = *config;
  // The session's context comes from the background and not from a caller, so it lasts until Close
  // cancels it.
  std::tie(c->ctx_, c->cancel_) = runtime::WithCancel(runtime::Background());
  c->mux_ = std::make_shared<PacketMux>(std::move(link));
  // The task holds the mux and the context, not the client. Holding the client would keep it alive
  // and its destructor would not run to stop the task.
  if (Error e = runtime::Go([mux = c->mux_, ctx = c->ctx_] { mux->Run(ctx); })) {
    c->mux_->Close();
    return e;
  }
  c->control_ = std::make_shared<ControlChannel>(c->mux_, std::move(crypt), [] { return std::chrono::system_clock::now(); },
                                                 NewSessionID(), config->UDP());
  // Both clocks start now; from their initial zero the idle times would come out huge.
  c->markSend();
  c->markReceive();
  return c;
}

Client::~Client() { Close(); }

// The first call does the work and later ones return at once, so the destructor may follow an
// explicit Close. The connection is copied under the lock but closed outside it, and before the
// mux that carries its traffic. The null checks cover a client whose setup or handshake did not
// get that far.
Error Client::Close() {
  std::shared_ptr<tls::Conn> t;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    t = tlsConn_;
  }
  if (cancel_) cancel_();
  if (t) t->Close();
  if (mux_) mux_->Close();
  return {};
}

Result<PushReply> Client::Handshake(const Context& in) {
  Context ctx = in;
  runtime::CancelFunc cancel = [] {};
  // A deadline set by the caller is kept, even a longer one; without one the handshake gets 30
  // seconds.
  if (in.Deadline() == runtime::kNoDeadline) std::tie(ctx, cancel) = runtime::WithTimeout(in, kHandshakeTimeout);
  // Releases the timeout on every return path; when the caller's deadline is used, the function it
  // calls does nothing.
  struct Release {
    runtime::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  if (auto id = control_->SendReset(ctx); !id) return runtime::Wrapf(id.error(), "send hard reset");
  // The server's reset must arrive before TLS starts.
  if (Error e = waitServerReset(ctx)) return e;
  auto cfg = tlsConfig(config_);
  if (!cfg) return cfg.error();
  auto tc = tls::Conn::Client(std::make_shared<ControlConn>(control_), *cfg);
  if (!tc) return runtime::Wrapf(tc.error(), "openvpn tls handshake");
  {
    std::lock_guard lk(mu_);
    // Close may have run during the wait for the reset, when there was no TLS connection for it to
    // close. Checking the flag under the same lock that publishes the connection makes sure one of
    // the two sides closes it.
    if (closed_) {
      (*tc)->Close();
      return runtime::ErrClosed;
    }
    tlsConn_ = *tc;
  }
  if (ctx.Deadline() != runtime::kNoDeadline) tlsConn_->SetDeadline(ctx.Deadline());
  if (Error e = tlsConn_->Handshake(ctx)) return runtime::Wrapf(e, "openvpn tls handshake");

  // The user name is trimmed, but the password goes in exactly as configured, since blanks may
  // belong to it.
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(config_.Proto, config_.Cipher, config_.Auth,
                                                                  config_.CompLZO),
                                       InstallScriptPeerInfo(config_.Cipher, config_.CompLZO),
                                       trimmedText(config_.Username), config_.Password);
  if (!rec) return rec.error();
  auto bytes = MarshalClient(&*rec);
  if (!bytes) return bytes.error();
  if (auto w = tlsConn_->Write(*bytes); w.err) return runtime::Wrapf(w.err, "write key method 2 client record");
  auto server = readServerKeyMethod(ctx);
  if (!server) return server.error();
  // Key derivation mixes both ends' contributions: ours from the record just sent, the server's
  // from its reply, and the two session IDs.
  KeySource2 sources{rec->Sources.Client, server->Sources.Server};
  auto keys = DeriveClientKeyMaterial(config_.DataCipherKeyLength(), sources, control_->LocalSessionID(),
                                      control_->RemoteSessionID());
  if (!keys) return runtime::Wrapf(keys.error(), "derive data channel keys");
  static constexpr char kPushRequest[] = "PUSH_REQUEST";  // with its terminating zero
  // sizeof counts the terminating zero, so 13 bytes are written for the 12 letters; the zero marks
  // the end of a control message.
  if (auto w = tlsConn_->Write(runtime::AsBytes(std::string_view(kPushRequest, sizeof(kPushRequest)))); w.err)
    return runtime::Wrapf(w.err, "write push request");
  auto push = readPushReply(ctx);
  if (!push) return push.error();
  // Made after the push reply because it needs the peer ID found there.
  auto data = DataChannel::New(&*keys, config_.Cipher, config_.Auth, push->PeerID);
  if (!data) return data.error();
  {
    // Publishing the data channel is what opens the data path: until this point reads and writes
    // fail with "not ready".
    std::lock_guard lk(mu_);
    push_ = *push;
    data_ = std::move(data).value();
  }
  // The handshake's deadline must not outlive it: the channel still
  // acknowledges what the server sends for as long as the session lasts.
  control_->SetDeadline(runtime::kNoDeadline);
  // From here on nothing reads the TLS session; what the server still sends
  // on the control channel is acknowledged and dropped, so that it never
  // fills the control queue and holds back data packets.
  if (Error e = runtime::Go([control = control_, c = ctx_] { control->Drain(c); }))
    return runtime::Wrapf(e, "start the control channel's reader");
  // Restarts both idle clocks, so time spent on the handshake does not count as silence.
  markSend();
  markReceive();
  return *push;
}

// Reads control packets until a version 2 reset arrives, which it acknowledges; other opcodes are
// passed over. If reading fails first, a version 1 reset seen earlier explains the failure better
// than a timeout, so that error is returned instead.
Error Client::waitServerReset(const Context& ctx) {
  Error keyMethod1;
  for (;;) {
    auto p = control_->Read(ctx);
    if (!p) {
      if (keyMethod1) return keyMethod1;
      return runtime::Wrapf(p.error(), "read hard reset response after {} retransmits", control_->Retransmits());
    }
    // Anyone on the path can send this reset too (without tls-crypt): it
    // ends the handshake only when no other session answers in time, and
    // reading on hears the others.
    if (p->Opcode == P_CONTROL_HARD_RESET_SERVER_V1 && !keyMethod1)
      keyMethod1 = Error::New("openvpn server replied with unsupported key method 1 reset");
    if (p->Opcode == P_CONTROL_HARD_RESET_SERVER_V2) return control_->SendAck(ctx);
  }
}

// The record may arrive in several TLS reads, so the bytes collected so far are parsed again from
// the start after each one.
Result<KeyMethod2Record> Client::readServerKeyMethod(const Context& ctx) {
  Bytes buf;
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    if (ctx.Deadline() != runtime::kNoDeadline) tlsConn_->SetReadDeadline(ctx.Deadline());
    auto r = tlsConn_->Read(chunk);
    if (r.err) return runtime::Wrapf(r.err, "read key method 2 server record");
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + r.n);
    std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
    // A refusal comes as plain text in place of the binary record, so it is looked for before
    // parsing.
    if (text.starts_with("AUTH_FAILED")) return authFailed(text.substr(0, text.find('\0')));
    auto rec = ParseServerKeyMethod2Record(buf);
    if (rec) return rec;
    // A truncated string just means more bytes are needed; another parse error would not be cured
    // by reading on.
    if (!runtime::Is(rec.error(), ErrStringTruncated)) return rec.error();
    // Bounds the memory a server can make the client use with a record that stays incomplete.
    if (buf.size() > 65536) return runtime::Wrapf(rec.error(), "read key method 2 server record");
  }
}

Result<PushReply> Client::readPushReply(const Context& ctx) {
  Bytes buf;
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    if (ctx.Deadline() != runtime::kNoDeadline) tlsConn_->SetReadDeadline(ctx.Deadline());
    auto r = tlsConn_->Read(chunk);
    if (r.err) {
      // When the stream ends after some data and the context is already done, the context's error
      // is the one reported.
      if (runtime::Is(r.err, runtime::ErrEOF) && !buf.empty() && ctx.Err()) return ctx.Err();
      return runtime::Wrapf(r.err, "read push reply");
    }
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + r.n);
    // Each control message ends with a zero byte. Messages other than the
    // reply (informational ones) are skipped; a refusal ends the handshake
    // at once instead of leaving it to time out.
    for (;;) {
      std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
      size_t zero = text.find('\0');
      std::string_view msg = text.substr(0, zero);
      // Tested before the search result for the zero is used, so a refusal without its terminator
      // is recognised too.
      if (msg.starts_with("AUTH_FAILED")) return authFailed(msg);
      if (zero == std::string_view::npos) {
        if (msg.starts_with("PUSH_REPLY"))
          if (auto p = ParsePushReply(msg)) return p;
        if (buf.size() > 65536) return Error::New("read push reply: message too long");
        break;
      }
      if (msg.starts_with("PUSH_REPLY")) return ParsePushReply(msg);
      // Drops the message together with its zero: for "INFO,x" that is 7 bytes. The erase
      // invalidates text and msg, which is why both are made anew on the next turn.
      buf.erase(buf.begin(), buf.begin() + zero + 1);
    }
  }
}

void Client::markSend() { lastSendNano_ = monoNanos(); }
void Client::markReceive() { lastReceiveNano_ = monoNanos(); }
runtime::Duration Client::SinceSend() const { return std::chrono::nanoseconds(monoNanos() - lastSendNano_.load()); }
runtime::Duration Client::SinceReceive() const {
  return std::chrono::nanoseconds(monoNanos() - lastReceiveNano_.load());
}

// Shared by IP packets and pings. The write slot is held across sealing and sending, so packets
// reach the mux in the order they were sealed. A failure midway leaves the earlier packets sent.
Error Client::writeDataPackets(const Context& ctx, std::span<const ByteView> packets, bool compress) {
  std::shared_ptr<DataChannel> data;
  {
    std::lock_guard lk(mu_);
    data = data_;
  }
  if (!data) return Error::New("openvpn data channel is not ready");
  // The one-slot channel works as a lock whose wait can be ended by the context. Filling the slot
  // takes the lock, and a failed wait means it is not held.
  if (writeSem_.Send(0, ctx) != runtime::ChanStatus::Ok) return ctx.Err() ? ctx.Err() : runtime::ErrClosed;
  // Declared after the slot is taken, so it empties the slot just for a caller that filled it.
  struct Unlock {
    runtime::Chan<int>& s;
    ~Unlock() {
      int v;
      s.TryRecv(v);
    }
  } unlock{writeSem_};
  // Lives outside the loop to reuse its storage; packet may point into it until Encrypt has run.
  Bytes framed;
  for (ByteView packet : packets) {
    // The payload is not compressed: one marker byte says so, and a 1,400-byte packet becomes
    // 1,401 bytes before sealing.
    if (compress && config_.LZO()) {
      framed.clear();
      framed.reserve(packet.size() + 1);
      framed.push_back(kLZONoCompress);
      framed.insert(framed.end(), packet.begin(), packet.end());
      packet = framed;
    }
    auto sealed = data->Encrypt(packet);
    if (!sealed) return sealed.error();
    if (Error e = mux_->WritePacket(ctx, *sealed)) return e;
    markSend();
  }
  return {};
}

Error Client::WriteIPPackets(const Context& ctx, std::span<const ByteView> packets) {
  return writeDataPackets(ctx, packets, true);
}
// Sent without the compression marker, since the ping is recognised by its exact payload.
Error Client::WritePing(const Context& ctx) {
  ByteView ping = kPingPayload;
  Error e = writeDataPackets(ctx, {&ping, 1}, false);
  if (!e) ++pingsSent_;
  return e;
}

// Has three outcomes: an error, which ends the caller's read, an empty optional for a packet to
// skip, and a payload to deliver.
Result<std::optional<Bytes>> Client::openDataPacket(DataChannel& data, Bytes& raw) {
  auto payload = data.Decrypt(raw);
  if (!payload) return std::optional<Bytes>();  // forged, damaged or replayed: dropped
  // Marked after decryption succeeded, so forged packets do not make a silent server look alive.
  // Pings do count.
  markReceive();
  if (IsPingPacket(*payload)) return std::optional<Bytes>();
  // The ping test comes first because pings carry no compression marker. An empty payload has
  // nothing to decompress and passes through as it is.
  if (config_.LZO() && !payload->empty()) {
    auto plain = lzo1xDecompressSafe(*payload);
    if (!plain) return plain.error();
    return std::optional<Bytes>(std::move(plain).value());
  }
  return std::optional<Bytes>(std::move(payload).value());
}

Error Client::ReadIPPackets(const Context& ctx, std::vector<Bytes>& out, size_t max) {
  std::shared_ptr<DataChannel> data;
  {
    std::lock_guard lk(mu_);
    data = data_;
  }
  if (!data) return Error::New("openvpn data channel is not ready");
  // The limit counts new packets, not what out already holds: with 2 in out and a max of 5,
  // reading stops at 7. A max of 0 is treated as 1.
  size_t want = out.size() + std::max<size_t>(max, 1);
  size_t first = out.size();
  while (out.size() < want) {
    Bytes raw;
    // Waits until one packet has been added, then takes what is already queued and returns when
    // the queue is empty. A dropped packet adds nothing, so the loop goes back to waiting.
    if (out.size() == first) {
      auto r = mux_->ReadDataPacket(ctx);
      if (!r) return r.error();
      raw = std::move(r).value();
    } else if (!mux_->TryReadDataPacket(raw)) {
      break;
    }
    auto p = openDataPacket(*data, raw);
    if (!p) return p.error();
    if (*p) out.push_back(std::move(**p));
  }
  return {};
}

}  // namespace zantor::transport::openvpn
