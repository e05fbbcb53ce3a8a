// SPDX-License-Identifier: Apache-2.0
// plain_h1: the least an HTTP/1.1 server can do per request over plain TCP:
// level-triggered epoll, one read per readiness, one write for all the
// requests that read brought, a fixed reply. CLOSE=1 closes after replying
// (one request per connection). Usage: plain_h1 PORT BODY_BYTES
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) { fprintf(stderr, "usage: plain_h1 PORT BODY_BYTES\n"); return 2; }
  int port = atoi(argv[1]), body = atoi(argv[2]), closeAfter = getenv("CLOSE") != NULL;
  static char head[256], reply[1 << 20], in[65536];
  int hl = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\nDate: Mon, 14 Dec 2026 21:00:00 GMT\r\n%s\r\n", body, closeAfter ? "Connection: close\r\n" : "");
  int rl = hl + body;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(l, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(0x7f000001)};
  if (bind(l, (void*)&sa, sizeof sa) || listen(l, 1024)) { perror("bind"); return 1; }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == l) {
        int c;
        while ((c = accept4(l, 0, 0, SOCK_NONBLOCK)) >= 0) {
          ev.events = EPOLLIN; ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      ssize_t r = read(fd, in, sizeof in);
      if (r <= 0) { close(fd); continue; }
      int reqs = 0;
      for (char* p = in; (p = memmem(p, in + r - p, "\r\n\r\n", 4)); p += 4) reqs++;
      if (reqs == 0) continue;
      int len = 0;
      for (int k = 0; k < reqs && len + rl <= (int)sizeof reply; k++) { memcpy(reply + len, head, hl); len += rl; }
      if (write(fd, reply, len) < 0 || closeAfter) close(fd);
    }
  }
}
