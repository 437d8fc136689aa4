/*
 * Opens a CONNECT-IP tunnel over a QUIC connection (ConnectTunnel) or a TLS connection
 * (ConnectTunnelH2) and moves whole IP packets through it. Each dials, sends one CONNECT request,
 * insists on status 200 and returns an IpConn with a closer for the session beneath it. Outgoing
 * packets pass PrepareOutgoing and received ones CheckIncoming; a packet that fails is logged and
 * dropped, and the tunnel lives on. A failed receive closes the connection object, whose closed_
 * flag tells a local close from a tunnel that ended by itself. The TLS half makes the client
 * certificate and compares the server's keys with the configured one.
 */
#include "transport/masque/masque.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>

#include "log/log.h"
#include "platform/h3/client.h"
#include "platform/http/h2.h"
#include "platform/quic/connection.h"
#include "platform/quic/wire.h"
#include "runtime/errorf.h"
#include "runtime/task.h"

namespace zantor::transport::masque {

namespace net = platform::net;
namespace h3 = platform::h3;
namespace h2 = platform::http;
namespace ptls = platform::tls;

// Returned in place of the transport error whenever accessDenied recognises the refusal, in both
// forms of the tunnel.
const std::string kLoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

namespace {

// RFC 9484 capsule types and the setting the service asks for.
constexpr uint64_t kCapsuleDatagram = 0x00;
constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;
constexpr uint64_t kSettingCloudflare = 0x276;
// The MTU the ICMP answer names for a packet too large for a datagram.
constexpr uint16_t kTunnelMTU = 1280;

// The server refused our certificate: TLS alert 49 (access_denied), which
// QUIC carries as the crypto error 0x131.
bool accessDenied(const Error& e) {
  // The refusal has two shapes. On QUIC it is a transport error whose code is 0x100 plus the
  // alert, here 0x100 + 49 = 0x131.
  if (auto d = runtime::As<platform::quic::TransportErrorDetail>(e);
      d && uint64_t(d->code) == 0x100 + ptls::kAlertAccessDenied)
    return true;
  // Where TLS runs directly on a connection, as under HTTP/2, the alert comes as an AlertError
  // with the bare number 49.
  auto alert = runtime::As<ptls::AlertError>(e);
  return alert && alert->alert == ptls::kAlertAccessDenied;
}

Result<platform::url::URL> parseTemplate(const std::string& uriTemplate) {
  // A template with variables asks for IP flow forwarding.
  if (uriTemplate.find('{') != std::string::npos) return Error::New("connect-ip: IP flow forwarding not supported");
  auto u = platform::url::Parse(uriTemplate);
  if (!u) return Error::Wrap(u.error(), "connect-ip: failed to parse URI");
  return u;
}

// A failed receive ends the tunnel: its error says so by its kind, so the
// pumps stop instead of trying again.
Error endedBy(const Error& e) {
  return Error::Wrap(e, "connect-ip: the tunnel ended", uint32_t(runtime::ErrorKind::Closed));
}

// ---------------------------------------------------------------- HTTP/3

class h3IpConn final : public IpConn, public std::enable_shared_from_this<h3IpConn> {
 public:
  // The connection has a context of its own, not the dial's: ReadPacket waits on it, and Close
  // cancels it to wake a blocked reader.
  h3IpConn(h3::RequestStreamPtr s, std::shared_ptr<platform::quic::Connection> qc) : s_(std::move(s)), qc_(std::move(qc)) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // The server's capsules (address assignments, routes) are read and set
  // aside; the end of the request stream ends the tunnel.
  void Start() {
    // The task holds the stream strongly but the connection weakly, so a loop blocked in
    // ReadCapsule doesn't keep an abandoned connection alive. weak_from_this works only once a
    // shared_ptr owns the object, so Start can't be called from the constructor.
    std::weak_ptr<h3IpConn> w = weak_from_this();
    auto s = s_;
    Error e = runtime::Go([w, s] {
      for (;;) {
        auto c = s->ReadCapsule();
        if (!c) break;
        log::Debugln("connect-ip: capsule of type {} ({} bytes) set aside", c->first, c->second.size());
      }
      if (auto self = w.lock()) self->Close();
    });
    // Without the task nobody would notice the end of the request stream, so the tunnel is closed
    // at once.
    if (e) Close();
  }

