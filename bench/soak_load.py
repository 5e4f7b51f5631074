#!/usr/bin/env python3
"""The soak's load generator, sampler and judge (started by bench/soak.sh).

Drives one adapter (the "app") with every load at once for a number of
periods (a minute each), and a second adapter (the "exhausted" one, started
with a low descriptor limit) through one stretch of descriptor exhaustion.
Each period has a load phase, then a quiet phase: the loads stop, the calls
under way finish, and the app's descriptors, threads and children must come
back to their baseline within a settle time; the quiet sample taken then is
the period's record. Every reply is checked byte for byte against the bytes
the stand-in backend (bench/soak_backend.sh) is known to print, and counted as
right, wrong, misordered (ids per connection) or lost.

Standard library only (Debian 12's python3). Every socket operation has a
timeout, every wait a limit. Writes samples.tsv, minutes.tsv and soak.log to
--out and prints the verdict as its last line; exit status 0 on PASS, 1 on
FAIL.
"""

import argparse
import collections
import hashlib
import json
import os
import random
import re
import resource
import selectors
import socket
import statistics
import struct
import sys
import threading
import time

MAX_FRAME = 1 << 20
HELP_TIMEOUT = 30.0
# The adapter's call deadline is 60 s and it waits 5 s more for output; a
# reply later than this is lost.
EXEC_TIMEOUT = 90.0
BG_GRACE = 5.0
# A backend that exits leaving its output open is answered after the grace;
# sooner means the wait was cut short.
BG_MIN_LATENCY = BG_GRACE - 0.5
# A zombie child seen for longer than the grace plus this slack outlived the
# call that made it.
ZOMBIE_SLACK = 5.0
# Quiet samples a quarter needs before its median is compared.
MIN_QUARTER_SAMPLES = 4

ID_RE = re.compile(rb'^\{"type":"(?:reply|err)","req_id":"((?:[^"\\]|\\.)*)"')


def now():
    return time.monotonic()


# ---------------------------------------------------------------- frames

def frame(body):
    return struct.pack(">I", len(body)) + body


def request(rid, method, payload=None):
    body = '{"type":"req","req_id":' + json.dumps(rid) + ',"method":' + json.dumps(method)
    if payload is not None:
        body += ',"payload":' + payload
    return frame((body + "}").encode())


def exec_request(rid, args, stdin=None):
    p = {"args": args}
    if stdin is not None:
        p["stdin"] = stdin
    return request(rid, "tavisk.exec", json.dumps(p, separators=(",", ":")))


def reply_body(rid, payload):
    return b'{"type":"reply","req_id":' + json.dumps(rid).encode() + b',"payload":' + payload + b"}"


def output_record(code, stderr, stdout):
    # Member order and compact form as the adapter writes its output record;
    # the texts here are plain ASCII, so json.dumps escapes them alike.
    return ('{"exit":%d,"stderr":%s,"stdout":%s,"truncated":false}'
            % (code, json.dumps(stderr), json.dumps(stdout))).encode()


class Closed(Exception):
    """The peer closed the stream, or a wait ran out."""


class Conn:
    """One client connection to a Unix socket. Every call has a deadline;
    the socket is closed on close() or when the object is collected."""

    def __init__(self, path, timeout=10.0):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.s.settimeout(timeout)
            self.s.connect(path)
        except BaseException:
            self.s.close()
            raise

    def send(self, data, timeout=30.0):
        self.s.settimeout(timeout)
        self.s.sendall(data)

    def _exact(self, n, deadline):
        buf = bytearray()
        while len(buf) < n:
            left = deadline - now()
            if left <= 0:
                raise Closed("timed out")
            self.s.settimeout(left)
            try:
                chunk = self.s.recv(min(n - len(buf), 1 << 20))
            except socket.timeout:
                raise Closed("timed out")
            except OSError as e:
                raise Closed(str(e))
            if not chunk:
                raise Closed("end of stream" if not buf else "end of stream inside a frame")
            buf += chunk
        return bytes(buf)

    def recv_frame(self, timeout):
        deadline = now() + timeout
        (n,) = struct.unpack(">I", self._exact(4, deadline))
        if n == 0 or n > MAX_FRAME:
            raise Closed("bad reply header %d" % n)
        return self._exact(n, deadline)

    def wait_eof(self, timeout):
        """True when the peer closes without sending anything; False when
        bytes arrive or the wait runs out."""
        deadline = now() + timeout
        while True:
            left = deadline - now()
            if left <= 0:
                return False
            self.s.settimeout(left)
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            return not chunk

    def close(self):
        self.s.close()


