// Pieces of the dialer shared between its source files.
#pragma once

#include <string>

#include "component/dialer/dialer.h"
#include "platform/net/netfd.h"

namespace zantor::component::dialer::detail {

// Interface binding by socket option: a control that binds the socket to the
// interface unless the address it is used for is not global unicast.
Error bindIfaceToDialer(const std::string& ifaceName, StdNetDialer& d);
Error bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc);

// Interface binding by local address (fallbackBind).
Error fallbackBindIfaceToDialer(const std::string& ifaceName, StdNetDialer& d, std::string_view network,
                                const IP& destination);
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, std::string_view network,
                                                    std::string_view address);

// Waits until a connect in progress on nfd finishes, ctx ends or nfd is
// closed; the connect's own failure comes from SO_ERROR.
Error waitConnected(const Context& ctx, platform::net::NetFd& nfd);

// A connection that connects with TCP Fast Open on its first write.
ConnPtr dialTFO(const StdNetDialer& d, std::string_view network, std::string_view address);

}  // namespace zantor::component::dialer::detail
