// The client side of the VMess protocol: the user key and its KDF, the AEAD
// and legacy request headers, the response header, the body chunk framing of
// each security, and the stream and packet connections the adapter gets for
// TCP, one-destination UDP and the mux command that carries XUDP.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "platform/bufio/forward.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/shake.h"
#include "platform/net/conn.h"
#include "platform/socksaddr/socksaddr.h"
#include "runtime/error.h"
#include "runtime/result.h"

namespace zantor::protocol::vmess {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;
using Key16 = std::array<uint8_t, 16>;
using Destination = platform::socksaddr::Destination;

inline constexpr uint8_t SecurityLegacy = 1;  // aes-128-cfb
inline constexpr uint8_t SecurityAES128GCM = 3;
inline constexpr uint8_t SecurityChacha20Poly1305 = 4;
inline constexpr uint8_t SecurityNone = 5;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

inline constexpr uint8_t OptionChunkStream = 0x01;
inline constexpr uint8_t OptionChunkMasking = 0x04;
inline constexpr uint8_t OptionGlobalPadding = 0x08;
inline constexpr uint8_t OptionAuthenticatedLength = 0x10;

// Writes larger than this leave as several chunks, so a sealed, padded
// chunk always fits the receiver's 16384-byte chunk cache.
inline constexpr size_t MaxChunkPayload = 15000;

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

Key16 Key(const common::utils::UUID& id);
Key16 AlterId(const common::utils::UUID& id);

// The nested-HMAC key derivation: SHA-256 keyed by "VMess AEAD KDF", then
// by the label, then by each path element, each level hashing with the one
// before; the key bytes are the message.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::string_view label,
                            std::initializer_list<std::span<const uint8_t>> path = {});

// The 16-byte auth id for Unix time t, with four random bytes.
Key16 AuthID(int64_t unixSeconds, const Key16& userKey);
// The same with the four bytes given (tests and the test server).
Key16 AuthIDWith(int64_t unixSeconds, const Key16& userKey, const std::array<uint8_t, 4>& rand);

// MD5(key) followed by MD5(MD5(key)).
std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t> key);

// Security name to code; the error "vmess: unsupported security type: x".
Result<uint8_t> SecurityCode(std::string_view name);

struct Client {
  Key16 key{};
  uint8_t security = 0;
  bool globalPadding = false;
  bool authenticatedLength = false;
  TimeFunc time;
  int alterId = 0;
  Key16 alterKey{};
};
using ClientPtr = std::shared_ptr<const Client>;
using ClientOption = std::function<void(Client&)>;

ClientOption ClientWithGlobalPadding();
ClientOption ClientWithAuthenticatedLength();
ClientOption ClientWithTimeFunc(TimeFunc f);

Result<ClientPtr> NewClient(std::string_view userId, std::string_view security, int alterId,
                            const std::vector<ClientOption>& options = {});

// The option byte of a connection of this client with command.
uint8_t RequestOption(const Client& c, uint8_t command);

// AES-128-CFB over a stream of bytes, in place; encrypts or decrypts.
class CFBStream {
 public:
  CFBStream(const Key16& key, const Key16& iv, bool encrypt);
  CFBStream(const CFBStream&) = delete;
  ~CFBStream();
  void Apply(std::span<uint8_t> p);

 private:
  void* ctx_;
};

