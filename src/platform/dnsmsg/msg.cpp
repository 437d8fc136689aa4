/*
 * Converts DNS messages between wire bytes and Msg, and trims replies to a size limit. Unpack runs
 * one Reader through header, questions and records in wire order; names are expanded into a
 * WireName and then turned into escaped text, and rdata is chosen by record type. PackTo does the
 * reverse with a Writer that appends to the caller's vector, fills in lengths afterwards and
 * remembers earlier names for compression. Truncate uses the same Writer as a measuring tool.
 * Failures come back as Error values that test true, and an empty Error means success.
 */
#include "platform/dnsmsg/msg.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <unordered_map>

namespace zantor::platform::dnsmsg {
namespace {

// Counts the length bytes and the closing zero as well as the label bytes.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// A name has at most 127 labels, so a real message never needs more jumps.
constexpr int kMaxPointers = 127;
// A pointer has 14 bits for its offset, so a name that starts beyond 16383 cannot be pointed at.
constexpr size_t kMaxCompressionOffset = 0x3FFF;

Error errf(std::string text) {
  return Error::New("dns: " + std::move(text));
}

// ---- names: presentation text <-> wire ----

// The uncompressed wire form of a name (at most 255 bytes).
struct WireName {
  // Left uninitialised: only the first len bytes mean anything.
  std::array<uint8_t, kMaxNameWire> b;
  size_t len = 0;
  std::span<const uint8_t> bytes() const { return {b.data(), len}; }
};

// Parses the text into labels and rejects a name that lacks its closing dot. For example "a.bc."
// becomes 1 'a' 2 'b' 'c' 0, with len 6. After an error out may hold the labels finished so far.
Error textToWire(std::string_view name, WireName& out) {
  out.len = 0;
  if (name.empty()) return errf("empty domain name");
  if (name == ".") {
    out.b[0] = 0;
    out.len = 1;
    return {};
  }
  uint8_t label[kMaxLabel + 1];
  size_t labelLen = 0;
  bool labelOpen = false;
  // Runs at each unescaped dot, so a leading dot or two dots in a row arrive with labelLen 0 and
  // are refused.
  auto flush = [&]() -> Error {
    if (labelLen == 0) return errf("empty label in domain name");
    // The last + 1 keeps room for the closing zero. After three 63-byte labels len is 192, so a
    // fourth label may have at most 61 bytes: 192 + 1 + 61 + 1 = 255.
    if (out.len + 1 + labelLen + 1 > kMaxNameWire) return errf("domain name too long");
    out.b[out.len++] = static_cast<uint8_t>(labelLen);
    std::memcpy(&out.b[out.len], label, labelLen);
    out.len += labelLen;
    labelLen = 0;
    labelOpen = false;
    return {};
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    if (ch == '.') {
      if (Error e = flush()) return e;
      continue;
    }
    uint8_t byte;
    // An escaped byte goes straight into the label without the dot test, so both "\." and "\046"
    // put a literal dot inside a label. A digit after the backslash must begin a group of exactly
    // three decimal digits.
    if (ch == '\\') {
      if (i + 1 >= name.size()) return errf("bad escape in domain name");
      char nx = name[i + 1];
      if (nx >= '0' && nx <= '9') {
        if (i + 3 >= name.size()) return errf("bad escape in domain name");
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char d = name[i + k];
          if (d < '0' || d > '9') return errf("bad escape in domain name");
          v = v * 10 + (d - '0');
        }
        // Three digits can reach 999, which does not fit in a byte.
        if (v > 255) return errf("bad escape in domain name");
        byte = static_cast<uint8_t>(v);
        i += 3;
      } else {
        byte = static_cast<uint8_t>(nx);
        i += 1;
      }
    } else {
      byte = static_cast<uint8_t>(ch);
    }
    // Checked before the store, so the index into label stays at 62 or below.
    if (labelLen == kMaxLabel) return errf("label longer than 63 bytes");
    label[labelLen++] = byte;
    labelOpen = true;
  }
  // A label still open here had no unescaped dot after it: "example" fails, and so does
  // "example\.", whose dot belongs to the label.
  if (labelOpen) return errf("domain must be fully qualified");
  // Needs no length check, since flush left a byte free for it.
  out.b[out.len++] = 0;
  return {};
}

// Mirrors the escapes that textToWire understands, so text made here parses back to the same
// bytes. A space (32) lies below 0x21 and becomes "\032"; a byte of 200 becomes "\200".
void appendLabelText(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7e) {
      char esc[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + (c / 10) % 10),
                     static_cast<char>('0' + c % 10), 0};
      out.append(esc, 4);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Puts a dot after each label, so the result is fully qualified and can be given back to the
// writer. The root, a lone zero byte, becomes ".".
std::string wireToText(const WireName& w) {
  if (w.len <= 1) return ".";
  std::string out;
  out.reserve(w.len + 1);
  size_t i = 0;
  while (i < w.len && w.b[i] != 0) {
    size_t n = w.b[i];
    appendLabelText(out, &w.b[i + 1], n);
    out.push_back('.');
    i += 1 + n;
  }
  return out;
}

// ---- reading ----

class Reader {
 public:
  // Keeps a view and no copy, so the message bytes must outlive the reader.
  explicit Reader(std::span<const uint8_t> msg) : m_(msg) {}

