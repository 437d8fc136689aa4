// The small wrappers that the engine's transport layers share, and the
// conventions that let a wrapper be looked through. ExtendedConn and the
// wrapper conventions are the buffer and connection facility's
// (platform/bufio); they are named here too, where the layers meet them.
#pragma once

#include "platform/bufio/conn.h"
#include "platform/bufio/forward.h"
#include "platform/net/conn.h"

namespace zantor::common::net {

using platform::bufio::CachedReader;
using platform::bufio::ExtendedConn;
using platform::bufio::ExtendedConnPtr;
using platform::bufio::FindInChain;
using platform::bufio::ForwardingConn;
using platform::bufio::ForwardingPacketConn;
using platform::bufio::Layer;
using platform::bufio::NewExtendedConn;
using platform::bufio::PossiblyReplaceableReader;
using platform::bufio::ReaderWithUpstream;
using platform::bufio::UnwrapReader;
using platform::bufio::UnwrapWriter;
using platform::bufio::WithUpstream;
using platform::bufio::WriterWithUpstream;
using platform::net::Addr;
using runtime::Error;
using runtime::IoResult;
using runtime::TimePoint;

// A layer whose peer expects a handshake that has not been sent yet (a
// request header that travels with the first write).
class HandshakeNeeder {
 public:
  virtual ~HandshakeNeeder() = default;
  virtual bool NeedHandshake() const = 0;
};

// True when l or some layer of its chain offers NeedHandshake and answers
// true.
bool NeedHandshake(const Layer& l);

}  // namespace zantor::common::net
