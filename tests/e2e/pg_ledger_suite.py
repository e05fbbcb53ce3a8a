# SPDX-License-Identifier: Apache-2.0
"""The shared ticket store (TICKET_DB as a postgresql:// URI) against a real
PostgreSQL started here, as an unprivileged user, in a throwaway directory:
several servers on one database, a server killed, the database restarted or
cut off mid-commit, a failover to a synchronous standby, and the databases
the start refuses."""

import glob
import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from ticket_db_test import acknowledged, h2_post_frames, h2_replies, post_h1

ROLE, PASSWORD, DB = "tidewatch", "pg-e2e-secret", "tickets"


def pg_bin(name):
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name))
    if not found:
        raise unittest.SkipTest("PostgreSQL's server programs are not installed (scripts/test-deps.sh)")
    return found[-1]


def as_db_user():
    """Runs the database as `postgres` when we are root: the server refuses root."""
    if os.geteuid() != 0:
        return []
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        raise unittest.SkipTest("no postgres user to run the database as")
    return ["runuser", "-u", "postgres", "--"]


class Cluster:
    """One PostgreSQL instance on a loopback port, in its own directory."""

    def __init__(self, root, name, port=None):
        self.dir = os.path.join(root, name)
        self.port = port or harness.free_port()
        self.root = root

    def run(self, *args, check=True, timeout=60):
        return subprocess.run(as_db_user() + list(args), check=check, capture_output=True, text=True,
                              timeout=timeout)

    def init(self, **settings):
        pwfile = os.path.join(self.root, "pw")
        self.run(pg_bin("initdb"), "-D", self.dir, "-U", "postgres", "--auth-local=trust",
                 "--auth-host=scram-sha-256", "--pwfile=" + pwfile, "--no-sync")
        self.configure(fsync="off" if not settings.pop("durable", False) else "on", **settings)
        return self

    def configure(self, **settings):
        with open(os.path.join(self.dir, "postgresql.conf"), "a") as f:
            for k, v in settings.items():
                f.write("%s = '%s'\n" % (k, v))

    def start(self):
        self.run(pg_bin("pg_ctl"), "-D", self.dir, "-l", os.path.join(self.dir, "log"), "-w", "-o",
                 "-p %d -k %s -c listen_addresses=127.0.0.1" % (self.port, self.root), "start")
        return self

    def stop(self, mode="fast"):
        self.run(pg_bin("pg_ctl"), "-D", self.dir, "-m", mode, "-w", "stop", check=False)

    def restart(self, mode="fast"):
        self.stop(mode)
        self.start()

    def sql(self, statement, db="postgres"):
        p = self.run("psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.root, "-p", str(self.port),
                     "-U", "postgres", "-d", db, "-c", statement)
        return p.stdout.strip()

    def uri(self, password=PASSWORD, db=DB, extra=""):
        return "postgresql://%s:%s@127.0.0.1:%d/%s%s" % (ROLE, password, self.port, db, extra)


def make_root():
    """A directory the database user owns, with the superuser's password file."""
    root = tempfile.mkdtemp(prefix="tidewatch-pg-")
    os.chmod(root, 0o755)
    with open(os.path.join(root, "pw"), "w") as f:
        f.write("pg-admin-secret\n")
    if os.geteuid() == 0:
        shutil.chown(root, "postgres")
        shutil.chown(os.path.join(root, "pw"), "postgres")
    return root


class SharedClusterTest(unittest.TestCase):
    """Its tests share one database server, started for the class."""

    @classmethod
    def setUpClass(cls):
        pg_bin("initdb")
        cls.root = make_root()
        cls.pg = Cluster(cls.root, "main").init().start()
        create_role_and_db(cls.pg)

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop("immediate")
        shutil.rmtree(cls.root, True)