  // Must not exceed size(), or left() would wrap to a huge number and the bounds checks would
  // pass. It is public so that readRdata can compare it with the end of a record.
  size_t off = 0;
  size_t size() const { return m_.size(); }
  size_t left() const { return m_.size() - off; }

  // The integer readers take big-endian fields, and when bytes run short they return false with
  // off and v unchanged.
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = m_[off++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<uint16_t>(m_[off] << 8 | m_[off + 1]);
    off += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<uint32_t>(m_[off]) << 24 | static_cast<uint32_t>(m_[off + 1]) << 16 |
        static_cast<uint32_t>(m_[off + 2]) << 8 | m_[off + 3];
    off += 4;
    return true;
  }
  // Returns a pointer into the message itself, or null with off unmoved when fewer than n bytes
  // remain.
  const uint8_t* bytes(size_t n) {
    if (left() < n) return nullptr;
    const uint8_t* p = m_.data() + off;
    off += n;
    return p;
  }

  // Reads a possibly compressed name at off into its uncompressed wire
  // form and moves off past the name's bytes in place. Pointers must point
  // before the start of the label run they interrupt, so every jump goes
  // strictly backwards and reading always ends.
  Error name(WireName& out) {
    out.len = 0;
    size_t pos = off;
    // Start of the current label run. In a run that began at 40, a pointer met at 46 may lead to
    // 39 or lower, so no byte can send the reader round in a loop.
    size_t segStart = off;
    // Place just after the first pointer, which is where the name ends in the record. Later jumps
    // must not change it, or the following fields would be read from the wrong spot.
    std::optional<size_t> resume;
    int jumps = 0;
    for (;;) {
      if (pos >= m_.size()) return errf("name runs past the end of the message");
      uint8_t c = m_[pos];
      // The top two bits tell a label length (00) from a pointer (11); the other two patterns are
      // refused.
      switch (c & 0xC0) {
        case 0x00: {
          if (c == 0) {
            if (out.len + 1 > kMaxNameWire) return errf("domain name too long");
            out.b[out.len++] = 0;
            // off moves here and nowhere else in this method, so a failed read leaves it at the
            // start of the name.
            off = resume ? *resume : pos + 1;
            return {};
          }
          if (pos + 1 + c > m_.size()) return errf("label runs past the end of the message");
          if (out.len + 1 + c + 1 > kMaxNameWire) return errf("domain name too long");
          // Copies the length byte together with its label, which is already the layout WireName
          // needs.
          std::memcpy(&out.b[out.len], &m_[pos], 1 + c);
          out.len += 1 + c;
          pos += 1 + c;
          break;
        }
        case 0xC0: {
          if (pos + 1 >= m_.size()) return errf("compression pointer runs past the end of the message");
          // The low 14 bits form the offset, so C0 0C leads to byte 12, the first after the
          // header.
          size_t ptr = static_cast<size_t>(c & 0x3F) << 8 | m_[pos + 1];
          if (ptr >= segStart) return errf("compression pointer does not point backwards");
          if (++jumps > kMaxPointers) return errf("too many compression pointers");
          if (!resume) resume = pos + 2;
          pos = ptr;
          segStart = ptr;
          break;
        }
        default:
          return errf("bad label type");
      }
    }
  }

