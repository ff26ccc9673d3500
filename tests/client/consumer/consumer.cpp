// The same check through the C++ layer and the CMake package.
#include <cstdio>
#include <ombrix_client.hpp>

int main() {
  try {
    ombrix::Connection Connection(50);
  } catch (const ombrix::Error& E) {
    if (E.Status() == OMBRIX_ERROR_NO_DAEMON) {
      std::printf("ok\n");
      return 0;
    }
  }
  return 1;
}
