// DHCPv4 messages (RFC 2131, options of RFC 2132): the fixed BOOTP header,
// the magic cookie and the option area, written and read here.
//
// Written by hand because no packaged library offers a plain message codec;
// the engine only needs to build a DHCPDISCOVER and read offers. The reader
// takes untrusted datagrams from the network, so every length it meets is
// checked against the bytes at hand and anything malformed is an error.
//
// Options are kept in the order first seen, one entry per code: a code that
// appears more than once is one long option whose parts are joined in order
// (RFC 3396). Option overload (52) is honoured: when it says so, the option
// area goes on in the file field and then in the sname field (RFC 2131 4.1).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net/addr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::platform::dhcp {

using net::IP;
using runtime::Error;
using runtime::Result;

inline constexpr uint16_t kServerPort = 67;
inline constexpr uint16_t kClientPort = 68;

// The fixed header (236 bytes) plus the magic cookie.
inline constexpr size_t kHeaderLen = 236;
inline constexpr size_t kMinMessageLen = kHeaderLen + 4;
// Messages are padded to the smallest BOOTP message (RFC 1542 2.1), since
// some relays and servers drop anything shorter.
inline constexpr size_t kMinPackedLen = 300;
inline constexpr std::array<uint8_t, 4> kMagicCookie = {99, 130, 83, 99};

enum class OpCode : uint8_t { BootRequest = 1, BootReply = 2 };

enum class MessageType : uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

namespace opt {
inline constexpr uint8_t Pad = 0;
inline constexpr uint8_t SubnetMask = 1;
inline constexpr uint8_t Router = 3;
inline constexpr uint8_t DomainNameServer = 6;
inline constexpr uint8_t HostName = 12;
inline constexpr uint8_t DomainName = 15;
inline constexpr uint8_t BroadcastAddress = 28;
inline constexpr uint8_t RequestedIPAddress = 50;
inline constexpr uint8_t LeaseTime = 51;
inline constexpr uint8_t OptionOverload = 52;
inline constexpr uint8_t DHCPMessageType = 53;
inline constexpr uint8_t ServerIdentifier = 54;
inline constexpr uint8_t ParameterRequestList = 55;
inline constexpr uint8_t MaxMessageSize = 57;
inline constexpr uint8_t ClientIdentifier = 61;
inline constexpr uint8_t End = 255;
}  // namespace opt

// The broadcast bit of the flags field: the client cannot take unicast
// replies yet, so the server must broadcast them.
inline constexpr uint16_t kFlagBroadcast = 0x8000;

struct Option {
  uint8_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const Option&, const Option&) = default;
};

struct Message {
  OpCode op = OpCode::BootRequest;
  uint8_t htype = 1;  // Ethernet
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  std::array<uint8_t, 4> ciaddr{};
  std::array<uint8_t, 4> yiaddr{};
  std::array<uint8_t, 4> siaddr{};
  std::array<uint8_t, 4> giaddr{};
  std::array<uint8_t, 16> chaddr{};
  std::array<uint8_t, 64> sname{};
  std::array<uint8_t, 128> file{};
  // Pad and End are not kept; see the file comment for repeated codes.
  std::vector<Option> options;

  friend bool operator==(const Message&, const Message&) = default;

  bool Broadcast() const { return (flags & kFlagBroadcast) != 0; }
  void SetBroadcast(bool on) { flags = on ? (flags | kFlagBroadcast) : (flags & ~kFlagBroadcast); }
  // The first hlen bytes of chaddr.
  std::span<const uint8_t> HardwareAddr() const { return {chaddr.data(), hlen <= 16 ? hlen : size_t{16}}; }

  const Option* Get(uint8_t code) const;
  // Replaces the option of that code, or appends it.
  void Set(uint8_t code, std::vector<uint8_t> data);
  // The message type (option 53), if present and one byte long.
  std::optional<MessageType> Type() const;
  // The addresses of option 6: none when absent; an error when its length
  // is not a positive multiple of 4.
  Result<std::vector<IP>> DNS() const;

  // The wire form: header, cookie, options (long ones split into 255-byte
  // parts), End, padding to kMinPackedLen. Fails for an option code of Pad
  // or End, an hlen above 16, or option 52 (the writer never overloads).
  Result<std::vector<uint8_t>> Pack() const;
};

// Reads one message. Errors: shorter than the header and cookie, a wrong
// cookie, an hlen above 16, an option running past its area, a Pad or End
// code given a length, an option overload that is not 1, 2 or 3.
Result<Message> Parse(std::span<const uint8_t> b);

// Settings of a DHCPDISCOVER besides the hardware address.
struct DiscoverOptions {
  bool broadcast = false;
  // Added after the default request list (subnet mask, router, domain name
  // server, domain name) unless already in it.
  std::vector<uint8_t> requestOptions;
  // Option 57 when not zero (576 at least, RFC 2132 9.10).
  uint16_t maxMessageSize = 0;
  // Option 61 when not empty.
  std::vector<uint8_t> clientID;
  // A transaction id to use instead of a random one.
  std::optional<uint32_t> xid;
};

// A DHCPDISCOVER for an Ethernet-style hardware address (1 to 16 bytes) with
// a random transaction id.
Result<Message> NewDiscovery(std::span<const uint8_t> hwAddr, const DiscoverOptions& o = {});

// A transaction id from the system's random source.
uint32_t RandomXid();

}  // namespace zantor::platform::dhcp