  Error Close() override {
    // The capsule task, a failing reader and the owner may all call Close; only the first call
    // does the work. closed_ is set before the cancel, so a reader woken by it sees true and
    // reports ErrClosed rather than a tunnel that ended by itself.
    std::call_once(closeOnce_, [this] {
      closed_ = true;
      cancel_();
      s_->QuicStream()->CancelRead(h3::kH3NoError);
      s_->Close();
    });
    return {};
  }

  Result<Bytes> ReadPacket() override {
    for (;;) {
      auto d = s_->ReceiveDatagram(ctx_);
      if (!d) {
        // Read before Close, which sets the flag itself: in the other order every failure would
        // pass for a local close.
        bool was = closed_;
        Close();
        return was ? runtime::ErrClosed : endedBy(d.error());
      }
      platform::quic::Reader r(*d);
      uint64_t contextID = 0;
      // Only context id 0 carries a whole IP packet. A datagram starting 00 45 gives id 0 and a
      // packet starting with 0x45; one with another id, or with no readable id, is skipped without
      // ending the tunnel.
      if (!r.ReadVarint(contextID) || contextID != 0) continue;
      auto rest = r.Rest();
      if (Error e = CheckIncoming(rest)) {
        log::Debugln("dropping proxied packet: {}", e.Text());
        continue;
      }
      return Bytes(rest.begin(), rest.end());
    }
  }

  Result<Bytes> WritePacket(std::span<uint8_t> pkt) override {
    if (closed_) return runtime::ErrClosed;
    // An empty result means there is nothing to hand back, whether the packet was sent or dropped;
    // a non-empty one is the ICMP answer.
    if (Error e = PrepareOutgoing(pkt)) {
      log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", pkt.size(), e.Text());
      return Bytes{};
    }
    Bytes d;
    d.reserve(pkt.size() + 1);
    d.push_back(0);  // context id 0: a whole IP packet
    d.insert(d.end(), pkt.begin(), pkt.end());
    size_t room = qc_->MaxDatagramPayload();
    // An HTTP/3 datagram also starts with the stream id divided by four, as a varint, which must
    // fit too. On stream 0 that is one byte, so a 1280-byte packet needs 1280 + 1 + 1 = 1282 bytes
    // of room; on stream 256 the quarter id is 64 and takes two bytes.
    if (d.size() + platform::quic::VarintLen(s_->StreamID() / 4) > room) return ComposeICMPTooLarge(pkt, kTunnelMTU);
    // closed_ is read again because Close may run on another thread after the check at the top.
    if (Error e = s_->SendDatagram(d)) return closed_ ? runtime::ErrClosed : e;
    return Bytes{};
  }

