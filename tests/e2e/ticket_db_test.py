# SPDX-License-Identifier: Apache-2.0
"""The durable ticket store (TICKET_DB): what a 201 promises survives a crash,
a full disk and a locked database; start-up refuses files it cannot use."""

import base64
import json
import os
import random
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest

import harness

AUTH = b"Basic " + base64.b64encode(b"admin:e2e-secret")
OWNER = "admin"


def post_h1(conn, title, body="b"):
    """One POST on an open H1Conn; (status, reply body)."""
    data = json.dumps({"title": title, "body": body}).encode()
    conn.send(b"POST /api/tickets HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + AUTH +
              b"\r\nContent-Length: " + str(len(data)).encode() + b"\r\n\r\n" + data)
    reply = conn.read_response()
    return reply.status, reply.body


def h2_post_frames(conn, stream, title, body="b"):
    data = json.dumps({"title": title, "body": body}).encode()
    block = harness.hpack_block([(":method", "POST"), (":scheme", "https"), (":path", "/api/tickets"),
                                 (":authority", "localhost"), ("authorization", AUTH.decode())])
    conn.send_frame(harness.HEADERS, harness.END_HEADERS, stream, block)
    conn.send_frame(harness.DATA, harness.END_STREAM, stream, data)


def h2_replies(conn, streams):
    """Reply bodies of `streams` (stream -> bytes), once every one has ended."""
    bodies = {s: b"" for s in streams}
    open_ = set(streams)
    while open_:
        f = conn.read_frame()
        if f.stream in bodies and f.type == harness.DATA:
            bodies[f.stream] += f.payload
        if f.stream in open_ and (f.type == harness.RST_STREAM or
                                  (f.type in (harness.DATA, harness.HEADERS) and f.flags & harness.END_STREAM)):
            open_.discard(f.stream)
    return bodies


def acknowledged(body):
    """The ticket of a 201 reply's body, else None (HTTP/2 replies are told apart by body)."""
    return json.loads(body) if body.startswith(b'{"id":') else None


def stored_tickets(path):
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        rows = db.execute("SELECT id, owner, title, body, status, at FROM tickets ORDER BY id").fetchall()
    return [dict(zip(("id", "owner", "title", "body", "status", "at"), r)) for r in rows]


def db_server(path, **env):
    return harness.Server(TICKET_DB=path, **env)


