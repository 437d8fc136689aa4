// The option decoder: an arbitrary JSON map decoded into a record that has
// a field of every kind the decoder supports (booleans, integers of every
// width and sign, floats, text, bytes, lists, maps, optional values, nested
// and squashed records, a raw value, a text-parsed enumeration and the
// remaining-keys map), with both decoder settings. Decoding may fail with
// an error but must never crash, hang or read out of bounds; a decoded
// record must survive a second decode of the same map unchanged.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/structure/structure.h"
#include "constant/constant.h"
#include "platform/json/reader.h"

namespace structure = zantor::common::structure;
namespace json = zantor::platform::json;
using structure::Field;
using structure::Squash;

namespace {

struct Inner {
  std::string Host;
  int Port = 0;
  std::vector<std::string> Paths;
  static auto Fields() {
    return structure::FieldList<Inner>{
        Field("host,omitempty", &Inner::Host),
        Field("port,omitempty", &Inner::Port),
        Field("paths,omitempty", &Inner::Paths),
    };
  }
};

struct Common {
  std::string Name;
  bool Udp = false;
  static auto Fields() {
    return structure::FieldList<Common>{
        Field("name", &Common::Name),
        Field("udp,omitempty", &Common::Udp),
    };
  }
};

struct Everything {
  Common Basic;
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  int I = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> Texts;
  std::vector<int> Ints;
  std::vector<std::vector<std::string>> Nested;
  std::map<std::string, std::string> Headers;
  std::map<std::string, int> Counts;
  std::map<std::string, json::Value> Raw;
  std::optional<int> MaybeInt;
  std::optional<Inner> MaybeInner;
  Inner In;
  std::vector<Inner> Ins;
  json::Value Any;
  zantor::constant::DNSPrefer Prefer = zantor::constant::DNSPrefer::DualStack;
  std::string Skipped;
  std::map<std::string, json::Value> Rest;

  static auto Fields() {
    return structure::FieldList<Everything>{
        Squash(&Everything::Basic),
        Field("b,omitempty", &Everything::B),
        Field("i8,omitempty", &Everything::I8),
        Field("i16,omitempty", &Everything::I16),
        Field("i32,omitempty", &Everything::I32),
        Field("i64,omitempty", &Everything::I64),
        Field("i,omitempty", &Everything::I),
        Field("u8,omitempty", &Everything::U8),
        Field("u16,omitempty", &Everything::U16),
        Field("u32,omitempty", &Everything::U32),
        Field("u64,omitempty", &Everything::U64),
        Field("f32,omitempty", &Everything::F32),
        Field("f64,omitempty", &Everything::F64),
        Field("s,omitempty", &Everything::S),
        Field("bytes,omitempty", &Everything::Bytes),
        Field("texts,omitempty", &Everything::Texts),
        Field("ints,omitempty", &Everything::Ints),
        Field("nested,omitempty", &Everything::Nested),
        Field("headers,omitempty", &Everything::Headers),
        Field("counts,omitempty", &Everything::Counts),
        Field("raw,omitempty", &Everything::Raw),
        Field("maybe-int,omitempty", &Everything::MaybeInt),
        Field("maybe-inner,omitempty", &Everything::MaybeInner),
        Field("in,omitempty", &Everything::In),
        Field("ins,omitempty", &Everything::Ins),
        Field("any,omitempty", &Everything::Any),
        Field("ip-version,omitempty", &Everything::Prefer),
        Field("-", &Everything::Skipped),
        Field(",remain", &Everything::Rest),
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::ReadValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  const json::Map* m = v->AsMap();
  if (!m) return 0;
  for (const auto* settings : {&structure::ProxySettings(), &structure::ObfsSettings()}) {
    structure::Decoder d(*settings);
    Everything first;
    zantor::runtime::Error e1 = d.Decode(*m, &first);
    // The same map into a fresh record gives the same outcome.
    Everything second;
    zantor::runtime::Error e2 = d.Decode(*m, &second);
    if (static_cast<bool>(e1) != static_cast<bool>(e2) || (e1 && e1.Text() != e2.Text())) std::abort();
    if (first.S != second.S || first.I64 != second.I64 || first.U64 != second.U64 ||
        first.Bytes != second.Bytes || first.Headers != second.Headers ||
        first.Rest.size() != second.Rest.size()) {
      std::abort();
    }
    (void)first.Skipped;
  }
  return 0;
}
