// SPDX-License-Identifier: Apache-2.0
// sync_count.c: an LD_PRELOAD shim for bench/ticketdb/run.sh that counts
// the server's fsync/fdatasync calls, split by the file synced: the ticket
// database's WAL (one per commit, plus one per checkpoint) and anything else
// (the main database file, at checkpoints). The counts live in the 3 x 8-byte
// file SYNC_COUNT_FILE names (wal, other, spare), which the bench reads
// before and after each step.
//
//   cc -O2 -shared -fPIC -o sync_count.so sync_count.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static _Atomic uint64_t* counts;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void mapCounts(void) {
  const char* path = getenv("SYNC_COUNT_FILE");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ftruncate(fd, 3 * sizeof(uint64_t)) != 0) return;
  void* p = mmap(NULL, 3 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) counts = p;
}

static void note(int fd) {
  pthread_once(&once, mapCounts);
  if (!counts) return;
  char link[64], target[512];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  int wal = n > 4 && memcmp(target + n - 4, "-wal", 4) == 0;
  atomic_fetch_add(&counts[wal ? 0 : 1], 1);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  note(fd);
  return real(fd);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  note(fd);
  return real(fd);
}
