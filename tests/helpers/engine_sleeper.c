/* Sleeps until it is killed; its arguments are only there to be read from /proc. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
