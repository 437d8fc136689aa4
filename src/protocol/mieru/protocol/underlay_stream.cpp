/*
 * Carries sessions over one stream connection as encrypted segments laid end to end. RunEventLoop
 * reads a segment at a time with readOneSegment and hands it to deliver, while writeOneSegment
 * seals and sends under sendMutex_. The receive cipher recv_ is made at the first read and the
 * send cipher send_ at the first write; both then depend on the order of the bytes, so segments
 * must be opened and sealed in stream order. On a server the first segment also tells which user
 * is calling, and send_ is cloned from recv_, so a server must read before it can write. A
 * maintenance task beside the loop removes finished sessions and closes a server connection left
 * empty, with closeMutex_ keeping new sessions from racing a close.
 */
#include "protocol/mieru/protocol/underlay_stream.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "protocol/mieru/log/log.h"
#include "protocol/mieru/metrics/metrics.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/replay/replay.h"
#include "protocol/mieru/rng/rng.h"
#include "runtime/errorf.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace zantor::protocol::mieru::protocol {

using runtime::Error;
using runtime::Errorf;
using stderror::ErrorType;
using stderror::Typed;

namespace {
constexpr size_t kNonceLen = cipher::kDefaultNonceSize;
constexpr size_t kSealedMetaLen = kMetadataLen + cipher::kDefaultOverhead;  // 48
}  // namespace

// A client passes the user's cipher as block; a server passes none, since its cipher is known only
// after the first segment has been read.
StreamUnderlay::StreamUnderlay(net::ConnPtr conn, bool isClient, int mtu, cipher::BlockCipherPtr block,
                               std::shared_ptr<const appctl::TrafficPattern> pattern)
    : baseUnderlay(isClient, mtu, std::move(pattern)), conn_(std::move(conn)), block_(std::move(block)) {}

std::shared_ptr<StreamUnderlay> StreamUnderlay::NewServerStreamUnderlay(
    net::ConnPtr conn, int mtu, std::shared_ptr<const appctl::TrafficPattern> pattern,
    std::shared_ptr<Registry> users) {
  auto u = std::make_shared<StreamUnderlay>(std::move(conn), false, mtu, nullptr, std::move(pattern));
  u->serverUsers_ = std::move(users);
  // The source address is taken once here, from u->conn_ because conn has already been moved from.
  // It goes to the registry's user search at the first read.
  u->serverUserSource_ = SourceFromAddr(u->conn_->RemoteAddr());
  return u;
}

// A policy on the segment itself wins: the open request that authenticates the connection is
// delivered before commitServerUserAuthentication stores its policy. Later requests carry none and
// get the stored one.
std::shared_ptr<const Policy> StreamUnderlay::policyForNewSession(const segment& openRequest) {
  if (openRequest.serverUserPolicy) return openRequest.serverUserPolicy;
  std::lock_guard lk(policyMu_);
  return serverUserPolicy_;
}

// Called after an open request has been delivered without error, so a refused request leaves the
// stored policy as it was. Segments after the first carry no authentication and return at once.
void StreamUnderlay::commitServerUserAuthentication(const segment& s) {
  if (!s.serverUserAuthentication) return;
  {
    std::lock_guard lk(policyMu_);
    serverUserPolicy_ = std::make_shared<const Policy>(s.serverUserAuthentication->policy);
  }
  // Runs after the block above has released policyMu_, so recording does not hold up
  // policyForNewSession.
  s.serverUserAuthentication->recordAuthenticated();
}

// Finds the user whose key opens the first bytes and adopts that cipher as recv_. It works once
// per connection; a second call is an error, because replacing recv_ would lose its place in the
// stream.
runtime::Result<Bytes> StreamUnderlay::serverInitRecvBlockCipherAndDecryptMetadata(std::span<const uint8_t> first,
                                                                                    Authentication& auth) {
  if (recv_) return Error::New("recv cipher is already set");
  if (!serverUsers_) return Error::New("server user registry is nil");
  auto found = serverUsers_->Discover(first, true, serverUserSource_, auth);
  if (!found) return found.error();
  recv_ = found->cipher;
  if (trafficPattern_ && trafficPattern_->nonce) recv_->SetNoncePattern(&*trafficPattern_->nonce);
  // The mode must be on before the Decrypt below. That call takes the nonce from the first bytes,
  // and the segments after them, which carry no nonce, continue from the state it leaves.
  recv_->SetImplicitNonceMode(true);
  auto meta = recv_->Decrypt(first);
  if (!meta) {
    // Undo both results, so a failure leaves neither a cipher that would make the next read look
    // like a later one nor a half-used authentication.
    recv_.reset();
    auth = Authentication{};
    return Error::Wrap(meta.error(), "stateful Decrypt() failed");
  }
  return meta;
}