 private:
  std::span<const uint8_t> m_;
};

Error truncatedRR() {
  return errf("record runs past the end of the message");
}

// Layouts of the rdata whose names RFC 3597 lets senders compress: 'n' a
// name, '2' and '4' 16- and 32-bit fields. The names are expanded on
// reading and the rdata kept raw.
const char* compressibleLayout(uint16_t t) {
  switch (t) {
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
    case 39:  // DNAME
      return "n";
    case 6:  // SOA
      // Two names, then five 32-bit numbers.
      return "nn44444";
    case 14:  // MINFO
    case 17:  // RP
      return "nn";
    case 15:  // MX
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
      return "2n";
    case 26:  // PX
      return "2nn";
    case 33:  // SRV
      return "222n";
    default:
      return nullptr;
  }
}

// Turns one parameter value into its typed form and refuses a value whose length cannot fit its
// key. The caller has already made sure that v holds n bytes.
Error readSvcParam(uint16_t key, const uint8_t* v, size_t n, SvcParam& out) {
  auto bad = [key] { return errf("bad value of svc parameter " + std::to_string(key)); };
  switch (key) {
    case SvcKeyMandatory: {
      if (n == 0 || n % 2 != 0) return bad();
      SvcMandatory m;
      for (size_t i = 0; i < n; i += 2) m.keys.push_back(static_cast<uint16_t>(v[i] << 8 | v[i + 1]));
      out = std::move(m);
      return {};
    }
    case SvcKeyAlpn: {
      if (n == 0) return bad();
      SvcAlpn a;
      for (size_t i = 0; i < n;) {
        size_t l = v[i];
        // A zero length is not a valid identifier, and the second test keeps the string inside
        // this value. The bytes 2 'h' '3' 2 'h' '2' give "h3" and "h2".
        if (l == 0 || i + 1 + l > n) return bad();
        a.alpn.emplace_back(reinterpret_cast<const char*>(v + i + 1), l);
        i += 1 + l;
      }
      out = std::move(a);
      return {};
    }
    case SvcKeyNoDefaultAlpn:
      if (n != 0) return bad();
      out = SvcNoDefaultAlpn{};
      return {};
    case SvcKeyPort:
      if (n != 2) return bad();
      out = SvcPort{static_cast<uint16_t>(v[0] << 8 | v[1])};
      return {};
    case SvcKeyIPv4Hint: {
      if (n == 0 || n % 4 != 0) return bad();
      SvcIPv4Hint h;
      for (size_t i = 0; i < n; i += 4) {
        std::array<uint8_t, 4> a;
        std::memcpy(a.data(), v + i, 4);
        h.hint.push_back(a);
      }
      out = std::move(h);
      return {};
    }
    case SvcKeyECH:
      out = SvcECH{std::vector<uint8_t>(v, v + n)};
      return {};
    case SvcKeyIPv6Hint: {
      if (n == 0 || n % 16 != 0) return bad();
      SvcIPv6Hint h;
      for (size_t i = 0; i < n; i += 16) {
        std::array<uint8_t, 16> a;
        std::memcpy(a.data(), v + i, 16);
        h.hint.push_back(a);
      }
      out = std::move(h);
      return {};
    }
    default:
      // The key number is stored with the value, so the writer can send the same parameter back
      // out.
      out = SvcUnknown{key, std::vector<uint8_t>(v, v + n)};
      return {};
  }
}

// Cannot fail: an option that does not fit the client subnet form falls through to EdnsRaw.
EdnsOption readEdnsOption(uint16_t code, const uint8_t* v, size_t n) {
  if (code == EdnsCodeSubnet && n >= 4) {
    uint16_t family = static_cast<uint16_t>(v[0] << 8 | v[1]);
    // Other address families get 0, which sends the option down the raw path.
    size_t maxBits = family == 1 ? 32 : family == 2 ? 128 : 0;
    // Cannot wrap, because n is at least 4 here. An 11-byte option of family 2 with prefix 56 has
    // 7 address bytes, or 56 bits, and takes the typed form.
    size_t addrLen = n - 4;
    // Options that do not follow RFC 7871 are kept raw, so they still pass
    // through unchanged.
    if (maxBits != 0 && v[2] <= maxBits && v[3] <= maxBits && addrLen * 8 <= maxBits) {
      EdnsSubnet s;
      s.family = family;
      s.sourceNetmask = v[2];
      s.sourceScope = v[3];
      s.address.assign(v + 4, v + n);
      return s;
    }
  }
  return EdnsRaw{code, std::vector<uint8_t>(v, v + n)};
}

// Relies on readRR having checked that rdEnd lies inside the message, which is why several reads
// below ignore their result. The remaining danger is running into the next record, so the checks
// compare with rdEnd.
Error readRdata(Reader& r, size_t rdEnd, RR& rr) {
  const size_t start = r.off;
  const size_t n = rdEnd - start;
  // Reader::name is bounded by the whole message and not by this record, so a name may stop short
  // of the rdata end or run past it.
  auto endCheck = [&]() -> Error {
    if (r.off != rdEnd) return errf("bad rdata length for " + TypeToString(rr.type));
    return {};
  };
  switch (rr.type) {
    case TypeA: {
      if (n != 4) return errf("bad rdata length for A");
      A a;
      std::memcpy(a.addr.data(), r.bytes(4), 4);
      rr.data = a;
      return {};
    }
    case TypeAAAA: {
      if (n != 16) return errf("bad rdata length for AAAA");
      AAAA a;
      std::memcpy(a.addr.data(), r.bytes(16), 16);
      rr.data = a;
      return {};
    }
    case TypeCNAME: {
      WireName w;
      if (Error e = r.name(w)) return e;
      if (Error e = endCheck()) return e;
      rr.data = CNAME{wireToText(w)};
      return {};
    }
    case TypeTXT: {
      TXT t;
      // Empty rdata skips the loop and gives an empty list.
      while (r.off < rdEnd) {
        uint8_t l = 0;
        r.u8(l);
        // Without this test a string could take its last bytes from the following record.
        if (r.off + l > rdEnd) return errf("bad TXT string length");
        const uint8_t* p = r.bytes(l);
        t.txt.emplace_back(reinterpret_cast<const char*>(p), l);
      }
      rr.data = std::move(t);
      return {};
    }
    case TypeSVCB:
    case TypeHTTPS: {
      SVCB s;
      // With an rdata length of 0 or 1 the 16-bit read can still succeed on bytes of the next
      // record; the second test catches that.
      if (!r.u16(s.priority) || r.off > rdEnd) return errf("bad SVCB rdata");
      WireName w;
      if (Error e = r.name(w)) return e;
      // Must come before the loop, where rdEnd - r.off would wrap if the name had passed the end.
      if (r.off > rdEnd) return errf("bad SVCB rdata");
      s.target = wireToText(w);
      while (r.off < rdEnd) {
        uint16_t key = 0, len = 0;
        if (rdEnd - r.off < 4) return errf("bad SVCB rdata");
        r.u16(key);
        r.u16(len);
        if (rdEnd - r.off < len) return errf("bad SVCB rdata");
        const uint8_t* v = r.bytes(len);
        SvcParam p;
        // The value was cut to len bytes above, so a bad parameter cannot consume its neighbour.
        if (Error e = readSvcParam(key, v, len, p)) return e;
        s.params.push_back(std::move(p));
      }
      rr.data = std::move(s);
      return {};
    }
    case TypeOPT: {
      OPT o;
      while (r.off < rdEnd) {
        uint16_t code = 0, len = 0;
        if (rdEnd - r.off < 4) return errf("bad OPT rdata");
        r.u16(code);
        r.u16(len);
        if (rdEnd - r.off < len) return errf("bad OPT rdata");
        o.options.push_back(readEdnsOption(code, r.bytes(len), len));
      }
      rr.data = std::move(o);
      return {};
    }
    default:
      break;
  }
  if (const char* layout = compressibleLayout(rr.type)) {
    Raw raw;
    raw.data.reserve(n);
    for (const char* f = layout; *f; ++f) {
      if (*f == 'n') {
        WireName w;
        if (Error e = r.name(w)) return e;
        if (r.off > rdEnd) return errf("bad rdata for " + TypeToString(rr.type));
        raw.data.insert(raw.data.end(), w.b.begin(), w.b.begin() + w.len);
      } else {
        size_t k = *f == '2' ? 2 : 4;
        // The subtraction cannot wrap, since the name branch has already refused an offset past
        // rdEnd.
        if (rdEnd - r.off < k) return errf("bad rdata for " + TypeToString(rr.type));
        const uint8_t* p = r.bytes(k);
        raw.data.insert(raw.data.end(), p, p + k);
      }
    }
    if (Error e = endCheck()) return e;
    rr.data = std::move(raw);
    return {};
  }
  const uint8_t* p = r.bytes(n);
  rr.data = Raw{std::vector<uint8_t>(p, p + n)};
  return {};
}

// The type must be stored before readRdata is called, because that function picks the rdata format
// from rr.type.
Error readRR(Reader& r, RR& rr) {
  WireName w;
  if (Error e = r.name(w)) return e;
  rr.name = wireToText(w);
  uint16_t rdlen;
  if (!r.u16(rr.type) || !r.u16(rr.cls) || !r.u32(rr.ttl) || !r.u16(rdlen)) return truncatedRR();
  // This check is what lets readRdata treat its whole range as readable.
  if (r.left() < rdlen) return truncatedRR();
  return readRdata(r, r.off + rdlen, rr);
}

// ---- writing ----

class Writer {
 public:
  // Appends to the caller's vector, which must outlive the writer. Compression offsets are
  // positions in that vector, so the message has to start at index 0; PackTo clears it first for
  // this reason.
  Writer(std::vector<uint8_t>& out, bool compress) : b_(out), compress_(compress) {}

