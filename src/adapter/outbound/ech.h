// The ECH option record that several adapter types nest in their proxy
// maps, and its turn into the engine's ECH setting.
#pragma once

#include <memory>
#include <string>

#include "common/structure/structure.h"
#include "component/ech/ech.h"
#include "runtime/result.h"

namespace zantor::adapter::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;  // a Base64 ECHConfigList
  std::string QueryServerName;

  static auto Fields() {
    using common::structure::Field;
    return common::structure::FieldList<ECHOptions>{
        Field("enable,omitempty", &ECHOptions::Enable),
        Field("config,omitempty", &ECHOptions::Config),
        Field("query-server-name,omitempty", &ECHOptions::QueryServerName),
    };
  }

  // Null when ECH is off. With a fixed list it always answers that list;
  // otherwise it looks the list up at each handshake through the resolver
  // for proxy servers, under QueryServerName when set, else under the
  // server name the TLS client asks about.
  runtime::Result<component::ech::ConfigPtr> Parse() const;
};

// Standard Base64 with padding; line breaks are skipped.
runtime::Result<std::vector<uint8_t>> DecodeStdBase64(std::string_view s);

}  // namespace zantor::adapter::outbound
