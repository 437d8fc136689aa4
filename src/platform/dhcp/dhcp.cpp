/*
 * Converts DHCPv4 messages between wire bytes and Message, and builds discovery requests. Parse
 * checks size and cookie, copies the fixed fields from their offsets, then has parseOptions fill
 * one option list from up to three areas. NewDiscovery fills a Message through Set, and Pack
 * writes the fields in the order that gives the offsets Parse reads, so the two must change
 * together.
 */
#include "platform/dhcp/dhcp.h"
#include "runtime/errorf.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace zantor::platform::dhcp {

namespace {

// Reads the options of one area into msg. overload receives the value of
// option 52 when the area carries it.
Error parseOptions(std::span<const uint8_t> area, const char* where, Message& msg,
                   std::optional<uint8_t>* overload) {
  size_t i = 0;
  while (i < area.size()) {
    uint8_t code = area[i++];
    // Bytes after End are ignored, which is what lets Pack append zero padding.
    if (code == opt::End) return {};
    if (code == opt::Pad) continue;
    if (i >= area.size()) return runtime::Errorf("dhcp: option {} in {} has no length", code, where);
    size_t len = area[i++];
    // Since i is at most area.size() here, comparing len with the bytes left cannot wrap. A length
    // of 8 with four bytes left is an error.
    if (len > area.size() - i) return runtime::Errorf("dhcp: option {} in {} runs past its end", code, where);
    auto data = area.subspan(i, len);
    i += len;
    if (code == opt::OptionOverload) {
      // A null overload marks the file and sname areas, so option 52 can only be taken from the
      // main area.
      if (!overload) return runtime::Errorf("dhcp: option overload inside the {} field", where);
      if (len != 1 || data[0] < 1 || data[0] > 3) return Error::New("dhcp: invalid option overload");
      *overload = data[0];
      continue;
    }
    // A repeated code continues the same option (RFC 3396).
    auto it = std::find_if(msg.options.begin(), msg.options.end(),
                           [code](const Option& o) { return o.code == code; });
    if (it == msg.options.end()) {
      msg.options.push_back(Option{code, {data.begin(), data.end()}});
    } else {
      it->data.insert(it->data.end(), data.begin(), data.end());
    }
  }
  // An area that ends without End is taken as it is: the fields are fixed
  // in size, and many servers leave the End out of a full sname or file.
  return {};
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

template <size_t N>
void putArray(std::vector<uint8_t>& b, const std::array<uint8_t, N>& a) {
  b.insert(b.end(), a.begin(), a.end());
}

template <size_t N>
void getArray(std::span<const uint8_t> b, size_t off, std::array<uint8_t, N>& a) {
  std::memcpy(a.data(), b.data() + off, N);
}

// The caller must ensure that off + 1 lies inside b; Parse does so with its size check.
uint16_t get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}

uint32_t get32(std::span<const uint8_t> b, size_t off) {
  return (uint32_t{get16(b, off)} << 16) | get16(b, off + 2);
}

}  // namespace

// The result points into options, so appending or removing entries can leave it dangling.
const Option* Message::Get(uint8_t code) const {
  for (const auto& o : options) {
    if (o.code == code) return &o;
  }
  return nullptr;
}

void Message::Set(uint8_t code, std::vector<uint8_t> data) {
  // Replaces the whole value in place, keeping the option's position, whereas parseOptions appends
  // to it.
  for (auto& o : options) {
    if (o.code == code) {
      o.data = std::move(data);
      return;
    }
  }
  options.push_back(Option{code, std::move(data)});
}

std::optional<MessageType> Message::Type() const {
  const Option* o = Get(opt::DHCPMessageType);
  if (!o || o->data.size() != 1) return std::nullopt;
  // Any single byte is cast, so the result may lie outside the named message types.
  return static_cast<MessageType>(o->data[0]);
}

Result<std::vector<IP>> Message::DNS() const {
  std::vector<IP> out;
  const Option* o = Get(opt::DomainNameServer);
  if (!o) return out;
  if (o->data.empty() || o->data.size() % 4 != 0)
    return runtime::Errorf("dhcp: domain name server option of {} bytes", o->data.size());
  // The length is a multiple of 4 by now, so i + 3 stays in range.
  for (size_t i = 0; i < o->data.size(); i += 4) {
    out.push_back(IP::V4(o->data[i], o->data[i + 1], o->data[i + 2], o->data[i + 3]));
  }
  return out;
}