  size_t size() const { return b_.size(); }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Overwrites two bytes already written. Lengths are filled in this way because compression makes
  // them unknown until the data is out.
  void put16(size_t at, uint16_t v) {
    b_[at] = static_cast<uint8_t>(v >> 8);
    b_[at + 1] = static_cast<uint8_t>(v);
  }
  void bytes(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }

  // Writes a name; compressible names reuse (and record) earlier suffixes.
  // Suffixes match byte for byte, so letter case is kept.
  Error name(std::string_view text, bool compressible) {
    WireName w;
    // Parsing comes first, so a bad name adds nothing to the output.
    if (Error e = textToWire(text, w)) return e;
    // A name written here is not recorded either, so later names cannot point into it.
    if (!compress_ || !compressible) {
      bytes(w.b.data(), w.len);
      return {};
    }
    // Suffix keys are views into names kept for the life of the writer (a
    // deque never moves its elements), so a lookup allocates nothing.
    const WireName* kept = nullptr;
    size_t i = 0;
    while (w.b[i] != 0) {
      // The key is the wire form from this label to the closing zero, so a match means the whole
      // rest of the name is equal. Labels are tried left to right, which finds the longest known
      // suffix first.
      std::string_view key(reinterpret_cast<const char*>(&w.b[i]), w.len - i);
      auto it = comp_.find(key);
      if (it != comp_.end()) {
        // A pointer ends the name, so no zero byte follows. A suffix first written at offset 12
        // gives C0 0C.
        u16(static_cast<uint16_t>(0xC000 | it->second));
        return {};
      }
      size_t at = b_.size();
      // Beyond this offset a suffix is written in full and not recorded, though it may still point
      // to an earlier one.
      if (at <= kMaxCompressionOffset) {
        // One copy serves all suffixes of this name. The key must then be rebuilt on that copy,
        // because w disappears when the method returns and would leave the map with dangling
        // views.
        if (!kept) kept = &names_.emplace_back(w);
        key = std::string_view(reinterpret_cast<const char*>(&kept->b[i]), w.len - i);
        comp_.emplace(key, static_cast<uint16_t>(at));
      }
      size_t n = w.b[i];
      bytes(&w.b[i], 1 + n);
      i += 1 + n;
    }
    // Reached when no suffix matched, and at once for the root name, which is this single byte.
    u8(0);
    return {};
  }