// Measures idleness across maintenance passes: the first pass that finds no session notes the
// time, and a later one compares. With a limit of 60 s and a first empty pass at 100 s, the
// connection closes at the first pass from 160 s on. The lock is held from the count to the close,
// so AddSession cannot slip a session in between.
void StreamUnderlay::closeIdleServer(runtime::TimePoint now) {
  if (isClient_) return;
  std::lock_guard lk(closeMutex_);
  if (done_->Fired()) return;
  if (SessionCount() > 0) {
    idleSince_ = {};
    return;
  }
  if (idleSince_ == runtime::TimePoint{}) {
    idleSince_ = now;
    return;
  }
  // A zero serverIdleTimeout_ means that no override is set and the common default applies.
  const runtime::Duration limit =
      serverIdleTimeout_.count() != 0 ? serverIdleTimeout_ : runtime::Duration(idleUnderlayTimeout());
  if (now - idleSince_ >= limit) {
    log::Debugf("Closing empty {} after {} s idle", String(),
                std::chrono::duration_cast<std::chrono::seconds>(now - idleSince_).count());
    // closeMutex_ is already held here, so this must not go through Close, which takes it again.
    closeLocked();
  }
}

runtime::Result<std::shared_ptr<StreamUnderlay>> StreamUnderlay::NewStreamUnderlay(
    const runtime::Context& ctx, apis::common::Dialer& dialer, apis::common::DNSResolver& resolver,
    const apis::common::ClientDNSConfig* dnsConfig, std::string_view network, std::string_view addr, int mtu,
    cipher::BlockCipherPtr block, std::shared_ptr<const appctl::TrafficPattern> pattern) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Errorf("network {} is not supported by stream underlay", network);
  // Only the first segment in each direction carries a nonce, so the cipher has to keep state to
  // open the ones after it. Checked before dialing, so a wrong cipher costs no connection.
  if (!block || block->IsStateless()) return Error::New("stream underlay block cipher must be stateful");
  std::string target(addr);
  // The name is resolved here unless the DNS settings leave that to the dialer; without settings
  // it is resolved here too.
  if (dnsConfig == nullptr || !dnsConfig->BypassDialerDNS) {
    auto r = apis::common::ResolveTCPAddr(ctx, resolver, network, addr);
    if (!r) return Error::Wrap(r.error(), "ResolveTCPAddr() failed");
    target = r->String();
  }
  auto c = dialer.DialContext(ctx, network, target);
  if (!c) return Error::Wrap(c.error(), "DialContext() failed");
  return std::make_shared<StreamUnderlay>(std::move(*c), true, mtu, std::move(block), std::move(pattern));
}

std::string StreamUnderlay::String() const {
  if (!conn_) return "StreamUnderlay{}";
  return fmt::format("StreamUnderlay{{local={}, remote={}, mtu={}}}", LocalAddr().String(), RemoteAddr().String(),
                     mtu_);
}

net::Addr StreamUnderlay::LocalAddr() const {
  return conn_ ? conn_->LocalAddr() : net::Addr{};
}

net::Addr StreamUnderlay::RemoteAddr() const {
  return conn_ ? conn_->RemoteAddr() : net::Addr{};
}

// The done_ check and the insertion share closeMutex_ with closeLocked, so a session is not added
// to an underlay that has finished closing. Clearing idleSince_ makes a later empty period count
// from its own start.
Error StreamUnderlay::AddSession(const SessionPtr& s, const net::Addr& remote) {
  std::lock_guard lk(closeMutex_);
  if (done_->Fired()) return errClosedPipe();
  if (Error e = addSessionBase(s, remote)) return e;
  idleSince_ = {};
  return startSession(s, net::Addr{}, TransportProtocol::TCPTransport);
}

