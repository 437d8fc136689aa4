/*
 * Converts addresses to and from their wire form and uses them to carry datagrams and multiplexed
 * streams. WriteDatagram and UoTPacketConn put datagrams on one byte stream, each with a header
 * giving the address and payload lengths, so both sides must consume whole frames to stay in step.
 * MultiplexClient sends the encoded target as it opens each stream of a session that
 * StartMultiplexClient began. DialHTTPMaskTunnel checks the configuration and turns it into
 * options for the HTTP tunnel dialer.
 */
#include "transport/sudoku/address.h"

#include "log/log.h"
#include "runtime/errorf.h"
#include "transport/sudoku/connutil/connutil.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/kip.h"

namespace zantor::transport::sudoku {

using runtime::Error;
namespace net = platform::net;

runtime::Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  if (!hp) return runtime::Errorf("address {}: missing port in address", hostPort);
  const std::string& portText = hp->second;
  uint64_t port = 0;
  bool ok = !portText.empty() && portText.size() <= 20;
  // All characters are checked before any arithmetic, so text with a stray letter is reported as
  // invalid syntax even if its digits would also be out of range.
  for (char c : portText) {
    if (c < '0' || c > '9') ok = false;
  }
  if (!ok) return runtime::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", portText);
  for (char c : portText) {
    port = port * 10 + uint64_t(c - '0');
    // Testing after every digit stops long input before port can overflow.
    if (port > 65535) return runtime::Errorf("strconv.ParseUint: parsing \"{}\": value out of range", portText);
  }
  std::string host = hp->first;
  // The wire form has no place for an IPv6 zone, so "fe80::1%eth0" is sent as fe80::1.
  if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::vector<uint8_t> out;
  if (auto ip = net::IP::Parse(host)) {
    net::IP u = ip->Unmap();
    out.push_back(u.Is4() ? 1 : 4);
    auto b = u.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // The length must fit in the single byte written below.
    if (host.size() > 255) return Error::New("domain too long");
    out.push_back(3);
    out.push_back(uint8_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

// Reads exactly one address and no further, so the caller can go on with whatever follows in r.
runtime::Result<std::string> DecodeAddress(runtime::Reader& r) {
  uint8_t t;
  if (auto res = runtime::ReadFull(r, std::span(&t, 1)); res.err) return res.err;
  std::string host;
  if (t == 1 || t == 4) {
    uint8_t b[16];
    std::span<uint8_t> s(b, t == 1 ? 4 : 16);
    if (auto res = runtime::ReadFull(r, s); res.err) return res.err;
    host = net::IP::FromBytes(s).Unmap().String();
  } else if (t == 3) {
    uint8_t n;
    if (auto res = runtime::ReadFull(r, std::span(&n, 1)); res.err) return res.err;
    host.resize(n);
    if (n) {
      if (auto res = runtime::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(host.data()), n)); res.err) {
        return res.err;
      }
    }
  } else {
    return runtime::Errorf("unknown address type: {}", t);
  }
  uint8_t pb[2];
  if (auto res = runtime::ReadFull(r, pb); res.err) return res.err;
  std::string port = std::to_string(connutil::Be16(pb));
  // A colon in the host means IPv6, which needs brackets to keep the port distinct, as in
  // "[::1]:53".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Address and size are checked before anything is written, so a rejected datagram leaves no
// partial frame on the stream. The encoded address is at most 1 + 1 + 255 + 2 = 259 bytes and fits
// its 16-bit length.
Error WriteDatagram(runtime::Writer& w, std::string_view dst, std::span<const uint8_t> payload) {
  auto addr = EncodeAddress(dst);
  if (!addr) return runtime::Wrapf(addr.error(), "encode address");
  if (payload.size() > 65535) return runtime::Errorf("payload too large: {}", payload.size());
  uint8_t hdr[4];
  connutil::PutBe16(hdr, uint16_t(addr->size()));
  connutil::PutBe16(hdr + 2, uint16_t(payload.size()));
  return writeAllChunks(w, {std::span<const uint8_t>(hdr), std::span<const uint8_t>(*addr), payload});
}

runtime::IoResult UoTPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  if (!addr.addrPort.IsValid() && addr.name.empty()) return {0, Error::New("address is nil")};
  // Datagrams share one stream, so the lock keeps the bytes of two frames from mixing.
  std::lock_guard lk(writeMu_);
  if (Error e = WriteDatagram(*stream_, addr.String(), p)) return {0, e};
  return {p.size(), {}};
}

// Returns the next datagram whose source is an IP address. Those naming a host are skipped,
// because the result needs a numeric address.
net::PacketResult UoTPacketConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    uint8_t hdr[4];
    if (auto r = runtime::ReadFull(*stream_, hdr); r.err) return {0, {}, r.err};
    uint16_t alen = connutil::Be16(hdr), plen = connutil::Be16(hdr + 2);
    if (alen == 0) return {0, {}, runtime::Errorf("invalid address length: {}", alen)};
    std::vector<uint8_t> abuf(alen);
    if (auto r = runtime::ReadFull(*stream_, abuf); r.err) return {0, {}, r.err};
    // Limits the address parser to the bytes the header announced, so it cannot run on into the
    // payload.
    struct spanReader : runtime::Reader {
      std::span<const uint8_t> s;
      runtime::IoResult Read(std::span<uint8_t> p) override {
        if (s.empty()) return {0, runtime::ErrEOF};
        size_t n = std::min(p.size(), s.size());
        std::copy_n(s.begin(), n, p.begin());
        s = s.subspan(n);
        return {n, {}};
      }
    } ar;
    ar.s = abuf;
    auto text = DecodeAddress(ar);
    if (!text) return {0, {}, runtime::Wrapf(text.error(), "decode address")};
    auto ap = net::AddrPort::Parse(*text);
    // Reads off the unwanted payload so that the next read begins at a header.
    auto discard = [&]() -> Error {
      std::vector<uint8_t> junk(plen);
      if (plen) return runtime::ReadFull(*stream_, junk).err;
      return {};
    };
    // Comes before the address test, so an oversized datagram reports a short buffer whatever its
    // source. Its payload is dropped, not kept for a retry with a larger buffer.
    if (plen > p.size()) {
      if (Error e = discard()) return {0, {}, e};
      return {0, {}, runtime::ErrShortBuffer};
    }
    if (!ap) {
      if (Error e = discard()) return {0, {}, e};
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: {}", *text, "not an IP address");
      continue;
    }
    if (plen) {
      if (auto r = runtime::ReadFull(*stream_, p.first(plen)); r.err) return {0, {}, r.err};
    }
    ap->ip = ap->ip.Unmap();
    return {plen, net::Addr::Udp(*ap), {}};
  }
}