 private:
  h3::RequestStreamPtr s_;
  std::shared_ptr<platform::quic::Connection> qc_;
  Context ctx_;
  runtime::CancelFunc cancel_;
  std::once_flag closeOnce_;
  // Atomic because the reading and writing sides look at it without a lock.
  std::atomic<bool> closed_{false};
};

// Two address ranges, each as IP version, first address, last address and protocol: all of IPv4 in
// 1 + 4 + 4 + 1 = 10 bytes, then all of IPv6 in 1 + 16 + 16 + 1 = 34, so 44 bytes in all. RFC 9484
// wants the lower IP version first.
Bytes routeAdvertisement() {
  Bytes b;
  b.push_back(4);
  b.insert(b.end(), 4, 0x00);
  b.insert(b.end(), 4, 0xff);
  b.push_back(0);  // every IP protocol
  b.push_back(6);
  b.insert(b.end(), 16, 0x00);
  b.insert(b.end(), 16, 0xff);
  b.push_back(0);
  return b;
}

// An accepted request stream. The status can be anything from 200 to 299, and the caller narrows
// it further.
struct dialed {
  h3::RequestStreamPtr stream;
  int status = 0;
};

// Sends the CONNECT request and waits for its final answer. The stream is closed on each failure
// after it was opened; cc stays open, and closing it is the caller's part.
Result<dialed> dialEx(const Context& ctx, const std::shared_ptr<h3::ClientConn>& cc, const std::string& uriTemplate,
                      const std::string& protocol, const h3::Fields& headers, bool allowNoExtendedConnect) {
  auto u = parseTemplate(uriTemplate);
  if (!u) return u.error();
  // The peer's settings must have arrived before PeerSetting can be judged: until then, a missing
  // value would say nothing about the server.
  if (Error e = cc->WaitSettings(ctx)) return e;
  if (!allowNoExtendedConnect && cc->PeerSetting(h3::kSettingEnableConnectProtocol) == 0)
    return Error::New("connect-ip: server didn't enable Extended CONNECT");
  // Either the final datagram setting or its draft-04 forerunner is enough.
  if (cc->PeerSetting(h3::kSettingH3Datagram) == 0 && cc->PeerSetting(h3::kSettingH3DatagramDraft04) == 0)
    return Error::New("connect-ip: server didn't enable datagrams");
  auto s = cc->OpenRequestStream();
  if (!s) return Error::Wrap(s.error(), "connect-ip: failed to open request stream");
  auto stream = *s;
  std::string path = u->encodedPath.empty() ? "/" : u->encodedPath;
  if (u->hasQuery) path += "?" + u->rawQuery;
  h3::Fields f = {{":method", "CONNECT"},        {":protocol", protocol}, {":scheme", u->scheme.empty() ? "https" : u->scheme},
                  {":path", path},               {":authority", u->hostPort}, {"capsule-protocol", "?1"}};
  // HTTP/3 requires pseudo-headers before regular fields, so the caller's headers go last and must
  // not contain names starting with ':'.
  f.insert(f.end(), headers.begin(), headers.end());
  // WriteHeaders and ReadHeaders take no context, so an ended ctx reaches them by cancelling both
  // directions of the stream.
  auto stop = runtime::AfterFunc(ctx, [stream] {
    stream->QuicStream()->CancelRead(h3::kH3RequestCancelled);
    stream->QuicStream()->CancelWrite(h3::kH3RequestCancelled);
  });
  // Disarms the cancellation on every return. Without it, a dial context that ends after success
  // would tear down the running tunnel.
  struct Stop {
    std::function<bool()> s;
    ~Stop() { s(); }
  } guard{stop};
  if (Error e = stream->WriteHeaders(f)) {
    stream->Close();
    return Error::Wrap(e, "connect-ip: failed to send request");
  }
  for (;;) {
    auto h = stream->ReadHeaders();
    if (!h) {
      stream->Close();
      return Error::Wrap(h.error(), "connect-ip: failed to read response");
    }
    int status = 0;
    for (const auto& fl : *h) {
      // The check for exactly three digits keeps std::stoi from throwing. A value such as "20x"
      // leaves status at 0, which is reported as malformed below.
      if (fl.name == ":status" && fl.value.size() == 3 && std::all_of(fl.value.begin(), fl.value.end(), ::isdigit))
        status = std::stoi(fl.value);
    }
    if (status == 0) {
      stream->Close();
      return Error::New("connect-ip: failed to read response: malformed :status");
    }
    // Interim answers are passed over: a 103 followed by a 200 takes two rounds of the loop.
    if (status < 200) continue;
    if (status > 299) {
      stream->Close();
      return runtime::Errorf("connect-ip: server responded with {}", status);
    }
    return dialed{stream, status};
  }
}

// ---------------------------------------------------------------- HTTP/2

// Capsule heads are read a few bytes at a time: a buffer in front of the
// stream keeps that from costing one stream read each.
class bufferedReader final : public runtime::Reader {
 public:
  explicit bufferedReader(net::ConnPtr c) : c_(std::move(c)) {}
  // With nothing buffered, a request of 16 KiB or more goes straight to the stream, and a smaller
  // one refills the buffer first. A call returns at most what is buffered: with 5 bytes left, a
  // request for 8 gets 5. There is no lock here; h2IpConn calls it under readMu_.
  runtime::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ == end_) {
      if (p.size() >= buf_.size()) return c_->Read(p);
      auto r = c_->Read(buf_);
      if (r.err) return r;
      pos_ = 0;
      end_ = r.n;
    }
    size_t n = std::min(p.size(), end_ - pos_);
    std::copy_n(buf_.begin() + long(pos_), n, p.begin());
    pos_ += n;
    return {n, {}};
  }

