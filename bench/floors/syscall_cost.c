// SPDX-License-Identifier: Apache-2.0
// syscall_cost: what the system calls of a request cost on this machine, on a
// loopback TCP pair in one process (no peer to wake). Pin it: taskset -c 1.
// Usage: syscall_cost [FILE_TO_STAT [CACHED_FILE_TO_PREAD]]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Returns nanoseconds as a double, so callers subtract two readings and divide by a call count.
// The monotonic clock keeps a change of the system time from distorting a difference.
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e9 + t.tv_nsec; }

// One thread can make both ends because the kernel finishes the handshake against the listen
// backlog, so the blocking connect returns before accept runs. Port 0 lets the kernel choose, and
// getsockname reads the choice back for connect. Non-blocking mode comes last, since both calls
// rely on blocking.
static void pair(int* a, int* b) {
  int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t sl = sizeof sa;
  bind(l, (void*)&sa, sizeof sa); listen(l, 1); getsockname(l, (void*)&sa, &sl);
  *a = socket(AF_INET, SOCK_STREAM, 0);
  connect(*a, (void*)&sa, sizeof sa);
  *b = accept(l, 0, 0); close(l);
  setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(*a, F_SETFL, O_NONBLOCK); fcntl(*b, F_SETFL, O_NONBLOCK);
}

int main(int argc, char** argv) {
  int N = 200000, a, b;
  static char buf[1 << 17];
  memset(buf, 'x', sizeof buf);
  pair(&a, &b);
  double t0, t1, tw, tr;
  // warm-up
  for (int i = 0; i < 10000; i++) getppid();
  t0 = now(); for (int i = 0; i < N; i++) getppid(); t1 = now();
  printf("getppid                 %7.0f ns\n", (t1 - t0) / N);
  // Nothing has been written to a yet, so each call finds b empty and returns at once. On a
  // blocking socket this would hang.
  t0 = now(); for (int i = 0; i < N; i++) recv(b, buf, 16384, 0); t1 = now();
  printf("recv, empty (EAGAIN)    %7.0f ns\n", (t1 - t0) / N);
  t0 = now(); for (int i = 0; i < N; i++) read(b, buf, 16384); t1 = now();
  printf("read, empty (EAGAIN)    %7.0f ns\n", (t1 - t0) / N);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.fd = b}, out[64];
  epoll_ctl(ep, EPOLL_CTL_ADD, b, &ev);
  t0 = now(); for (int i = 0; i < N; i++) epoll_wait(ep, out, 64, 0); t1 = now();
  printf("epoll_wait, none ready  %7.0f ns\n", (t1 - t0) / N);
  // Flipping EPOLLET on odd rounds makes each MOD differ from the one before.
  t0 = now(); for (int i = 0; i < N; i++) { ev.events = EPOLLIN | EPOLLOUT | (i & 1 ? EPOLLET : 0); epoll_ctl(ep, EPOLL_CTL_MOD, b, &ev); } t1 = now();
  printf("epoll_ctl MOD           %7.0f ns\n", (t1 - t0) / N);
  struct stat st;
  const char* path = argc > 1 ? argv[1] : "/tmp/floors/sysc.c";
  t0 = now(); for (int i = 0; i < N; i++) stat(path, &st); t1 = now();
  printf("stat %-18s %7.0f ns\n", strrchr(path, '/') ? strrchr(path, '/') + 1 : path, (t1 - t0) / N);
  int sizes[] = {100, 300, 1500, 16384, 65536};
  for (int s = 0; s < 5; s++) {
    int n = sizes[s] >= 16384 ? 20000 : 100000, sz = sizes[s];
    tw = tr = 0;
    for (int i = 0; i < n; i++) {
      double x = now();
      // Each round drains b before the next write, so data doesn't pile up from round to round. A
      // short write ends the run, as the read loop waits for exactly sz bytes.
      if (write(a, buf, sz) != sz) { perror("write"); return 1; }
      double y = now();
      int got = 0;
      // Spins over EAGAIN and partial reads, so the read figure covers a whole message, however
      // many calls it took.
      while (got < sz) { int r = read(b, buf, sizeof buf); if (r > 0) got += r; }
      double z = now();
      tw += y - x; tr += z - y;
    }
    printf("write %6d B (loopback, wakes nobody) %7.0f ns   read it %7.0f ns\n", sz, tw / n, tr / n);
  }
  // epoll_wait that returns one ready socket
  ev.events = EPOLLIN; epoll_ctl(ep, EPOLL_CTL_MOD, b, &ev);
  write(a, buf, 1);
  t0 = now(); for (int i = 0; i < N; i++) epoll_wait(ep, out, 64, 0); t1 = now();
  printf("epoll_wait, 1 ready (LT) %6.0f ns\n", (t1 - t0) / N);
  // pread of a cached file, 128 KiB at a time
  if (argc > 2) {
    int fd = open(argv[2], O_RDONLY); off_t off = 0, size = lseek(fd, 0, SEEK_END);
    long bytes = 0; t0 = now();
    // Wraps at the end of the file: 300000 bytes are read as 131072, 131072 and 37856, then from 0
    // again.
    for (int i = 0; i < 4000; i++) { ssize_t r = pread(fd, buf, 131072, off); if (r <= 0) { off = 0; continue; } off += r; if (off >= size) off = 0; bytes += r; }
    t1 = now();
    // Nanoseconds per byte equal milliseconds per million bytes, so the two factors cancel.
    printf("pread 128 KiB (cached)  %7.0f ns per call, %.3f ms per MB\n", (t1 - t0) / 4000, (t1 - t0) / bytes * 1e6 / 1e6);
  }
  return 0;
}
