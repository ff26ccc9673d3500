/* The C side of bench/python_bench.py: value reads through the client library's C interface on a
   connection that the Python package opened, timed one by one, so that the benchmark compares
   the package with the library on the same connection, daemon and profile. */
#include <ombrix_client.h>
#include <stdint.h>
#include <time.h>

static int64_t NowNs(void) {
  struct timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return (int64_t)T.tv_sec * 1000000000 + T.tv_nsec;
}

/* Reads the value of KeyName in AppName Count times into a buffer that holds any value, as a C
   program would, and stores each read's time in Nanoseconds[0 .. Count-1]. Returns 0, or the
   first status or daemon result that was not 0 (the reads stop there). */
OMBRIX_API int32_t OmbrixBenchReadLoop(OmbrixConnection *Connection, int32_t Handle,
                                       const char *AppName, const char *KeyName, int32_t Count,
                                       int64_t *Nanoseconds) {
  static char Buffer[65535];
  for (int32_t i = 0; i < Count; ++i) {
    int32_t Result = 0, Size = 0;
    int64_t Start = NowNs();
    int32_t Status = OmbrixQueryProfile(Connection, Handle, OMBRIX_QUERY_DATA, AppName, KeyName,
                                        Buffer, (int32_t)sizeof Buffer, &Result, &Size);
    Nanoseconds[i] = NowNs() - Start;
    if (Status != 0) return Status;
    if (Result != 0) return Result;
  }
  return 0;
}