Result<std::vector<uint8_t>> Message::Pack() const {
  if (hlen > 16) return runtime::Errorf("dhcp: hardware address length {} above 16", hlen);
  std::vector<uint8_t> b;
  b.reserve(kMinPackedLen);
  b.push_back(static_cast<uint8_t>(op));
  b.push_back(htype);
  b.push_back(hlen);
  b.push_back(hops);
  put32(b, xid);
  put16(b, secs);
  put16(b, flags);
  putArray(b, ciaddr);
  putArray(b, yiaddr);
  putArray(b, siaddr);
  putArray(b, giaddr);
  putArray(b, chaddr);
  putArray(b, sname);
  putArray(b, file);
  putArray(b, kMagicCookie);
  for (const auto& o : options) {
    if (o.code == opt::Pad || o.code == opt::End)
      return runtime::Errorf("dhcp: option code {} carries no data", o.code);
    if (o.code == opt::OptionOverload) return Error::New("dhcp: option overload is not written");
    // Longer data goes out as several options of the same code (RFC 3396).
    size_t off = 0;
    // The body runs at least once, so an option with no data still goes out as its code and a
    // length of 0. Data of 300 bytes becomes parts of 255 and 45.
    do {
      size_t n = std::min<size_t>(255, o.data.size() - off);
      b.push_back(o.code);
      b.push_back(static_cast<uint8_t>(n));
      b.insert(b.end(), o.data.begin() + static_cast<ptrdiff_t>(off),
               o.data.begin() + static_cast<ptrdiff_t>(off + n));
      off += n;
    } while (off < o.data.size());
  }
  b.push_back(opt::End);
  if (b.size() < kMinPackedLen) b.resize(kMinPackedLen, 0);
  return b;
}

Result<Message> Parse(std::span<const uint8_t> b) {
  // The fixed fields end at 108 + 128 = 236, below this minimum of 240, so the reads that follow
  // need no checks of their own.
  if (b.size() < kMinMessageLen) return runtime::Errorf("dhcp: message of {} bytes is too short", b.size());
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), b.begin() + kHeaderLen))
    return Error::New("dhcp: bad magic cookie");
  Message m;
  m.op = static_cast<OpCode>(b[0]);
  m.htype = b[1];
  m.hlen = b[2];
  if (m.hlen > 16) return runtime::Errorf("dhcp: hardware address length {} above 16", m.hlen);
  m.hops = b[3];
  m.xid = get32(b, 4);
  m.secs = get16(b, 8);
  m.flags = get16(b, 10);
  getArray(b, 12, m.ciaddr);
  getArray(b, 16, m.yiaddr);
  getArray(b, 20, m.siaddr);
  getArray(b, 24, m.giaddr);
  getArray(b, 28, m.chaddr);
  getArray(b, 44, m.sname);
  getArray(b, 108, m.file);

  // Stays empty unless the main area holds option 52: 1 selects file, 2 selects sname and 3
  // selects both.
  std::optional<uint8_t> overload;
  if (Error e = parseOptions(b.subspan(kMinMessageLen), "options", m, &overload)) return e;
  // Overloaded fields carry options instead of names; RFC 2131 4.1 reads
  // file before sname. Option 52 itself is consumed here, not kept.
  if (overload && (*overload & 1)) {
    // The raw bytes also remain in m.file, so Pack writes them back there while the options read
    // from them go into the main area.
    if (Error e = parseOptions(m.file, "file", m, nullptr)) return e;
  }
  if (overload && (*overload & 2)) {
    if (Error e = parseOptions(m.sname, "sname", m, nullptr)) return e;
  }
  return m;
}

uint32_t RandomXid() {
  uint32_t v = 0;
  for (int tries = 0; tries < 8; ++tries) {
    // A failed or short read is tried again, eight attempts in all, before the per-thread
    // generator supplies the id.
    if (getrandom(&v, sizeof v, 0) == sizeof v) return v;
  }
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<uint32_t>(fallback());
}

Result<Message> NewDiscovery(std::span<const uint8_t> hwAddr, const DiscoverOptions& o) {
  // The upper limit is the size of chaddr, which receives the copy below.
  if (hwAddr.empty() || hwAddr.size() > 16)
    return runtime::Errorf("dhcp: hardware address of {} bytes (want 1 to 16)", hwAddr.size());
  if (o.maxMessageSize != 0 && o.maxMessageSize < 576)
    return runtime::Errorf("dhcp: maximum message size {} below 576", o.maxMessageSize);
  Message m;
  m.op = OpCode::BootRequest;
  m.htype = 1;
  m.hlen = static_cast<uint8_t>(hwAddr.size());
  std::copy(hwAddr.begin(), hwAddr.end(), m.chaddr.begin());
  // Presence is tested rather than value, so a supplied id of 0 is used.
  m.xid = o.xid ? *o.xid : RandomXid();
  m.SetBroadcast(o.broadcast);
  // Pack keeps list order, so setting the type first puts it right after the cookie.
  m.Set(opt::DHCPMessageType, {static_cast<uint8_t>(MessageType::Discover)});
  std::vector<uint8_t> prl = {opt::SubnetMask, opt::Router, opt::DomainNameServer, opt::DomainName};
  // Repeats are dropped and first-seen order is kept: asking for 3, 42 and 42 gives 1, 3, 6, 15,
  // 42.
  for (uint8_t c : o.requestOptions) {
    if (std::find(prl.begin(), prl.end(), c) == prl.end()) prl.push_back(c);
  }
  m.Set(opt::ParameterRequestList, std::move(prl));
  // The high byte goes first, so 1500 is stored as 5 and 220.
  if (o.maxMessageSize != 0)
    m.Set(opt::MaxMessageSize,
          {static_cast<uint8_t>(o.maxMessageSize >> 8), static_cast<uint8_t>(o.maxMessageSize)});
  if (!o.clientID.empty()) m.Set(opt::ClientIdentifier, o.clientID);
  return m;
}

}  // namespace zantor::platform::dhcp
