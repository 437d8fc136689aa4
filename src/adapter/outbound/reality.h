// The Reality option record that several adapter types accept in their
// proxy maps, and its conversion into the Reality client's configuration.
#pragma once

#include <memory>
#include <string>

#include "common/structure/structure.h"
#include "component/tls/reality.h"
#include "runtime/result.h"

namespace zantor::adapter::outbound {

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<RealityOptions>{
        Field("public-key", &RealityOptions::PublicKey),
        Field("short-id,omitempty", &RealityOptions::ShortID),
        Field("support-x25519mlkem768,omitempty", &RealityOptions::SupportX25519MLKEM768),
    };
  }

  // The client configuration, or null when Reality is off (no public key).
  runtime::Result<std::shared_ptr<component::tls::RealityConfig>> Parse() const;
};

}  // namespace zantor::adapter::outbound
