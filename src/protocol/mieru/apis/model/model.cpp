/*
 * Converts addresses, requests and responses between their fields and the SOCKS5 wire form. The
 * address codec is the shared core: a request puts version, command and a zero byte before it, and
 * a response reads three bytes and then hands over to it. Both messages keep their encoded bytes
 * in Raw. An address is either an IP or a name; parsing one clears the other, and where both are
 * set the IP wins.
 */
#include "protocol/mieru/apis/model/model.h"

#include <fmt/format.h>

#include <charconv>

#include "runtime/errorf.h"

namespace zantor::protocol::mieru::apis::model {

using runtime::Error;
using runtime::Errorf;

namespace {
constexpr uint8_t kIPv4Type = 1;
constexpr uint8_t kFQDNType = 3;
constexpr uint8_t kIPv6Type = 4;
constexpr uint8_t kVersion = 5;

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const Error& errAddrType() {
  static const Error* e = new Error(Error::New("unrecognized address type"));
  return *e;
}
}  // namespace

std::string AddrSpec::String() const {
  const std::string host = IP ? IP->String() : FQDN;
  return net::JoinHostPort(host, std::to_string(Port));
}

// Fields are assigned only after every check has passed, so a failure leaves the old address
// intact.
Error AddrSpec::From(std::string_view hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  if (!hp) return Errorf("address {}: missing port in address", hostPort);
  int port = 0;
  const auto& ps = hp->second;
  auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || ptr != ps.data() + ps.size())
    return Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", ps);
  // The parser accepts a minus sign, so "-1" gets as far as this check.
  if (port < 0 || port > 65535) return Errorf("port {} is out of range", port);
  if (auto ip = net::IP::Parse(hp->first)) {
    IP = *ip;
    FQDN.clear();
  } else {
    if (hp->first.size() >= 256) return Errorf("FQDN \"{}\" exceeds 255 bytes", hp->first);
    FQDN = hp->first;
    IP.reset();
  }
  Port = port;
  return {};
}

runtime::Result<std::vector<uint8_t>> AddrSpec::Socks5Bytes() const {
  std::vector<uint8_t> b;
  if (IP && (IP->Is4() || IP->Is4In6())) {
    const net::IP unmapped = IP->Unmap();
    auto v4 = unmapped.Bytes();
    b.push_back(kIPv4Type);
    b.insert(b.end(), v4.begin(), v4.end());
  } else if (IP && IP->IsValid()) {
    auto v6 = IP->Bytes();
    b.push_back(kIPv6Type);
    b.insert(b.end(), v6.begin(), v6.end());
  } else if (!FQDN.empty()) {
    // The name's length is sent in one byte. FQDN can be set directly, without From, so the limit
    // is checked again here.
    if (FQDN.size() > 255) return Errorf("FQDN \"{}\" exceeds 255 bytes", FQDN);
    b.push_back(kFQDNType);
    b.push_back(static_cast<uint8_t>(FQDN.size()));
    b.insert(b.end(), FQDN.begin(), FQDN.end());
  } else {
    return errAddrType();
  }
  // The port goes high byte first: 443 is 01 BB.
  b.push_back(static_cast<uint8_t>(Port >> 8));
  b.push_back(static_cast<uint8_t>(Port));
  return b;
}

Error AddrSpec::WriteToSocks5(runtime::Writer& w) const {
  auto b = Socks5Bytes();
  if (!b) return b.error();
  return w.Write(*b).err;
}

// Consumes exactly the address and port, so the caller's reader is left at the first byte after
// them. The host is stored before the port is read; if the port is cut short, the new host stays
// beside the old Port.
Error AddrSpec::ReadFromSocks5(runtime::Reader& r) {
  uint8_t t = 0;
  if (auto res = runtime::ReadFull(r, std::span(&t, 1)); res.err) return res.err;
  switch (t) {
    case kIPv4Type: {
      uint8_t a[4];
      if (auto res = runtime::ReadFull(r, a); res.err) return res.err;
      IP = net::IP::FromBytes(a);
      FQDN.clear();
      break;
    }
    case kIPv6Type: {
      uint8_t a[16];
      if (auto res = runtime::ReadFull(r, a); res.err) return res.err;
      IP = net::IP::FromBytes(a);
      FQDN.clear();
      break;
    }
    case kFQDNType: {
      uint8_t n = 0;
      if (auto res = runtime::ReadFull(r, std::span(&n, 1)); res.err) return res.err;
      // The length byte bounds the name to 255 bytes, so the peer cannot ask for a larger
      // allocation.
      std::string name(n, '\0');
      if (auto res = runtime::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size())); res.err)
        return res.err;
      FQDN = std::move(name);
      IP.reset();
      break;
    }
    default:
      return errAddrType();
  }
  uint8_t p[2];
  if (auto res = runtime::ReadFull(r, p); res.err) return res.err;
  Port = (p[0] << 8) | p[1];
  return {};
}

runtime::Result<std::vector<uint8_t>> Request::Bytes() {
  auto a = DstAddr.Socks5Bytes();
  if (!a) return a.error();
  std::vector<uint8_t> b = {kVersion, Command, 0};
  b.insert(b.end(), a->begin(), a->end());
  // Raw changes only on success; an address that cannot be encoded leaves the previous bytes
  // there.
  Raw = b;
  return b;
}

Error Request::WriteToSocks5(runtime::Writer& w) {
  auto b = Bytes();
  if (!b) return b.error();
  return w.Write(*b).err;
}

std::string Request::String() const {
  return fmt::format("Request{{command={}, destination={}}}", Command, DstAddr.String());
}

namespace {
// Records every byte read.
class recordingReader final : public runtime::Reader {
 public:
  // Holds references only, so the reader and the vector must outlive it.
  recordingReader(runtime::Reader& r, std::vector<uint8_t>& raw) : r_(r), raw_(raw) {}
  runtime::IoResult Read(std::span<uint8_t> p) override {
    auto res = r_.Read(p);
    // Takes just the res.n bytes delivered, even when the read also reports an error, so Raw shows
    // what arrived before a failure.
    raw_.insert(raw_.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
    return res;
  }

 private:
  runtime::Reader& r_;
  std::vector<uint8_t>& raw_;
};
}  // namespace

Error Response::ReadFromSocks5(runtime::Reader& r) {
  // Without this, reusing a Response would append the new bytes to the old.
  Raw.clear();
  recordingReader rec(r, Raw);
  uint8_t h[3];
  if (auto res = runtime::ReadFull(rec, h); res.err) return res.err;
  // Stored before the version check, so it is set even when that check fails. A nonzero reply is
  // no error here; callers must look at Reply themselves.
  Reply = h[1];
  if (h[0] != kVersion) return Errorf("invalid version: {}", h[0]);
  // Reading through rec rather than r puts the bound address into Raw as well.
  return BindAddr.ReadFromSocks5(rec);
}

std::string Response::String() const {
  return fmt::format("Response{{reply={}, bind={}}}", Reply, BindAddr.String());
}

}  // namespace zantor::protocol::mieru::apis::model
