// ombrixd: the Ombrix daemon. It takes no arguments (any given are ignored), reads no
// configuration, and runs until the process is ended.
#include "host/startup.h"

int main() { RunDaemon(); }