Error StreamUnderlay::Close() {
  std::lock_guard lk(closeMutex_);
  return closeLocked();
}

// The caller holds closeMutex_. A repeated close returns no error, and a failure to close the
// connection is returned only after the base and the sessions have been dealt with.
Error StreamUnderlay::closeLocked() {
  if (done_->Fired()) return {};
  log::Debugf("Closing {}", String());
  Error err = conn_ ? conn_->Close() : Error{};
  closeBase();
  cleanSessions();
  return err;
}

// The peer argument is ignored, as the connection has one peer. sendMutex_ is held from sealing to
// writing: the bytes must leave in the order in which the cipher sealed them, or the peer cannot
// open them. The metadata's payloadLen must match the payload, since the reader takes its byte
// counts from there.
Error StreamUnderlay::writeOneSegment(segment& s, const net::Addr*) {
  if (!s.meta) return stderror::NullPointer;
  std::lock_guard lk(sendMutex_);
  const bool first = !send_;
  if (first) {
    if (isClient_) {
      send_ = block_->Clone();
    } else {
      // Without a first segment read there is no known user, and so no key to answer with.
      if (!recv_) return Error::Wrap(Error::New("recv cipher is nil"), "maybeInitSendBlockCipher() failed");
      send_ = recv_->Clone();
      // The clone comes from the receiving side, but sending needs a nonce of its own, for which
      // the first buffer leaves room. The mode is switched off and on again before anything is
      // sealed.
      send_->SetImplicitNonceMode(false);
      send_->SetImplicitNonceMode(true);
    }
  }
  const size_t nonceLen = first ? kNonceLen : 0;
  const auto& traffic = metrics::Traffic();
  // Seals plain into buf from offset at and returns the bytes written, nonce included on the first
  // call; callers advance by that count. Calls must follow the order in which the peer opens:
  // metadata, then payload.
  auto sealInto = [&](Bytes& buf, size_t at, std::span<const uint8_t> plain) -> runtime::Result<size_t> {
    auto n = send_->Encrypt(std::span(buf).subspan(at), plain);
    if (!n) return Error::Wrap(n.error(), "Encrypt() failed");
    return *n;
  };

  if (auto* ss = dynamic_cast<sessionStruct*>(s.meta.get())) {
    const int limit = maxPaddingSizeWithTrafficPattern(mtu_, kTransportTCP, ss->payloadLen, 0, trafficPattern_.get(), 1);
    auto opts = buildRecommendedPaddingOpts(limit, ss->payloadLen + 64, send_->BlockContext().UserName);
    Bytes suffix = newPadding(opts.maxLen, opts.ascii ? &*opts.ascii : nullptr, opts.entropy ? &*opts.entropy : nullptr);
    // Must be set before Marshal, because the peer learns from the sealed metadata how much
    // padding to skip. The field is one byte, so the padding may not exceed 255 bytes.
    ss->suffixLen = static_cast<uint8_t>(suffix.size());
    if (log::TraceEnabled()) log::Tracef("{} is sending {}", String(), s.String());
    const size_t payloadRegion = ss->payloadLen > 0 ? s.payload.size() + cipher::kDefaultOverhead : 0;
    // A 2-byte payload with a 9-byte suffix takes 48 + 18 + 9 = 75 bytes, or 99 when this is the
    // first write and 24 bytes of nonce lead.
    Bytes buf(nonceLen + kSealedMetaLen + payloadRegion + suffix.size());
    auto meta = ss->Marshal();
    auto n = sealInto(buf, 0, meta);
    if (!n) return n.error();
    size_t at = *n;
    if (payloadRegion > 0) {
      auto p = sealInto(buf, at, s.payload);
      if (!p) return p.error();
      at += *p;
    }
    std::copy(suffix.begin(), suffix.end(), buf.begin() + static_cast<ptrdiff_t>(at));
    // Session segments may be cut into several writes; data and ack segments below go out in one.
    if (Error e = writeWithPossibleFragment(buf)) return e;
    outBytes_ += static_cast<int64_t>(buf.size());
    (isClient_ ? traffic.UploadBytes : traffic.DownloadBytes)->Add(static_cast<int64_t>(buf.size()));
    traffic.OutputPaddingBytes->Add(static_cast<int64_t>(suffix.size()));
    return {};
  }

  auto* d = dynamic_cast<dataAckStruct*>(s.meta.get());
  if (d == nullptr) return stderror::InvalidArgument;
  const bool le = isLowEntropyProtocol(static_cast<uint8_t>(d->base.protocol));
  if (le) {
    // Settles the length fields for the encoded form, so it has to come before the padding limits
    // and Marshal, which both use them.
    if (Error e = prepareLowEntropyDataAckForSend(d, s.payload.size()))
      return Error::Wrap(e, "prepare low entropy payload failed");
  }
  const int prefixMax = maxPaddingSizeWithTrafficPattern(mtu_, kTransportTCP, d->payloadLen, 0, trafficPattern_.get(), 0);
  asciiPaddingOpts plain{0};
  Bytes prefix = newPadding(prefixMax, &plain, nullptr);
  // The prefix's size goes into the suffix's limit, so the two paddings are fitted together; the
  // prefix must therefore be made first.
  const int suffixMax = maxPaddingSizeWithTrafficPattern(mtu_, kTransportTCP, d->payloadLen,
                                                         static_cast<int>(prefix.size()), trafficPattern_.get(), 1);
  Bytes suffix = newPadding(suffixMax, &plain, nullptr);
  d->prefixLen = static_cast<uint8_t>(prefix.size());
  d->suffixLen = static_cast<uint8_t>(suffix.size());
  if (log::TraceEnabled()) log::Tracef("{} is sending {}", String(), s.String());

  auto meta = d->Marshal();
  Bytes head(nonceLen + kSealedMetaLen);
  // Metadata is sealed before the payload even though the prefix lies between them on the wire.
  // Padding is copied in unsealed and does not move the cipher's state.
  auto n = sealInto(head, 0, meta);
  if (!n) return n.error();
  Bytes region;
  // A segment with no payload, such as a bare ack, seals nothing here; the reader likewise skips
  // the payload when payloadLen is 0.
  if (d->payloadLen > 0 || !s.payload.empty()) {
    Bytes sealed(s.payload.size() + cipher::kDefaultOverhead);
    auto p = sealInto(sealed, 0, s.payload);
    if (!p) return p.error();
    if (le) {
      // The encoding works on the sealed bytes, so the reader has to decode before it decrypts.
      auto enc = encodeLowEntropyEncryptedPayload(sealed, d);
      if (!enc) return Error::Wrap(enc.error(), "encode low entropy payload failed");
      region = std::move(*enc);
    } else {
      region = std::move(sealed);
    }
  }
  // This order, metadata, prefix, payload, suffix, is the one readDataAckSegment consumes.
  Bytes buf;
  buf.reserve(head.size() + prefix.size() + region.size() + suffix.size());
  buf.insert(buf.end(), head.begin(), head.end());
  buf.insert(buf.end(), prefix.begin(), prefix.end());
  buf.insert(buf.end(), region.begin(), region.end());
  buf.insert(buf.end(), suffix.begin(), suffix.end());
  auto w = conn_->Write(buf);
  if (w.err) return Error::Wrap(w.err, "Write() failed");
  outBytes_ += static_cast<int64_t>(buf.size());
  (isClient_ ? traffic.UploadBytes : traffic.DownloadBytes)->Add(static_cast<int64_t>(buf.size()));
  traffic.OutputPaddingBytes->Add(static_cast<int64_t>(prefix.size() + suffix.size()));
  // Counts what the encoding added: a payloadLen of 150 with an extracted length of 100 adds 50.
  if (le) traffic.OutputLowEntropyPaddingBytes->Add(int64_t{d->payloadLen} - d->extractedPayloadLen);
  return {};
}

