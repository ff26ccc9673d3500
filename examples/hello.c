#include <ombrix_client.h>
#include <stdio.h>

int main(int argc, char **argv) { /* argv[1]: a profile file name */
  OmbrixConnection *C; int32_t H = -1, Result = 1, Size = 0; char Text[64] = "";
  if (argc != 2 || OmbrixConnect(-1, &C) != 0) return 3; /* no daemon serves the pipe */
  if (OmbrixOpenProfile(C, argv[1], &H) != 0 || H < 0) return 5;
  OmbrixWriteProfile(C, H, "Greeting", "Text", "hello, world", 13, &Result); /* saved before the reply */
  OmbrixQueryProfile(C, H, OMBRIX_QUERY_DATA, "Greeting", "Text", Text, sizeof Text, &Result, &Size);
  printf("%s (%d bytes)\n", Text, (int)Size);
  OmbrixCloseProfile(C, H, &Result);
  OmbrixDisconnect(C);
  return 0;
}
