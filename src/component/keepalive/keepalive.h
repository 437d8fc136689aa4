// Package-wide TCP keep-alive settings, taken by every connection the
// engine dials and by inbound listen settings. Zero durations mean the
// defaults of 15 seconds idle, 15 seconds between probes and 9 probes.
#pragma once

#include "common/utils/callback.h"
#include "runtime/clock.h"
#include "runtime/error.h"

namespace zantor::component::keepalive {

runtime::Duration KeepAliveIdle();
runtime::Duration KeepAliveInterval();
bool DisableKeepAlive();
void SetKeepAliveIdle(runtime::Duration d);
void SetKeepAliveInterval(runtime::Duration d);
void SetDisableKeepAlive(bool off);

// Told the new value each time SetDisableKeepAlive sets the switch, so
// settings derived from it (the inbound listen settings) can follow.
common::utils::Callback<bool>& SetDisableKeepAliveCallback();

// The keep-alive record of a dialer or listen configuration. Zero values
// stand for the defaults; Count 0 is the default probe count.
struct KeepAliveConfig {
  bool Enable = false;
  runtime::Duration Idle{};
  runtime::Duration Interval{};
  int Count = 0;
};

// The record built from the package settings.
KeepAliveConfig keepAliveConfig();

// Settings of a dialer or listen configuration that keep-alive touches: the
// record and the older single keep-alive period (negative: off).
struct KeepAliveSettings {
  runtime::Duration KeepAlive{};
  keepalive::KeepAliveConfig KeepAliveConfig;
};

void SetNetDialer(KeepAliveSettings& dialer);
void SetNetListenConfig(KeepAliveSettings& listenConfig);

inline constexpr runtime::Duration kDefaultIdle = std::chrono::seconds(15);
inline constexpr runtime::Duration kDefaultInterval = std::chrono::seconds(15);
inline constexpr int kDefaultCount = 9;

// Applies the settings to a TCP socket: keep-alive off when the record is
// disabled or the older period is negative, else on with the idle time,
// interval and probe count set explicitly (defaults filled in).
runtime::Error ApplyToSocket(int fd, const KeepAliveSettings& s);

}  // namespace zantor::component::keepalive