 private:
  net::ConnPtr c_;
  Bytes buf_ = Bytes(16 * 1024);
  size_t pos_ = 0, end_ = 0;
};

class h2IpConn final : public IpConn {
 public:
  h2IpConn(std::shared_ptr<h2::H2Stream> s) : s_(std::move(s)), reader_(s_) {}

  Error Close() override {
    // Takes neither mutex: ReadPacket holds readMu_ while it waits and also when it calls Close
    // itself, so locking here would deadlock. As in the HTTP/3 form, closed_ is set before the
    // reset that makes pending calls fail.
    std::call_once(closeOnce_, [this] {
      closed_ = true;
      s_->Reset(runtime::ErrClosed);
    });
    return {};
  }

  Result<Bytes> ReadPacket() override {
    // One capsule can take several reads, so two readers at once would split it between them.
    std::lock_guard lk(readMu_);
    for (;;) {
      auto d = ReceiveDatagramCapsule(reader_);
      if (!d) {
        bool was = closed_;
        Close();
        return was ? runtime::ErrClosed : endedBy(d.error());
      }
      if (Error e = CheckIncoming(*d)) {
        log::Debugln("dropping proxied packet: {}", e.Text());
        continue;
      }
      return d;
    }
  }

  Result<Bytes> WritePacket(std::span<uint8_t> pkt) override {
    if (Error e = PrepareOutgoing(pkt)) {
      log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", pkt.size(), e.Text());
      return Bytes{};
    }
    // The capsule payload is the bare packet, with no context id byte in front, and ReadPacket
    // expects the same. No size limit is checked in this form, so it never returns an ICMP answer.
    Bytes c = h3::EncodeCapsule(kCapsuleDatagram, pkt);
    // Keeps each capsule in one piece on the stream; interleaved writes would make the peer lose
    // the capsule boundaries.
    std::lock_guard lk(writeMu_);
    if (auto w = s_->Write(c); w.err) {
      if (closed_) return runtime::ErrClosed;
      return Error::Wrap(w.err, "connect-ip: failed to send datagram capsule");
    }
    return Bytes{};
  }

 private:
  std::shared_ptr<h2::H2Stream> s_;
  // Must stay declared after s_, since members are initialised in declaration order and the
  // constructor builds it from s_.
  bufferedReader reader_;
  std::mutex readMu_, writeMu_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---------------------------------------------------------------- TLS

Result<std::vector<Bytes>> GenerateCert(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Error::New("x509: out of memory");
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(ASN1_INTEGER_new(), ASN1_INTEGER_free);
  // The chain stops at the first failing step. Signing comes last because the signature covers all
  // the fields set before it; X509_sign returns the signature's length, hence the comparison with
  // 0.
  bool ok = serial && ASN1_INTEGER_set(serial.get(), 0) == 1 && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            X509_set_serialNumber(x.get(), serial.get()) == 1 && X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600) && X509_set_pubkey(x.get(), key) == 1 &&
            X509_sign(x.get(), key, EVP_sha256()) > 0;
  if (!ok) return Error::New("x509: cannot create the certificate: " + ptls::TakeSslErrorText());
  // The first call only measures. The second writes and moves its pointer past the end, so it gets
  // the copy p.
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return Error::New("x509: cannot encode the certificate");
  Bytes der = Bytes(size_t(n));
  uint8_t* p = der.data();
  i2d_X509(x.get(), &p);
  return std::vector<Bytes>{std::move(der)};
}