 private:
  std::vector<uint8_t>& b_;
  bool compress_;
  // Owns the bytes that the keys of comp_ look into, so nothing may be removed from it while the
  // map is in use.
  std::deque<WireName> names_;
  std::unordered_map<std::string_view, uint16_t> comp_;
};

Error typeMismatch(const RR& rr, const char* what) {
  return errf(std::string(what) + " rdata in a record of type " + TypeToString(rr.type));
}

// Writes key, length and value, refusing shapes that readSvcParam would refuse on the way back.
// After an error the bytes written so far stay in the output.
Error writeSvcParam(Writer& w, const SvcParam& p) {
  w.u16(SvcParamKey(p));
  size_t lenAt = w.size();
  w.u16(0);
  Error err = std::visit(
      [&](const auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SvcMandatory>) {
          if (v.keys.empty()) return errf("empty mandatory svc parameter");
          for (uint16_t k : v.keys) w.u16(k);
        } else if constexpr (std::is_same_v<T, SvcAlpn>) {
          if (v.alpn.empty()) return errf("empty alpn svc parameter");
          for (const auto& id : v.alpn) {
            // The length goes into one byte, so 255 is the limit.
            if (id.empty() || id.size() > 255) return errf("bad alpn identifier length");
            w.u8(static_cast<uint8_t>(id.size()));
            w.bytes(id.data(), id.size());
          }
        } else if constexpr (std::is_same_v<T, SvcNoDefaultAlpn>) {
        } else if constexpr (std::is_same_v<T, SvcPort>) {
          w.u16(v.port);
        } else if constexpr (std::is_same_v<T, SvcIPv4Hint>) {
          if (v.hint.empty()) return errf("empty ipv4hint svc parameter");
          for (const auto& a : v.hint) w.bytes(a.data(), 4);
        } else if constexpr (std::is_same_v<T, SvcECH>) {
          w.bytes(v.config.data(), v.config.size());
        } else if constexpr (std::is_same_v<T, SvcIPv6Hint>) {
          if (v.hint.empty()) return errf("empty ipv6hint svc parameter");
          for (const auto& a : v.hint) w.bytes(a.data(), 16);
        } else {
          w.bytes(v.value.data(), v.value.size());
        }
        return {};
      },
      p);
  if (err) return err;
  // The 2 is the length field itself. For a port the output grows by 4 bytes from lenAt on, which
  // leaves a length of 2.
  size_t len = w.size() - lenAt - 2;
  if (len > 0xFFFF) return errf("svc parameter too long");
  w.put16(lenAt, static_cast<uint16_t>(len));
  return {};
}

Error writeEdnsOption(Writer& w, const EdnsOption& o) {
  w.u16(EdnsOptionCode(o));
  size_t lenAt = w.size();
  w.u16(0);
  if (auto* s = std::get_if<EdnsSubnet>(&o)) {
    // Family 2 allows 16 address bytes and other families 4.
    if (s->address.size() > (s->family == 2 ? 16u : 4u)) return errf("client subnet address too long");
    w.u16(s->family);
    w.u8(s->sourceNetmask);
    w.u8(s->sourceScope);
    w.bytes(s->address.data(), s->address.size());
  } else {
    const auto& raw = std::get<EdnsRaw>(o);
    w.bytes(raw.data.data(), raw.data.size());
  }
  size_t len = w.size() - lenAt - 2;
  if (len > 0xFFFF) return errf("EDNS0 option too long");
  w.put16(lenAt, static_cast<uint16_t>(len));
  return {};
}

