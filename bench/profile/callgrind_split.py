#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""callgrind_split.py FILE UNITS: a callgrind profile's instructions per unit
(handshake, request), split into the parts of a TLS connection.
callgrind_split.py --perf PERF_DATA: the same split of the samples of
`perf record --call-graph dwarf`, in per cent (kernel samples apart).

Each instruction goes to the innermost enclosing function that starts a part
(malloc called from the key schedule counts as malloc). Callgrind records
caller -> callee totals, not whole stacks, so below a function its cost is
taken to split the way that function's own calls do; for functions called
from several parts (SHA-256, say) that is an approximation, good to a few
per cent of a part.
"""
import collections
import re
import subprocess
import sys

# (part, functions that start it); the first match wins.
PARTS = [
    ("malloc/free", r"malloc|free|realloc|calloc|_int_malloc|_int_free.*|_int_realloc|malloc_consolidate"
     r"|__libc_malloc|__libc_free|__libc_calloc|__libc_realloc|cfree.*|__GI___libc_free|tcache_.*"
     r"|CRYPTO_malloc|CRYPTO_zalloc|CRYPTO_free|CRYPTO_clear_free|CRYPTO_realloc|CRYPTO_clear_realloc"
     r"|CRYPTO_secure_.*|operator new.*|operator delete.*"),
    ("provider fetch", r"EVP_[A-Z_]*_fetch|evp_generic_fetch.*|inner_evp_generic_fetch|ossl_method_store_.*"
     r"|ossl_prov_digest_fetch|ossl_prov_cipher_fetch|ossl_namemap_.*|evp_keymgmt_fetch_.*"),
    ("random", r"RAND_bytes_ex|RAND_priv_bytes_ex|RAND_bytes|RAND_priv_bytes|EVP_RAND_generate|ossl_rand_.*"),
    ("our BIO", r"http::TlsStream::bioWrite.*|http::TlsStream::bioRead.*|http::TlsStream::fillInput.*"
     r"|http::SocketBio::.*"),
    ("OpenSSL BIO calls", r"BIO_write.*|BIO_read.*|bio_write_intern|bio_read_intern|BIO_ctrl|BIO_flush"),
    ("key exchange: client share parse/import", r"tls_parse_ctos_key_share"),
    ("key exchange: keygen/encaps/derive", r"tls_construct_stoc_key_share|ssl_derive|ssl_encapsulate"
     r"|ssl_generate_pkey"),
    ("key schedule (HKDF, Finished MACs)", r"tls13_generate_secret|tls13_generate_handshake_secret"
     r"|tls13_generate_master_secret|tls13_hkdf_expand.*|tls13_derive_.*|tls13_final_finish_mac"
     r"|tls13_change_cipher_state|tls_process_finished|tls_construct_finished|ssl_gensecret"),
    ("record layer new keys (AES-GCM setup)", r"tls13_set_crypto_state|tls_new_record_layer"
     r"|tls_int_new_record_layer|ssl_set_new_record_layer|tls_free|tls_int_free"),
    ("transcript hash", r"ssl3_finish_mac|ssl_handshake_hash|ssl3_digest_cached_records"
     r"|ssl3_init_finished_mac|ssl3_free_digest_list"),
    ("certificate + ECDSA signature", r"tls_construct_cert_verify|tls_construct_server_certificate"
     r"|ssl3_output_cert_chain|tls_choose_sigalg|tls1_set_server_sigalgs|tls1_process_sigalgs"
     r"|tls1_set_shared_sigalgs"),
    ("session ticket", r"tls_construct_new_session_ticket"),
    ("record layer (encrypt/decrypt, framing)", r"tls_write_records.*|tls_retry_write_records|tls_read_record"
     r"|tls_get_more_records|tls13_cipher|ssl3_read_bytes|ssl3_write_bytes|ssl3_write_internal"
     r"|ssl3_read_internal|tls_default_read_n"),
    ("SSL_new/SSL_free", r"SSL_new|SSL_free|ossl_ssl_connection_free|ossl_ssl_connection_new.*|SSL_clear"
     r"|ossl_ssl_connection_reset"),
    ("OpenSSL handshake, other", r"SSL_accept|SSL_do_handshake|ossl_statem_accept|state_machine|SSL_shutdown"
     r"|SSL_read.*|SSL_write.*"),
    ("our accept loop", r"http::\(anonymous namespace\)::acceptLoop.*"),
    ("our code: TLS stream, HTTP, page", r"http::.*|tidewatch::.*"),
    ("Asio scheduler, coroutines", r"boost::asio::.*"),
]


def load(path):
    """Function names by id, self cost and caller -> callee inclusive cost."""
    names, self_cost = {}, collections.Counter()
    edges = collections.defaultdict(collections.Counter)

    def ref(token):
        m = re.match(r"\((\d+)\)(?: (.*))?", token)
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return m.group(1)

    fn = callee = pending = None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fn="):
                fn = ref(line[3:])
            elif line.startswith("cfn="):
                callee = ref(line[4:])
            elif line.startswith("calls="):
                pending = callee
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending is not None:
                    edges[fn][pending] += cost
                    pending = None
                else:
                    self_cost[fn] += cost
    return names, self_cost, edges


def part_of_name(parts, name):
    return next((part for part, rx in parts if rx.fullmatch(name)), None)


def perf_split(path, parts):
    """Each sample goes to the innermost part on its stack."""
    out = subprocess.run(["perf", "script", "-i", path, "-F", "tid,ip,sym"], capture_output=True, text=True,
                         check=True).stdout
    result = collections.Counter()
    for sample in out.split("\n\n"):
        frames = [line.strip().split(None, 1) for line in sample.strip().split("\n")[1:] if line.strip()]
        if not frames:
            continue
        if frames[0][0].startswith("ffffffff"):
            result["kernel"] += 1
            continue
        syms = (re.sub(r"\+0x[0-9a-f]+$", "", f[1].replace(" (inlined)", "")) for f in frames if len(f) > 1)
        result[next((p for p in map(lambda n: part_of_name(parts, n), syms) if p), "other")] += 1
    total = sum(result.values())
    for p, v in result.most_common():
        print(f"{100 * v / total:5.1f}%  {p}")
    print(f"{total} samples")


def main():
    parts = [(name, re.compile(rx)) for name, rx in PARTS]
    if sys.argv[1] == "--perf":
        perf_split(sys.argv[2], parts)
        return
    path, units = sys.argv[1], int(sys.argv[2])
    names, self_cost, edges = load(path)

    def part_of(f):
        return part_of_name(parts, names[f].split("'")[0])  # callgrind marks recursion levels with '2, '3

    funcs = set(self_cost) | set(edges) | {g for e in edges.values() for g in e}
    inclusive = {f: self_cost[f] + sum(edges[f].values()) for f in funcs}
    shares, on_stack = {}, set()

    def share(f):
        """How f's inclusive cost divides between parts (None: no part yet)."""
        if f in shares:
            return shares[f]
        on_stack.add(f)
        total = inclusive[f] or 1
        d = collections.Counter({None: self_cost[f] / total})
        for g, cost in edges[f].items():
            if g in on_stack:  # a cycle: its cost stays with f
                d[None] += cost / total
                continue
            for p, v in share(g).items():
                d[p] += v * cost / total
        on_stack.discard(f)
        p = part_of(f)
        if p is not None:
            d[p] += d.pop(None, 0)
        shares[f] = d
        return d

    sys.setrecursionlimit(100000)
    called = {g for e in edges.values() for g in e}
    result = collections.Counter()
    for f in funcs - called:
        for p, v in share(f).items():
            result[p or "other"] += v * inclusive[f]
    grand = sum(result.values())
    for p, v in result.most_common():
        print(f"{v / units:10.0f} {100 * v / grand:5.1f}%  {p}")
    print(f"{grand / units:10.0f} 100.0%  total")


if __name__ == "__main__":
    main()