// Writes b whole, or in pieces of random size when the traffic pattern turns fragmenting on. The
// pieces are consecutive, so the peer reads the same stream either way.
Error StreamUnderlay::writeWithPossibleFragment(std::span<const uint8_t> b) {
  const bool on = trafficPattern_ && trafficPattern_->tcpFragment && trafficPattern_->tcpFragment->enable.value_or(false);
  if (!on) {
    auto w = conn_->Write(b);
    if (w.err) return Error::Wrap(w.err, "Write() failed");
    return {};
  }
  const int32_t maxSleep = trafficPattern_->tcpFragment->maxSleepMs.value_or(0);
  const size_t L = b.size();
  const size_t s = static_cast<size_t>(std::sqrt(static_cast<double>(L)));
  // The larger value keeps M above s, so the random range M - s is at least 1. For 100 bytes, s is
  // 10 and M is 50: a piece is 11 bytes plus a draw from Uniform(40). For 4 bytes, s is 2 and L /
  // 2 is also 2, so M becomes 3.
  const size_t M = std::max(L / 2, s + 1);
  size_t off = 0;
  while (off < L) {
    const size_t r = static_cast<size_t>(rng::Uniform(M - s));
    const size_t n = std::min(L - off, s + 1 + r);
    auto w = conn_->Write(b.subspan(off, n));
    if (w.err) return Error::Wrap(w.err, "Write() failed");
    off += n;
    // The pause also follows the last piece, and writeOneSegment still holds sendMutex_ meanwhile,
    // so other writers on this connection wait through it.
    if (maxSleep > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(rng::Uniform(static_cast<uint64_t>(maxSleep) + 1)));
  }
  return {};
}