// The alternative held in rr.data picks the format, and typed data must agree with rr.type, or the
// receiver would decode it as something else. Raw goes out unchanged under whatever type the
// record has.
Error writeRdata(Writer& w, const RR& rr) {
  return std::visit(
      [&](const auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Raw>) {
          w.bytes(v.data.data(), v.data.size());
        } else if constexpr (std::is_same_v<T, A>) {
          if (rr.type != TypeA) return typeMismatch(rr, "A");
          w.bytes(v.addr.data(), 4);
        } else if constexpr (std::is_same_v<T, AAAA>) {
          if (rr.type != TypeAAAA) return typeMismatch(rr, "AAAA");
          w.bytes(v.addr.data(), 16);
        } else if constexpr (std::is_same_v<T, CNAME>) {
          if (rr.type != TypeCNAME) return typeMismatch(rr, "CNAME");
          // A compressed target makes the rdata shorter than the name itself, which is why writeRR
          // measures the length afterwards.
          return w.name(v.target, true);
        } else if constexpr (std::is_same_v<T, TXT>) {
          if (rr.type != TypeTXT) return typeMismatch(rr, "TXT");
          for (const auto& s : v.txt) {
            if (s.size() > 255) return errf("TXT string longer than 255 bytes");
            w.u8(static_cast<uint8_t>(s.size()));
            w.bytes(s.data(), s.size());
          }
        } else if constexpr (std::is_same_v<T, SVCB>) {
          if (rr.type != TypeSVCB && rr.type != TypeHTTPS) return typeMismatch(rr, "SVCB");
          w.u16(v.priority);
          // RFC 9460: the target name is never compressed.
          if (Error e = w.name(v.target, false)) return e;
          for (const auto& p : v.params) {
            if (Error e = writeSvcParam(w, p)) return e;
          }
        } else if constexpr (std::is_same_v<T, OPT>) {
          if (rr.type != TypeOPT) return typeMismatch(rr, "OPT");
          for (const auto& o : v.options) {
            if (Error e = writeEdnsOption(w, o)) return e;
          }
        }
        return {};
      },
      rr.data);
}

Error writeRR(Writer& w, const RR& rr) {
  if (Error e = w.name(rr.name, true)) return e;
  w.u16(rr.type);
  w.u16(rr.cls);
  w.u32(rr.ttl);
  size_t lenAt = w.size();
  w.u16(0);
  if (Error e = writeRdata(w, rr)) return e;
  size_t len = w.size() - lenAt - 2;
  if (len > 0xFFFF) return errf("rdata too long");
  w.put16(lenAt, static_cast<uint16_t>(len));
  return {};
}

// Counts are passed in rather than taken from a message, so Truncate can write a header just for
// its size. A response with recursion desired and rcode 3 has flags 0x8000 | 0x0100 | 3 = 0x8103.
void writeHeader(Writer& w, const Header& h, size_t qd, size_t an, size_t ns, size_t ar) {
  w.u16(h.id);
  uint16_t flags = static_cast<uint16_t>(
      (h.response ? 0x8000 : 0) | (h.opcode & 0xF) << 11 | (h.authoritative ? 0x0400 : 0) |
      (h.truncated ? 0x0200 : 0) | (h.recursionDesired ? 0x0100 : 0) | (h.recursionAvailable ? 0x0080 : 0) |
      (h.zero ? 0x0040 : 0) | (h.authenticatedData ? 0x0020 : 0) | (h.checkingDisabled ? 0x0010 : 0) |
      (h.rcode & 0xF));
  w.u16(flags);
  w.u16(static_cast<uint16_t>(qd));
  w.u16(static_cast<uint16_t>(an));
  w.u16(static_cast<uint16_t>(ns));
  w.u16(static_cast<uint16_t>(ar));
}

Error writeQuestion(Writer& w, const Question& q) {
  if (Error e = w.name(q.name, true)) return e;
  w.u16(q.qtype);
  w.u16(q.qclass);
  return {};
}

}  // namespace

// ---- Msg ----

Result<Msg> Msg::Unpack(std::span<const uint8_t> wire) {
  Reader r(wire);
  Msg m;
  uint16_t id, flags, qd, an, ns, ar;
  if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return errf("message shorter than its header");
  }
  Header& h = m.hdr;
  h.id = id;
  h.response = flags & 0x8000;
  h.opcode = (flags >> 11) & 0xF;
  h.authoritative = flags & 0x0400;
  h.truncated = flags & 0x0200;
  h.recursionDesired = flags & 0x0100;
  h.recursionAvailable = flags & 0x0080;
  h.zero = flags & 0x0040;
  h.authenticatedData = flags & 0x0020;
  h.checkingDisabled = flags & 0x0010;
  h.rcode = flags & 0xF;

  // A question takes at least 5 bytes and a record at least 11; counts
  // that cannot fit are refused before anything is reserved.
  size_t need = size_t{qd} * 5 + (size_t{an} + ns + ar) * 11;
  if (need > r.left()) return errf("section counts exceed the message size");

  m.question.resize(qd);
  for (auto& q : m.question) {
    WireName w;
    if (Error e = r.name(w)) return e;
    q.name = wireToText(w);
    if (!r.u16(q.qtype) || !r.u16(q.qclass)) return errf("question runs past the end of the message");
  }
  // The sections follow one another on the wire with no markers, so they must be read in this
  // order with the same reader.
  for (auto [sec, count] : {std::pair{&m.answer, an}, std::pair{&m.ns, ns}, std::pair{&m.extra, ar}}) {
    sec->resize(count);
    for (auto& rr : *sec) {
      // One bad record fails the whole message, and the partly filled m is dropped.
      if (Error e = readRR(r, rr)) return e;
    }
  }
  // Bytes after the last record are ignored: some servers pad their
  // answers, and nothing in them is read.
  return m;
}

