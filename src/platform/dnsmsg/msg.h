// DNS message codec: the wire format of RFC 1035 with the record types the
// engine reads and writes (A, AAAA, CNAME, TXT, SVCB/HTTPS with their
// parameters, OPT with the client-subnet option) and every other type kept as
// raw rdata so that it survives a round trip.
//
// Written here rather than taken from a library: Debian's DNS libraries are
// C libraries with their own allocation and text conventions, and the
// engine needs value-type messages it can deep-copy, rewrite (TTLs, OPT
// options) and truncate cheaply. Parsing is hardened for outside input:
// every count and length is checked against the bytes actually present
// before anything is allocated, and compression pointers may only point
// backwards, so a message can neither loop nor make the parser allocate
// more than a small multiple of its own size.
//
// Names are held in presentation form, fully qualified ("example.com."),
// with "\." and "\\" for literal dots and backslashes inside a label and
// "\DDD" for bytes outside printable ASCII, so that any label survives
// text form and back. Letter case is kept as received.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::dnsmsg {

using runtime::Error;
using runtime::Result;

// Record types.
inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeANY = 255;

// Classes.
inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t ClassCHAOS = 3;
inline constexpr uint16_t ClassANY = 255;

// Response codes (the 4 bits of the header).
inline constexpr uint8_t RcodeSuccess = 0;
inline constexpr uint8_t RcodeFormatError = 1;
inline constexpr uint8_t RcodeServerFailure = 2;
inline constexpr uint8_t RcodeNameError = 3;
inline constexpr uint8_t RcodeNotImplemented = 4;
inline constexpr uint8_t RcodeRefused = 5;

inline constexpr uint8_t OpcodeQuery = 0;

// EDNS0 option codes.
inline constexpr uint16_t EdnsCodeSubnet = 8;

// SvcParam keys.
inline constexpr uint16_t SvcKeyMandatory = 0;
inline constexpr uint16_t SvcKeyAlpn = 1;
inline constexpr uint16_t SvcKeyNoDefaultAlpn = 2;
inline constexpr uint16_t SvcKeyPort = 3;
inline constexpr uint16_t SvcKeyIPv4Hint = 4;
inline constexpr uint16_t SvcKeyECH = 5;
inline constexpr uint16_t SvcKeyIPv6Hint = 6;

// The smallest and largest sizes a message is truncated to (RFC 6891 treats
// a smaller payload size as 512).
inline constexpr size_t MinMsgSize = 512;
inline constexpr size_t MaxMsgSize = 65535;

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool zero = false;
  bool authenticatedData = false;
  bool checkingDisabled = false;
  uint8_t rcode = 0;  // 4 bits; the upper bits live in the OPT record

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = ClassINET;

  // "name.\tIN\tA": the name exactly as held, the class and the type.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// ---- rdata ----

struct A {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const A&, const A&) = default;
};
struct AAAA {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AAAA&, const AAAA&) = default;
};
struct CNAME {
  std::string target;
  friend bool operator==(const CNAME&, const CNAME&) = default;
};
struct TXT {
  std::vector<std::string> txt;  // each at most 255 bytes
  friend bool operator==(const TXT&, const TXT&) = default;
};

// SvcParams of SVCB and HTTPS records (RFC 9460).
struct SvcMandatory {
  std::vector<uint16_t> keys;
  friend bool operator==(const SvcMandatory&, const SvcMandatory&) = default;
};
struct SvcAlpn {
  std::vector<std::string> alpn;
  friend bool operator==(const SvcAlpn&, const SvcAlpn&) = default;
};
struct SvcNoDefaultAlpn {
  friend bool operator==(const SvcNoDefaultAlpn&, const SvcNoDefaultAlpn&) = default;
};
struct SvcPort {
  uint16_t port = 0;
  friend bool operator==(const SvcPort&, const SvcPort&) = default;
};
struct SvcIPv4Hint {
  std::vector<std::array<uint8_t, 4>> hint;
  friend bool operator==(const SvcIPv4Hint&, const SvcIPv4Hint&) = default;
};
struct SvcECH {
  std::vector<uint8_t> config;  // an ECHConfigList
  friend bool operator==(const SvcECH&, const SvcECH&) = default;
};
struct SvcIPv6Hint {
  std::vector<std::array<uint8_t, 16>> hint;
  friend bool operator==(const SvcIPv6Hint&, const SvcIPv6Hint&) = default;
};
struct SvcUnknown {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SvcUnknown&, const SvcUnknown&) = default;
};
using SvcParam = std::variant<SvcMandatory, SvcAlpn, SvcNoDefaultAlpn, SvcPort, SvcIPv4Hint, SvcECH,
                              SvcIPv6Hint, SvcUnknown>;
uint16_t SvcParamKey(const SvcParam& p);

// SVCB and HTTPS share one layout; the record's type tells them apart.
struct SVCB {
  uint16_t priority = 0;
  std::string target = ".";
  std::vector<SvcParam> params;  // in wire order
  friend bool operator==(const SVCB&, const SVCB&) = default;
};