void StreamUnderlay::countIn(size_t n) {
  inBytes_ += static_cast<int64_t>(n);
  const auto& traffic = metrics::Traffic();
  (isClient_ ? traffic.DownloadBytes : traffic.UploadBytes)->Add(static_cast<int64_t>(n));
}

// For bytes inside a segment. A timeout here is an error, unlike one before a segment starts: part
// of the segment is already consumed and the place in the stream is lost.
Error StreamUnderlay::readExact(std::span<uint8_t> b, const char* what) {
  auto r = runtime::ReadFull(*conn_, b);
  if (r.err) return Typed(Errorf("{}: read {} bytes from StreamUnderlay failed: {}", what, b.size(), r.err.Text()),
                          ErrorType::NETWORK_ERROR);
  countIn(b.size());
  return {};
}

// Opens a payload with recv_, so it must follow the opening of its own metadata and come before
// the next segment's. A repeat seen by a server is only counted here, not refused.
runtime::Result<Bytes> StreamUnderlay::openPayload(std::span<const uint8_t> sealed) {
  if (!isClient_ && replayCacheTCP()->IsDuplicate(sealed.first(std::min<size_t>(16, sealed.size())), ""))
    replay::Metrics().KnownSession->Add(1);
  const auto& cm = cipher::ClientMetrics();
  const auto& sm = cipher::ServerMetrics();
  (isClient_ ? cm.DirectDecrypt : sm.DirectDecrypt)->Add(1);
  auto plain = recv_->Decrypt(sealed);
  if (!plain) {
    (isClient_ ? cm.FailedDirectDecrypt : sm.FailedDirectDecrypt)->Add(1);
    return Typed(Error::Wrap(plain.error(), "Decrypt() failed"), ErrorType::CRYPTO_ERROR);
  }
  return plain;
}

