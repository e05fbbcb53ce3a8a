#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# callgrind_per_request.py A B N [top]: per-function self Ir of dump B minus dump A, per request
import re, subprocess, sys, collections
def load(f):
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", f], capture_output=True, text=True).stdout
    d = collections.Counter()
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(.*)$", line)
        if m and not m.group(2).startswith("PROGRAM TOTALS") and "events annotated" not in m.group(2):
            d[m.group(2).strip()] += int(m.group(1).replace(",", ""))
    tot = max(d.values())
    return collections.Counter({k: v for k, v in d.items() if v < tot})  # frames on the stack at the dump carry the total
a, b, n = load(sys.argv[1]), load(sys.argv[2]), int(sys.argv[3])
top = int(sys.argv[4]) if len(sys.argv) > 4 else 40
diff = {k: (b[k] - a[k]) / n for k in set(a) | set(b)}
tot = sum(diff.values())
cats = collections.Counter()
rules = [("aes-gcm/ghash", r"aes|gcm|ghash|gmult|ossl_gcm|AES|_vpaes|cipher_hw"),
         ("malloc/free", r"malloc|free|_int_|realloc|calloc|tcache|unlink_chunk|operator new|operator delete|memalign|CRYPTO_zalloc|CRYPTO_malloc|CRYPTO_free"),
         ("memcpy/memset/str", r"memcpy|memmove|memset|strlen|memchr|strcmp|memcmp|__strncasecmp|strchr|__memcmp|strn?casecmp|strspn|strcspn"),
         ("openssl record/ssl", r"ssl|SSL|tls|ossl_|EVP_|OSSL_|BIO|RECORD|ERR_|CRYPTO_|OPENSSL_|evp_|bio_|CRYPTO|provider|ossl"),
         ("beast parser", r"beast|basic_parser"),
         ("picohttpparser/h2o http", r"phr_|h2o_http1|h2o_url|parse_request|h2o_hpack|h2o_req|h2o_"),
         ("asio/coroutines", r"asio|awaitable|coro|co_spawn|scheduler|reactor|epoll"),
         ("mruby", r"mrb_|mruby"),
        ]
for k, v in diff.items():
    for name, rx in rules:
        if re.search(rx, k):
            cats[name] += v; break
    else:
        cats["other"] += v
print(f"total {tot:,.0f} Ir/request")
for name, v in cats.most_common():
    print(f"  {name:28s} {v:8,.0f}  {100*v/tot:5.1f} %")
print("top functions:")
for k, v in sorted(diff.items(), key=lambda kv: -kv[1])[:top]:
    print(f"  {v:8,.0f}  {k[:150]}")
objs = collections.Counter()
for k, v in diff.items():
    m = re.search(r"\[([^\]]+)\]\s*$", k)
    objs[(m.group(1).rsplit('/', 1)[-1]) if m else "?"] += v
print("by object:")
for name, v in objs.most_common(8):
    print(f"  {name:28s} {v:8,.0f}  {100*v/tot:5.1f} %")
