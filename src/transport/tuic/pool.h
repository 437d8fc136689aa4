// The TUIC client pool: separate client lists for relayed TCP connections
// and for UDP associations; each request goes to the client with the
// fewest open streams, a new client is added when that one is at its
// stream limit, and clients idle for more than 30 minutes are retired.
//
// A client counts a stream only once its connection is up, so requests
// still on their way (waiting for the dial of a new client, say) are
// counted by the pool: without that, every request arriving during a dial
// would choose the dialling client, most of them would be refused when it
// is up, and each refused one would dial a client of its own.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "transport/tuic/types/types.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v5/client.h"

namespace zantor::transport::tuic {

inline constexpr runtime::Duration kIdleLimit = std::chrono::minutes(30);

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  // Version 4 clients when optV4 is set, else version 5.
  PoolClient(std::shared_ptr<const v4::ClientOption> optV4, std::shared_ptr<const v5::ClientOption> optV5,
             types::DialFunc dial);

  // Clients from make (for tests of the choice and the retirement), with
  // the clients' stream limit (0: not known to the pool).
  using MakeClient = std::function<types::ClientPtr(bool udp)>;
  explicit PoolClient(MakeClient make, int64_t streamLimit = 0)
      : make_(std::move(make)), streamLimit_(streamLimit) {}

  runtime::Result<platform::net::ConnPtr> DialContext(const runtime::Context& ctx, const constant::Metadata& m);
  runtime::Result<platform::net::PacketConnPtr> ListenPacket(const runtime::Context& ctx,
                                                             const constant::Metadata& m);

  // The clients of each list, front first (for tests).
  std::vector<types::ClientPtr> Clients(bool udp);

 private:
  // A client and the requests handed to it that have not returned yet.
  struct Slot {
    types::ClientPtr client;
    int64_t pending = 0;  // under the list's mutex
  };
  using SlotPtr = std::shared_ptr<Slot>;
  struct List {
    std::mutex mu;
    std::list<SlotPtr> slots;
  };
  // The slot chosen for one request, with the request counted in it until
  // done() (or the destructor) takes it out again.
  class Lease {
   public:
    Lease(List& l, SlotPtr s) : list_(&l), slot_(std::move(s)) {}
    Lease(Lease&& o) noexcept : list_(o.list_), slot_(std::move(o.slot_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() { done(); }
    const types::ClientPtr& client() const { return slot_->client; }
    void done();

   private:
    List* list_;
    SlotPtr slot_;
  };
  Lease getClient(List& l, bool udp);
  Lease newClient(List& l, bool udp);
  // A new client in front of the list, holding one request (the list's
  // mutex held).
  SlotPtr addClientLocked(List& l, bool udp);
  // The count the choice goes by: the client's open streams and the
  // requests under way on it (the list's mutex held).
  static int64_t load(const Slot& s) { return s.client->OpenStreams() + s.pending; }
  // Whether a client with this load takes no further stream.
  bool full(int64_t load) const { return streamLimit_ > 1 && load + 1 >= streamLimit_; }

  std::shared_ptr<const v4::ClientOption> optV4_;
  std::shared_ptr<const v5::ClientOption> optV5_;
  types::DialFunc dial_;
  MakeClient make_;
  int64_t streamLimit_ = 0;
  List tcp_, udp_;
};

}  // namespace zantor::transport::tuic
