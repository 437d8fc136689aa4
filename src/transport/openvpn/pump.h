// The packet pump of one session: the tasks that carry IP packets between a
// packet device (the userspace IP stack) and the client's data channel, and
// that keep the session alive or end it when the server falls silent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/context.h"

namespace zantor::platform::wireguard {
class TunDevice;
}

namespace zantor::transport::openvpn {

class Client;

struct PumpOptions {
  std::string name;                // the adapter's name, in log lines
  runtime::Duration pingInterval;  // ping after this much silence on our side; zero: never
  runtime::Duration pingRestart;   // end the session after this much from the server; zero: never
};

// The session's tasks, not started: device to client, client to device,
// and, when their intervals are set, the keep-alive ping and the
// ping-restart watch. Each runs until ctx ends or its side fails (failures
// are logged under the adapter's name, most of those of a closed device or
// link are not), then calls ended, which every task calls: the caller makes
// it act once.
std::vector<std::function<void()>> SessionPumps(const runtime::Context& ctx, std::shared_ptr<Client> client,
                                                std::shared_ptr<platform::wireguard::TunDevice> dev,
                                                const PumpOptions& opt, std::function<void()> ended);

}  // namespace zantor::transport::openvpn
