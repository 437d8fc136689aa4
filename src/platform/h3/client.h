// A small HTTP/3 client (RFC 9114) on our QUIC connection: the control
// stream with SETTINGS (H3_DATAGRAM and any extra settings the caller
// names), request streams with HEADERS and DATA frames, extended CONNECT
// (":protocol"), HTTP datagrams addressed by quarter stream ID (RFC 9297)
// and capsules. QPACK runs without a dynamic table.
//
// Every length a peer announces is checked before anything is allocated:
// frames other than DATA are capped, capsules at 64 KiB plus their header,
// field sections at the size this side advertises.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/h3/qpack.h"
#include "platform/quic/connection.h"
#include "runtime/context.h"

namespace zantor::platform::h3 {

inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameSettings = 0x04;
inline constexpr uint64_t kFrameGoaway = 0x07;

inline constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr uint64_t kSettingH3Datagram = 0x33;
// The draft's number for the same setting, still sent by older servers; the
// client sends both.
inline constexpr uint64_t kSettingH3DatagramDraft04 = 0xffd277;

// Error codes (RFC 9114 section 8.1).
inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr uint64_t kH3InternalError = 0x102;
inline constexpr uint64_t kH3StreamCreationError = 0x103;
inline constexpr uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr uint64_t kH3FrameUnexpected = 0x105;
inline constexpr uint64_t kH3FrameError = 0x106;
inline constexpr uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr uint64_t kH3MissingSettings = 0x10a;
inline constexpr uint64_t kH3RequestCancelled = 0x10c;
inline constexpr uint64_t kH3MessageError = 0x10e;
inline constexpr uint64_t kH3DatagramError = 0x33;

// The largest capsule value taken (the length is checked before reading).
inline constexpr uint64_t kMaxCapsuleLength = 64 * 1024;
// Non-DATA frames larger than this are refused (SETTINGS, GOAWAY, unknown).
inline constexpr uint64_t kMaxControlFrameLength = 16 * 1024;

// The streams an HTTP/3 server opens towards its client: unidirectional
// ones only (its control stream and QPACK's encoder and decoder streams,
// RFC 9114 section 6.2, and reserved types it may add; push streams only
// after a MAX_PUSH_ID, which this client never sends). A stream of a type
// this client does not read is refused, which gives its credit back.
inline constexpr uint64_t kServerUniStreams = 16;
// Gives an HTTP/3 client's QUIC configuration the stream credit its server
// needs and no more: kServerUniStreams unidirectional streams and no
// bidirectional ones (the server opens none, RFC 9114 section 6.1).
void SetServerStreamLimits(quic::Config& cfg);

struct ClientOptions {
  bool enableDatagrams = false;
  std::vector<std::pair<uint64_t, uint64_t>> extraSettings;
  size_t maxFieldSectionSize = 64 * 1024;
};

class ClientConn;

// Reads one capsule (type, length, value) from r. The length is checked
// against kMaxCapsuleLength before the value is allocated. ErrEOF when r
// ends before a capsule starts; ErrUnexpectedEOF inside one.
runtime::Result<std::pair<uint64_t, Bytes>> ReadCapsuleFrom(runtime::Reader& r);
// The cause of the error of a capsule longer than kMaxCapsuleLength.
extern const runtime::Error ErrCapsuleTooLarge;
Bytes EncodeCapsule(uint64_t type, ByteView value);

// A buffered reader over a stream for frame and capsule headers.
class StreamReader {
 public:
  explicit StreamReader(net::ConnPtr s) : s_(std::move(s)) {}
  runtime::Error ReadVarint(uint64_t& v, bool& eofAtStart);
  runtime::Error ReadFull(std::span<uint8_t> out);
  // Up to out.size() bytes, from the buffer first.
  net::IoResult ReadSome(std::span<uint8_t> out);

 private:
  runtime::Error Fill();
  net::ConnPtr s_;
  Bytes buf_ = Bytes(16 * 1024);
  size_t pos_ = 0, end_ = 0;
};

// The HTTP/3 error code a failure of the peer's closes the connection with.
struct H3Code : runtime::ErrorDetail {
  explicit H3Code(uint64_t c) : code(c) {}
  uint64_t code;
};

// The peer's control stream (its type already taken) as its bytes come:
// SETTINGS first, then any other frames. A frame is held until it is whole
// (kMaxControlFrameLength at most), so the parser needs no task to wait.
class ControlStreamParser {
 public:
  using SettingsFunc = std::function<void(std::map<uint64_t, uint64_t>)>;
  explicit ControlStreamParser(SettingsFunc onSettings) : onSettings_(std::move(onSettings)) {}
  // Takes the next bytes; an error (carrying its H3Code) ends the stream.
  runtime::Error Feed(ByteView b);
  // The stream ended (a control stream never may).
  runtime::Error End() const;

 private:
  SettingsFunc onSettings_;
  Bytes buf_;
  bool first_ = true;
};

// Reads the peer's control stream from r (its type already read) through
// a ControlStreamParser, until the stream fails or breaks a rule. The error
// that ends it carries its H3Code.
runtime::Error ReadControlStream(StreamReader& r,
                                 const std::function<void(std::map<uint64_t, uint64_t>)>& onSettings);

// The frames of a response on a request stream, read from r: a header
// section (unknown frames before it skipped), then the body in DATA frames
// and the trailers. A header section over the size this side advertises
// fails with ErrFieldSectionTooLarge.
class ResponseReader {
 public:
  ResponseReader(std::shared_ptr<StreamReader> r, size_t maxFieldSectionSize)
      : r_(std::move(r)), maxFieldSectionSize_(maxFieldSectionSize) {}
  runtime::Result<Fields> ReadHeaders();
  // The body; ErrEOF after the last DATA frame (or the trailers).
  net::IoResult Read(std::span<uint8_t> p);
  const Fields& Trailers() const { return trailers_; }

