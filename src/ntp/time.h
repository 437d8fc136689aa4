// The engine clock: wall time plus a process-wide offset. Every TLS
// configuration of the engine takes its time from here, so a corrected clock
// (a non-zero offset) reaches certificate checks and time stamps alike.
#pragma once

#include <chrono>

namespace zantor::ntp {

using Time = std::chrono::system_clock::time_point;

// The current wall time plus the offset (the wall time itself at zero).
Time EngineTime();

// The offset, zero at start; read and written atomically.
std::chrono::nanoseconds Offset();
void SetOffset(std::chrono::nanoseconds d);

}  // namespace zantor::ntp
