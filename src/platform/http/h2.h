// One HTTP/2 client session over a connection the caller dialed (TLS with
// "h2" chosen, or prior knowledge), for every HTTP/2 user: the one-request
// client, the pooled transport, CONNECT tunnels, and later multiplexers.
// A background task reads frames; each stream is a Conn whose Read gives
// the response body and whose Write sends the request body.
//
// Flow control is manual: a stream's window is given back only as its
// reader takes the data, so a slow reader slows the server instead of
// growing a buffer. The request body a caller writes ahead of the peer's
// window is bounded too.
//
// The library itself stays in h2.cpp.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/net/conn.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/result.h"

namespace zantor::platform::http {

struct H2SessionOptions {
  int32_t streamWindow = 1 << 20;  // our receive window per stream
  int32_t connWindow = 4 << 20;    // and for the whole connection
  // Announced to the server, and a cap of our own on open streams; 0: none.
  uint32_t maxConcurrentStreams = 100;
  // Largest response header section (and trailer section); a larger one
  // resets its stream.
  size_t maxHeaderBytes = 1 << 20;
  // The fields of a final response head kept (all when empty).
  KeepHeaderFunc keepHeader;
  // The largest frame we accept, announced in our settings; 0: the
  // protocol's default (16384), not announced.
  uint32_t maxFrameSize = 0;
  // Request body a streaming writer may have ahead of the peer's window.
  size_t maxSendBuffer = 256 << 10;
  // Health pings: a connection silent for readIdleTimeout is sent a PING,
  // and closed without an answer within pingTimeout. Zero: no pings.
  runtime::Duration readIdleTimeout{0};
  runtime::Duration pingTimeout = std::chrono::seconds(15);
  // The session ends once its last stream is closed (one-stream users);
  // the owner's Close of that stream then also waits for the session's
  // tasks, as Wait does.
  bool closeWhenIdle = false;
  // Told, without any lock of the session held, when stream slots may have
  // come free (a stream ended, the server's settings or GOAWAY arrived).
  std::function<void()> onStreamsFreed;
  // Told once, likewise, when the session has ended.
  std::function<void(const Error&)> onClosed;
};

// A request as HTTP/2 header fields: pseudo-fields first, names in lower
// case. The body is either given whole (sent, then the stream's end), or
// streamed by Write and ended by CloseWrite.
struct H2Request {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool streamBody = false;
};

// The error of a stream the server ended carries its RST_STREAM code (0:
// closed without an error), so callers tell a cancel from a failure
// without reading texts. Found with runtime::As.
struct H2StreamEnd : runtime::ErrorDetail {
  explicit H2StreamEnd(uint32_t c) : code(c) {}
  uint32_t code;
};
inline constexpr uint32_t kH2Cancel = 0x8;

struct H2ResponseHead {
  int status = 0;
  Header header;  // canonical names, pseudo-fields dropped
};

class H2Stream : public net::Conn, public net::HalfCloser {
 public:
  // Waits for the final response header section (informational answers are
  // skipped). Fails when the stream or the session fails first.
  virtual Result<H2ResponseHead> ReadResponse() = 0;
  // The same, giving up (ErrDeadlineExceeded) at limit or at the stream's
  // read deadline, whichever comes first; a deadline moved meanwhile counts.
  // For a reader that waits for the head itself rather than on a task.
  virtual Result<H2ResponseHead> ReadResponseUntil(runtime::TimePoint limit) = 0;
  // The trailer fields, once Read has returned ErrEOF.
  virtual Header Trailers() = 0;
  // The server never handled the stream (it was refused, lay beyond a
  // GOAWAY, or the connection was lost before any answer): the request may
  // be sent again elsewhere.
  virtual bool Refused() = 0;
  // Resets the stream (CANCEL) unless it has ended; blocked and later calls
  // fail with why. Close is Reset with ErrClosed.
  virtual void Reset(const Error& why) = 0;
};

class H2Session {
 public:
  // Starts the session on conn (sends the preface and our settings); conn
  // is the session's from here on.
  static Result<std::shared_ptr<H2Session>> New(net::ConnPtr conn, H2SessionOptions opts);
  virtual ~H2Session() = default;

  // Opens a stream. Until the stream is closed, ending ctx resets it; when
  // its writer is blocked on the connection at that moment, the session is
  // closed, since nothing else would set that write free. Takes a slot
  // reserved with TryReserve when there is one.
  virtual Result<std::shared_ptr<H2Stream>> Open(const runtime::Context& ctx, H2Request req) = 0;
  // Reserves a slot for a stream about to be opened: false when the
  // session has ended, the server sent GOAWAY, or the server's (or our)
  // stream limit is reached.
  virtual bool TryReserve() = 0;
  // No stream open or reserved.
  virtual bool Idle() = 0;
  // Why the session ended; empty while it lives.
  virtual Error Err() = 0;
  // Ends the session: open streams fail with why. retryable marks the
  // streams without an answer as refused.
  virtual void Close(const Error& why, bool retryable = false) = 0;
  // Waits until the session's background tasks (its reader, a health
  // check) have ended and let go of it: after Close, an owner that then
  // drops its last reference frees the connection (and its TLS state) on
  // its own thread, not on a task still running after the owner, or the
  // whole process, has moved on. Called on one of the session's own tasks
  // (from onClosed or onStreamsFreed, or an owner's destructor they run)
  // it returns at once: that task lets go of the session as it ends. The
  // caller must hold no lock the session's callbacks take.
  virtual void Wait() = 0;
};

// The sessions a pooled owner has started, for the owner's close: a session
// lives while its tasks run, so this finds those the owner has already let
// go of too (a dead one pruned from its pool, say), whose readers may still
// be on their way out.
class H2SessionGroup {
 public:
  void Add(const std::shared_ptr<H2Session>& s);
  // Closes every session still alive, then waits for its tasks. The caller
  // must hold no lock the sessions' callbacks take.
  void CloseAll(const Error& why);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<H2Session>> sessions_;
};

// The settings of a session that carries one CONNECT tunnel: wide windows,
// and the session ends with its tunnel.
H2SessionOptions H2TunnelOptions();

// A CONNECT tunnel (to authority, "host:port") on s; fields are the
// request's further header fields (lower-case names). The tunnel is set
// only for a 2xx answer, status for any other. The tunnel ends with no
// context: the caller bounds the exchange by closing the session's
// connection.
struct H2ConnectResult {
  std::shared_ptr<H2Stream> tunnel;
  int status = 0;
};
Result<H2ConnectResult> H2Connect(const std::shared_ptr<H2Session>& s, const std::string& authority,
                                  const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zantor::platform::http