 private:
  std::shared_ptr<StreamReader> r_;
  size_t maxFieldSectionSize_;
  uint64_t dataLeft_ = 0;  // of the current DATA frame
  bool bodyDone_ = false;
  Fields trailers_;
};
extern const runtime::Error ErrFieldSectionTooLarge;

// One request stream. Headers first; after them Read and Write move the
// body in DATA frames (for extended CONNECT, the capsule stream).
class RequestStream : public net::Conn, public net::HalfCloser {
 public:
  RequestStream(std::shared_ptr<ClientConn> c, quic::StreamPtr s);
  ~RequestStream() override;

  uint64_t StreamID() const { return s_->StreamID(); }
  runtime::Error WriteHeaders(const Fields& fields);
  // The next header section (interim 1xx answers included); unknown frames
  // before it are skipped.
  runtime::Result<Fields> ReadHeaders();
  // Trailers seen after the body, if any.
  const Fields& Trailers() const { return resp_.Trailers(); }

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  runtime::Error Close() override;
  runtime::Error CloseRead() override { return s_->CancelRead(kH3NoError); }
  runtime::Error CloseWrite() override { return s_->CloseWrite(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  runtime::Error SetReadDeadline(runtime::TimePoint t) override { return s_->SetReadDeadline(t); }
  runtime::Error SetWriteDeadline(runtime::TimePoint t) override { return s_->SetWriteDeadline(t); }

  // Capsules (RFC 9297) on the body: type and value.
  runtime::Error WriteCapsule(uint64_t type, ByteView value);
  runtime::Result<std::pair<uint64_t, Bytes>> ReadCapsule();

  // HTTP datagrams of this request.
  runtime::Error SendDatagram(ByteView payload);
  runtime::Result<Bytes> ReceiveDatagram(const runtime::Context& ctx);

  const quic::StreamPtr& QuicStream() const { return s_; }

 private:
  std::shared_ptr<ClientConn> c_;
  quic::StreamPtr s_;
  ResponseReader resp_;
};
using RequestStreamPtr = std::shared_ptr<RequestStream>;

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::string protocol;  // extended CONNECT
  Fields headers;
  Bytes body;
  // A body streamed from this reader until it ends, beside the response (a
  // server may answer before the upload is over); used instead of body.
  // A read error resets the sending side.
  std::shared_ptr<runtime::Reader> bodyStream;
};

struct Response {
  int status = 0;
  Fields headers;
  RequestStreamPtr body;  // read the body from here
};

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // Opens the control stream and starts taking the peer's unidirectional
  // streams and datagrams.
  static runtime::Result<std::shared_ptr<ClientConn>> New(std::shared_ptr<quic::Connection> conn,
                                                          ClientOptions opts = {});
  ~ClientConn();

  // Waits for the peer's SETTINGS.
  runtime::Error WaitSettings(const runtime::Context& ctx);
  // The peer's setting, or fallback when not sent (call WaitSettings first).
  uint64_t PeerSetting(uint64_t id, uint64_t fallback = 0) const;

  runtime::Result<RequestStreamPtr> OpenRequestStream();
  // A whole request: headers, body, then the response head. Ending ctx
  // cancels the request until the head has arrived.
  runtime::Result<Response> RoundTrip(const runtime::Context& ctx, const Request& req);
  // The same on a stream the caller opened (OpenRequestStream fails when
  // the server's stream limit is reached, so a caller with several
  // connections can try the next); no wait for the server's settings, which
  // extended CONNECT needs.
  runtime::Result<Response> RoundTripOn(const runtime::Context& ctx, const Request& req,
                                        RequestStreamPtr stream);
  // A raw bidirectional QUIC stream beside HTTP/3.
  runtime::Result<quic::StreamPtr> OpenRawStream() { return conn_->OpenStream(); }

  const std::shared_ptr<quic::Connection>& Connection() const { return conn_; }
  size_t MaxFieldSectionSize() const { return opts_.maxFieldSectionSize; }
  runtime::Error Close() { return conn_->CloseWithError(kH3NoError, ""); }

 private:
  friend class RequestStream;
  ClientConn(std::shared_ptr<quic::Connection> conn, ClientOptions opts);
  runtime::Error Start();
  // The server's unidirectional streams and datagrams, on the QUIC
  // connection's own task.
  void OnUniStream(const quic::StreamPtr& s);
  void OnDatagram(Bytes d);
  void Fail(uint64_t code, const std::string& why);

  std::shared_ptr<quic::Connection> conn_;
  ClientOptions opts_;
  quic::StreamPtr control_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool haveSettings_ = false;
  std::map<uint64_t, uint64_t> peerSettings_;
  bool haveControl_ = false;
  // Datagrams by quarter stream ID, capped per stream.
  std::map<uint64_t, std::deque<Bytes>> datagrams_;
  // The server's unidirectional streams being read: touched only by
  // OnUniStream, on the QUIC connection's task.
  struct UniStream {
    quic::StreamPtr stream;
    enum Kind { Type, Control, Drain } kind = Type;
    Bytes typeBytes;
    std::unique_ptr<ControlStreamParser> control;
  };
  std::map<uint64_t, UniStream> uni_;
  runtime::Error FeedUni(UniStream& u, ByteView b);
};

}  // namespace zantor::platform::h3
