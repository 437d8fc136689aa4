// Small pieces the AnyTLS session layer shares: the key=value text of its
// settings frames and padding schemes, a one-shot watchdog on the shared
// timer service and a periodic task.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/context.h"

namespace zantor::transport::anytls::session {

// Lines key "=" value, split at the first "=". Nothing is trimmed: a
// carriage return or a blank stays part of the key or the value.
using StringMap = std::map<std::string, std::string>;

// The lines joined by single line feeds, no line feed at the end.
std::string ToBytes(const StringMap& m);
// Lines without "=" are ignored; a later key replaces an earlier one.
StringMap StringMapFromBytes(std::string_view b);

// A decimal integer with an optional sign, the whole text and nothing else;
// false when it is not one or does not fit 64 bits.
bool ParseDecimal(std::string_view s, int64_t* out);

// Runs fn once after d on the shared timer thread unless the returned
// function is called first (any number of times). fn must not block.
std::function<void()> NewDeadlineWatcher(runtime::Duration d, std::function<void()> fn);

// A task that sleeps for interval, runs fn and repeats until ctx has
// ended; ctx is looked at after each run, so fn runs once more when ctx
// ends while the task sleeps. A failure escaping fn ends the task and is
// logged as a bug. The error (runtime::ErrNoTask) when the task cannot
// start.
runtime::Error StartRoutine(const runtime::Context& ctx, runtime::Duration interval,
                            std::function<void()> fn);

// Logs what escaped a background task's body.
void LogEscaped(std::string_view what);

}  // namespace zantor::transport::anytls::session
