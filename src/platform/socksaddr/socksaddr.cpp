/*
 * Converts a destination to and from its wire bytes, with one serializer object per variant
 * holding the family numbers and the port position. Encoding goes through Len, which decides
 * whether the variant can express the destination, so Write hands over bytes only once the whole
 * address is built. Read takes the same fields in the same order from a stream and turns
 * IPv4-mapped addresses and IP literals sent as names into plain IPs.
 */
#include "platform/socksaddr/socksaddr.h"

#include <fmt/format.h>

namespace zantor::platform::socksaddr {

const Error ErrUnsupportedAddress = Error::New("unsupported address");

const Serializer DefaultSerializer(Families{1, 4, 3, false});
const Serializer UoTPacketSerializer(Families{0, 1, 2, false});
const Serializer VMessSerializer(Families{1, 3, 2, true});
const Serializer PacketAddrSerializer(Families{1, 2, std::nullopt, false});

bool IsDomainName(std::string_view s) {
  if (s == ".") return true;
  size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  // Starting as if after a dot lets the checks below refuse a leading dot or hyphen without a
  // special case.
  char last = '.';
  bool nonNumeric = false;
  size_t partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partLen;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partLen > 63) return false;
  return nonNumeric;
}

std::optional<size_t> Serializer::Len(const Destination& d) const {
  // Family byte, address and port: 7 bytes for IPv4, 19 for IPv6. A valid IP wins over any name.
  if (d.ip.IsValid()) return 1 + (d.ip.Is4() ? 4 : 16) + 2;
  if (!f_.fqdn || !IsDomainName(d.fqdn)) return std::nullopt;
  return 1 + 1 + d.fqdn.size() + 2;
}

Result<std::string> Serializer::Encode(const Destination& d) const {
  auto n = Len(d);
  if (!n) return ErrUnsupportedAddress;
  std::string out;
  out.reserve(*n);
  auto port = [&] {
    out.push_back(static_cast<char>(d.port >> 8));
    out.push_back(static_cast<char>(d.port));
  };
  if (f_.portBefore) port();
  if (d.ip.IsValid()) {
    out.push_back(static_cast<char>(d.ip.Is4() ? f_.ipv4 : f_.ipv6));
    out.append(reinterpret_cast<const char*>(d.ip.Bytes().data()), d.ip.Bytes().size());
  } else {
    out.push_back(static_cast<char>(*f_.fqdn));
    // One byte is enough, since Len has already refused names over 254 bytes.
    out.push_back(static_cast<char>(d.fqdn.size()));
    out.append(d.fqdn);
  }
  if (!f_.portBefore) port();
  return out;
}

Error Serializer::Write(runtime::Writer& w, const Destination& d) const {
  auto b = Encode(d);
  if (!b) return b.error();
  return w.Write(runtime::AsBytes(*b)).err;
}

Result<Destination> Serializer::Read(runtime::Reader& r) const {
  Destination d;
  uint8_t buf[256];
  auto readPort = [&]() -> Error {
    if (auto x = runtime::ReadFull(r, std::span<uint8_t>(buf, 2)); x.err)
      return Error::Wrap(x.err, "read port");
    d.port = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    return {};
  };
  if (f_.portBefore) {
    if (Error e = readPort()) return e;
  }
  // Returned without a prefix, so a stream that ends before the family byte still gives the caller
  // the reader's own error.
  if (auto x = runtime::ReadFull(r, std::span<uint8_t>(buf, 1)); x.err) return x.err;
  uint8_t fam = buf[0];
  if (fam == f_.ipv4) {
    if (auto x = runtime::ReadFull(r, std::span<uint8_t>(buf, 4)); x.err) {
      return Error::Wrap(x.err, "read ipv4 address");
    }
    d.ip = net::IP::FromBytes(std::span<const uint8_t>(buf, 4));
  } else if (fam == f_.ipv6) {
    if (auto x = runtime::ReadFull(r, std::span<uint8_t>(buf, 16)); x.err) {
      return Error::Wrap(x.err, "read ipv6 address");
    }
    d.ip = net::IP::FromBytes(std::span<const uint8_t>(buf, 16)).Unmap();
  } else if (f_.fqdn && fam == *f_.fqdn) {
    if (auto x = runtime::ReadFull(r, std::span<uint8_t>(buf, 1)); x.err)
      return Error::Wrap(x.err, "read fqdn");
    size_t n = buf[0];
    // A zero length leaves nothing to read, so an error from that empty read is ignored.
    if (auto x = runtime::ReadFull(r, std::span<uint8_t>(buf, n)); n && x.err)
      return Error::Wrap(x.err, "read fqdn");
    // The name is copied out because readPort reuses the start of buf.
    std::string name(reinterpret_cast<const char*>(buf), n);
    std::string_view bare = name;
    // Brackets are dropped only for the IP parse; a name that is no IP keeps them.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (auto ip = net::IP::Parse(bare)) {
      d.ip = ip->Unmap();
    } else {
      d.fqdn = std::move(name);
    }
  } else {
    return Error::New(fmt::format("unknown address family: {}", fam));
  }
  if (!f_.portBefore) {
    if (Error e = readPort()) return e;
  }
  return d;
}

}  // namespace zantor::platform::socksaddr