// Reads one segment, or returns an empty pointer when the timeout passes before its first byte.
// One deadline covers the whole segment, metadata to suffix, and is not renewed between its parts.
runtime::Result<segmentPtr> StreamUnderlay::readOneSegment() {
  conn_->SetReadDeadline(runtime::DeadlineAfter(underlayReadTimeout()));
  // Clears the deadline on whichever path returns, so it does not carry over to later reads.
  struct clearDeadline {
    net::Conn& c;
    ~clearDeadline() { c.SetReadDeadline(runtime::kNoDeadline); }
  } clear{*conn_};

  const bool firstRead = !recv_;
  // The first segment brings its nonce, 24 + 48 = 72 bytes; later ones start with the 48 bytes of
  // sealed metadata.
  const size_t n = firstRead ? kNonceLen + kSealedMetaLen : kSealedMetaLen;
  Bytes head(n);
  auto r = runtime::ReadFull(*conn_, head);
  if (r.err) {
    // Quiet only if nothing arrived. recv_ is still untouched at this point, so a retry of the
    // first read again expects the nonce.
    if (r.err.IsTimeout() && r.n == 0) return segmentPtr{};
    return Typed(Errorf("metadata: read {} bytes from StreamUnderlay failed: {}", n, r.err.Text()),
                 ErrorType::NETWORK_ERROR);
  }
  countIn(n);
  // Only a server acts on a repeat, so only a server records what it
  // receives: the cache is sized for all of a server's connections, and on
  // a client one peer could fill it with segments that cost it nothing.
  const bool dup = !isClient_ && replayCacheTCP()->IsDuplicate(std::span(head).first(16), "");
  // On later segments a repeat is just counted; only on the first does it end the connection,
  // below.
  if (dup) (firstRead ? replay::Metrics().NewSession : replay::Metrics().KnownSession)->Add(1);
  std::shared_ptr<Authentication> auth;
  runtime::Result<Bytes> meta = Bytes{};
  if (firstRead && !isClient_) {
    const auto& sm = cipher::ServerMetrics();
    sm.IterateDecrypt->Add(1);
    auth = std::make_shared<Authentication>();
    meta = serverInitRecvBlockCipherAndDecryptMetadata(head, *auth);
    if (!meta) {
      sm.FailedIterateDecrypt->Add(1);
      if (dup) return Typed(Errorf("found possible replay attack in {}", String()), ErrorType::REPLAY_ERROR);
      return Typed(meta.error(), ErrorType::CRYPTO_ERROR);
    }
    // The bytes open correctly but were seen before, so the connection ends here, before any
    // session learns of the segment.
    if (dup) {
      replay::Metrics().NewSessionDecrypted->Add(1);
      return Typed(Errorf("found possible replay attack with payload decrypted in {}", String()),
                   ErrorType::REPLAY_ERROR);
    }
  } else {
    // A clone, because writeOneSegment clones block_ for sending as well, and each direction moves
    // its own nonce state forward.
    if (firstRead) recv_ = block_->Clone();
    const auto& cm = cipher::ClientMetrics();
    const auto& sm = cipher::ServerMetrics();
    (isClient_ ? cm.DirectDecrypt : sm.DirectDecrypt)->Add(1);
    meta = recv_->Decrypt(head);
    if (!meta) {
      (isClient_ ? cm.FailedDirectDecrypt : sm.FailedDirectDecrypt)->Add(1);
      return Typed(Error::Wrap(meta.error(), "Decrypt() failed"), ErrorType::CRYPTO_ERROR);
    }
  }
  if (meta->size() != kMetadataLen)
    return Typed(Errorf("decrypted metadata size {} is unexpected", meta->size()), ErrorType::PROTOCOL_ERROR);
  // The first metadata byte selects the layout: 2 to 5 are session segments, 6 to 11 data and
  // acks. The size check above makes the index valid.
  const uint8_t t = (*meta)[0];
  runtime::Result<segmentPtr> seg = segmentPtr{};
  if (t >= 2 && t <= 5) {
    auto m = std::make_unique<sessionStruct>();
    if (Error e = m->Unmarshal(*meta))
      return Typed(Error::Wrap(e, "Unmarshal() to sessionStruct failed"), ErrorType::PROTOCOL_ERROR);
    seg = readSessionSegment(std::move(m));
  } else if (t >= 6 && t <= 11) {
    auto m = std::make_unique<dataAckStruct>();
    if (Error e = m->Unmarshal(*meta))
      return Typed(Error::Wrap(e, "Unmarshal() to dataAckStruct failed"), ErrorType::PROTOCOL_ERROR);
    seg = readDataAckSegment(std::move(m));
  } else {
    return Typed(Errorf("unable to handle unknown protocol {}", t), ErrorType::PROTOCOL_ERROR);
  }
  // auth is set only on a server's first read, so just that segment carries a policy and an
  // authentication for the event loop to commit.
  if (seg && *seg && auth && auth->Valid()) {
    (*seg)->serverUserPolicy = std::make_shared<const Policy>(auth->policy);
    (*seg)->serverUserAuthentication = auth;
  }
  return seg;
}