// Replaces the contents of out, and after an error it may hold part of a message that must not be
// sent.
Error Msg::PackTo(std::vector<uint8_t>& out, bool compress) const {
  out.clear();
  // The header counts have 16 bits; a larger section would have its count cut short by the casts
  // in writeHeader.
  if (question.size() > 0xFFFF || answer.size() > 0xFFFF || ns.size() > 0xFFFF || extra.size() > 0xFFFF) {
    return errf("too many records");
  }
  Writer w(out, compress);
  writeHeader(w, hdr, question.size(), answer.size(), ns.size(), extra.size());
  for (const auto& q : question) {
    if (Error e = writeQuestion(w, q)) return e;
  }
  for (const auto* sec : {&answer, &ns, &extra}) {
    for (const auto& rr : *sec) {
      if (Error e = writeRR(w, rr)) return e;
    }
  }
  if (out.size() > MaxMsgSize) return errf("message too large");
  return {};
}

Result<std::vector<uint8_t>> Msg::Pack(bool compress) const {
  std::vector<uint8_t> out;
  if (Error e = PackTo(out, compress)) return e;
  return out;
}

// Changes the message so that it fits in size bytes, dropping records from the end. The limit is
// first clamped to the range MinMsgSize to MaxMsgSize.
void Msg::Truncate(size_t size) {
  size = std::clamp(size, MinMsgSize, MaxMsgSize);
  std::vector<uint8_t> buf;
  // An empty Error means packing worked. If the whole message fits, the records stay as they are
  // and the truncated flag is cleared, even if it was set before.
  if (!PackTo(buf, true) && buf.size() <= size) {
    hdr.truncated = false;
    return;
  }
  // Room for the OPT record is kept first: a truncated answer still tells
  // the client the payload size it may ask for.
  std::optional<RR> opt;
  size_t optLen = 0;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it->type == TypeOPT) {
      opt = std::move(*it);
      // Erasing invalidates the iterator, so the loop has to stop after this record.
      extra.erase(it);
      std::vector<uint8_t> tmp;
      Writer ow(tmp, false);
      if (writeRR(ow, *opt)) opt.reset();
      optLen = tmp.size();
      break;
    }
  }
  // An OPT record without options takes 1 + 2 + 2 + 4 + 2 = 11 bytes, so a limit of 1232 leaves
  // 1221 for the rest.
  size_t budget = size > optLen ? size - optLen : 0;

  buf.clear();
  Writer w(buf, true);
  // The buffer is scratch space for measuring and is never sent, so zero counts do no harm: the
  // header has 12 bytes whatever they say.
  writeHeader(w, hdr, 0, 0, 0, 0);
  for (const auto& q : question) {
    if (writeQuestion(w, q)) break;
  }
  bool full = buf.size() > budget;
  bool dropped = false;
  // Once a record does not fit, full stays set and the later sections are emptied, even if a
  // smaller record of theirs would have fitted.
  for (auto* sec : {&answer, &ns, &extra}) {
    size_t keep = 0;
    while (!full && keep < sec->size()) {
      // The one writer carries its compression state from record to record, so the size grows as
      // it would in the real message. The record that overflows is not counted in keep.
      if (writeRR(w, (*sec)[keep]) || buf.size() > budget) {
        full = true;
        break;
      }
      ++keep;
    }
    if (keep < sec->size()) {
      dropped = true;
      sec->resize(keep);
    }
  }
  hdr.truncated = hdr.truncated || dropped;
  // The OPT record returns as the last one of the additional section, using the room reserved
  // above.
  if (opt) extra.push_back(std::move(*opt));
}

// Points to the first OPT record inside extra, or is null if there is none. The pointer goes stale
// when extra changes its storage.
RR* Msg::IsEdns0() {
  for (auto& rr : extra) {
    if (rr.type == TypeOPT) return &rr;
  }
  return nullptr;
}

const RR* Msg::IsEdns0() const {
  // The cast does no harm, since the other overload changes nothing in the message.
  return const_cast<Msg*>(this)->IsEdns0();
}

// Replaces earlier questions and picks a new random id. The name is not checked here; a bad one
// shows up as an error when packing.
void Msg::SetQuestion(std::string name, uint16_t qtype) {
  hdr.id = Id();
  hdr.recursionDesired = true;
  question.assign(1, Question{std::move(name), qtype, ClassINET});
}

