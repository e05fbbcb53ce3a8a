// SPDX-License-Identifier: Apache-2.0
// Per-connection system-call cost of the acceptor, on this VM: accept4 of a
// queued connection, epoll_ctl ADD of the new socket (Asio registers it with
// the target loop's epoll from the acceptor's thread), epoll_ctl MOD of an
// eventfd (how Asio wakes a loop sleeping in epoll_wait), accept4 on an empty
// queue (EAGAIN) and epoll_wait(0). Connections are made by this process with
// non-blocking connect; loopback completes them in the kernel.
//
// build: cc -O2 -o acceptbench acceptbench.c
// run:   taskset -c 1 ./acceptbench PORT [ROUNDS=20]   (1,000 connections a round)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e9 + t.tv_nsec; }
int main(int argc, char **argv) {
  int port = argc > 1 ? atoi(argv[1]) : 9790, rounds = argc > 2 ? atoi(argv[2]) : 20, batch = 1000;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(ls, (void *)&a, sizeof a) || listen(ls, 4096)) { perror("listen"); return 1; }
  int ep = epoll_create1(0), efd = eventfd(0, EFD_NONBLOCK);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLET};
  epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
  int *cl = malloc(batch * sizeof *cl), *sv = malloc(batch * sizeof *sv);
  double tConn = 0, tAcc = 0, tAdd = 0, tMod = 0, tAgain = 0, tWait = 0, tDel = 0; long n = 0;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    for (int i = 0; i < batch; i++) {
      cl[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (connect(cl[i], (void *)&a, sizeof a) && errno != EINPROGRESS) { perror("connect"); return 1; }
    }
    double t1 = now();
    int got = 0;
    for (; got < batch; got++) {
      struct sockaddr_storage peer; socklen_t pl = sizeof peer;
      sv[got] = accept4(ls, (void *)&peer, &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (sv[got] < 0) break;
    }
    double t2 = now();
    for (int i = 0; i < got; i++) {
      struct epoll_event e = {.events = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET, .data.fd = sv[i]};
      epoll_ctl(ep, EPOLL_CTL_ADD, sv[i], &e);
    }
    double t3 = now();
    for (int i = 0; i < got; i++) epoll_ctl(ep, EPOLL_CTL_MOD, efd, &ev);
    double t4 = now();
    for (int i = 0; i < got; i++) accept4(ls, NULL, NULL, SOCK_NONBLOCK);
    double t5 = now();
    struct epoll_event evs[64];
    for (int i = 0; i < got; i++) epoll_wait(ep, evs, 64, 0);
    double t6 = now();
    for (int i = 0; i < got; i++) epoll_ctl(ep, EPOLL_CTL_DEL, sv[i], NULL);
    double t7 = now();
    for (int i = 0; i < got; i++) { close(sv[i]); close(cl[i]); }
    if (r == 0) continue;  // warm-up round
    tConn += t1 - t0; tAcc += t2 - t1; tAdd += t3 - t2; tMod += t4 - t3; tAgain += t5 - t4; tWait += t6 - t5; tDel += t7 - t6; n += got;
    usleep(20000);
  }
  printf("conns %ld  ns each: connect %.0f  accept4 %.0f  epoll_ctl ADD %.0f  epoll_ctl MOD (wake) %.0f  accept4 EAGAIN %.0f  epoll_wait(0) %.0f  epoll_ctl DEL %.0f\n",
         n, tConn / n, tAcc / n, tAdd / n, tMod / n, tAgain / n, tWait / n, tDel / n);
  return 0;
}