runtime::Result<segmentPtr> StreamUnderlay::readSessionSegment(std::unique_ptr<sessionStruct> m) {
  auto seg = std::make_shared<segment>();
  if (m->payloadLen > 0) {
    // The length in the metadata leaves out the cipher's overhead: a payloadLen of 2 means 18
    // bytes to read.
    Bytes sealed(size_t{m->payloadLen} + cipher::kDefaultOverhead);
    if (Error e = readExact(sealed, "payload")) return e;
    auto plain = openPayload(sealed);
    if (!plain) return plain.error();
    seg->payload = std::move(*plain);
  }
  // Padding is read and thrown away; left in the stream, it would be taken for the next segment's
  // metadata.
  if (m->suffixLen > 0) {
    Bytes pad(m->suffixLen);
    if (Error e = readExact(pad, "padding")) return e;
  }
  seg->meta = std::move(m);
  seg->transport = TransportProtocol::TCPTransport;
  // The segment shares the live receive cipher, not a clone of it.
  seg->block = recv_;
  return seg;
}

runtime::Result<segmentPtr> StreamUnderlay::readDataAckSegment(std::unique_ptr<dataAckStruct> m) {
  auto seg = std::make_shared<segment>();
  if (m->prefixLen > 0) {
    Bytes pad(m->prefixLen);
    if (Error e = readExact(pad, "padding")) return e;
  }
  if (m->payloadLen > 0) {
    // For the low-entropy form payloadLen is the encoded length, so this takes the whole encoded
    // region, and decoding then gives back the sealed bytes that openPayload needs.
    Bytes region(size_t{m->payloadLen} + cipher::kDefaultOverhead);
    if (Error e = readExact(region, "payload")) return e;
    if (isLowEntropyProtocol(static_cast<uint8_t>(m->base.protocol))) {
      auto dec = decodeLowEntropyEncryptedPayload(region, m.get());
      if (!dec) return Typed(Error::Wrap(dec.error(), "decode low entropy payload failed"), ErrorType::PROTOCOL_ERROR);
      region = std::move(*dec);
    }
    auto plain = openPayload(region);
    if (!plain) return plain.error();
    seg->payload = std::move(*plain);
  }
  if (m->suffixLen > 0) {
    Bytes pad(m->suffixLen);
    if (Error e = readExact(pad, "padding")) return e;
  }
  seg->meta = std::move(m);
  seg->transport = TransportProtocol::TCPTransport;
  seg->block = recv_;
  return seg;
}

// Goes on reading and discarding after a failed decryption or a repeat, until a random byte count,
// a random deadline or a read error, so the connection does not close at the very moment the check
// fails. The deadline is set once for the whole drain.
void StreamUnderlay::drainAfterError() {
  const int64_t ms = 1000 + rng::FixedIntVH(50000) + rng::Intn(9000);
  conn_->SetReadDeadline(runtime::DeadlineAfter(std::chrono::milliseconds(ms)));
  const size_t B = size_t{1} << (12 + rng::FixedIntVH(4));
  // The count must not exceed the buffer, or the loop would read into an empty span. With
  // exclusive bounds and a 4096-byte buffer the largest sum is 3841 + 255 = 4096.
  const size_t t = static_cast<size_t>(rng::Intn(static_cast<int64_t>(B) - 254) + rng::FixedIntVH(256));
  if (t == 0) return;
  Bytes buf(B);
  size_t got = 0;
  while (got < t) {
    auto r = conn_->Read(std::span(buf).subspan(got));
    got += r.n;
    if (r.err) {
      log::Debugf("{} read after stream error failed to complete: {}", String(), r.err.Text());
      return;
    }
  }
  log::Debugf("{} read at least {} bytes after stream error", String(), got);
}

