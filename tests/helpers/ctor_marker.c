/* A shared library whose initialiser leaves a marker file: a test that only
   looks the library up can tell whether anything loaded it. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_marker(void) {
  const char* path = getenv("QUORREL_CTOR_MARKER");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

int quorrel_ctor_marker_present(void) { return 1; }