// Collects an error for each certificate that doesn't match, so one stray certificate fails the
// whole check: a leaf with the wanted key beside an intermediate with another key is refused.
Error CheckServerKeys(const std::vector<ptls::Certificate>& certs, EVP_PKEY* want) {
  std::vector<Error> errs;
  for (const auto& c : certs) {
    // The key is borrowed from the certificate and must not be freed here.
    EVP_PKEY* k = c.Valid() ? X509_get0_pubkey(c.Raw()) : nullptr;
    if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) {
      errs.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
    } else if (EVP_PKEY_eq(k, want) != 1) {
      errs.push_back(ptls::NewCertificateError(
          ptls::CertReason::Invalid,
          "x509: certificate signed by unknown authority (remote endpoint has a different public key than what we "
          "trust)"));
    }
  }
  // With no certificates the loop adds no error, so the empty list has to be refused separately.
  if (certs.empty()) errs.push_back(ptls::NewCertificateError(ptls::CertReason::Invalid, "tls: no server certificate"));
  return runtime::Join(std::move(errs));
}

Result<std::shared_ptr<ptls::Config>> PrepareTlsConfig(std::shared_ptr<EVP_PKEY> key,
                                                       std::shared_ptr<EVP_PKEY> serverKey,
                                                       const std::string& serverName, bool insecure) {
  auto der = GenerateCert(key.get());
  if (!der) return runtime::Errorf("failed to generate cert: {}", der.error().Text());
  auto cert = ptls::Certificate::ParseDER(der->front());
  if (!cert) return runtime::Errorf("failed to generate cert: {}", cert.error().Text());
  auto pair = std::make_shared<ptls::KeyPair>();
  pair->chain = {*cert};
  pair->key = key;
  auto cfg = std::make_shared<ptls::Config>();
  cfg->serverName = serverName;
  cfg->nextProtos = {"h3"};
  // Turns off the ordinary chain and name verification, which leaves verifyConnection below as the
  // check on the server's identity. It is installed only when insecure is false.
  cfg->insecureSkipVerify = true;
  // The callback shares ownership of the pair, so certificate and key live as long as the
  // configuration does.
  cfg->getClientCertificate = [pair]() -> Result<std::shared_ptr<const ptls::KeyPair>> { return pair; };
  if (!insecure) {
    cfg->verifyConnection = [serverKey](const ptls::ConnectionState& st) {
      return CheckServerKeys(st.peerCertificates, serverKey.get());
    };
  }
  return cfg;
}

// ---------------------------------------------------------------- tunnels

Result<Bytes> ReceiveDatagramCapsule(runtime::Reader& r) {
  for (;;) {
    // The whole capsule is consumed before its type is looked at, so skipping one leaves r at the
    // head of the next.
    auto c = h3::ReadCapsuleFrom(r);
    if (!c) return c.error();
    if (c->first == kCapsuleDatagram) return std::move(c->second);
  }
}

Result<Tunnel> ConnectTunnel(const Context& ctx, std::shared_ptr<platform::quic::Connection> conn,
                             const std::string& uriTemplate) {
  h3::ClientOptions o;
  o.enableDatagrams = true;
  o.extraSettings = {{kSettingCloudflare, 1}};
  auto cc = h3::ClientConn::New(conn, o);
  if (!cc) {
    // No HTTP/3 client exists yet to close the connection, so it is closed directly; later
    // failures go through closer.
    conn->CloseWithError(h3::kH3NoError, "");
    return runtime::Errorf("failed to dial connect-ip: {}", cc.error().Text());
  }
  auto client = *cc;
  auto closer = [client] { client->Close(); };
  auto d = dialEx(ctx, client, uriTemplate, "cf-connect-ip", {{"user-agent", ""}}, true);
  if (!d) {
    closer();
    // In TLS 1.3 the client finishes its handshake before the server judges the client
    // certificate, so a refusal can surface as late as the wait for settings or the response.
    if (accessDenied(d.error())) return Error::New(kLoginFailed);
    return runtime::Errorf("failed to dial connect-ip: {}", d.error().Text());
  }
  auto ip = std::make_shared<h3IpConn>(d->stream, conn);
  if (Error e = d->stream->WriteCapsule(kCapsuleRouteAdvertisement, routeAdvertisement())) {
    ip->Close();
    closer();
    return e;
  }
  // dialEx lets any 2xx through, but only 200 makes a tunnel: a 204 ends here.
  if (d->status != 200) {
    ip->Close();
    closer();
    return runtime::Errorf("failed to dial connect-ip: {}", d->status);
  }
  // Started only after the last check, so each failure path above closes a connection that has no
  // background task.
  ip->Start();
  return Tunnel{ip, closer};
}