runtime::Result<std::shared_ptr<MultiplexClient>> StartMultiplexClient(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  // The start message has to go out before the session exists, since the session then takes over
  // the same connection.
  if (Error e = WriteKIPMessage(conn.get(), KIPTypeStartMux, {})) return runtime::Wrapf(e, "write mux start failed");
  auto s = multiplex::Session::NewClientSession(conn);
  if (!s) return runtime::Wrapf(s.error(), "start multiplex session failed");
  return std::make_shared<MultiplexClient>(*s);
}

runtime::Result<net::ConnPtr> MultiplexClient::Dial(const runtime::Context& ctx, std::string_view target) {
  if (IsClosed()) return Error::New("multiplex session is closed");
  if (connutil::TrimSpace(target).empty()) return Error::New("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr) return runtime::Wrapf(addr.error(), "encode target address failed");
  // Catches a context that has already ended before a stream is opened; after this only its
  // deadline is passed on.
  if (Error e = ctx.Err()) return e;
  auto st = sess_->OpenStream(*addr, ctx.Deadline());
  if (!st) return st.error();
  return net::ConnPtr(*st);
}

Error MultiplexClient::Close() {
  if (sess_) sess_->Close();
  return {};
}

runtime::Result<net::ConnPtr> DialHTTPMaskTunnel(const runtime::Context& ctx, const std::string& serverAddress,
                                                 const ProtocolConfig* cfg, const platform::http::DialFunc& dial,
                                                 const obfs::httpmask::UpgradeFunc& upgrade) {
  if (!cfg) return Error::New("config is required");
  if (cfg->DisableHTTPMask) return Error::New("http mask is disabled");
  // The folded text is used just for the comparison; the error quotes the mode as configured.
  std::string mode = connutil::Fold(cfg->HTTPMaskMode);
  if (mode != "ws" && mode != "stream" && mode != "auto" && mode != "poll") {
    return runtime::Errorf("http-mask-mode=\"{}\" does not use http tunnel", cfg->HTTPMaskMode);
  }
  obfs::httpmask::TunnelDialOptions o;
  o.Mode = cfg->HTTPMaskMode;
  o.TLSEnabled = cfg->HTTPMaskTLSEnabled;
  o.HostOverride = cfg->HTTPMaskHost;
  o.PathRoot = cfg->HTTPMaskPathRoot;
  o.AuthKey = ClientAEADSeed(cfg->Key);
  o.Upgrade = upgrade;
  // An early handshake is prepared only when there is an upgrade function to finish it, and a
  // failure to build one ends the dial before any connection is made.
  if (upgrade) {
    // The hello rides in the tunnel's opening request; without an answer
    // the upgrade runs the full handshake instead.
    auto eh = newClientHTTPMaskEarlyHandshake(*cfg);
    if (!eh) return eh.error();
    o.EarlyHandshake = *eh;
  }
  o.Multiplex = cfg->HTTPMaskMultiplex;
  o.DialContext = dial;
  return obfs::httpmask::DialTunnel(ctx, serverAddress, std::move(o));
}

}  // namespace zantor::transport::sudoku
