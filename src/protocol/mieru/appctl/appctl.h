// The Mieru configuration messages (package "mieru.appctl"): plain records
// in which every singular field has explicit presence (std::optional), so an
// absent field differs from one set to 0, false or the empty text; the
// traffic-pattern code fills only absent fields. Copying a record is the
// deep copy. The only encoded form that crosses the tool's boundary is a
// TrafficPattern in the binary Protocol Buffers encoding (wire.h); the
// other records need no wire form here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/mieru/metrics/metrics.h"

namespace zantor::protocol::mieru::appctl {

// ---- Enumerations. Values outside the named ones may occur (the encoding
// keeps them); each enumeration has a table of its names.

enum class AppStatus : int32_t { UNKNOWN = 0, IDLE = 1, STARTING = 2, RUNNING = 3, STOPPING = 4, STOPPED = 5 };
// ERROR is also a macro in the Windows headers. A source that includes them before this header,
// without NOGDI, fails to compile here.
enum class LoggingLevel : int32_t { DEFAULT = 0, FATAL = 1, ERROR = 2, WARN = 3, INFO = 4, DEBUG = 5, TRACE = 6 };
enum class DualStack : int32_t { USE_FIRST_IP = 0, PREFER_IPv4 = 1, PREFER_IPv6 = 2, ONLY_IPv4 = 3, ONLY_IPv6 = 4 };
enum class TransportProtocol : int32_t { UNKNOWN_TRANSPORT_PROTOCOL = 0, UDP = 1, TCP = 2 };
enum class ProxyProtocol : int32_t { UNKNOWN_PROXY_PROTOCOL = 0, SOCKS5_PROXY_PROTOCOL = 1 };
// These numbers are what the wire form carries, so renumbering a value changes the meaning of
// patterns already encoded.
enum class NonceType : int32_t {
  NONCE_TYPE_RANDOM = 0,
  NONCE_TYPE_PRINTABLE = 1,
  NONCE_TYPE_PRINTABLE_SUBSET = 2,
  NONCE_TYPE_FIXED = 3,
};
// The number in a name is not the enumeration's value: LOW_ENTROPY_MODE_40 is 2. Code that needs
// the 40 has to map it and cannot cast.
enum class LowEntropyMode : int32_t {
  LOW_ENTROPY_MODE_OFF = 0,
  LOW_ENTROPY_MODE_32 = 1,
  LOW_ENTROPY_MODE_40 = 2,
  LOW_ENTROPY_MODE_48 = 3,
  LOW_ENTROPY_MODE_56 = 4,
};
// A right rotation by k is the number k (1 to 15), a left rotation by k is
// k * 16; only the first value is named here, the table names them all.
enum class LowEntropyMaskRotation : int32_t { LOW_ENTROPY_MASK_NO_ROTATION = 0 };
// Zero is MULTIPLEXING_DEFAULT and not MULTIPLEXING_OFF, so testing the value against 0 does not
// test for off.
enum class MultiplexingLevel : int32_t {
  MULTIPLEXING_DEFAULT = 0,
  MULTIPLEXING_OFF = 1,
  MULTIPLEXING_LOW = 2,
  MULTIPLEXING_MIDDLE = 3,
  MULTIPLEXING_HIGH = 4,
};
enum class HandshakeMode : int32_t { HANDSHAKE_DEFAULT = 0, HANDSHAKE_STANDARD = 1, HANDSHAKE_NO_WAIT = 2 };
// PROXY is the zero value. Reading an absent action through a zero default therefore gives PROXY;
// check the optional first where the difference matters.
enum class EgressAction : int32_t { PROXY = 0, DIRECT = 1, REJECT = 2 };

// One row of a name table. The number is a plain int32_t, so one row type serves every
// enumeration, and the name views a string literal that lives as long as the program.
struct EnumEntry {
  int32_t number;
  std::string_view name;
};

// Declared without a definition, so the Enum helpers below fail to compile for an enumeration that
// has no table.
template <class E>
struct EnumTable;

// Specializes EnumTable for E with N rows. The rows arrive as variadic arguments because the
// preprocessor splits at the commas inside their braces and __VA_ARGS__ joins them again. N must
// equal the number of rows: too small does not compile, while too large leaves rows with number 0
// and an empty name, which EnumFromName would match for empty text and EnumCount would count.
#define MIERU_APPCTL_ENUM_TABLE(E, N, ...)                        \
  template <>                                                     \
  struct EnumTable<E> {                                           \
    static constexpr std::array<EnumEntry, N> entries{__VA_ARGS__}; \
  };

// Each table repeats the numbers of its enum class by hand. A new enumerator needs a row here and
// a larger N, or EnumString prints it as a bare number and EnumFromName cannot find it.
MIERU_APPCTL_ENUM_TABLE(AppStatus, 6, EnumEntry{0, "UNKNOWN"}, EnumEntry{1, "IDLE"}, EnumEntry{2, "STARTING"},
                        EnumEntry{3, "RUNNING"}, EnumEntry{4, "STOPPING"}, EnumEntry{5, "STOPPED"})
MIERU_APPCTL_ENUM_TABLE(LoggingLevel, 7, EnumEntry{0, "DEFAULT"}, EnumEntry{1, "FATAL"}, EnumEntry{2, "ERROR"},
                        EnumEntry{3, "WARN"}, EnumEntry{4, "INFO"}, EnumEntry{5, "DEBUG"}, EnumEntry{6, "TRACE"})
MIERU_APPCTL_ENUM_TABLE(DualStack, 5, EnumEntry{0, "USE_FIRST_IP"}, EnumEntry{1, "PREFER_IPv4"},
                        EnumEntry{2, "PREFER_IPv6"}, EnumEntry{3, "ONLY_IPv4"}, EnumEntry{4, "ONLY_IPv6"})
MIERU_APPCTL_ENUM_TABLE(TransportProtocol, 3, EnumEntry{0, "UNKNOWN_TRANSPORT_PROTOCOL"}, EnumEntry{1, "UDP"},
                        EnumEntry{2, "TCP"})
MIERU_APPCTL_ENUM_TABLE(ProxyProtocol, 2, EnumEntry{0, "UNKNOWN_PROXY_PROTOCOL"},
                        EnumEntry{1, "SOCKS5_PROXY_PROTOCOL"})
MIERU_APPCTL_ENUM_TABLE(NonceType, 4, EnumEntry{0, "NONCE_TYPE_RANDOM"}, EnumEntry{1, "NONCE_TYPE_PRINTABLE"},
                        EnumEntry{2, "NONCE_TYPE_PRINTABLE_SUBSET"}, EnumEntry{3, "NONCE_TYPE_FIXED"})
MIERU_APPCTL_ENUM_TABLE(LowEntropyMode, 5, EnumEntry{0, "LOW_ENTROPY_MODE_OFF"}, EnumEntry{1, "LOW_ENTROPY_MODE_32"},
                        EnumEntry{2, "LOW_ENTROPY_MODE_40"}, EnumEntry{3, "LOW_ENTROPY_MODE_48"},
                        EnumEntry{4, "LOW_ENTROPY_MODE_56"})
MIERU_APPCTL_ENUM_TABLE(MultiplexingLevel, 5, EnumEntry{0, "MULTIPLEXING_DEFAULT"}, EnumEntry{1, "MULTIPLEXING_OFF"},
                        EnumEntry{2, "MULTIPLEXING_LOW"}, EnumEntry{3, "MULTIPLEXING_MIDDLE"},
                        EnumEntry{4, "MULTIPLEXING_HIGH"})
MIERU_APPCTL_ENUM_TABLE(HandshakeMode, 3, EnumEntry{0, "HANDSHAKE_DEFAULT"}, EnumEntry{1, "HANDSHAKE_STANDARD"},
                        EnumEntry{2, "HANDSHAKE_NO_WAIT"})
MIERU_APPCTL_ENUM_TABLE(EgressAction, 3, EnumEntry{0, "PROXY"}, EnumEntry{1, "DIRECT"}, EnumEntry{2, "REJECT"})

#undef MIERU_APPCTL_ENUM_TABLE

template <>
struct EnumTable<LowEntropyMaskRotation> {
  // There are 31 rows: one for no rotation, 15 to the right and 15 to the left. Left rotations
  // step by 16, so left by 2 is 32 and left by 15 is 240. A row's index is thus not its number:
  // index 17 holds 32, and 17 itself has no name.
  static constexpr std::array<EnumEntry, 31> entries{{
    {0, "LOW_ENTROPY_MASK_NO_ROTATION"},
    {1, "LOW_ENTROPY_MASK_ROTATE_RIGHT_1"},
    {2, "LOW_ENTROPY_MASK_ROTATE_RIGHT_2"},
    {3, "LOW_ENTROPY_MASK_ROTATE_RIGHT_3"},
    {4, "LOW_ENTROPY_MASK_ROTATE_RIGHT_4"},
    {5, "LOW_ENTROPY_MASK_ROTATE_RIGHT_5"},
    {6, "LOW_ENTROPY_MASK_ROTATE_RIGHT_6"},
    {7, "LOW_ENTROPY_MASK_ROTATE_RIGHT_7"},
    {8, "LOW_ENTROPY_MASK_ROTATE_RIGHT_8"},
    {9, "LOW_ENTROPY_MASK_ROTATE_RIGHT_9"},
    {10, "LOW_ENTROPY_MASK_ROTATE_RIGHT_10"},
    {11, "LOW_ENTROPY_MASK_ROTATE_RIGHT_11"},
    {12, "LOW_ENTROPY_MASK_ROTATE_RIGHT_12"},
    {13, "LOW_ENTROPY_MASK_ROTATE_RIGHT_13"},
    {14, "LOW_ENTROPY_MASK_ROTATE_RIGHT_14"},
    {15, "LOW_ENTROPY_MASK_ROTATE_RIGHT_15"},
    {16, "LOW_ENTROPY_MASK_ROTATE_LEFT_1"},
    {32, "LOW_ENTROPY_MASK_ROTATE_LEFT_2"},
    {48, "LOW_ENTROPY_MASK_ROTATE_LEFT_3"},
    {64, "LOW_ENTROPY_MASK_ROTATE_LEFT_4"},
    {80, "LOW_ENTROPY_MASK_ROTATE_LEFT_5"},
    {96, "LOW_ENTROPY_MASK_ROTATE_LEFT_6"},
    {112, "LOW_ENTROPY_MASK_ROTATE_LEFT_7"},
    {128, "LOW_ENTROPY_MASK_ROTATE_LEFT_8"},
    {144, "LOW_ENTROPY_MASK_ROTATE_LEFT_9"},
    {160, "LOW_ENTROPY_MASK_ROTATE_LEFT_10"},
    {176, "LOW_ENTROPY_MASK_ROTATE_LEFT_11"},
    {192, "LOW_ENTROPY_MASK_ROTATE_LEFT_12"},
    {208, "LOW_ENTROPY_MASK_ROTATE_LEFT_13"},
    {224, "LOW_ENTROPY_MASK_ROTATE_LEFT_14"},
    {240, "LOW_ENTROPY_MASK_ROTATE_LEFT_15"},
  }};
};

// The value's name, or its number in decimal when it has none.
template <class E>
std::string EnumString(E v) {
  // The search compares numbers and does not index the table, because the rotation table has gaps:
  // 16 finds LOW_ENTROPY_MASK_ROTATE_LEFT_1, while 17 finds nothing and falls through.
  for (const auto& e : EnumTable<E>::entries) {
    if (e.number == static_cast<int32_t>(v)) return std::string(e.name);
  }
  // This text does not convert back: EnumFromName accepts names alone, so "17" gives no value
  // there.
  return std::to_string(static_cast<int32_t>(v));
}

// True when the value has a name.
template <class E>
bool EnumIsKnown(E v) {
  // A false result is an ordinary case for decoded values, since the wire decoder casts whatever
  // number it reads to the enumeration.
  for (const auto& e : EnumTable<E>::entries) {
    if (e.number == static_cast<int32_t>(v)) return true;
  }
  return false;
}

// The value of a name.
template <class E>
std::optional<E> EnumFromName(std::string_view name) {
  // The match is exact and case-sensitive, so "handshake_no_wait" does not find HANDSHAKE_NO_WAIT.
  for (const auto& e : EnumTable<E>::entries) {
    if (e.name == name) return static_cast<E>(e.number);
  }
  return std::nullopt;
}

// The number of named values.
template <class E>
constexpr size_t EnumCount() {
  // This counts rows and is not an upper bound for the values: the rotation table gives 31
  // although its largest number is 240.
  return EnumTable<E>::entries.size();
}

// ---- appctl/proto/base.proto. `unknownFields` holds, in wire form, the
// fields a decoded message carried that the schema does not declare, so
// they survive a decode and encode.

struct AppStatusMsg {
  std::optional<AppStatus> status;
  // The defaulted comparison goes member by member and includes presence, so an absent status
  // differs from one set to UNKNOWN. The same holds for the other records that declare it.
  bool operator==(const AppStatusMsg&) const = default;
};

// The single port and the textual range are independent. The record accepts both, one or neither,
// so a reader has to decide which counts.
struct PortBinding {
  // A 32-bit signed field admits negative numbers and numbers above 65535. The record does no
  // range check, here or for the other ports below.
  std::optional<int32_t> port;
  std::optional<TransportProtocol> protocol;
  std::optional<std::string> portRange;
  bool operator==(const PortBinding&) const = default;
};

struct Quota {
  std::optional<int32_t> days;
  std::optional<int32_t> megabytes;
  bool operator==(const Quota&) const = default;
};

// The plain and the hashed password are separate fields, and nothing here derives one from the
// other. Two records for the same user compare unequal when one holds the password and the other
// the hash.
struct User {
  std::optional<std::string> name;
  std::optional<std::string> password;
  std::optional<std::string> hashedPassword;
  // A repeated field has no presence of its own: an empty vector stands for both "not given" and
  // "given with no entries".
  std::vector<Quota> quotas;
  std::optional<bool> allowPrivateIP;
  std::optional<bool> allowLoopbackIP;
  bool operator==(const User&) const = default;
};

struct Auth {
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool operator==(const Auth&) const = default;
};

struct TCPFragment {
  std::optional<bool> enable;
  std::optional<int32_t> maxSleepMs;
  // Holds complete tag and value bytes, which the encoder appends verbatim after the known fields.
  // It takes part in ==, so two fragments with the same settings differ if one carries extra
  // fields.
  std::string unknownFields;
  bool operator==(const TCPFragment&) const = default;
};

// The members up to customHexStrings are wire fields 1 to 5 in this order; wire.cpp spells the
// numbers out in both its encoder and its decoder, so a new member needs a line in each.
struct NoncePattern {
  std::optional<NonceType> type;
  std::optional<bool> applyToAllUDPPacket;
  // The two lengths are stored as given. Neither the record nor its decoder checks that minLen is
  // at most maxLen, or that they are not negative.
  std::optional<int32_t> minLen;
  std::optional<int32_t> maxLen;
  // The entries stay text here; the wire decoder checks that they are UTF-8, not that they are hex
  // digits. Empty entries are kept, and order matters to ==.
  std::vector<std::string> customHexStrings;
  std::string unknownFields;
  bool operator==(const NoncePattern&) const = default;
};

struct PaddingPattern {
  std::optional<int32_t> maxMiddlePaddingLen;
  std::optional<int32_t> maxEndPaddingLen;
  std::string unknownFields;
  bool operator==(const PaddingPattern&) const = default;
};

struct LowEntropyPattern {
  std::optional<LowEntropyMode> mode;
  // May hold a number without a name, such as 17, because decoding does not check it. Use
  // EnumIsKnown before relying on a named rotation.
  std::optional<LowEntropyMaskRotation> maskRotation;
  std::string unknownFields;
  bool operator==(const LowEntropyPattern&) const = default;
};

// The one record here with a wire form. Each nested pattern has presence too: an empty but present
// nonce encodes as the bytes 22 00, while an absent one writes nothing.
struct TrafficPattern {
  // Seed 0 is a real value, distinct from no seed, so test the optional and not the number.
  std::optional<int32_t> seed;
  std::optional<bool> unlockAll;
  std::optional<TCPFragment> tcpFragment;
  std::optional<NoncePattern> nonce;
  std::optional<PaddingPattern> padding;
  std::optional<LowEntropyPattern> lowEntropy;
  std::string unknownFields;
  bool operator==(const TrafficPattern&) const = default;
};

// ---- appctl/proto/clientcfg.proto

struct MultiplexingConfig {
  std::optional<MultiplexingLevel> level;
  bool operator==(const MultiplexingConfig&) const = default;
};

struct ClientDialer {
  std::optional<ProxyProtocol> protocol;
  std::optional<std::string> host;
  std::optional<int32_t> port;
  std::optional<bool> socks5UDPAssociate;
  std::optional<Auth> socks5Authentication;
  bool operator==(const ClientDialer&) const = default;
};

// Address and domain name can both be set or both be absent; the type expresses no preference
// between them.
struct ServerEndpoint {
  std::optional<std::string> ipAddress;
  std::optional<std::string> domainName;
  std::vector<PortBinding> portBindings;
  bool operator==(const ServerEndpoint&) const = default;
};

// Nested records are held by value, so a copied profile shares nothing with its source and edits
// to one do not reach the other.
struct ClientProfile {
  std::optional<std::string> profileName;
  std::optional<User> user;
  std::vector<ServerEndpoint> servers;
  std::optional<int32_t> mtu;
  std::optional<MultiplexingConfig> multiplexing;
  std::optional<HandshakeMode> handshakeMode;
  std::optional<TrafficPattern> trafficPattern;
  std::optional<ClientDialer> dialer;
  bool operator==(const ClientProfile&) const = default;
};

struct ClientAdvancedSettings {
  std::optional<bool> noCheckUpdate;
  std::optional<std::string> metricsLoggingInterval;
  bool operator==(const ClientAdvancedSettings&) const = default;
};

struct ClientConfig {
  std::vector<ClientProfile> profiles;
  // Refers to a profile by text and not by index or pointer, so reordering the profiles cannot
  // make it dangle. Nothing in this record ensures that a profile of that name exists.
  std::optional<std::string> activeProfile;
  std::optional<int32_t> rpcPort;
  std::optional<int32_t> socks5Port;
  std::optional<ClientAdvancedSettings> advancedSettings;
  std::optional<LoggingLevel> loggingLevel;
  std::optional<bool> socks5ListenLAN;
  std::optional<int32_t> httpProxyPort;
  std::optional<bool> httpProxyListenLAN;
  // A list here, whereas ClientDialer holds at most one Auth under the same member name.
  std::vector<Auth> socks5Authentication;
  bool operator==(const ClientConfig&) const = default;
};

// ---- appctl/proto/servercfg.proto

struct ServerAdvancedSettings {
  std::optional<std::string> metricsLoggingInterval;
  std::optional<bool> userHintIsMandatory;
  bool operator==(const ServerAdvancedSettings&) const = default;
};

struct EgressProxy {
  std::optional<std::string> name;
  std::optional<ProxyProtocol> protocol;
  std::optional<std::string> host;
  std::optional<int32_t> port;
  std::optional<Auth> socks5Authentication;
  bool operator==(const EgressProxy&) const = default;
};

// Both kinds of match list can be filled in one rule, and the action is optional even then. The
// proxies are given as text, with no link to the EgressProxy entries that this record could
// enforce.
struct EgressRule {
  std::vector<std::string> ipRanges;
  std::vector<std::string> domainNames;
  std::optional<EgressAction> action;
  std::vector<std::string> proxyNames;
  bool operator==(const EgressRule&) const = default;
};

struct Egress {
  std::vector<EgressProxy> proxies;
  // The vector keeps the order of the rules, and == respects it: the same rules in another order
  // make a different Egress.
  std::vector<EgressRule> rules;
  bool operator==(const Egress&) const = default;
};

struct DNS {
  std::optional<DualStack> dualStack;
  // An ordered map keeps one entry for each key and iterates in key order, so comparison does not
  // depend on the order of insertion.
  std::map<std::string, std::string> hosts;
  bool operator==(const DNS&) const = default;
};

struct ServerConfig {
  std::optional<std::string> listenIPAddress;
  std::vector<PortBinding> portBindings;
  std::vector<User> users;
  std::optional<ServerAdvancedSettings> advancedSettings;
  std::optional<LoggingLevel> loggingLevel;
  std::optional<int32_t> mtu;
  std::optional<Egress> egress;
  std::optional<DNS> dns;
  std::optional<TrafficPattern> trafficPattern;
  bool operator==(const ServerConfig&) const = default;
};

// ---- appctl/proto/misc.proto (management replies; never filled here)

// google.protobuf.Timestamp
struct Timestamp {
  // These fields have no presence, so a default Timestamp reads as second 0. "No time" is
  // expressed by the optional that SessionInfo wraps around it.
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

// This record and those after it declare no ==, so comparing two of them does not compile.
struct Metrics {
  std::optional<std::string> json;
};

struct UserWithMetrics {
  std::optional<User> user;
  std::vector<metrics::pb::Metric> metrics;
};

struct UserWithMetricsList {
  std::vector<UserWithMetrics> items;
};

struct ProfileSavePath {
  std::optional<std::string> filePath;
};

struct SessionInfo {
  std::optional<std::string> id;
  std::optional<std::string> protocol;
  std::optional<std::string> localAddr;
  std::optional<std::string> remoteAddr;
  std::optional<std::string> state;
  std::optional<uint32_t> recvQ;
  std::optional<uint32_t> recvBuf;
  std::optional<uint32_t> sendQ;
  std::optional<uint32_t> sendBuf;
  std::optional<Timestamp> lastRecvTime;
  std::optional<uint32_t> lastRecvSeq;
  std::optional<Timestamp> lastSendTime;
  std::optional<uint32_t> lastSendSeq;
};

struct SessionInfoList {
  std::vector<SessionInfo> items;
};

struct ThreadDump {
  std::optional<std::string> threadDump;
};

struct MemoryStatistics {
  std::optional<uint64_t> heapBytes;
  std::optional<uint64_t> heapObjects;
  std::optional<uint64_t> maxHeapBytes;
  std::optional<uint64_t> targetHeapBytes;
  std::optional<uint64_t> stackBytes;
};

struct Version {
  std::optional<uint32_t> major;
  std::optional<uint32_t> minor;
  std::optional<uint32_t> patch;
};

}  // namespace zantor::protocol::mieru::appctl
