// The TUIC client pool: separate client lists for relayed TCP connections
// and for UDP associations; each request goes to the client with the
// fewest open streams, a new client is added when that one is at its
// stream limit, and clients idle for more than 30 minutes are retired.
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

  // Clients from make (for tests of the choice and the retirement).
  using MakeClient = std::function<types::ClientPtr(bool udp)>;
  explicit PoolClient(MakeClient make) : make_(std::move(make)) {}

  runtime::Result<platform::net::ConnPtr> DialContext(const runtime::Context& ctx, const constant::Metadata& m);
  runtime::Result<platform::net::PacketConnPtr> ListenPacket(const runtime::Context& ctx,
                                                             const constant::Metadata& m);

  // The clients of each list, front first (for tests).
  std::vector<types::ClientPtr> Clients(bool udp);

 private:
  struct List {
    std::mutex mu;
    std::list<types::ClientPtr> clients;
  };
  types::ClientPtr getClient(List& l, bool udp);
  types::ClientPtr newClient(List& l, bool udp);

  std::shared_ptr<const v4::ClientOption> optV4_;
  std::shared_ptr<const v5::ClientOption> optV5_;
  types::DialFunc dial_;
  MakeClient make_;
  List tcp_, udp_;
};

}  // namespace zantor::transport::tuic