class FrameBuf:
    """Splits a received byte stream into frame bodies (non-blocking use)."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            (n,) = struct.unpack(">I", self.buf[:4])
            if n == 0 or n > MAX_FRAME:
                raise Closed("bad reply header %d" % n)
            if len(self.buf) < 4 + n:
                break
            out.append(bytes(self.buf[4:4 + n]))
            del self.buf[:4 + n]
        return out


# ---------------------------------------------------------------- tally

class Tally:
    """Reply outcomes per load kind, shared by all load threads."""

    OUTCOMES = ("right", "wrong", "misordered", "lost", "done")

    def __init__(self, log):
        self.lock = threading.Lock()
        self.total = collections.defaultdict(collections.Counter)
        self.period = collections.defaultdict(collections.Counter)
        self.log = log
        self.details = 0

    def add(self, kind, outcome, n=1, detail=None):
        with self.lock:
            self.total[kind][outcome] += n
            self.period[kind][outcome] += n
            if detail and outcome in ("wrong", "misordered", "lost"):
                self.details += 1
                if self.details <= 200:
                    self.log("%s %s: %s" % (kind, outcome, detail))

    def take_period(self):
        with self.lock:
            p = self.period
            self.period = collections.defaultdict(collections.Counter)
            return p

    @staticmethod
    def sums(counters):
        s = collections.Counter()
        for c in counters.values():
            s.update(c)
        return s


class Expect:
    """One request on a connection and what its reply must be."""

    def __init__(self, rid, data, body=None, check=None, min_latency=0.0):
        self.rid = rid
        self.data = data
        self.body = body          # the exact reply body, or
        self.check = check        # a function(body) -> error text or None
        self.min_latency = min_latency

    def judge(self, body, latency):
        if self.body is not None and body != self.body:
            return "reply differs: got %d bytes %r..., want %d bytes %r..." % (
                len(body), body[:120], len(self.body), self.body[:120])
        if self.check is not None:
            err = self.check(body)
            if err:
                return err
        if latency < self.min_latency:
            return "reply after %.2f s, expected no sooner than %.2f s" % (latency, self.min_latency)
        return None


def short(detail, n=300):
    return detail if len(detail) <= n else detail[:n] + "..."


def exchange(conn, kind, expects, tally, timeout):
    """Sends the requests back to back, reads one reply per request and
    checks them in order. Returns False when the connection is unusable."""
    start = now()
    conn.send(b"".join(e.data for e in expects))
    pending = list(expects)
    while pending:
        try:
            body = conn.recv_frame(max(1.0, start + timeout - now()))
        except Closed as e:
            tally.add(kind, "lost", len(pending),
                      "ids %s: %s" % (",".join(p.rid for p in pending), e))
            return False
        latency = now() - start
        m = ID_RE.match(body[:300])
        rid = json.loads(b'"' + m.group(1) + b'"') if m else None
        if rid == pending[0].rid:
            e = pending.pop(0)
            err = e.judge(body, latency)
            tally.add(kind, "wrong" if err else "right", 1, err and "id %s: %s" % (e.rid, short(err)))
            continue
        later = [p for p in pending[1:] if p.rid == rid]
        if later:
            pending.remove(later[0])
            tally.add(kind, "misordered", 1, "id %s arrived before %s" % (rid, pending[0].rid))
            continue
        tally.add(kind, "wrong", 1, "reply with unexpected id %r: %r" % (rid, body[:120]))
        return False
    return True


# ---------------------------------------------------------------- /proc

def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return None


def proc_ticks(pid):
    """utime+stime+cutime+cstime of pid in clock ticks (None when gone)."""
    s = read_text("/proc/%d/stat" % pid)
    if s is None:
        return None
    f = s[s.rfind(")") + 2:].split()
    return sum(int(x) for x in f[11:15])


def children_of(pid):
    """[(child pid, state)] for every process whose parent is pid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        s = read_text("/proc/%s/stat" % name)
        if s is None:
            continue
        rest = s[s.rfind(")") + 2:].split()
        if len(rest) > 1 and int(rest[1]) == pid:
            out.append((int(name), rest[0]))
    return out


Sample = collections.namedtuple("Sample", "rss_kb fds threads children zombies zombie_pids ticks")


def sample(pid):
    st = read_text("/proc/%d/status" % pid)
    if st is None:
        return None
    m = re.search(r"^VmRSS:\s+(\d+)", st, re.M)
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
        threads = len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return None
    kids = children_of(pid)
    zombies = [c for c, state in kids if state == "Z"]
    return Sample(int(m.group(1)) if m else 0, fds, threads, len(kids), len(zombies), zombies,
                  proc_ticks(pid) or 0)


# ---------------------------------------------------------------- the soak