// Wakes at the clean interval until the context ends or the underlay closes. The result is the
// signal's index: 0 for the context, 1 for done_, and anything else means the interval passed.
void StreamUnderlay::runMaintenance(runtime::Context ctx) {
  while (true) {
    runtime::SignalPtr sigs[] = {ctx.Done(), done_};
    const int which = runtime::WaitAny(sigs, runtime::DeadlineAfter(kSessionCleanInterval));
    if (which == 0) {
      Close();
      return;
    }
    if (which == 1) return;
    // Runs before the idle check, so sessions removed in this pass already count as gone.
    cleanSessions();
    closeIdleServer(runtime::Now());
  }
}

Error StreamUnderlay::RunEventLoop(const runtime::Context& parent) {
  if (!conn_) return stderror::NullPointer;
  auto [ctx, cancel] = runtime::WithCancel(parent);
  runtime::WaitGroup maint;
  maint.Add(1);
  auto self = shared_from_this();
  // The task holds self, which keeps the underlay alive, but refers to maint on this function's
  // stack. RunEventLoop must therefore not return before the task has called Done.
  if (Error e = runtime::Go([self, ctx = ctx, &maint] {
        self->runMaintenance(ctx);
        maint.Done();
      })) {
    // Without its maintenance closed sessions would stay in the table and
    // an idle underlay would never close: the underlay ends instead.
    conn_->Close();
    cancel();
    return Error::Wrap(e, "cannot start the underlay's maintenance");
  }
  // Declared only once the task is running: on the failure path above nothing would call Done and
  // Wait would not return. Cancelling comes before waiting because the task ends on its signals.
  struct leave {
    StreamUnderlay& u;
    runtime::CancelFunc& cancel;
    runtime::WaitGroup& wg;
    ~leave() {
      u.conn_->Close();
      cancel();
      wg.Wait();
    }
  } onExit{*this, cancel, maint};

  while (true) {
    if (ctx.Done()->Fired() || done_->Fired()) {
      cleanSessions();
      return {};
    }
    auto seg = readOneSegment();
    if (!seg) {
      // A read that fails after the underlay was closed is the normal end of the loop, not an
      // error.
      if (done_->Fired()) {
        cleanSessions();
        return {};
      }
      const auto type = stderror::TypeOf(seg.error());
      if (type == ErrorType::CRYPTO_ERROR || type == ErrorType::REPLAY_ERROR) drainAfterError();
      return Error::Wrap(seg.error(), "readOneSegment() failed");
    }
    // Nothing arrived in time; go round again so that the signals are checked.
    if (!*seg) continue;
    if (log::TraceEnabled()) log::Tracef("{} received {}", String(), (*seg)->String());
    if ((*seg)->serverUserAuthentication && (*seg)->serverUserAuthentication->Valid()) {
      if (Error e = validateNewServerSessionSegment(seg->get())) return Typed(Error::New(e.Text()), ErrorType::PROTOCOL_ERROR);
    }
    bool unknown = false;
    Error err = deliver(*seg, net::Addr{}, unknown);
    // Commit only after deliver has accepted the request, so a refused one neither sets the
    // connection's policy nor is recorded as authenticated.
    if (!err && (*seg)->Protocol() == protocolType::openSessionRequest) commitServerUserAuthentication(**seg);
    if (err) {
      switch ((*seg)->Protocol()) {
        case protocolType::openSessionRequest: return Error::Wrap(err, "onOpenSessionRequest() failed");
        case protocolType::openSessionResponse: return Error::Wrap(err, "onOpenSessionResponse() failed");
        default: return err;
      }
    }
    // A segment for a session not in the table gets a close request under the same ID, and the
    // connection stays up for the others. Its seq is the unAckSeq of a data or ack segment, or 0
    // for other kinds.
    if (unknown) {
      auto* d = toDataAckStruct((*seg)->meta.get());
      segment answer;
      auto m = std::make_unique<sessionStruct>();
      m->base.protocol = protocolType::closeSessionRequest;
      m->sessionID = (*seg)->SessionID();
      m->seq = d ? d->unAckSeq : 0;
      answer.meta = std::move(m);
      answer.transport = TransportProtocol::TCPTransport;
      if (Error e = writeOneSegment(answer, nullptr)) return Error::Wrap(e, "writeOneSegment() failed");
    }
  }
}

}  // namespace zantor::protocol::mieru::protocol
