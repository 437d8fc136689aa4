// A library client of the Snell interop tests (version 4 or 6) with reuse
// on, dialling the Go server at a port and counting its dials; for the
// tests of what a stream closed early leaves on its session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/net/nettest/wait.h"
#include "platform/net/tcp.h"
#include "runtime/context.h"

namespace snell_interop {

namespace net = zantor::platform::net;
using Destination = zantor::platform::socksaddr::Destination;
using namespace std::chrono_literals;

template <class Client, class Options>
class ReuseFixture {
 public:
  ReuseFixture(Options o, uint16_t port) {
    o.reuse = true;
    o.server = Destination{net::IP::V4(127, 0, 0, 1), {}, port};
    o.dialer = [this](const zantor::runtime::Context& ctx, std::string_view,
                      const Destination& d) -> zantor::runtime::Result<net::ConnPtr> {
      ++dials;
      auto c = net::DialTcp(ctx, net::AddrPort{d.ip, d.port});
      if (!c) return c.error();
      return net::ConnPtr(*c);
    };
    client = *Client::New(std::move(o));
  }
  ~ReuseFixture() { client->Close(); }

  // A stream whose reply has been read (its first bytes too).
  net::ConnPtr stream() {
    auto c = client->DialContext(zantor::runtime::Background(), Destination::FromFqdn("x.test", 80));
    EXPECT_TRUE(c.ok());
    if (!c) return nullptr;
    EXPECT_FALSE((*c)->Write(zantor::runtime::AsBytes("hello")).err);
    (*c)->SetReadDeadline(zantor::runtime::DeadlineAfter(10s));
    uint8_t b[100];
    EXPECT_FALSE((*c)->Read(b).err);
    return *c;
  }

  // Waits (bounded) until the pool holds an idle session or none at all.
  ::testing::AssertionResult waitParked(bool wantIdle) {
    return zantor::platform::net::nettest::Eventually(
        [&] {
          auto& pool = *client->Sessions();
          auto t = pool.Take();  // sweeps closed sessions out on its way
          if (t.session) {
            t.session->Release(true);  // back as it was
            return wantIdle;
          }
          return !wantIdle && pool.Size() == 0;
        },
        wantIdle ? "an idle session in the pool" : "an empty pool");
  }

  std::shared_ptr<Client> client;
  std::atomic<int> dials{0};
};

}  // namespace snell_interop