// The sending side of a body: every Encode appends the wire form of its
// data (cut at MaxChunkPayload for the chunked securities, at the largest
// length a chunk holds for security none) to out. Serves one writing task.
class BodyWriter {
 public:
  BodyWriter(const Key16& lengthKey, const Key16& lengthNonce, const Key16& key, const Key16& iv,
             uint8_t security, uint8_t option);
  ~BodyWriter();
  // One or more chunks (one up to 65535 bytes when splitting is off); an
  // empty p is nothing.
  Error Encode(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  // Whether the body is cut into chunks at all (security none without the
  // chunk option is sent as it is).
  bool Chunked() const { return chunked_; }
  bool Splits() const { return security_ != SecurityNone; }

 private:
  Error encodeChunk(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  struct Ciphers;
  uint8_t security_, option_;
  bool chunked_;
  std::unique_ptr<Ciphers> c_;
};

// The receiving side of a body over a reader (the connection), with the
// legacy decrypting stream when the response header already used one.
// A chunked body is read through a buffer of its own (each read takes what
// the connection has, several chunks at a time) and opened in place there;
// a chunk whose bytes have not all come yet waits in the buffer, so a read
// cut short by a deadline loses nothing.
class BodyReader final : public runtime::Reader {
 public:
  BodyReader(runtime::Reader& up, std::shared_ptr<CFBStream> legacy, const Key16& lengthKey,
             const Key16& lengthNonce, const Key16& key, const Key16& iv, uint8_t security, uint8_t option);
  ~BodyReader() override;
  // One whole chunk's payload (valid until the next call); ErrEOF for the
  // end chunk. Only for a chunked body.
  Result<std::span<uint8_t>> ReadChunk();
  // Stream reads: chunks through a cache, or the raw body when unchunked.
  IoResult Read(std::span<uint8_t> p) override;
  bool Chunked() const { return chunked_; }

 private:
  // Until at least want bytes are buffered past used_.
  Error fill(size_t want);
  struct Ciphers;
  runtime::Reader& up_;
  uint8_t security_, option_;
  bool chunked_;
  std::unique_ptr<Ciphers> c_;
  // Received (and, for the legacy security, decrypted) bytes; [used_, end_)
  // are not taken yet. Kept for the connection's life and reused for every
  // chunk, so a chunk costs no allocation (nor a trip to the buffer pools).
  std::vector<uint8_t> buf_;
  size_t used_ = 0, end_ = 0;
  // The chunk whose length is read but whose bytes are not all here: its
  // payload length with the tag, and its padding (-1: none pending).
  int pendingLength_ = -1, pendingPad_ = 0;
  // What Read has not handed out yet of the last chunk.
  std::span<uint8_t> cache_;
  bool eof_ = false;
};

// The plain request header (version to checksum) for the given fields.
struct HeaderFields {
  Key16 requestKey{}, requestNonce{};
  uint8_t responseHeader = 0, option = 0, security = 0, command = 0;
  Destination destination;
};
Error EncodeHeader(const HeaderFields& h, size_t paddingLen, std::vector<uint8_t>& out);
// The AEAD envelope of an encoded header (auth id, sealed length, nonce,
// sealed header) with the auth id's random bytes and the nonce given.
std::vector<uint8_t> SealAEADHeader(const Key16& userKey, int64_t unixSeconds,
                                    const std::array<uint8_t, 4>& rand,
                                    const std::array<uint8_t, 8>& connNonce, std::span<const uint8_t> header);

// The handshake state and body of one VMess connection: the stream the
// adapter gets for TCP and the mux command. The request header leaves with
// the first write (or at dial, for the immediate forms); the response
// header is read by the first read.
class Conn final : public platform::bufio::ForwardingConn<>,
                   public common::net::HandshakeNeeder,
                   public platform::net::NativeReadDeadlines {
 public:
  Conn(ClientPtr client, platform::net::ConnPtr conn, uint8_t command, Destination dest);
  ~Conn() override;

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  bool NeedHandshake() const override { return !headerWritten_.load(std::memory_order_acquire); }

  // The header with payload as the first body data, in one write.
  Error WriteHandshake(std::span<const uint8_t> payload);
  // Reads and checks the response header, installing the body reader.
  Error ReadResponse();
  // One whole chunk (for packet reads).
  Result<std::span<uint8_t>> ReadChunk();
  uint8_t Option() const { return option_; }
  uint8_t Security() const { return security_; }
  // Reads wait only in reads of the connection below; a body chunk cut
  // short by its deadline stays buffered for the next read.
  platform::net::ConnPtr ReadDeadlinesFrom() const override { return inner_; }

 private:
  ClientPtr client_;
  uint8_t command_, security_, option_;
  Destination dest_;
  Key16 requestKey_{}, requestNonce_{};
  uint8_t responseHeader_ = 0;
  std::unique_ptr<BodyWriter> writer_;
  std::unique_ptr<BodyReader> reader_;
  // Where each write is encoded: reused for every write of the connection,
  // so a write costs no allocation (nor a trip to the buffer pools).
  std::vector<uint8_t> scratch_;
  // Read by NeedHandshake from any task while the writer sets it.
  std::atomic<bool> headerWritten_{false};
};

// UDP to one fixed destination over a VMess connection with the UDP
// command: one chunk per packet.
class PacketConn final : public platform::bufio::StreamPacketConn<Conn> {
 public:
  PacketConn(std::shared_ptr<Conn> conn, Destination dest);

  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  // The address is not looked at: every packet goes to the destination.
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  platform::net::Addr source_;
  std::mutex writeMu_;
};

// The largest datagram one packet connection of this client carries: the
// chunked securities cut bigger writes into several chunks, which the
// server would read as several datagrams.
size_t MaxPacketSize(uint8_t security);

// "vmess: packet too large"
extern const Error ErrPacketTooLarge;

// The dial operations. The immediate forms write the header before they
// return; the early forms send it with the first write.
Result<std::shared_ptr<Conn>> DialConn(const ClientPtr& c, platform::net::ConnPtr conn, const Destination& d);
std::shared_ptr<Conn> DialEarlyConn(const ClientPtr& c, platform::net::ConnPtr conn, const Destination& d);
Result<std::shared_ptr<PacketConn>> DialPacketConn(const ClientPtr& c, platform::net::ConnPtr conn,
                                                   const Destination& d);
std::shared_ptr<PacketConn> DialEarlyPacketConn(const ClientPtr& c, platform::net::ConnPtr conn,
                                                const Destination& d);

}  // namespace zantor::protocol::vmess
