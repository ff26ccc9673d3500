// Times as the tool prints them beside the changes and requests it shows.
#include "tools/time_text.h"

#include <cstdio>
#include <ctime>

std::string ClockText(int64_t Ns, bool Iso) {
  time_t Seconds = static_cast<time_t>(Ns / 1000000000);
  struct tm Utc;
  gmtime_r(&Seconds, &Utc);
  char Text[64];
  int Micro = static_cast<int>(Ns / 1000 % 1000000);
  if (Iso) {
    snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", Utc.tm_year + 1900,
             Utc.tm_mon + 1, Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec, Micro);
  } else {
    snprintf(Text, sizeof Text, "%02d:%02d:%02d.%06d", Utc.tm_hour, Utc.tm_min, Utc.tm_sec, Micro);
  }
  return Text;
}