// EDNS0 options.
struct EdnsSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t sourceNetmask = 0;
  uint8_t sourceScope = 0;
  std::vector<uint8_t> address;  // as on the wire: at most 4 or 16 bytes

  // The option for a prefix: the address cut to the prefix's whole bytes,
  // bits past the prefix cleared. bits is clamped to the family's width.
  static EdnsSubnet FromPrefix(const net::IP& ip, int bits);
  // The address padded to its family's full length.
  net::IP IP() const;
  friend bool operator==(const EdnsSubnet&, const EdnsSubnet&) = default;
};
struct EdnsRaw {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsRaw&, const EdnsRaw&) = default;
};
using EdnsOption = std::variant<EdnsSubnet, EdnsRaw>;
uint16_t EdnsOptionCode(const EdnsOption& o);

// OPT pseudo-record (RFC 6891). The record's class carries the UDP payload
// size and its TTL the extended rcode, version and flags; see the helpers
// below.
struct OPT {
  std::vector<EdnsOption> options;
  friend bool operator==(const OPT&, const OPT&) = default;
};

// Any other record type: its rdata bytes. Names inside the rdata of the
// types that RFC 3597 allows to be compressed (NS, SOA, PTR, MX, SRV, ...)
// are stored expanded, so the bytes stay valid in any other message.
struct Raw {
  std::vector<uint8_t> data;
  friend bool operator==(const Raw&, const Raw&) = default;
};

using Rdata = std::variant<Raw, A, AAAA, CNAME, TXT, SVCB, OPT>;

struct RR {
  std::string name = ".";
  uint16_t type = 0;
  uint16_t cls = ClassINET;
  uint32_t ttl = 0;
  Rdata data;

  friend bool operator==(const RR&, const RR&) = default;
};

// Record constructors for the common cases.
RR NewA(std::string name, uint32_t ttl, std::array<uint8_t, 4> addr);
RR NewAAAA(std::string name, uint32_t ttl, std::array<uint8_t, 16> addr);
RR NewCNAME(std::string name, uint32_t ttl, std::string target);
// An OPT record with the root owner, the given payload size, version 0.
RR NewOPT(uint16_t udpSize);

// OPT accessors; valid only on a record of type OPT.
inline uint16_t OptUDPSize(const RR& rr) {
  return rr.cls;
}
inline uint8_t OptExtendedRcode(const RR& rr) {
  return static_cast<uint8_t>(rr.ttl >> 24);
}
inline uint8_t OptVersion(const RR& rr) {
  return static_cast<uint8_t>(rr.ttl >> 16);
}
inline bool OptDo(const RR& rr) {
  return (rr.ttl & 0x8000) != 0;
}

struct Msg {
  Header hdr;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // Parses a whole message; anything malformed is an error. Bytes after
  // the last record are ignored.
  static Result<Msg> Unpack(std::span<const uint8_t> wire);

  // Writes the message. With compress, owner names, question names and
  // CNAME targets are compressed (never names inside SVCB/HTTPS or raw
  // rdata). Fails on a name or field that cannot be written.
  Result<std::vector<uint8_t>> Pack(bool compress = true) const;
  // The same into out (cleared first), so a caller can reuse its buffer.
  Error PackTo(std::vector<uint8_t>& out, bool compress = true) const;

  // A deep copy (messages are values; this names the intent at call sites).
  Msg Copy() const { return *this; }

  // Makes the message fit in size bytes (at least MinMsgSize) when packed
  // with compression: the questions stay, records are dropped from the end
  // (answer, then authority, then additional), the OPT record is kept, and
  // the truncation flag is set when anything was dropped. A message that
  // fits keeps all its records and gets the flag cleared.
  void Truncate(size_t size);

  // The OPT record of the additional section, or null.
  RR* IsEdns0();
  const RR* IsEdns0() const;

  // A query for name and type: random id, recursion desired, class IN.
  void SetQuestion(std::string name, uint16_t qtype);
  // Makes this message a reply to request: its id and opcode, the response
  // flag, for a standard query its recursion-desired and checking-disabled
  // flags, rcode success and the request's first question.
  void SetReply(const Msg& request);

  friend bool operator==(const Msg&, const Msg&) = default;
};

// Name helpers.
// "example.com" -> "example.com."; a name already ending in an unescaped
// dot is returned as is.
std::string Fqdn(std::string_view name);
bool IsFqdn(std::string_view name);
// Checks that a presentation-form name can be written (labels of 1 to 63
// bytes, at most 255 bytes on the wire, fully qualified).
Error CheckName(std::string_view name);

// Mnemonics: "A", "HTTPS", ... or "TYPE123" for a type without one.
std::string TypeToString(uint16_t t);
// True for the types this codec has a mnemonic for.
bool IsKnownType(uint16_t t);
std::string ClassToString(uint16_t c);
// "NOERROR", "SERVFAIL", "REFUSED", ... or the number as text.
std::string RcodeToString(int rcode);

// A random 16-bit message id.
uint16_t Id();

}  // namespace zantor::platform::dnsmsg
