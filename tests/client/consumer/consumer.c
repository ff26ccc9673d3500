/* A program built against the installed client library, as a user would build one. With no daemon
   serving its namespace root, connecting must fail at once with 233. */
#include <ombrix_client.h>
#include <stdio.h>

int main(void) {
  OmbrixConnection *Connection = 0;
  int32_t Status = OmbrixConnect(50, &Connection);
  if (Status != OMBRIX_ERROR_NO_DAEMON || Connection != 0) {
    fprintf(stderr, "OmbrixConnect gave %d\n", (int)Status);
    return 1;
  }
  printf("ok\n");
  return 0;
}
