// Times as the tool prints them beside the changes and requests it shows (watch, monitor).
#pragma once

#include <cstdint>
#include <string>

// The wall-clock time Ns (nanoseconds since the epoch), in UTC to the microsecond:
// "01:02:03.123456", or with Iso "2027-01-02T01:02:03.123456Z".
std::string ClockText(int64_t Ns, bool Iso);