// Copies what ties a reply to its request: the id, the opcode and the first question. Record
// sections already in this message are left alone.
void Msg::SetReply(const Msg& request) {
  hdr.id = request.hdr.id;
  hdr.response = true;
  hdr.opcode = request.hdr.opcode;
  if (hdr.opcode == OpcodeQuery) {
    hdr.recursionDesired = request.hdr.recursionDesired;
    hdr.checkingDisabled = request.hdr.checkingDisabled;
  }
  hdr.rcode = RcodeSuccess;
  question.clear();
  if (!request.question.empty()) question.push_back(request.question[0]);
}

// ---- small helpers ----

std::string Question::String() const {
  return name + "\t" + ClassToString(qclass) + "\t" + TypeToString(qtype);
}

// Typed parameters do not store a key, so it follows from the type; SvcUnknown carries its own.
uint16_t SvcParamKey(const SvcParam& p) {
  return std::visit(
      [](const auto& v) -> uint16_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SvcMandatory>) return SvcKeyMandatory;
        if constexpr (std::is_same_v<T, SvcAlpn>) return SvcKeyAlpn;
        if constexpr (std::is_same_v<T, SvcNoDefaultAlpn>) return SvcKeyNoDefaultAlpn;
        if constexpr (std::is_same_v<T, SvcPort>) return SvcKeyPort;
        if constexpr (std::is_same_v<T, SvcIPv4Hint>) return SvcKeyIPv4Hint;
        if constexpr (std::is_same_v<T, SvcECH>) return SvcKeyECH;
        if constexpr (std::is_same_v<T, SvcIPv6Hint>) return SvcKeyIPv6Hint;
        if constexpr (std::is_same_v<T, SvcUnknown>) return v.key;
      },
      p);
}

uint16_t EdnsOptionCode(const EdnsOption& o) {
  if (std::holds_alternative<EdnsSubnet>(o)) return EdnsCodeSubnet;
  return std::get<EdnsRaw>(o).code;
}

EdnsSubnet EdnsSubnet::FromPrefix(const net::IP& ip, int bits) {
  EdnsSubnet s;
  auto b = ip.Bytes();
  int width = static_cast<int>(b.size()) * 8;
  s.family = ip.Is4() ? 1 : 2;
  bits = std::clamp(bits, 0, width);
  s.sourceNetmask = static_cast<uint8_t>(bits);
  size_t n = static_cast<size_t>(bits + 7) / 8;
  s.address.assign(b.begin(), b.begin() + n);
  // With 0 bits the address is empty, but 0 % 8 is 0, so back() is not called on it.
  if (bits % 8 != 0) s.address.back() &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
  return s;
}

net::IP EdnsSubnet::IP() const {
  size_t width = family == 2 ? 16 : 4;
  uint8_t full[16] = {};
  // Bytes the option left out stay zero, so 192 0 2 becomes 192.0.2.0. The minimum keeps an
  // overlong address from overrunning full.
  std::memcpy(full, address.data(), std::min(address.size(), width));
  return net::IP::FromBytes({full, width});
}

RR NewA(std::string name, uint32_t ttl, std::array<uint8_t, 4> addr) {
  return RR{std::move(name), TypeA, ClassINET, ttl, A{addr}};
}

RR NewAAAA(std::string name, uint32_t ttl, std::array<uint8_t, 16> addr) {
  return RR{std::move(name), TypeAAAA, ClassINET, ttl, AAAA{addr}};
}

RR NewCNAME(std::string name, uint32_t ttl, std::string target) {
  return RR{std::move(name), TypeCNAME, ClassINET, ttl, CNAME{std::move(target)}};
}

// The payload size sits in the class field and the owner is the root. The TTL field holds the EDNS
// flags, so zero means that DO is off.
RR NewOPT(uint16_t udpSize) {
  return RR{".", TypeOPT, udpSize, 0, OPT{}};
}

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A final dot escaped by an odd number of backslashes is part of a label.
  size_t slashes = 0;
  // Counts the backslashes just before the final dot. In "a\." there is one, so the dot is escaped
  // and the name is not complete; in "a\\." the two form a literal backslash and the dot ends the
  // name.
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

// An empty name becomes the root ".", and "a\." gets a second, unescaped dot.
std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

// Uses the parser the writer uses, so a name accepted here is accepted when packing too.
Error CheckName(std::string_view name) {
  WireName w;
  return textToWire(name, w);
}

uint16_t Id() {
  uint16_t id = 0;
  for (int tries = 0; tries < 8; ++tries) {
    // Accepts the id only when both bytes were filled; a failed or interrupted call is tried
    // again, up to eight times in total.
    if (getrandom(&id, sizeof id, 0) == sizeof id) return id;
  }
  // One generator per thread, seeded on first use, so threads need no lock to share it.
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<uint16_t>(fallback());
}

}  // namespace zantor::platform::dnsmsg
