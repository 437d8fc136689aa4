/*
 * Converts a TrafficPattern to and from the binary Protocol Buffers encoding. Marshalling writes
 * present fields in number order, encodes each nested pattern into its own string first because
 * its length must precede it, and puts the unknown fields last. Unmarshalling runs every message,
 * outer or nested, through decodeFields, which walks the input with a reader and hands declared
 * fields to a callback supplied by the message. Bytes it does not recognize are collected for the
 * next encode. A decode yields either a whole pattern or an error, never a partial one.
 */
#include "protocol/mieru/appctl/wire.h"

#include <vector>

#include "platform/jsontext/quote.h"

namespace zantor::protocol::mieru::appctl {

using runtime::Error;

namespace {

// The low three bits of a tag. Values 6 and 7 have no meaning, which is why tag() refuses anything
// above wireFixed32.
enum wireType : uint32_t { wireVarint = 0, wireFixed64 = 1, wireBytes = 2, wireStartGroup = 3, wireEndGroup = 4, wireFixed32 = 5 };

// ---- Writing

void putVarint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, and the high bit says that more follow: 240 becomes
  // f0 01. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putTag(std::string& out, uint32_t field, wireType t) {
  // Field 6 with wireBytes gives 6 * 8 + 2 = 50, the byte 32 in hex.
  putVarint(out, (uint64_t(field) << 3) | t);
}

// An int32 (and an enumeration) is its sign-extended 64-bit value, so a
// negative number takes ten bytes.
void putInt32(std::string& out, uint32_t field, const std::optional<int32_t>& v) {
  // Only absence suppresses the field. A present 0 is written, so seed 0 becomes 08 00 and stays
  // distinct from no seed.
  if (!v) return;
  putTag(out, field, wireVarint);
  putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(*v)));
}

template <class E>
void putEnum(std::string& out, uint32_t field, const std::optional<E>& v) {
  if (v) putInt32(out, field, static_cast<int32_t>(*v));
}

void putBool(std::string& out, uint32_t field, const std::optional<bool>& v) {
  if (!v) return;
  putTag(out, field, wireVarint);
  out.push_back(*v ? 1 : 0);
}

// Unlike the helpers for optionals, this one writes unconditionally: an empty string still yields
// a tag and length 0. Callers check presence themselves, and empty entries of a list survive.
void putBytes(std::string& out, uint32_t field, std::string_view b) {
  putTag(out, field, wireBytes);
  putVarint(out, b.size());
  out.append(b);
}

std::string encodeTCPFragment(const TCPFragment& m) {
  std::string out;
  putBool(out, 1, m.enable);
  putInt32(out, 2, m.maxSleepMs);
  return out + m.unknownFields;
}

std::string encodeNoncePattern(const NoncePattern& m) {
  std::string out;
  putEnum(out, 1, m.type);
  putBool(out, 2, m.applyToAllUDPPacket);
  putInt32(out, 3, m.minLen);
  putInt32(out, 4, m.maxLen);
  for (const auto& s : m.customHexStrings) putBytes(out, 5, s);
  return out + m.unknownFields;
}

std::string encodePaddingPattern(const PaddingPattern& m) {
  std::string out;
  putInt32(out, 1, m.maxMiddlePaddingLen);
  putInt32(out, 2, m.maxEndPaddingLen);
  return out + m.unknownFields;
}

std::string encodeLowEntropyPattern(const LowEntropyPattern& m) {
  std::string out;
  putEnum(out, 1, m.mode);
  putEnum(out, 2, m.maskRotation);
  return out + m.unknownFields;
}

// ---- Reading

const Error& errInvalid() {
  // Created on first use and never freed, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  static const Error* e = new Error(Error::New("proto: cannot parse invalid wire-format data"));
  return *e;
}

// A cursor over bytes it does not own; the input must outlive it and the spans it returns. pos_
// never passes the end, which keeps the subtractions of pos_ from the size from wrapping. A failed
// read may leave the cursor moved, so callers give up on failure and do not retry.
class reader {
 public:
  explicit reader(std::span<const uint8_t> b) : b_(b) {}
  bool done() const { return pos_ == b_.size(); }
  size_t pos() const { return pos_; }
  std::span<const uint8_t> bytes() const { return b_; }

