/*
 * Turns lists of header fields into QPACK bytes and back, with no state kept between calls apart
 * from a Huffman lookup built on first use. Encoding looks each field up in the static table, then
 * writes an index, a name index plus value, or two literals. Decoding walks the bytes with one
 * shared position that each reader advances, and picks the form of a line from its top bits. Both
 * directions rest on the same prefixed integers, which carry indexes and string lengths alike. The
 * first error ends a decode, and no partial list is returned.
 */
#include "platform/h3/qpack.h"

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/h3/tables.h"

namespace zantor::platform::h3 {

namespace {

runtime::Error QpackError(std::string what) {
  return runtime::Error::New("qpack: " + what);
}

// Decoding table: for each code length, the codes of that length mapped to
// their symbols.
struct HuffmanDecoder {
  // Slots run from 0 to 30 because the longest code has 30 bits. Length must be part of the key:
  // codes are stored right-aligned, so the number alone does not show its leading zeros.
  std::array<std::unordered_map<uint32_t, uint16_t>, 31> byLen;
  HuffmanDecoder() {
    for (uint16_t s = 0; s < 257; s++) byLen[tables::kHuffman[s].bits].emplace(tables::kHuffman[s].code, s);
  }
};

const HuffmanDecoder& Decoder() {
  // Built once, on the first decode; C++ makes the initialization of a local static thread-safe.
  static const HuffmanDecoder d;
  return d;
}

// The static index of an exact (name, value) match and of a name match.
struct StaticMatch {
  int exact = -1;
  int name = -1;
};

StaticMatch FindStatic(std::string_view name, std::string_view value) {
  StaticMatch m;
  for (int i = 0; i < int(std::size(tables::kStaticTable)); i++) {
    const auto& e = tables::kStaticTable[i];
    if (e.name != name) continue;
    // Keeps the first name match but scans on, since an exact pair may come later: ":method" with
    // "PUT" sets name to 15 and exact to 21.
    if (m.name < 0) m.name = i;
    if (e.value == value) {
      m.exact = i;
      break;
    }
  }
  return m;
}

// A string literal whose length prefix has prefixBits bits and whose H flag
// is the bit just above the prefix.
runtime::Result<std::string> ReadString(ByteView in, size_t& pos, int prefixBits, size_t maxLen) {
  if (pos >= in.size()) return QpackError("string cut short");
  // The flag shares its byte with the length, so it is read before ReadPrefixedInt moves pos.
  bool huffman = (in[pos] >> prefixBits) & 1;
  uint64_t len;
  if (!ReadPrefixedInt(in, pos, prefixBits, len)) return QpackError("string length cut short");
  // pos is at most in.size() here, so the subtraction cannot wrap, whereas pos + len could with a
  // huge len.
  if (len > in.size() - pos) return QpackError("string past the field section");
  ByteView raw = in.subspan(pos, size_t(len));
  pos += size_t(len);
  // The cap applies to decoded bytes: the shortest codes have 5 bits, so the output can be longer
  // than raw.
  if (huffman) return HuffmanDecode(raw, maxLen);
  if (raw.size() > maxLen) return QpackError("field section too large");
  return std::string(raw.begin(), raw.end());
}

void AppendString(Bytes& out, uint8_t flags, int prefixBits, std::string_view s) {
  Bytes h = HuffmanEncode(s);
  // Huffman is used only when strictly shorter, so an empty string goes out plain. The H flag
  // lands just above the length: 0x08 for a 3-bit prefix, 0x80 for a 7-bit one.
  if (h.size() < s.size()) {
    AppendPrefixedInt(out, uint8_t(flags | (1u << prefixBits)), prefixBits, h.size());
    out.insert(out.end(), h.begin(), h.end());
  } else {
    AppendPrefixedInt(out, flags, prefixBits, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
}

}  // namespace

runtime::Result<std::string> HuffmanDecode(ByteView in, size_t maxLen) {
  const auto& d = Decoder();
  std::string out;
  uint32_t code = 0;
  int bits = 0;
  for (uint8_t byte : in) {
    for (int b = 7; b >= 0; b--) {
      code = (code << 1) | ((byte >> b) & 1);
      bits++;
      // Keeps the index within the 31 slots of byLen.
      if (bits > 30) return QpackError("invalid Huffman code");
      auto it = d.byLen[bits].find(code);
      // No code is a prefix of another, so the first length that matches is the symbol and no
      // longer code needs trying.
      if (it == d.byLen[bits].end()) continue;
      if (it->second == 256) return QpackError("EOS in a Huffman string");
      if (out.size() >= maxLen) return QpackError("field section too large");
      out.push_back(char(it->second));
      code = 0;
      bits = 0;
    }
  }
  // What is left must be a prefix of EOS (all ones) shorter than a byte.
  if (bits > 7 || code != (uint32_t{1} << bits) - 1) return QpackError("invalid Huffman padding");
  return out;
}

// Packs codes from the high bit down and fills the last byte with ones, as HuffmanDecode demands.
// "0" has the code 00000, so it becomes 00000111, or 0x07.
Bytes HuffmanEncode(std::string_view s) {
  Bytes out;
  uint64_t acc = 0;
  int n = 0;
  for (unsigned char c : s) {
    acc = (acc << tables::kHuffman[c].bits) | tables::kHuffman[c].code;
    n += tables::kHuffman[c].bits;
    while (n >= 8) {
      out.push_back(uint8_t(acc >> (n - 8)));
      n -= 8;
    }
    // Drops the bits already written. At most 7 stay, and with a 30-bit code added acc never needs
    // more than 37 bits.
    acc &= (uint64_t{1} << n) - 1;
  }
  if (n > 0) out.push_back(uint8_t((acc << (8 - n)) | ((1u << (8 - n)) - 1)));
  return out;
}

bool ReadPrefixedInt(ByteView in, size_t& pos, int prefixBits, uint64_t& v) {
  if (pos >= in.size()) return false;
  uint64_t max = (uint64_t{1} << prefixBits) - 1;
  // Works on a copy so that pos stays put when the integer turns out to be bad.
  size_t p = pos;
  uint64_t x = in[p++] & max;
  // A prefix of all ones means that more bytes follow, low 7 bits first; a smaller value is
  // complete as it stands.
  if (x == max) {
    int shift = 0;
    for (;;) {
      // Nine continuation bytes at most, so the sum stays far enough below 2^64 not to wrap before
      // the 2^62 check.
      if (p >= in.size() || shift > 56) return false;
      uint8_t b = in[p++];
      x += uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (x > (uint64_t{1} << 62)) return false;
  }
  pos = p;
  v = x;
  return true;
}

// With a 5-bit prefix, 1337 gives 31 in the prefix and leaves 1306: 0x9a carries its low 7 bits
// (26) with the continuation bit, then 0x0a carries the 10 that remains.
void AppendPrefixedInt(Bytes& out, uint8_t flags, int prefixBits, uint64_t v) {
  uint64_t max = (uint64_t{1} << prefixBits) - 1;
  // Strictly less: a value equal to max must take the long form with a zero byte after it, since
  // an all-ones prefix announces more bytes.
  if (v < max) {
    out.push_back(uint8_t(flags | v));
    return;
  }
  out.push_back(uint8_t(flags | max));
  v -= max;
  while (v >= 0x80) {
    out.push_back(uint8_t(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

Bytes EncodeFieldSection(const Fields& fields) {
  Bytes out = {0x00, 0x00};  // Required Insert Count 0, Base 0
  for (const auto& f : fields) {
    StaticMatch m = FindStatic(f.name, f.value);
    if (m.exact >= 0) {
      AppendPrefixedInt(out, 0xc0, 6, uint64_t(m.exact));  // indexed, static
    } else if (m.name >= 0) {
      AppendPrefixedInt(out, 0x50, 4, uint64_t(m.name));  // literal, static name
      AppendString(out, 0x00, 7, f.value);
    } else {
      AppendString(out, 0x20, 3, f.name);  // literal name
      AppendString(out, 0x00, 7, f.value);
    }
  }
  return out;
}

runtime::Result<Fields> DecodeFieldSection(ByteView in, size_t maxSize) {
  size_t pos = 0;
  uint64_t ric, deltaBase;
  if (!ReadPrefixedInt(in, pos, 8, ric)) return QpackError("field section prefix cut short");
  if (ric != 0) return QpackError("reference to a dynamic table that was never granted");
  // Read to move pos to the first field line; the mask drops the sign bit above the 7-bit prefix.
  if (!ReadPrefixedInt(in, pos, 7, deltaBase)) return QpackError("field section prefix cut short");
  Fields out;
  size_t total = 0;
  auto account = [&](const std::string& name, const std::string& value) -> runtime::Error {
    total += name.size() + value.size() + 32;
    if (total > maxSize) return QpackError("field section too large");
    return {};
  };
  while (pos < in.size()) {
    uint8_t b = in[pos];
    // What the earlier fields left of the cap bounds each literal before it is decoded; account
    // then checks name, value and the 32 together.
    size_t left = maxSize > total ? maxSize - total : 0;
    if (b & 0x80) {  // indexed field line
      if (!(b & 0x40)) return QpackError("reference to the dynamic table");
      uint64_t idx;
      if (!ReadPrefixedInt(in, pos, 6, idx)) return QpackError("index cut short");
      if (idx >= std::size(tables::kStaticTable)) return QpackError("static index out of range");
      const auto& e = tables::kStaticTable[idx];
      Field f{std::string(e.name), std::string(e.value)};
      if (auto err = account(f.name, f.value)) return err;
      out.push_back(std::move(f));
    } else if (b & 0x40) {  // literal with name reference
      if (!(b & 0x10)) return QpackError("reference to the dynamic table");
      uint64_t idx;
      if (!ReadPrefixedInt(in, pos, 4, idx)) return QpackError("index cut short");
      if (idx >= std::size(tables::kStaticTable)) return QpackError("static index out of range");
      auto value = ReadString(in, pos, 7, left);
      if (!value) return value.error();
      Field f{std::string(tables::kStaticTable[idx].name), std::move(*value)};
      if (auto err = account(f.name, f.value)) return err;
      out.push_back(std::move(f));
    } else if (b & 0x20) {  // literal with literal name
      auto name = ReadString(in, pos, 3, left);
      if (!name) return name.error();
      auto value = ReadString(in, pos, 7, left);
      if (!value) return value.error();
      // Only literal names need this check, as the names in the static table are all lower case.
      for (char c : *name) {
        if (c >= 'A' && c <= 'Z') return QpackError("upper-case field name");
      }
      Field f{std::move(*name), std::move(*value)};
      if (auto err = account(f.name, f.value)) return err;
      out.push_back(std::move(f));
    } else {
      // The top three bits are clear, which covers both the indexed and the name-reference
      // post-base forms.
      return QpackError("post-base reference to the dynamic table");
    }
  }
  return out;
}

}  // namespace zantor::platform::h3
