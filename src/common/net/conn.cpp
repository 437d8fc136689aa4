/*
 * Follows the chain of wrappers from the given layer, at most 64 deep, until one reports a pending
 * handshake.
 */
#include "common/net/conn.h"

namespace zantor::common::net {

bool NeedHandshake(const Layer& start) {
  Layer l = start;
  for (int depth = 0; l && depth < 64; ++depth) {
    if (auto h = l.As<HandshakeNeeder>(); h && h->NeedHandshake()) return true;
    auto up = l.As<WithUpstream>();
    if (!up) break;
    l = up->Upstream();
  }
  return false;
}

}  // namespace zantor::common::net