def create_role_and_db(cluster):
    cluster.sql("CREATE ROLE %s LOGIN PASSWORD '%s'" % (ROLE, PASSWORD))
    cluster.sql("CREATE DATABASE %s OWNER %s" % (DB, ROLE))


def stored(cluster, db=DB):
    """(id, owner, title, body, status, at) of every stored ticket, by id."""
    out = cluster.sql("SELECT json_agg(json_build_object('id', id, 'owner', owner, 'title', convert_from(title, 'UTF8'), "
                      "'body', convert_from(body, 'UTF8'), 'status', status, 'at', at) ORDER BY id) FROM tickets", db)
    return json.loads(out) if out else []


class Load:
    """Clients posting over HTTP/1.1 to each of `servers` until stopped. Each
    request has its own title; every answer is kept as (title, status, body).
    A client whose connection breaks (its server killed) connects again."""

    def __init__(self, servers, clients_per_server=3):
        self.servers = list(servers)
        self.answers = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.poster, args=(i, n))
                        for i in range(len(self.servers)) for n in range(clients_per_server)]

    def poster(self, index, n):
        count = 0
        while not self.done.is_set():
            try:
                with harness.H1Conn(self.servers[index].port, timeout=20) as conn:
                    while not self.done.is_set():
                        title = "s%d-c%d-%d" % (index, n, count)
                        count += 1
                        status, body = post_h1(conn, title)
                        with self.lock:
                            self.answers.append((title, status, body, time.monotonic()))
            except (OSError, EOFError, ValueError):
                time.sleep(0.05)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join(timeout=40)
        return False

    def acked(self):
        with self.lock:
            return [acknowledged(b) for _, s, b, _ in self.answers if s == 201]

    def refused(self):
        with self.lock:
            return [(t, b) for t, s, b, _ in self.answers if s == 503]

    def count_acked(self):
        with self.lock:
            return sum(1 for _, s, _, _ in self.answers if s == 201)

    def first_201_after(self, moment):
        with self.lock:
            return min((at for _, s, _, at in self.answers if s == 201 and at > moment), default=None)


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Proxy:
    """A TCP relay in front of the database that can lose one exchange: the
    next request is passed on and its reply dropped ("reply"), or the
    request itself is dropped ("request"); then both sides are closed. Or
    the request is dropped and the connection left open, silent ("stall")."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.armed = None
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def arm(self, what):
        with self.lock:
            self.armed = what

    def take(self):
        with self.lock:
            what, self.armed = self.armed, None
            return what

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            pair = {"cut": None}
            threading.Thread(target=self.relay, args=(client, upstream, pair, True), daemon=True).start()
            threading.Thread(target=self.relay, args=(upstream, client, pair, False), daemon=True).start()

    def relay(self, src, dst, pair, upward):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if upward and pair["cut"] is None:
                    what = self.take()
                    if what:
                        pair["cut"] = what
                        if what == "reply":
                            dst.sendall(data)
                        if what == "stall":
                            while src.recv(65536):  # until the service gives up on it
                                pass
                        time.sleep(0.3)  # the database has done its part
                        break
                if pair["cut"] is not None:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()


class PgLedgerTest(SharedClusterTest):

    def setUp(self):
        # Each test on an empty database of its own.
        self.db = "t_" + self.id().rsplit(".", 1)[-1][5:40]
        self.pg.sql("CREATE DATABASE %s OWNER %s" % (self.db, ROLE))

    def server(self, uri=None):
        return harness.Server(TICKET_DB=uri or self.pg.uri(db=self.db))

    def assert_consistent(self, load, cluster=None, db=None):
        """Ids 1..N without a gap; every 201 stored as acknowledged; no 503's
        ticket stored. Returns the stored tickets."""
        rows = stored(cluster or self.pg, db or self.db)
        self.assertEqual([t["id"] for t in rows], list(range(1, len(rows) + 1)))
        by_id = {t["id"]: t for t in rows}
        acked = load.acked()
        self.assertEqual(len({t["id"] for t in acked}), len(acked), "an id given twice")
        for t in acked:
            self.assertEqual(by_id.get(t["id"]), t)
        titles = {t["title"] for t in rows}
        false_refusals = [t for t, _ in load.refused() if t in titles]
        self.assertEqual(false_refusals, [], "answered 503 but stored")
        return rows

    def test_two_servers_post_to_one_queue(self):
        a, b = self.server(), self.server()
        # Both start at once on the empty database: one makes the tables.
        starts = [threading.Thread(target=s.start) for s in (a, b)]
        for t in starts:
            t.start()
        for t in starts:
            t.join()
        self.addCleanup(a.stop)
        self.addCleanup(b.stop)
        self.assertTrue(a.alive() and b.alive(), a.stderr_text() + b.stderr_text())
        with Load([a, b], clients_per_server=4) as load:
            time.sleep(2.5)
        rows = self.assert_consistent(load)
        self.assertEqual(len(rows), load.count_acked())
        self.assertEqual(load.refused(), [])
        by_server = [{t["id"] for t in load.acked() if t["title"].startswith("s%d-" % i)} for i in (0, 1)]
        self.assertGreater(len(by_server[0]), 100)
        self.assertGreater(len(by_server[1]), 100)
        self.assertEqual(by_server[0] & by_server[1], set())

    def test_kill_of_one_server_under_load_loses_nothing_acknowledged(self):
        survivor = self.server().start()
        self.addCleanup(survivor.stop)
        victims = [self.server() for _ in range(3)]
        for victim in victims:
            victim.start()
            with Load([survivor, victim]) as load:
                time.sleep(0.6)
                victim.stop()  # SIGKILL mid-load
                time.sleep(0.3)
            self.assert_consistent(load)
        # The survivor went on serving throughout.
        self.assertTrue(any(t["title"].startswith("s0-") for t in load.acked()))
        self.assertEqual([t for t, _ in load.refused() if t.startswith("s0-")], [])

    def test_database_restart_under_load_gives_503_then_recovers(self):
        with self.server() as srv:
            with Load([srv]) as load:
                time.sleep(0.5)
                for mode in ("fast", "immediate"):
                    stopped = time.monotonic()
                    self.pg.restart(mode)
                    started = time.monotonic()
                    before = load.count_acked()
                    self.assertTrue(wait_for(lambda: load.count_acked() > before + 50, 15),
                                    "no recovery after a %s restart: %s" % (mode, srv.log_lines()))
                    print("\nrestart -m %s: the database was down %.2f s; first 201 %.2f s after it was back"
                          % (mode, started - stopped, load.first_201_after(started) - started))
        self.assert_consistent(load)
        for _, body in load.refused():
            self.assertEqual(body, b"ticket store failed: database unreachable\n")
        self.assertTrue(any("commits succeed again" in l for l in srv.log_lines()), srv.log_lines())

    def test_reply_or_request_lost_mid_commit_is_settled_by_the_database(self):
        proxy = Proxy(self.pg.port)
        self.addCleanup(proxy.close)
        uri = "postgresql://%s:%s@127.0.0.1:%d/%s" % (ROLE, PASSWORD, proxy.port, self.db)
        with self.server(uri) as srv, harness.H1Conn(srv.port) as conn:
            self.assertEqual(post_h1(conn, "first")[0], 201)
            for what in ("reply", "request", "reply"):
                proxy.arm(what)
                status, body = post_h1(conn, "lost-" + what)
                self.assertEqual(status, 201, body)
        rows = stored(self.pg, self.db)
        self.assertEqual([(t["id"], t["title"]) for t in rows],
                         [(1, "first"), (2, "lost-reply"), (3, "lost-request"), (4, "lost-reply")])
        # The request that never arrived left its token fenced off; of the
        # batches stored only the last is still recorded.
        self.assertEqual(self.pg.sql("SELECT count(*) FROM ticket_batches WHERE tickets = 0", self.db), "1")
        self.assertEqual(self.pg.sql("SELECT first_id FROM ticket_batches WHERE tickets > 0", self.db), "4")

    def test_a_database_that_stops_answering_holds_a_commit_for_the_reply_limit_only(self):
        proxy = Proxy(self.pg.port)
        self.addCleanup(proxy.close)
        uri = "postgresql://%s:%s@127.0.0.1:%d/%s" % (ROLE, PASSWORD, proxy.port, self.db)
        with self.server(uri) as srv, harness.H1Conn(srv.port, timeout=30) as conn:
            proxy.arm("stall")
            sent = time.monotonic()
            status, body = post_h1(conn, "stalled")
            waited = time.monotonic() - sent
            # Not stored, and found so on a fresh connection after the limit
            # (10 s): too late to send it again.
            self.assertEqual((status, body), (503, b"ticket store failed: database unreachable\n"))
            self.assertGreater(waited, 9.5)
            self.assertLess(waited, 15)
            status, body = post_h1(conn, "after")
            self.assertEqual(status, 201, body)
            self.assertEqual(json.loads(body)["id"], 1)
        self.assertEqual([t["title"] for t in stored(self.pg, self.db)], ["after"])
        self.assertTrue(any("no reply within the time limit" in l for l in srv.log_lines()), srv.log_lines())


class PgQueueBoundTest(SharedClusterTest):
    """While the writer waits on a database that does not answer, at most
    1,024 tickets wait behind it; the rest are refused at once."""

    def test_tickets_past_the_queue_bound_are_refused_at_once_and_use_no_id(self):
        proxy = Proxy(self.pg.port)
        self.addCleanup(proxy.close)
        uri = "postgresql://%s:%s@127.0.0.1:%d/%s" % (ROLE, PASSWORD, proxy.port, DB)
        with harness.Server(TICKET_DB=uri) as srv:
            proxy.arm("stall")
            first = []

            def post_stuck():
                with harness.H1Conn(srv.port, timeout=30) as conn:
                    first.append(post_h1(conn, "stuck"))

            stuck = threading.Thread(target=post_stuck)
            stuck.start()
            time.sleep(0.5)  # the writer now waits for the reply to "stuck"
            conns = [harness.H2Conn(srv.port, timeout=30) for _ in range(9)]
            bodies = []
            for n, conn in enumerate(conns):
                conn.start()
                for s in range(1, 241, 2):
                    h2_post_frames(conn, s, "queued-%d-%d" % (n, s))
            for conn in conns:
                bodies += h2_replies(conn, list(range(1, 241, 2))).values()
                conn.close()
            stuck.join(timeout=30)
        acked = [acknowledged(b) for b in bodies if acknowledged(b)]
        busy = [b for b in bodies if b == b"ticket store busy\n"]
        self.assertEqual(len(acked), 1024)
        self.assertEqual(len(busy), len(bodies) - 1024)
        self.assertEqual(first[0], (503, b"ticket store failed: database unreachable\n"))
        self.assertEqual(sorted(t["id"] for t in acked), list(range(1, 1025)))


class PgStartupTest(SharedClusterTest):

    def refusal(self, uri):
        p = subprocess.run([harness.server_bin()], env=harness.base_env(harness.free_port(), TICKET_DB=uri),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        return p.returncode, harness.log_lines(p.stderr.decode("utf-8", "replace"))

    def test_databases_it_cannot_use_stop_the_start_naming_the_cause(self):
        for name, setup in [("otherapp", "CREATE TABLE tickets (id serial PRIMARY KEY, what text)"),
                            ("newer", "CREATE TABLE tidewatch (schema_version integer, next_id bigint); "
                                      "INSERT INTO tidewatch VALUES (2, 1)")]:
            self.pg.sql("CREATE DATABASE %s OWNER %s" % (name, ROLE))
            self.pg.sql("SET ROLE %s; %s" % (ROLE, setup), name)
        hidden = self.pg.uri(password="wrong").replace("wrong", "***")
        cases = [
            ("a wrong password", self.pg.uri(password="wrong"),
             hidden + ": cannot connect: connection to server at \"127.0.0.1\", port %d failed: FATAL:  "
                      "password authentication failed for user \"%s\"" % (self.pg.port, ROLE)),
            ("no database there", "postgresql://%s@127.0.0.1:%d/x?connect_timeout=2" % (ROLE, harness.free_port()),
             "postgresql://%s@127.0.0.1:" % ROLE),
            ("another application's tables", self.pg.uri(db="otherapp"),
             self.pg.uri(password="***", db="otherapp") + ": not a ticket database of ours (another application's tables)"),
            ("a newer schema", self.pg.uri(db="newer"),
             self.pg.uri(password="***", db="newer") + ": ticket schema version 2, this build knows only 1"),
        ]
        for label, uri, line in cases:
            with self.subTest(label):
                rc, lines = self.refusal(uri)
                self.assertEqual(rc, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0][20:].startswith("TICKET_DB " + line), lines)
                self.assertNotIn("wrong", lines[0])

    def test_first_start_creates_the_schema_and_a_second_start_takes_it(self):
        # The second start finds its password in a password file, as libpq does.
        passfile = os.path.join(harness.scratch_dir("pgpass-"), "pgpass")
        with open(passfile, "w") as f:
            f.write("127.0.0.1:%d:%s:%s:%s\n" % (self.pg.port, DB, ROLE, PASSWORD))
        os.chmod(passfile, 0o600)
        without_password = "postgresql://%s@127.0.0.1:%d/%s?passfile=%s" % (ROLE, self.pg.port, DB, passfile)
        for uri in (self.pg.uri(), without_password):
            with harness.Server(TICKET_DB=uri) as srv:
                r = harness.fetch(srv.port, "h1", "POST", "/api/tickets",
                                  headers=("Authorization: Basic YWRtaW46ZTJlLXNlY3JldA==",),
                                  data=b'{"title":"<t>","body":"x\\u0000y"}')
                self.assertEqual(r.status, 201, r.body)
        rows = self.pg.sql("SELECT id, title, body FROM tickets ORDER BY id", DB)
        self.assertEqual(rows.splitlines(), ["1|\\x3c743e|\\x780079", "2|\\x3c743e|\\x780079"])
        self.assertEqual(self.pg.sql("SELECT schema_version, next_id FROM tidewatch", DB), "1|3")


def make_ca_and_server_cert(directory):
    """A CA, and a certificate it signed for localhost/127.0.0.1: (ca, cert, key)."""
    ca_key, ca, key, csr, cert = (os.path.join(directory, n) for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    run = lambda *a: subprocess.run(["openssl"] + list(a), check=True, capture_output=True, timeout=30)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-keyout", ca_key, "-out", ca, "-subj", "/CN=e2e database CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=localhost")
    ext = os.path.join(directory, "san.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", cert)
    os.chmod(key, 0o600)
    if os.geteuid() == 0:
        shutil.chown(key, "postgres")
    return ca, cert, key


class PgTlsTest(unittest.TestCase):
    """libpq's own TLS, beside the service's own OpenSSL in one process."""

    def test_verify_full_connects_and_a_wrong_ca_is_refused(self):
        pg_bin("initdb")
        root = make_root()
        self.addCleanup(shutil.rmtree, root, True)
        ca, cert, key = make_ca_and_server_cert(root)
        pg = Cluster(root, "tls").init(ssl="on", ssl_cert_file=cert, ssl_key_file=key)
        # The service's role gets in over TLS or not at all.
        hba = os.path.join(pg.dir, "pg_hba.conf")
        with open(hba) as f:
            rules = f.read()
        with open(hba, "w") as f:
            f.write("hostnossl all %s 0.0.0.0/0 reject\n" % ROLE + rules)
        pg.start()
        self.addCleanup(pg.stop, "immediate")
        create_role_and_db(pg)
        other_ca, _, _ = make_ca_and_server_cert(harness.scratch_dir("other-ca-"))
        uri = pg.uri(extra="?sslmode=verify-full&sslrootcert=" + ca).replace("127.0.0.1", "localhost")
        with harness.Server(TICKET_DB=uri) as srv:
            r = harness.fetch(srv.port, "h2", "POST", "/api/tickets",
                              headers=("Authorization: Basic YWRtaW46ZTJlLXNlY3JldA==",), data=b'{"title":"tls"}')
            self.assertEqual(r.status, 201, r.body)
        self.assertEqual(pg.sql("SELECT count(*) FROM tickets", DB), "1")
        p = subprocess.run([harness.server_bin()], env=harness.base_env(harness.free_port(),
                           TICKET_DB=uri.replace(ca, other_ca)), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30)
        lines = harness.log_lines(p.stderr.decode("utf-8", "replace"))
        self.assertEqual(p.returncode, 1, lines)
        self.assertIn("certificate verify failed", lines[-1])


class PgFailoverTest(unittest.TestCase):
    """A primary with a synchronous streaming standby; the primary is killed
    under load and the standby promoted. Nothing acknowledged may be missing
    from the new primary."""

    def test_primary_killed_and_standby_promoted_loses_no_acknowledged_ticket(self):
        pg_bin("initdb")
        root = make_root()
        self.addCleanup(shutil.rmtree, root, True)
        primary = Cluster(root, "primary").init(synchronous_commit="on", durable=True).start()
        self.addCleanup(primary.stop, "immediate")
        create_role_and_db(primary)
        standby = Cluster(root, "standby")
        env_pw = ["env", "PGPASSWORD=pg-admin-secret"]
        subprocess.run(as_db_user() + env_pw + [pg_bin("pg_basebackup"), "-D", standby.dir, "-R", "-X", "stream", "-c", "fast",
                        "-h", "127.0.0.1", "-p", str(primary.port), "-U", "postgres"],
                       check=True, capture_output=True, timeout=60)
        standby.start()
        self.addCleanup(standby.stop, "immediate")
        # From now on a commit is acknowledged only once the standby has it.
        primary.sql("ALTER SYSTEM SET synchronous_standby_names = '*'")
        primary.sql("SELECT pg_reload_conf()")
        self.assertTrue(wait_for(lambda: primary.sql(
            "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") == "1", 20))
        uri = ("postgresql://%s:%s@127.0.0.1:%d,127.0.0.1:%d/%s?target_session_attrs=read-write&connect_timeout=2"
               % (ROLE, PASSWORD, primary.port, standby.port, DB))
        with harness.Server(TICKET_DB=uri) as srv:
            with Load([srv], clients_per_server=4) as load:
                time.sleep(1.0)
                before = load.count_acked()
                stopped = time.monotonic()
                primary.stop("immediate")
                standby.run(pg_bin("pg_ctl"), "-D", standby.dir, "-w", "promote")
                promoted = time.monotonic()
                self.assertTrue(wait_for(lambda: load.count_acked() > before + 20, 20), srv.log_lines())
            self.assertGreater(before, 50)
        rows = self.assert_consistent(load, standby, DB)
        back = load.first_201_after(promoted)
        # How long the service refused, for the operations guide.
        print("\nfailover: standby promoted %.2f s after the primary was killed; first 201 %.2f s after the kill, "
              "%.2f s after the promotion; %d acknowledged, %d refused"
              % (promoted - stopped, back - stopped, back - promoted, len(load.acked()), len(load.refused())))
        self.assertGreater(len(rows), before)

    assert_consistent = PgLedgerTest.assert_consistent


if __name__ == "__main__":
    unittest.main()