def fail_sync_shim():
    """Builds (once) the preloadable library that fails fsync and fdatasync
    on demand (tests/e2e/shims/fail_sync.c); its path."""
    global _shim
    if _shim is None:
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shims", "fail_sync.c")
        out = os.path.join(harness.scratch_dir("shim-"), "fail_sync.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out, src, "-ldl"], check=True, timeout=60)
        _shim = out
    return _shim


_shim = None


class TicketDbTest(unittest.TestCase):

    def assert_all_kept(self, path, acked):
        """Every acknowledged ticket is stored as it was acknowledged; ids run 1..N."""
        stored = stored_tickets(path)
        self.assertEqual([t["id"] for t in stored], list(range(1, len(stored) + 1)))
        by_id = {t["id"]: t for t in stored}
        for t in acked:
            self.assertEqual(by_id.get(t["id"]), t)
        return stored

    def test_tickets_survive_restarts_and_numbering_continues(self):
        path = os.path.join(harness.scratch_dir("db-"), "tickets.db")
        acked = []
        for round_ in range(2):
            with db_server(path) as srv:
                for proto in ("h1", "h2"):
                    r = harness.fetch(srv.port, proto, "POST", "/api/tickets",
                                      headers=("Authorization: " + AUTH.decode(),),
                                      data=b'{"title":"<t>","body":"x\\u0000y"}')
                    self.assertEqual(r.status, 201, r.body)
                    acked.append(json.loads(r.body))
        self.assertEqual([t["id"] for t in acked], [1, 2, 3, 4])
        self.assertEqual(acked[0]["title"], "<t>")
        self.assertEqual(acked[0]["body"], "x\0y")
        self.assertEqual(len(self.assert_all_kept(path, acked)), 4)
        with sqlite3.connect(path) as db:
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 1)

    def test_kill_under_load_loses_no_acknowledged_ticket(self):
        """Posts over both protocols while the process is killed at random
        moments: after each restart every 201 is in the file, ids 1..N."""
        path = os.path.join(harness.scratch_dir("db-"), "tickets.db")
        rng = random.Random(24)
        acked = []
        lock = threading.Lock()

        def h1_poster(port, name):
            try:
                with harness.H1Conn(port) as conn:
                    for n in range(10 ** 6):
                        status, body = post_h1(conn, "%s-%d" % (name, n))
                        ticket = acknowledged(body) if status == 201 else None
                        if ticket:
                            with lock:
                                acked.append(ticket)
            except (OSError, EOFError, ValueError):
                pass  # killed

        def h2_poster(port, name):
            try:
                with harness.H2Conn(port) as conn:
                    conn.start()
                    stream = 1
                    for n in range(10 ** 6):
                        streams = list(range(stream, stream + 8, 2))
                        stream += 8
                        for i, s in enumerate(streams):
                            h2_post_frames(conn, s, "%s-%d-%d" % (name, n, i))
                        for body in h2_replies(conn, streams).values():
                            ticket = acknowledged(body)
                            if ticket:
                                with lock:
                                    acked.append(ticket)
            except (OSError, EOFError, ValueError):
                pass

        total_rounds = 20
        for round_ in range(total_rounds):
            with db_server(path) as srv:
                posters = [threading.Thread(target=h1_poster, args=(srv.port, "r%d-h1-%d" % (round_, i)))
                           for i in range(3)]
                posters += [threading.Thread(target=h2_poster, args=(srv.port, "r%d-h2-%d" % (round_, i)))
                            for i in range(2)]
                for t in posters:
                    t.start()
                time.sleep(rng.uniform(0.2, 1.0))
                srv.stop()  # SIGKILL
                for t in posters:
                    t.join(timeout=30)
            with lock:
                self.assert_all_kept(path, acked)
        self.assertGreater(len(acked), 20 * total_rounds)  # the load was real

    def test_sigterm_commits_what_is_under_way(self):
        path = os.path.join(harness.scratch_dir("db-"), "tickets.db")
        with db_server(path) as srv:
            with harness.H2Conn(srv.port) as conn:
                conn.start()
                # Another writer's lock holds the commit back (for up to a
                # second) while the stop begins, so the requests are in hand.
                other = sqlite3.connect(path, isolation_level=None)
                other.execute("BEGIN IMMEDIATE")
                streams = list(range(1, 80, 2))
                for s in streams:
                    h2_post_frames(conn, s, "stop-%d" % s)
                time.sleep(0.2)
                srv.proc.terminate()
                time.sleep(0.1)
                other.execute("ROLLBACK")
                other.close()
                bodies = h2_replies(conn, streams)
            self.assertEqual(srv.proc.wait(timeout=15), 0, srv.stderr_text())
        acked = [acknowledged(b) for b in bodies.values()]
        self.assertTrue(all(acked), bodies)
        self.assertEqual(len(self.assert_all_kept(path, acked)), len(streams))

    def test_locked_database_gets_503_then_recovers_without_restart(self):
        path = os.path.join(harness.scratch_dir("db-"), "tickets.db")
        with db_server(path) as srv, harness.H1Conn(srv.port) as conn:
            self.assertEqual(post_h1(conn, "before")[0], 201)
            other = sqlite3.connect(path, isolation_level=None)
            other.execute("BEGIN IMMEDIATE")
            for _ in range(2):
                status, body = post_h1(conn, "while locked")
                self.assertEqual((status, body), (503, b"ticket store failed: database locked by another writer\n"))
            page = harness.fetch(srv.port, "h2", "GET", "/")
            self.assertEqual(page.status, 200)
            other.execute("ROLLBACK")
            other.close()
            status, body = post_h1(conn, "after")
            self.assertEqual(status, 201, body)
            self.assertEqual(json.loads(body)["id"], 2)
            failures = [l for l in srv.log_lines() if "commit failed" in l]
            self.assertEqual(len(failures), 1, srv.log_lines())
            self.assertIn("database locked by another writer", failures[0])

    def test_file_replaced_or_deleted_is_noticed_and_refused(self):
        """A backup moved over the live file, or the file removed: from the
        next commit on every ticket is refused with the cause and one log
        line, and no 201 names a ticket the file at the path lacks."""
        for how in ("replaced", "deleted"):
            with self.subTest(how):
                d = harness.scratch_dir("db-lost-")
                path = os.path.join(d, "tickets.db")
                with db_server(path) as srv, harness.H1Conn(srv.port) as conn:
                    status, body = post_h1(conn, "before")
                    self.assertEqual(status, 201, body)
                    backup = os.path.join(d, "backup.db")
                    subprocess.run(["sqlite3", path, ".backup " + backup], check=True, timeout=30)
                    if how == "replaced":
                        os.rename(backup, path)
                    else:
                        os.unlink(path)
                    for n in range(3):
                        status, body = post_h1(conn, "after %d" % n)
                        self.assertEqual((status, body), (503, b"ticket store failed: database file replaced or deleted\n"))
                    lost = [l for l in srv.log_lines() if "no longer the file in use" in l]
                    self.assertEqual(len(lost), 1, srv.log_lines())
                    self.assertIn("the last id acknowledged was 1", lost[0])
                if how == "replaced":
                    self.assertEqual([t["title"] for t in stored_tickets(path)], ["before"])

    def test_failed_sync_is_answered_by_what_the_file_holds(self):
        """fsync and fdatasync report EIO after the data reached the file: each
        ticket is answered 201 exactly when the file holds it afterwards, so a
        503 never names a stored ticket and a 201 never a missing one."""
        d = harness.scratch_dir("db-eio-")
        path, trigger = os.path.join(d, "tickets.db"), os.path.join(d, "fail-syncs")
        env = {"LD_PRELOAD": fail_sync_shim(), "FAIL_SYNC_WHILE": trigger}
        if harness.SANITIZER == "address":
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        answers = {}
        with db_server(path, **env) as srv:
            with harness.H1Conn(srv.port) as conn:
                self.assertEqual(post_h1(conn, "before")[0], 201)

            def poster(name):
                with harness.H1Conn(srv.port) as conn:
                    for n in range(40):
                        title = "%s-%d" % (name, n)
                        answers[title] = post_h1(conn, title)
            open(trigger, "w").close()
            threads = [threading.Thread(target=poster, args=("c%d" % i,)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            os.unlink(trigger)
            with harness.H1Conn(srv.port) as conn:
                self.assertEqual(post_h1(conn, "after")[0], 201)
            self.assertTrue(any("commit failed" in l and "I/O error" in l for l in srv.log_lines()), srv.log_lines())
        stored = {t["title"]: t for t in stored_tickets(path)}
        self.assertEqual([t["id"] for t in stored_tickets(path)], list(range(1, len(stored) + 1)))
        for title, (status, body) in answers.items():
            self.assertIn(status, (201, 503), (title, body))
            if status == 201:
                self.assertEqual(stored.get(title), json.loads(body))
            else:
                self.assertNotIn(title, stored, body)

    def test_second_server_on_the_same_file_is_refused(self):
        path = os.path.join(harness.scratch_dir("db-"), "tickets.db")
        with db_server(path) as srv:
            p = subprocess.run([harness.server_bin()], env=harness.base_env(harness.free_port(), TICKET_DB=path),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            lines = harness.log_lines(p.stderr.decode("utf-8", "replace"))
            self.assertEqual(p.returncode, 1, lines)
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0][20:].startswith(
                "TICKET_DB " + path + ": in use by another tidewatch server"), lines)
            with harness.H1Conn(srv.port) as conn:
                self.assertEqual(post_h1(conn, "still served")[0], 201)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_disk_full_refuses_then_ids_continue_once_space_is_freed(self):
        mount = harness.scratch_dir("full-")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        path = os.path.join(mount, "tickets.db")
        with db_server(path) as srv, harness.H1Conn(srv.port) as conn:
            # Leave some room for the database, and a filler to free later.
            filler = os.path.join(mount, "filler")
            with open(filler, "wb") as f:
                f.write(b"\0" * (640 * 1024))
            acked, refused = [], []
            for n in range(200):
                status, body = post_h1(conn, "full-%d" % n, "z" * 20000)
                if status == 201:
                    acked.append(json.loads(body))
                else:
                    refused.append((status, body))
                    if len(refused) == 3:
                        break
            self.assertTrue(acked)
            self.assertEqual(refused[0], (503, b"ticket store failed: disk full\n"))
            self.assertEqual(harness.fetch(srv.port, "h1", "GET", "/").status, 200)
            self.assert_all_kept(path, acked)
            os.unlink(filler)
            status, body = post_h1(conn, "after")
            self.assertEqual(status, 201, body)
            self.assertEqual(json.loads(body)["id"], acked[-1]["id"] + 1)
            self.assertEqual(len([l for l in srv.log_lines() if "disk full" in l]), 1, srv.log_lines())


class TicketDbStartupTest(unittest.TestCase):

    def refusal(self, path):
        p = subprocess.run([harness.server_bin()], env=harness.base_env(harness.free_port(), TICKET_DB=path),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        return p.returncode, harness.log_lines(p.stderr.decode("utf-8", "replace"))

    def test_unusable_files_stop_the_start_naming_the_cause(self):
        d = harness.scratch_dir("db-start-")
        directory = os.path.join(d, "dir.db")
        os.mkdir(directory)
        foreign = os.path.join(d, "foreign.db")
        with sqlite3.connect(foreign) as db:
            db.execute("CREATE TABLE tickets (id INTEGER PRIMARY KEY, what TEXT)")
        corrupt = os.path.join(d, "corrupt.db")
        with open(corrupt, "wb") as f:
            f.write(random.Random(1).randbytes(16384))
        cases = [
            ("a directory", directory, "is a directory"),
            ("another application's database", foreign, "not a ticket database of ours"),
            ("a corrupt file", corrupt, "not a database, or a corrupt one"),
        ]
        if os.geteuid() == 0:
            # Root writes through permission bits, not through a read-only mount.
            ro = os.path.join(d, "ro")
            os.mkdir(ro)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", ro]).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", "-l", ro])
                cases.append(("a directory that cannot be written", os.path.join(ro, "t.db"),
                              "cannot create the file in its directory: Read-only file system"))
        for label, path, cause in cases:
            with self.subTest(label):
                rc, lines = self.refusal(path)
                self.assertEqual(rc, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0][20:].startswith("TICKET_DB " + path + ": " + cause), lines)


if __name__ == "__main__":
    unittest.main()
