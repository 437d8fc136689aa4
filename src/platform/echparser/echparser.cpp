/*
 * Decodes a length-prefixed list of ECH configurations into structs that own their bytes. The list
 * parser checks the outer length, then walks the entries, handing the rest of the input to the
 * entry parser and stepping on by the entry's declared length. Reads go through a bounds-checked
 * cursor, and the first one that fails ends the parse with an error naming the field.
 */
#include "platform/echparser/echparser.h"

namespace zantor::platform::echparser {
namespace {

// Reads big-endian values from the front of a view and shrinks the view past them. A read returns
// false when too few bytes are left, and the spans it hands out still point into the input.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t left() const { return b_.size(); }
  bool u8(uint8_t& v) {
    if (b_.size() < 1) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool u16(uint16_t& v) {
    if (b_.size() < 2) return false;
    v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  bool prefixed8(std::span<const uint8_t>& out) {
    uint8_t n;
    return u8(n) && bytes(n, out);
  }
  bool prefixed16(std::span<const uint8_t>& out) {
    uint16_t n;
    return u16(n) && bytes(n, out);
  }

 private:
  std::span<const uint8_t> b_;
};

std::vector<uint8_t> vec(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

}  // namespace

// An empty field gives the short text, used when an entry's header is itself cut off.
Error NewEchConfigErr(std::string field) {
  auto d = std::make_shared<EchConfigErr>();
  d->field = std::move(field);
  std::string text = d->field.empty() ? "tls: malformed ECHConfig"
                                      : "tls: malformed ECHConfig, invalid " + d->field + " field";
  return Error::WithDetail(std::move(text), std::move(d));
}

Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> b) {
  Cursor s(b);
  ParsedECHConfig out;
  ECHConfig& ec = out.config;
  if (!s.u16(ec.Version)) return NewEchConfigErr("version");
  // The 4 added bytes are version and length, which Length does not count. The sum is made in
  // size_t, so 65535 + 4 does not wrap.
  if (!s.u16(ec.Length) || b.size() < size_t{ec.Length} + 4) return NewEchConfigErr("length");
  // Checked after the length, so the caller can step over an entry of another version by its
  // declared size.
  if (ec.Version != kECHVersion) {
    out.skip = true;
    out.config = ECHConfig{};
    return out;
  }
  ec.raw.assign(b.begin(), b.begin() + ec.Length + 4);
  // The fields lie within the declared length and fill it: a configuration
  // that reads into the next one is not a configuration.
  s = Cursor(b.subspan(4, ec.Length));
  std::span<const uint8_t> v;
  if (!s.u8(ec.ConfigID)) return NewEchConfigErr("config_id");
  if (!s.u16(ec.KemID)) return NewEchConfigErr("kem_id");
  if (!s.prefixed16(v)) return NewEchConfigErr("public_key");
  ec.PublicKey = vec(v);
  std::span<const uint8_t> suites;
  if (!s.prefixed16(suites)) return NewEchConfigErr("cipher_suites");
  for (Cursor cs(suites); cs.left() > 0;) {
    ECHCipher c;
    if (!cs.u16(c.KDFID)) return NewEchConfigErr("cipher_suites kdf_id");
    if (!cs.u16(c.AEADID)) return NewEchConfigErr("cipher_suites aead_id");
    ec.SymmetricCipherSuite.push_back(c);
  }
  if (!s.u8(ec.MaxNameLength)) return NewEchConfigErr("maximum_name_length");
  if (!s.prefixed8(v)) return NewEchConfigErr("public_name");
  ec.PublicName = vec(v);
  std::span<const uint8_t> exts;
  if (!s.prefixed16(exts)) return NewEchConfigErr("extensions");
  for (Cursor es(exts); es.left() > 0;) {
    ECHExtension e;
    if (!es.u16(e.Type)) return NewEchConfigErr("extensions type");
    if (!es.prefixed16(v)) return NewEchConfigErr("extensions data");
    e.Data = vec(v);
    ec.Extensions.push_back(std::move(e));
  }
  if (s.left() != 0) return NewEchConfigErr("length");
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b) {
  // The size test comes first, as b.size() - 2 would wrap on shorter input. The bytes 00 00 are a
  // valid empty list.
  if (b.size() < 2 || size_t(b[0] << 8 | b[1]) != b.size() - 2) {
    return Error::New("tls: malformed ECHConfigList");
  }
  std::vector<ECHConfig> out;
  std::span<const uint8_t> rest = b.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return NewEchConfigErr("");
    auto parsed = ParseECHConfig(rest);
    if (!parsed.ok()) return parsed.error();
    // ParseECHConfig has checked that n bytes are there, so subspan stays in range; n is at least
    // 4, so the loop ends.
    size_t n = size_t(rest[2] << 8 | rest[3]) + 4;
    rest = rest.subspan(n);
    if (!parsed->skip) out.push_back(std::move(parsed->config));
  }
  return out;
}

}  // namespace zantor::platform::echparser