class Soak:
    def __init__(self, a):
        self.a = a
        self.t0 = now()
        self.log_f = open(os.path.join(a.out, "soak.log"), "w", buffering=1)
        self.log_lock = threading.Lock()
        self.tally = Tally(self.log)
        self.failures = []
        self.fail_lock = threading.Lock()
        self.samples_f = open(os.path.join(a.out, "samples.tsv"), "w", buffering=1)
        self.samples_f.write("t_s\tadapter\tphase\trss_kb\tfds\tthreads\tchildren\tzombies\tcpu_pct\n")
        self.sample_lock = threading.Lock()
        self.last_ticks = {}
        self.zombie_seen = {}
        self.quiet = []           # (period, t_s, Sample)
        self.help_payload = None
        self.rng_lock = threading.Lock()
        self.seq = 0
        self.stop_all = threading.Event()
        self.exhaust_info = {}
        self.hz = os.sysconf("SC_CLK_TCK")
        self.build_expectations()

    # -- bookkeeping

    def t(self):
        return now() - self.t0

    def log(self, msg):
        with self.log_lock:
            self.log_f.write("%8.1f %s\n" % (self.t(), msg))

    def fail(self, reason):
        with self.fail_lock:
            if reason not in self.failures:
                self.failures.append(reason)
        self.log("FAIL " + reason)

    def next_id(self, prefix):
        with self.rng_lock:
            self.seq += 1
            return "%s-%d" % (prefix, self.seq)

    def record(self, adapter, pid, phase):
        s = sample(pid)
        if s is None:
            return None
        t = self.t()
        with self.sample_lock:
            prev = self.last_ticks.get(adapter)
            cpu = ""
            # Ticks are 10 ms: a rate over less than a second is noise.
            if prev is None or t - prev[0] >= 1.0:
                if prev is not None:
                    cpu = "%.1f" % (100.0 * (s.ticks - prev[1]) / self.hz / (t - prev[0]))
                self.last_ticks[adapter] = (t, s.ticks)
            self.samples_f.write("%.1f\t%s\t%s\t%d\t%d\t%d\t%d\t%d\t%s\n" % (
                t, adapter, phase, s.rss_kb, s.fds, s.threads, s.children, s.zombies, cpu))
        return s

    def watch_zombies(self, s):
        t = self.t()
        with self.sample_lock:
            for z in list(self.zombie_seen):
                if z not in s.zombie_pids:
                    del self.zombie_seen[z]
            for z in s.zombie_pids:
                first = self.zombie_seen.setdefault(z, t)
                if t - first > BG_GRACE + ZOMBIE_SLACK:
                    self.fail("zombie child %d of the adapter outlived its call (%.0f s)" % (z, t - first))

    # -- expected outputs

    def build_expectations(self):
        # json K: "[1,...,K]", from 2 bytes to about 880 KiB.
        self.json_ks = [0, 1, 2, 10, 100, 1000, 5000, 20000, 50000, 80000, 110000, 130000, 145000]
        full = [str(i) for i in range(1, max(self.json_ks) + 1)]
        self.json_out = {}
        for k in self.json_ks:
            self.json_out[k] = ("[" + ",".join(full[:k]) + "]").encode()
            assert len(self.json_out[k]) <= 900 * 1024
        # rows K: "rows\n1\n...\nK", not JSON; its record stays below 1 MB.
        self.rows_ks = [0, 1, 10, 1000, 20000, 60000, 120000]
        self.rows_rec = {}
        for k in self.rows_ks:
            self.rows_rec[k] = output_record(0, "", "\n".join(["rows"] + full[:k]))
            assert len(self.rows_rec[k]) < 1000000
        # Standard input for the slow reader: 64 to 256 KiB of text lines,
        # several times the pipe's buffer.
        rng = random.Random(7)
        alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 "
        self.stdins = []
        for size in (64 << 10, 128 << 10, 256 << 10):
            lines, n = [], 0
            while n < size:
                line = "".join(rng.choice(alphabet) for _ in range(rng.randint(20, 120)))
                lines.append(line)
                n += len(line) + 1
            text = ("\n".join(lines) + "\n")[:size]
            self.stdins.append((text, b'{"stdin_bytes":%d,"md5":"%s"}' % (
                len(text), hashlib.md5(text.encode()).hexdigest().encode())))

    def help_expect(self, rid):
        return Expect(rid, request(rid, "tavisk.help"), body=reply_body(rid, self.help_payload))

    def exec_expect(self, rid, rng):
        r = rng.random()
        if r < 0.55:
            k = rng.choice(self.json_ks)
            return Expect(rid, exec_request(rid, ["json", str(k)]), body=reply_body(rid, self.json_out[k]))
        if r < 0.75:
            k = rng.choice(self.json_ks)
            rec = output_record(3, "failed %d" % k, self.json_out[k].decode())
            return Expect(rid, exec_request(rid, ["json", str(k), "3"]), body=reply_body(rid, rec))
        k = rng.choice(self.rows_ks)
        return Expect(rid, exec_request(rid, ["rows", str(k)]), body=reply_body(rid, self.rows_rec[k]))

    def fault_expect(self, rid, rng):
        mode = rng.choice(["segv", "abort", "killed", "bg", "bg0", "slowin", "slowin"])
        if mode in ("segv", "abort", "killed"):
            return Expect(rid, exec_request(rid, [mode]), body=reply_body(rid, output_record(-1, "", "partial")))
        if mode == "bg":
            return Expect(rid, exec_request(rid, ["bg", self.a.piddir]),
                          body=reply_body(rid, output_record(4, "", "bg")), min_latency=BG_MIN_LATENCY)
        if mode == "bg0":
            # Status 0 with the output left open is a run failure: an "err"
            # reply "backend: tavisk: <cause>: <stderr>", stderr empty here.
            head = b'{"type":"err","req_id":' + json.dumps(rid).encode() + b',"error":"backend: tavisk: '

            def check(body):
                if not (body.startswith(head) and body.endswith(b': "}')):
                    return "want an err reply %r...: \", got %r" % (head, body[:200])
                return None
            return Expect(rid, exec_request(rid, ["bg", self.a.piddir, "0"]), check=check,
                          min_latency=BG_MIN_LATENCY)
        text, out = rng.choice(self.stdins)
        return Expect(rid, exec_request(rid, ["slowin"], stdin=text), body=reply_body(rid, out))

    # -- loads; each runs until stop_at and leaves no connection open

    def pause(self, rng, lo, hi, stop_at):
        time.sleep(max(0.0, min(rng.uniform(lo, hi), stop_at - now())))

    def guarded(self, name, fn, *args):
        try:
            fn(*args)
        except Exception as e:  # a load thread reports and ends; the tally shows what was lost
            self.fail("%s: %s: %s" % (name, type(e).__name__, e))

    def help_load(self, idx, stop_at):
        rng = random.Random(idx * 7919 + int(self.t()))
        while now() < stop_at and not self.stop_all.is_set():
            try:
                conn = Conn(self.a.socket)
            except OSError as e:
                self.tally.add("help", "lost", 1, "connect: %s" % e)
                self.pause(rng, 0.5, 1.0, stop_at)
                continue
            try:
                for _ in range(rng.randint(5, 20)):
                    if now() >= stop_at:
                        break
                    n = 3 if rng.random() < 0.2 else 1
                    exps = [self.help_expect(self.next_id("h%d" % idx)) for _ in range(n)]
                    if not exchange(conn, "help", exps, self.tally, HELP_TIMEOUT):
                        break
                    self.pause(rng, 0.4, 1.6, stop_at)
            finally:
                conn.close()

    def exec_load(self, idx, stop_at, kind, make, lo, hi, pipelined):
        rng = random.Random(idx * 104729 + int(self.t()))
        while now() < stop_at and not self.stop_all.is_set():
            try:
                conn = Conn(self.a.socket)
            except OSError as e:
                self.tally.add(kind, "lost", 1, "connect: %s" % e)
                self.pause(rng, 0.5, 1.0, stop_at)
                continue
            try:
                for _ in range(rng.randint(3, 12)):
                    if now() >= stop_at:
                        break
                    n = 2 if rng.random() < pipelined else 1
                    exps = [make(self.next_id("%s%d" % (kind[0], idx)), rng) for _ in range(n)]
                    if not exchange(conn, kind, exps, self.tally, EXEC_TIMEOUT):
                        break
                    self.pause(rng, lo, hi, stop_at)
            finally:
                conn.close()

    def disconnect_load(self, stop_at):
        """Clients that go away with a call under way; nothing to check but
        that the adapter returns to its baseline afterwards."""
        rng = random.Random(int(self.t()) + 3)
        while now() < stop_at and not self.stop_all.is_set():
            case = rng.choice(["nap", "big", "half", "help"])
            rid = self.next_id("d")
            try:
                conn = Conn(self.a.socket)
            except OSError as e:
                self.tally.add("disconnect", "lost", 1, "connect: %s" % e)
                self.pause(rng, 1.0, 2.0, stop_at)
                continue
            try:
                if case == "nap":      # backend still running when the client leaves
                    conn.send(exec_request(rid, ["nap", "1"]))
                    time.sleep(rng.uniform(0.05, 0.5))
                elif case == "big":    # the reply (~880 KiB) meets a closed socket
                    conn.send(exec_request(rid, ["json", str(max(self.json_ks))]))
                elif case == "half":   # the request frame is cut short
                    data = exec_request(rid, ["nap", "1"])
                    conn.send(data[:rng.randint(1, len(data) - 1)])
                else:                  # leaves before reading a help reply
                    conn.send(request(rid, "tavisk.help"))
                self.tally.add("disconnect", "done")
            finally:
                conn.close()
            self.pause(rng, 0.5, 2.0, stop_at)

    def garbage_load(self, stop_at):
        """Malformed and truncated frames: the adapter closes the connection
        without a reply; envelopes that are not requests get no reply, and
        the request after them does."""
        rng = random.Random(int(self.t()) + 5)
        cases = ["random", "zero", "huge", "short-body", "not-json", "array", "header-only", "not-req"]
        while now() < stop_at and not self.stop_all.is_set():
            case = rng.choice(cases)
            try:
                conn = Conn(self.a.socket)
            except OSError as e:
                self.tally.add("garbage", "lost", 1, "connect: %s" % e)
                self.pause(rng, 0.5, 1.5, stop_at)
                continue
            try:
                expect_close = True
                if case == "random":   # a first byte >= 1 announces more than 1 MiB
                    conn.send(bytes([rng.randint(1, 255)]) + os.urandom(rng.randint(3, 2000)))
                elif case == "zero":
                    conn.send(b"\0\0\0\0")
                elif case == "huge":
                    conn.send(struct.pack(">I", MAX_FRAME + 1) + b"{}")
                elif case == "short-body":
                    conn.send(struct.pack(">I", 100) + b'{"type":"r')
                    conn.s.shutdown(socket.SHUT_WR)
                elif case == "not-json":
                    conn.send(frame(b'{"type":"req","req_id":"x","method":tavisk.help}'))
                elif case == "array":
                    conn.send(frame(b"[]"))
                elif case == "header-only":
                    conn.send(struct.pack(">I", 50))
                    expect_close = False   # the client leaves; nothing to see
                else:
                    rid = self.next_id("g")
                    noise = [frame(b'{"type":"reply","req_id":"n1","payload":{}}'),
                             frame(b'{"type":"REQ","req_id":"n2","method":"tavisk.help"}'),
                             frame(b"null"),
                             frame(b'{"req_id":"n3","method":"tavisk.help"}')]
                    conn.send(b"".join(rng.sample(noise, 2)))
                    exchange(conn, "garbage", [self.help_expect(rid)], self.tally, HELP_TIMEOUT)
                    expect_close = False
                if expect_close:
                    if conn.wait_eof(15.0):
                        self.tally.add("garbage", "right")
                    else:
                        self.tally.add("garbage", "wrong", 1, "%s: the adapter neither closed nor stayed silent" % case)
                else:
                    self.tally.add("garbage", "done")
            except OSError as e:
                # A reset while sending garbage is the adapter closing early.
                self.tally.add("garbage", "right" if case not in ("not-req",) else "lost", 1,
                               "%s: %s" % (case, e))
            finally:
                conn.close()
            self.pause(rng, 0.5, 1.5, stop_at)

    def burst(self, sock, n, kind, timeout=60.0):
        """n connections opened at once, one help call each, all replies
        awaited, then all closed. Returns the number answered right."""
        sel = selectors.DefaultSelector()
        conns = {}
        right = 0
        try:
            for i in range(n):
                rid = self.next_id("b")
                try:
                    c = Conn(sock, timeout=10.0)
                    c.send(request(rid, "tavisk.help"), timeout=10.0)
                except OSError as e:
                    self.tally.add(kind, "lost", 1, "connect/send %d: %s" % (i, e))
                    continue
                c.s.setblocking(False)
                conns[c.s] = (c, rid, FrameBuf())
                sel.register(c.s, selectors.EVENT_READ)
            if kind == "burst":
                # The peak: every connection open, most calls under way.
                self.record("app", self.a.app_pid, "burst")
            deadline = now() + timeout
            open_ = set(conns)
            while open_ and now() < deadline:
                for key, _ in sel.select(timeout=max(0.1, deadline - now())):
                    c, rid, fb = conns[key.fileobj]
                    try:
                        data = key.fileobj.recv(1 << 20)
                        bodies = fb.feed(data) if data else None
                    except BlockingIOError:
                        continue
                    except (OSError, Closed) as e:
                        bodies, data = None, None
                        self.log("%s: %s" % (kind, e))
                    if bodies is None:
                        self.tally.add(kind, "lost", 1, "id %s: closed without a reply" % rid)
                    elif not bodies:
                        continue
                    else:
                        want = reply_body(rid, self.help_payload)
                        if bodies[0] == want and len(bodies) == 1:
                            self.tally.add(kind, "right")
                            right += 1
                        else:
                            self.tally.add(kind, "wrong", 1, "id %s: %r" % (rid, bodies[0][:120]))
                    sel.unregister(key.fileobj)
                    open_.discard(key.fileobj)
            if open_:
                self.tally.add(kind, "lost", len(open_), "%d of %d got no reply in %.0f s" % (len(open_), n, timeout))
        finally:
            for c, _, _ in conns.values():
                c.close()
            sel.close()
        return right

    # -- the exhaustion stretch on the second adapter

    def settle(self, pid, base, limit):
        """Polls until descriptors, threads and children are back at base.
        Returns (sample, seconds waited, ok)."""
        start = now()
        while True:
            s = sample(pid)
            if s is None:
                return None, now() - start, False
            if s.fds == base.fds and s.threads == base.threads and s.children == 0 and s.zombies == 0:
                return s, now() - start, True
            if now() - start >= limit:
                return s, now() - start, False
            time.sleep(0.25)

    def baseline(self, pid, sock, label):
        """Warms up with one call of each kind, then waits until two samples
        a second apart agree."""
        c = Conn(sock)
        try:
            exps = [self.help_expect(self.next_id("w"))]
            if label == "app":
                rng = random.Random(1)
                exps += [Expect(r, exec_request(r, ["json", "10"]), body=reply_body(r, self.json_out[10]))
                         for r in [self.next_id("w")]]
                exps += [self.fault_expect(self.next_id("w"), rng) for _ in range(3)]
            for e in exps:
                if not exchange(c, "warmup", [e], self.tally, EXEC_TIMEOUT):
                    break
        finally:
            c.close()
        prev = None
        deadline = now() + 30
        while now() < deadline:
            time.sleep(1.0)
            s = sample(pid)
            if s is None:
                break
            if prev and s.children == 0 and (s.fds, s.threads) == (prev.fds, prev.threads):
                return s
            prev = s
        raise RuntimeError("%s adapter did not settle after the warm-up: %s" % (label, prev))

    def exhaustion(self, hold):
        a = self.a
        info = self.exhaust_info
        pid = a.exhaust_pid
        try:
            base = self.baseline(pid, a.exhaust_socket, "exhausted")
        except Exception as e:
            self.fail("exhaustion: %s" % e)
            return
        info["base"] = base
        self.log("exhaustion: baseline fds %d threads %d; %d clients for %.0f s" % (
            base.fds, base.threads, a.exhaust_clients, hold))
        self.record("exhausted", pid, "base")
        sel = selectors.DefaultSelector()
        conns = {}          # socket -> (Conn, FrameBuf)
        waiting = {}        # socket -> id of its outstanding request
        answered = set()    # sockets the adapter accepted and answered
        seconds = set()     # sockets that sent a second call while it was exhausted
        refused = 0
        t_start = now()
        ticks0 = proc_ticks(pid) or 0
        try:
            for i in range(a.exhaust_clients):
                rid = self.next_id("x")
                try:
                    c = Conn(a.exhaust_socket, timeout=5.0)
                    c.send(request(rid, "tavisk.help"), timeout=5.0)
                except OSError as e:
                    self.log("exhaustion: client %d: %s" % (i, e))
                    refused += 1
                    continue
                c.s.setblocking(False)
                conns[c.s] = (c, FrameBuf())
                waiting[c.s] = rid
                sel.register(c.s, selectors.EVENT_READ)
            end = t_start + hold
            next_sample = now()
            half_sent = False
            while now() < end and not self.stop_all.is_set():
                if now() >= next_sample:
                    self.record("exhausted", pid, "hold")
                    next_sample += 5.0
                if not half_sent and now() >= t_start + hold / 2:
                    # The connections it did accept are still served while
                    # it has no descriptor left.
                    half_sent = True
                    for s in list(answered):
                        rid2 = self.next_id("x")
                        try:
                            s.settimeout(5.0)
                            s.sendall(request(rid2, "tavisk.help"))
                            waiting[s] = rid2
                            seconds.add(s)
                        except OSError as e:
                            self.tally.add("exhausted", "lost", 1, "second call: %s" % e)
                        finally:
                            s.setblocking(False)
                for key, _ in sel.select(timeout=max(0.05, min(end, next_sample) - now())):
                    s = key.fileobj
                    c, fb = conns[s]
                    try:
                        data = s.recv(1 << 20)
                        bodies = fb.feed(data) if data else None
                    except BlockingIOError:
                        continue
                    except (OSError, Closed):
                        bodies = None
                    if bodies is None:
                        sel.unregister(s)
                        rid = waiting.pop(s, None)
                        if rid is not None and s in seconds:
                            self.tally.add("exhausted", "lost", 1, "id %s: closed" % rid)
                        elif rid is not None:
                            refused += 1   # closed without being served: a refusal, not a hang
                        continue
                    for b in bodies:
                        rid = waiting.pop(s, None)
                        if rid is not None and b == reply_body(rid, self.help_payload):
                            self.tally.add("exhausted", "right")
                            answered.add(s)
                        else:
                            self.tally.add("exhausted", "wrong", 1, "id %s: %r" % (rid, b[:120]))
            for s in seconds:
                if s in waiting:
                    self.tally.add("exhausted", "lost", 1, "id %s: no reply while exhausted" % waiting[s])
            s_end = self.record("exhausted", pid, "hold")
            t_hold = now() - t_start
            info["cpu_pct"] = 100.0 * ((proc_ticks(pid) or 0) - ticks0) / self.hz / t_hold
            info["peak_fds"] = s_end.fds if s_end else 0
            info["accepted"] = len(answered)
            info["refused"] = refused
            info["clients"] = a.exhaust_clients
            self.log("exhaustion: %d of %d clients answered, %d refused, %d waiting; fds %d, adapter cpu %.0f%% "
                     "over %.0f s" % (len(answered), a.exhaust_clients, refused,
                                      a.exhaust_clients - len(answered) - refused, info["peak_fds"],
                                      info["cpu_pct"], t_hold))
            if not answered:
                self.fail("exhaustion: no client was answered before the descriptors ran out")
        finally:
            for c, _ in conns.values():
                c.close()
            sel.close()
        # Recovery: a fresh client gets its reply.
        time.sleep(1.0)
        rid = self.next_id("xr")
        try:
            c = Conn(a.exhaust_socket, timeout=10.0)
            try:
                ok = exchange(c, "exhausted", [self.help_expect(rid)], self.tally, 20.0)
            finally:
                c.close()
        except OSError as e:
            ok = False
            self.tally.add("exhausted", "lost", 1, "fresh client: %s" % e)
        info["recovered"] = ok
        if not ok:
            self.fail("exhaustion: a fresh client got no reply afterwards")
        s, waited, back = self.settle(pid, base, 15.0)
        self.record("exhausted", pid, "after")
        if not back:
            self.fail("exhaustion: the adapter did not return to its baseline (fds %s/%d, threads %s/%d)" % (
                s and s.fds, base.fds, s and s.threads, base.threads))
        self.log("exhaustion: over; back to baseline after %.1f s" % waited)

    # -- the run

    def sampler(self):
        while not self.stop_all.wait(self.a.sample_every):
            s = self.record("app", self.a.app_pid, "load")
            if s is None:
                self.fail("the adapter is gone (pid %d)" % self.a.app_pid)
                return
            self.watch_zombies(s)

    def run(self):
        a = self.a
        # The help payload: the first reply's, compared byte for byte with
        # every later one.
        c = Conn(a.socket)
        try:
            c.send(request("first", "tavisk.help"))
            body = c.recv_frame(HELP_TIMEOUT)
        finally:
            c.close()
        head = b'{"type":"reply","req_id":"first","payload":'
        if not body.startswith(head) or not body.endswith(b"}"):
            raise RuntimeError("unexpected help reply: %r" % body[:200])
        self.help_payload = body[len(head):-1]
        json.loads(self.help_payload)
        base = self.baseline(a.app_pid, a.socket, "app")
        self.record("app", a.app_pid, "base")
        self.base = base
        self.log("baseline: rss %d kB fds %d threads %d" % (base.rss_kb, base.fds, base.threads))
        print("soak: baseline rss %.1f MiB, %d descriptors, %d threads; %d period(s) of %.0f s" % (
            base.rss_kb / 1024, base.fds, base.threads, a.periods, a.period), flush=True)

        threading.Thread(target=self.sampler, daemon=True).start()
        exhaust_thread = None
        total = a.periods * a.period
        ex_at = self.t() + total * 0.3
        ex_hold = min(60.0, total * 0.4)

        if a.exhaust_pid:
            def exhaust_later():
                # Past the first periods, so that memory has a quarter
                # to settle first; the loads on the app go on meanwhile.
                if not self.stop_all.wait(max(0.0, ex_at - self.t())):
                    self.exhaustion(ex_hold)
            exhaust_thread = threading.Thread(target=self.guarded, args=("exhaustion", exhaust_later), daemon=True)
            exhaust_thread.start()
        minutes = open(os.path.join(a.out, "minutes.tsv"), "w", buffering=1)
        kinds = ["help", "exec", "faults", "garbage", "burst", "disconnect", "exhausted"]
        minutes.write("period\tt_s\trss_kb\tfds\tthreads\tchildren\tzombies\tsettle_s\tright\twrong\tmisordered\tlost\t"
                      + "\t".join("right_" + k for k in kinds) + "\n")
        cpu0 = os.times()
        app_ticks0 = proc_ticks(a.app_pid) or 0
        t_run0 = self.t()
        for p in range(a.periods):
            p_start = now()
            stop_at = p_start + a.period - a.quiet
            threads = []

            def start(name, fn, *args):
                th = threading.Thread(target=self.guarded, args=(name, fn) + args, daemon=True)
                th.start()
                threads.append(th)
            for i in range(a.help_conns):
                start("help", self.help_load, i, stop_at)
            for i in range(a.exec_conns):
                start("exec", self.exec_load, i, stop_at, "exec", self.exec_expect, 0.2, 1.0, 0.15)
            for i in range(a.fault_conns):
                start("faults", self.exec_load, 100 + i, stop_at, "faults", self.fault_expect, 0.5, 2.0, 0.0)
            start("disconnect", self.disconnect_load, stop_at)
            start("garbage", self.garbage_load, stop_at)
            # The burst in the middle of the load phase, so that the quiet
            # sample of this period follows it.
            burst_at = p_start + (a.period - a.quiet) / 2

            def burst_later():
                time.sleep(max(0.0, burst_at - now()))
                n = self.burst(a.socket, a.burst, "burst")
                self.log("period %d: burst of %d, %d right" % (p, a.burst, n))
            start("burst", burst_later)
            for th in threads:
                th.join(max(1.0, stop_at + EXEC_TIMEOUT + 30 - now()))
                if th.is_alive():
                    self.fail("period %d: a load thread did not finish" % p)
            # Quiet: the calls are over; back to the baseline within the
            # settle time.
            s, waited, back = self.settle(a.app_pid, base, a.settle)
            t = self.t()
            self.record("app", a.app_pid, "quiet")
            if s is None:
                self.fail("the adapter is gone (pid %d)" % a.app_pid)
                break
            if not back:
                self.fail("period %d: not back to baseline after %.0f s: fds %d/%d threads %d/%d children %d "
                          "zombies %d" % (p + 1, waited, s.fds, base.fds, s.threads, base.threads, s.children,
                                          s.zombies))
            self.quiet.append((p, t, s))
            counts = self.tally.take_period()
            sums = Tally.sums(counts)
            minutes.write("%d\t%.1f\t%d\t%d\t%d\t%d\t%d\t%.1f\t%d\t%d\t%d\t%d\t%s\n" % (
                p + 1, t, s.rss_kb, s.fds, s.threads, s.children, s.zombies, waited, sums["right"], sums["wrong"],
                sums["misordered"], sums["lost"], "\t".join(str(counts[k]["right"]) for k in kinds)))
            print("soak: %d/%d: rss %.2f MiB, fds %d, threads %d, children %d; right %d wrong %d misordered %d "
                  "lost %d" % (p + 1, a.periods, s.rss_kb / 1024, s.fds, s.threads, s.children, sums["right"],
                               sums["wrong"], sums["misordered"], sums["lost"]), flush=True)
            time.sleep(max(0.0, p_start + a.period - now()))
        if exhaust_thread is not None:
            exhaust_thread.join(max(1.0, self.t0 + ex_at + ex_hold + 120 - now()))
            if exhaust_thread.is_alive():
                self.fail("the exhaustion stretch did not finish")
            elif not self.exhaust_info.get("clients"):
                self.fail("the exhaustion stretch did not run")
        self.stop_all.set()
        cpu1 = os.times()
        wall = self.t() - t_run0
        self.gen_cpu = 100.0 * ((cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)) / wall
        self.app_cpu = 100.0 * ((proc_ticks(a.app_pid) or 0) - app_ticks0) / self.hz / wall
        minutes.close()

    def verdict(self):
        tot = Tally.sums(self.tally.total)
        for k in ("wrong", "misordered", "lost"):
            if tot[k]:
                by = ", ".join("%s %d" % (kind, c[k]) for kind, c in sorted(self.tally.total.items()) if c[k])
                self.fail("%d %s repl%s (%s)" % (tot[k], k, "y" if tot[k] == 1 else "ies", by))
        rss = ""
        if self.quiet:
            n = len(self.quiet)
            first = [s.rss_kb for p, _, s in self.quiet if p < max(1, n // 4)]
            last = [s.rss_kb for p, _, s in self.quiet if p >= min(n - 1, n - n // 4)]
            f, l = statistics.median(first), statistics.median(last)
            rss = "rss %.2f -> %.2f MiB (%+.1f%%)" % (f / 1024, l / 1024, 100.0 * (l - f) / f)
            # One quiet sample is one draw of where the allocator's caches
            # stand (thread stacks, arenas): +-30 % between neighbouring
            # minutes. Medians of fewer than four say nothing about creep.
            if n < 4 * MIN_QUARTER_SAMPLES:
                rss += " (not judged: %d quiet samples, %d needed)" % (n, 4 * MIN_QUARTER_SAMPLES)
            elif l > f * 1.10:
                self.fail("resident memory crept: median %d kB in the last quarter, %d kB in the first" % (l, f))
        ex = ""
        if self.exhaust_info.get("clients"):
            e = self.exhaust_info
            ex = "; exhaustion: %d of %d clients served, %d refused, adapter cpu %.0f%%, %s" % (
                e["accepted"], e["clients"], e["refused"], e["cpu_pct"],
                "recovered" if e.get("recovered") else "NOT recovered")
        summary = "%d right, %d wrong, %d misordered, %d lost; %s; cpu adapter %.0f%%, generator %.0f%%%s" % (
            tot["right"], tot["wrong"], tot["misordered"], tot["lost"], rss, getattr(self, "app_cpu", 0),
            getattr(self, "gen_cpu", 0), ex)
        for kind, c in sorted(self.tally.total.items()):
            self.log("total %s: %s" % (kind, dict(c)))
        if self.failures:
            return "soak: FAIL: " + "; ".join(self.failures) + " (" + summary + ")"
        return "soak: PASS %g min: %s" % (self.a.periods * self.a.period / 60.0, summary)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", required=True)
    ap.add_argument("--app-pid", type=int, required=True)
    ap.add_argument("--exhaust-socket")
    ap.add_argument("--exhaust-pid", type=int, default=0)
    ap.add_argument("--piddir", required=True, help="where the bg backend leaves its child's pid")
    ap.add_argument("--out", required=True)
    ap.add_argument("--verdict-file", help="the verdict goes here instead of standard output")
    ap.add_argument("--seconds", type=float, required=True, help="length of the run")
    ap.add_argument("--period", type=float, default=60.0)
    ap.add_argument("--quiet", type=float, default=12.0, help="seconds without new calls at the end of a period")
    ap.add_argument("--settle", type=float, default=8.0, help="seconds allowed to return to the baseline")
    ap.add_argument("--sample-every", type=float, default=5.0)
    ap.add_argument("--help-conns", type=int, default=32)
    ap.add_argument("--exec-conns", type=int, default=4)
    ap.add_argument("--fault-conns", type=int, default=3)
    ap.add_argument("--burst", type=int, default=500)
    ap.add_argument("--exhaust-clients", type=int, default=100)
    a = ap.parse_args()
    a.periods = max(1, int(round(a.seconds / a.period)))
    a.period = a.seconds / a.periods
    if a.period < 2 * a.quiet:
        ap.error("a period needs at least %.0f s" % (2 * a.quiet))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.burst + a.exhaust_clients + a.help_conns + 200
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(want, soft)), hard))

    soak = Soak(a)
    status = 1
    try:
        soak.run()
    except KeyboardInterrupt:
        soak.fail("interrupted")
    except Exception as e:
        soak.fail("%s: %s" % (type(e).__name__, e))
    finally:
        soak.stop_all.set()
        line = soak.verdict()
        soak.log(line)
        status = 0 if line.startswith("soak: PASS") else 1
    if a.verdict_file:
        with open(a.verdict_file, "w") as f:
            f.write(line + "\n")
    else:
        print(line, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