  bool varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; i++) {
      if (pos_ == b_.size()) return false;
      uint8_t c = b_[pos_++];
      // The tenth byte may only hold the 64th bit.
      if (i == 9 && c > 1) return false;
      v |= uint64_t(c & 0x7f) << (7 * i);
      if (c < 0x80) return true;
    }
    return false;
  }

  bool skip(size_t n) {
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  bool bytesField(std::span<const uint8_t>& out) {
    uint64_t n;
    // The length comes from the input and can be as large as 2^64 - 1. Comparing it with what
    // remains avoids the overflow that pos_ + n could suffer.
    if (!varint(n) || n > b_.size() - pos_) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // A tag: a field number from 1 to 2^29 - 1 and a known wire type.
  bool tag(uint32_t& field, uint32_t& type) {
    uint64_t v;
    if (!varint(v) || (v >> 3) == 0 || (v >> 3) > 0x1fffffff) return false;
    field = uint32_t(v >> 3);
    type = uint32_t(v & 7);
    return type <= wireFixed32;
  }

  // Skips the value of a field whose tag was just read; a group runs to its
  // matching end.
  bool skipValue(uint32_t field, uint32_t type) {
    // Open groups are kept on this explicit stack, so nesting uses no recursion. For 43 08 02 44
    // the tag 43 pushes field 8, 08 02 is skipped as a varint, and 44 pops field 8 and ends the
    // skip.
    std::vector<uint32_t> groups;
    for (;;) {
      uint64_t v;
      switch (type) {
        case wireVarint:
          if (!varint(v)) return false;
          break;
        case wireFixed64:
          if (!skip(8)) return false;
          break;
        case wireFixed32:
          if (!skip(4)) return false;
          break;
        case wireBytes: {
          std::span<const uint8_t> s;
          if (!bytesField(s)) return false;
          break;
        }
        case wireStartGroup:
          groups.push_back(field);
          break;
        case wireEndGroup:
          if (groups.empty() || groups.back() != field) return false;
          groups.pop_back();
          break;
        default:
          return false;
      }
      // With no group open, the value just passed was the whole field. Otherwise the next tag
      // inside the group replaces field and type, and the loop goes on.
      if (groups.empty()) return true;
      if (!tag(field, type)) return false;
    }
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// One decoded field: the field number and wire type, and for a known field
// of the right type its value. Everything else goes, tag and value as they
// stood, into the message's unknown fields.
struct fieldValue {
  uint64_t varint = 0;
  std::span<const uint8_t> bytes;
};

// Calls the callback up to twice for each field: first with type -1, to learn the declared wire
// type, then with the real type and the value to store. The first call must change nothing.
// Unknown bytes are appended, never cleared, so a message met twice accumulates them.
template <class Fn>
Error decodeFields(std::span<const uint8_t> b, std::string& unknown, Fn&& known) {
  reader r(b);
  while (!r.done()) {
    // Taken before the tag is read, so that an unknown field is saved with its tag.
    size_t start = r.pos();
    uint32_t field, type;
    if (!r.tag(field, type)) return errInvalid();
    // Groups are consumed whole by skipValue, so an end marker met here closes nothing.
    if (type == wireEndGroup) return errInvalid();
    fieldValue v;
    // known(field, type) says whether the field is declared with this wire
    // type; a declared field met with another wire type is kept as unknown.
    int want = known(field, -1, v);
    // Values are read for these two wire types alone. A callback that declared a fixed-width field
    // would see it land in the unknown bytes until this branch is extended.
    if (want == int(type) && (type == wireVarint || type == wireBytes)) {
      bool ok = type == wireVarint ? r.varint(v.varint) : r.bytesField(v.bytes);
      if (!ok) return errInvalid();
      known(field, int(type), v);
      continue;
    }
    if (!r.skipValue(field, type)) return errInvalid();
    auto raw = r.bytes().subspan(start, r.pos() - start);
    unknown.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  return {};
}

int32_t asInt32(uint64_t v) {
  // Keeps the low 32 bits: the ten-byte form of -1 comes back as -1, and 2^32 + 5 is accepted as
  // 5.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

Error decodeTCPFragment(std::span<const uint8_t> b, TCPFragment& m) {
  return decodeFields(b, m.unknownFields, [&](uint32_t field, int type, const fieldValue& v) -> int {
    switch (field) {
      case 1:
        // A type of 0 or more marks the storing call. A repeated scalar overwrites the earlier
        // one, and any nonzero varint counts as true.
        if (type >= 0) m.enable = v.varint != 0;
        return wireVarint;
      case 2:
        if (type >= 0) m.maxSleepMs = asInt32(v.varint);
        return wireVarint;
    }
    return -1;
  });
}

Error decodeNoncePattern(std::span<const uint8_t> b, NoncePattern& m) {
  // The callback's return value can only name a wire type, so bad text is remembered here and
  // reported after the walk. A malformed encoding therefore takes precedence over it.
  bool badText = false;
  Error e = decodeFields(b, m.unknownFields, [&](uint32_t field, int type, const fieldValue& v) -> int {
    switch (field) {
      case 1:
        if (type >= 0) m.type = static_cast<NonceType>(asInt32(v.varint));
        return wireVarint;
      case 2:
        if (type >= 0) m.applyToAllUDPPacket = v.varint != 0;
        return wireVarint;
      case 3:
        if (type >= 0) m.minLen = asInt32(v.varint);
        return wireVarint;
      case 4:
        if (type >= 0) m.maxLen = asInt32(v.varint);
        return wireVarint;
      case 5:
        if (type >= 0) {
          std::string s(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
          // Text fields of this schema hold UTF-8.
          if (!platform::jsontext::IsValidUtf8(s)) badText = true;
          m.customHexStrings.push_back(std::move(s));
        }
        return wireBytes;
    }
    return -1;
  });
  if (e) return e;
  if (badText)
    return Error::New("proto: field mieru.appctl.NoncePattern.customHexStrings contains invalid UTF-8");
  return {};
}

Error decodePaddingPattern(std::span<const uint8_t> b, PaddingPattern& m) {
  return decodeFields(b, m.unknownFields, [&](uint32_t field, int type, const fieldValue& v) -> int {
    switch (field) {
      case 1:
        if (type >= 0) m.maxMiddlePaddingLen = asInt32(v.varint);
        return wireVarint;
      case 2:
        if (type >= 0) m.maxEndPaddingLen = asInt32(v.varint);
        return wireVarint;
    }
    return -1;
  });
}

Error decodeLowEntropyPattern(std::span<const uint8_t> b, LowEntropyPattern& m) {
  return decodeFields(b, m.unknownFields, [&](uint32_t field, int type, const fieldValue& v) -> int {
    switch (field) {
      case 1:
        if (type >= 0) m.mode = static_cast<LowEntropyMode>(asInt32(v.varint));
        return wireVarint;
      case 2:
        if (type >= 0) m.maskRotation = static_cast<LowEntropyMaskRotation>(asInt32(v.varint));
        return wireVarint;
    }
    return -1;
  });
}

// A sub-message met twice merges into the first, as the encoding defines.
template <class M, class Dec>
void decodeInto(std::optional<M>& slot, std::span<const uint8_t> b, Dec dec, Error& err) {
  // An existing value is kept so that later fields add to it. An empty one is created even for
  // zero bytes of input, which is how 22 00 yields a present, empty nonce.
  if (!slot) slot.emplace();
  // Keeps the first nested error; the outer walk continues regardless, and its caller looks at err
  // afterwards.
  if (Error e = dec(b, *slot); e && !err) err = e;
}

}  // namespace

// The field numbers here and in UnmarshalTrafficPattern must agree, as must those of each nested
// encoder and decoder pair.
std::string MarshalTrafficPattern(const TrafficPattern& p) {
  std::string out;
  putInt32(out, 1, p.seed);
  putBool(out, 2, p.unlockAll);
  if (p.tcpFragment) putBytes(out, 3, encodeTCPFragment(*p.tcpFragment));
  if (p.nonce) putBytes(out, 4, encodeNoncePattern(*p.nonce));
  if (p.padding) putBytes(out, 5, encodePaddingPattern(*p.padding));
  if (p.lowEntropy) putBytes(out, 6, encodeLowEntropyPattern(*p.lowEntropy));
  return out + p.unknownFields;
}

runtime::Result<TrafficPattern> UnmarshalTrafficPattern(std::span<const uint8_t> b) {
  TrafficPattern p;
  Error inner;
  Error e = decodeFields(b, p.unknownFields, [&](uint32_t field, int type, const fieldValue& v) -> int {
    switch (field) {
      case 1:
        if (type >= 0) p.seed = asInt32(v.varint);
        return wireVarint;
      case 2:
        if (type >= 0) p.unlockAll = v.varint != 0;
        return wireVarint;
      case 3:
        if (type >= 0) decodeInto(p.tcpFragment, v.bytes, decodeTCPFragment, inner);
        return wireBytes;
      case 4:
        if (type >= 0) decodeInto(p.nonce, v.bytes, decodeNoncePattern, inner);
        return wireBytes;
      case 5:
        if (type >= 0) decodeInto(p.padding, v.bytes, decodePaddingPattern, inner);
        return wireBytes;
      case 6:
        if (type >= 0) decodeInto(p.lowEntropy, v.bytes, decodeLowEntropyPattern, inner);
        return wireBytes;
    }
    return -1;
  });
  // Malformed outer data is reported ahead of a nested error, even one that was found earlier.
  // Both must be clear before the pattern is returned.
  if (e) return e;
  if (inner) return inner;
  return p;
}

}  // namespace zantor::protocol::mieru::appctl
