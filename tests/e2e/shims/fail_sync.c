// SPDX-License-Identifier: Apache-2.0
/* Preloaded into the server by the ticket database tests: while the file
 * named by FAIL_SYNC_WHILE exists, fsync and fdatasync still sync, then
 * report EIO, as a disk does whose write-back failed after the data had
 * reached it. Anything else passes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int failing(void) {
  const char* trigger = getenv("FAIL_SYNC_WHILE");
  return trigger && access(trigger, F_OK) == 0;
}

static int finish(int rc) {
  if (rc != 0 || !failing()) return rc;
  errno = EIO;
  return -1;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return finish(real(fd));
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return finish(real(fd));
}