Result<Tunnel> ConnectTunnelH2(const Context& ctx, const DialTLSFunc& dial, const std::string& uriTemplate) {
  // Parsed before dialling, so a bad template costs no connection.
  auto u = parseTemplate(uriTemplate);
  if (!u) return runtime::Wrapf(u.error(), "failed to dial connect-ip over HTTP/2");
  auto conn = dial(ctx);
  if (!conn) {
    if (accessDenied(conn.error())) return Error::New(kLoginFailed);
    return Error::Wrap(conn.error(), "connect-ip: failed to create client connection");
  }
  h2::H2SessionOptions so;
  // 4 << 20 is 4 MiB for the stream and 16 << 20 is 16 MiB for the connection. HTTP/2 starts with
  // windows of 65,535 bytes, which would cap the data in flight on a slow path.
  so.streamWindow = 4 << 20;
  so.connWindow = 16 << 20;
  so.readIdleTimeout = std::chrono::seconds(30);
  so.closeWhenIdle = true;
  auto session = h2::H2Session::New(*conn, so);
  if (!session) return Error::Wrap(session.error(), "connect-ip: failed to create client connection");
  auto s = *session;
  // The tunnel's owner frees the connection: the session's reader is gone
  // once the closer returns.
  auto closer = [s] {
    s->Close(runtime::ErrClosed);
    s->Wait();
  };
  if (!s->TryReserve()) {
    closer();
    // The session may have no error of its own to report, in which case ErrClosed stands in.
    return Error::Wrap(s->Err() ? s->Err() : runtime::ErrClosed, "connect-ip: failed to reserve client connection");
  }
  h2::H2Request req;
  // A plain HTTP/2 CONNECT carries neither :scheme nor :path, so only the authority of the
  // template is used.
  req.fields = {{":method", "CONNECT"},
                {":authority", AuthorityFromURL(*u)},
                {"user-agent", ""},
                {"cf-connect-proto", "cf-connect-ip"},
                {"pq-enabled", "false"}};
  req.streamBody = true;
  // Shuts the session down and then translates the error, so the failure paths that use it need no
  // closer call of their own.
  auto fail = [&](const Error& e) -> Error {
    closer();
    if (accessDenied(e)) return Error::New(kLoginFailed);
    return runtime::Wrapf(e, "failed to dial connect-ip over HTTP/2");
  };
  // The request lives in a context of its own, so the tunnel outlives the
  // dial's context; until the answer, an ended ctx still cancels it.
  auto st = s->Open(runtime::Background(), std::move(req));
  if (!st) return fail(Error::Wrap(st.error(), "connect-ip: failed to send request"));
  auto stream = *st;
  auto stop = runtime::AfterFunc(ctx, [stream, ctx] { stream->Reset(ctx.Err()); });
  auto head = stream->ReadResponse();
  // Disarmed as soon as the answer is in; otherwise the dial context ending later would reset the
  // live tunnel's stream.
  stop();
  if (!head) return fail(Error::Wrap(head.error(), "connect-ip: failed to send request"));
  if (head->status < 200 || head->status > 299) {
    stream->Close();
    return fail(runtime::Errorf("connect-ip: server responded with {}", head->status));
  }
  if (head->status != 200) {
    stream->Close();
    closer();
    return runtime::Errorf("failed to dial connect-ip: {}", head->status);
  }
  // Closing the returned connection resets only its stream. The session beneath it is shut down by
  // the closer, so the owner has to call both.
  return Tunnel{std::make_shared<h2IpConn>(stream), closer};
}

}  // namespace zantor::transport::masque
