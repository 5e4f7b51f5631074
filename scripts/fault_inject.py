#!/usr/bin/env python3
"""The fault-injection driver behind scripts/fault-inject.sh (its header says
what it does and how to run it).

Each run starts the release tavisk-app with tests/fault's shim preloaded so
that the Nth call of one libc function fails with one errno, drives one
scenario against it and classifies what happened:

  OK     every call got its right reply or a clear err reply, or start-up
         ended with a dated fatal line and a nonzero exit. Also right: a
         connection dropped with a line that says why (or, out of memory,
         without one); the help document with version "unknown" when a line
         names manifest.json; a smaller byte count from a backend whose
         standard input hit EPIPE; no line at all when writev, the log's one
         call, was the one that failed
  CRASH  death by a signal, or a sanitizer report
  HANG   a bound passed: start-up, a call, or the stop after SIGTERM
  LEAK   descriptors, threads or children of the adapter above the clean
         run's after the calls (read from /proc), or a temporary download
         left behind without a log line naming it
  WRONG  a success with other content than the clean run's; a refused
         archive served or unpacked; a staged file that does not match its
         pin; exit 0 without being asked; an exit without a dated line; a
         connection dropped with nothing logged, or for EINTR; the service
         ended by a retryable or exhaustion error (EINTR, EAGAIN, ENOMEM,
         EMFILE, ENFILE, ENOBUFS) once it listened

Every process started here runs in a process group of its own and is ended by
its pid or that group's id; the file server is a thread of this process.
"""

import argparse
import contextlib
import gzip
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

CLASSES = ("OK", "CRASH", "HANG", "LEAK", "WRONG")

# The errnos tried per function: what the call really returns on Linux,
# plus EINTR/EAGAIN where a caller must retry.
ERRNOS = {
    "read": ["EIO", "EINTR", "EAGAIN", "ENOMEM"],
    "write": ["EIO", "EINTR", "EAGAIN", "ENOMEM", "ENOSPC", "EPIPE"],
    "writev": ["EIO", "EINTR"],
    "pread": ["EIO", "EINTR"],
    "send": ["EIO", "EINTR", "EAGAIN", "EPIPE"],
    "sendmsg": ["EIO", "EINTR", "EAGAIN", "EPIPE"],
    "recv": ["EIO", "EINTR", "ECONNRESET"],
    "poll": ["EINTR", "ENOMEM", "EINVAL"],
    "waitid": ["EINTR", "ECHILD"],
    "fcntl": ["EBADF", "EINVAL", "EMFILE"],
    "malloc": ["ENOMEM"],
    "calloc": ["ENOMEM"],
    "realloc": ["ENOMEM"],
    "open": ["EMFILE", "EIO", "EINTR", "EACCES"],
    "close": ["EINTR", "EIO"],
    "pipe2": ["EMFILE", "ENFILE"],
    "accept4": ["EMFILE", "ENOMEM", "ECONNABORTED", "EINTR"],
    "eventfd": ["EMFILE", "ENOMEM"],
    "socket": ["EMFILE", "ENOBUFS"],
    "connect": ["ECONNREFUSED", "EINTR", "ETIMEDOUT"],
    "stat": ["EIO", "EACCES", "ENOMEM"],
    "lstat": ["EIO", "EINTR", "ENOMEM"],
    "fstat": ["EIO", "ENOMEM"],
    "unlink": ["EIO", "EINTR", "EACCES"],
    "rename": ["EIO", "EXDEV", "ENOSPC"],
    "mkdir": ["EIO", "ENOSPC", "EACCES"],
    "chmod": ["EIO", "EPERM"],
    "mkostemp": ["EMFILE", "ENOSPC", "EACCES"],
    "mmap": ["ENOMEM"],
    "munmap": ["EINVAL"],
    # The spawn's raw steps, through its seam: clone and execve as the
    # kernel refuses them, the others with what they can return.
    "clone": ["EAGAIN", "ENOMEM"],
    "prctl": ["EINVAL"],
    "setpgid": ["EPERM"],
    "dup3": ["EMFILE", "EBADF"],
    "close_range": ["EINVAL"],
    "rt_sigprocmask": ["EINVAL"],
    "execve": ["ENOENT", "E2BIG", "ENOMEM"],
    "pidfd_open": ["EMFILE", "ENOSYS"],
    "pidfd_send_signal": ["EPERM", "EINVAL"],
    "kill": ["EPERM"],
    "pthread_create": ["EAGAIN"],
    "sigwait": ["EINTR"],
    "fsync": ["EIO", "ENOSPC"],
    "syncfs": ["EIO"],
    "flock": ["EINTR", "ENOLCK"],
}
# Out of memory, the adapter sheds a connection without a line (it closes
# one it could not make a task for): a dropped connection is then right.
ALLOCATORS = {"malloc", "calloc", "realloc", "mmap"}
# Errors that say "not now": once the adapter listens, none of them may end
# the service.
TRANSIENT = {"EINTR", "EAGAIN", "ENOMEM", "EMFILE", "ENFILE", "ENOBUFS"}

DATED = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tavisk-app: ", re.M)
SANITIZER = re.compile(rb"AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:")

SETPRIV = shutil.which("setpriv")
START_BOUND = 15.0  # seconds until the adapter listens or ends
CALL_BOUND = 10  # seconds per call (tavisk-call --timeout)
STOP_BOUND = 5.0  # seconds from SIGTERM to the adapter's end
SETTLE_BOUND = 2.0  # seconds for descriptors and threads to come back


class Call:
    def __init__(self, label, method, payload=None, via_stdin=False, input_cut_by_epipe=False):
        self.label, self.method, self.payload, self.via_stdin = label, method, payload, via_stdin
        # The backend counts its input: a write that fails with EPIPE may
        # rightly end the feed early.
        self.input_cut_by_epipe = input_cut_by_epipe


COUNT_STDIN = "a" * 204800
CALLS_MIXED = [
    Call("help", "tavisk.help"),
    Call("version", "tavisk.version"),
    Call("exec-stdin", "tavisk.exec", json.dumps({"args": ["count"], "stdin": COUNT_STDIN}), via_stdin=True,
         input_cut_by_epipe=True),
    Call("exec-large-output", "tavisk.exec", json.dumps({"args": ["lines", "60000"]})),
    Call("exec-status-64", "tavisk.exec", json.dumps({"args": ["nope"]})),
    Call("scan-without-path", "tavisk.scan"),
    Call("unknown-method", "tavisk.nope"),
]
CALLS_START = [Call("help", "tavisk.help"), Call("version", "tavisk.version")]
CALLS_STAGED = [Call("help", "tavisk.help"), Call("version", "tavisk.version")]


class Scenario:
    """One way of starting and driving the adapter."""

    def __init__(self, name, title, calls, arm_after_listen=False, staging=None):
        self.name, self.title, self.calls = name, title, calls
        self.arm_after_listen = arm_after_listen
        self.staging = staging  # None, "good" or "refused"


SCENARIOS = [
    Scenario("start", "start-up without a manifest (counted from exec), help and version", CALLS_START),
    Scenario("calls", "mixed calls (counted once listening): help, version, exec with 200 KiB of stdin, "
             "exec with 349 KB of output, a status 64, two err replies", CALLS_MIXED, arm_after_listen=True),
    Scenario("staging", "staging the example archive from 127.0.0.1, then help and version", CALLS_STAGED,
             staging="good"),
    Scenario("refusal", "staging an archive with an absolute member name: start-up must fail", [],
             staging="refused"),
]


class Setup:
    """What all runs share: binaries, the stand-in backend, the archives and
    the loopback file server."""

    def __init__(self, repo, build, out):
        self.repo, self.build, self.out = repo, build, out
        self.app = os.path.join(build, "tavisk-app")
        self.call = os.path.join(build, "tavisk-call")
        self.shim = os.path.join(build, "libtavisk_fault_shim.so")
        self.backend_dir = os.path.join(repo, "tests", "fault", "bin")
        self.example = os.path.join(repo, "examples", "tavisk-example", "tavisk")
        with open(self.example, "rb") as f:
            self.example_bytes = f.read()
        self.tmp = tempfile.mkdtemp(prefix="tavisk-fi.")
        self.www = os.path.join(self.tmp, "www")
        os.mkdir(self.www)
        self.archives = {}
        self.server = None
        self.port = None

    def build_archives(self):
        # Reproducible archives: fixed owner, mode and time.
        def pack(name, members):
            raw = io.BytesIO()
            with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
                for member, data, mode in members:
                    info = tarfile.TarInfo(member)
                    info.size, info.mode, info.mtime = len(data), mode, 0
                    info.uid = info.gid = 0
                    tar.addfile(info, io.BytesIO(data))
            body = gzip.compress(raw.getvalue(), mtime=0)
            with open(os.path.join(self.www, name), "wb") as f:
                f.write(body)
            self.archives[name] = hashlib.sha256(body).hexdigest()

        pack("good.tar.gz", [("bin/tavisk", self.example_bytes, 0o755)])
        # The absolute member comes last: a listing cut short misses it.
        pack("refused.tar.gz", [("bin/tavisk", self.example_bytes, 0o755), ("/fi-abs.txt", b"absolute\n", 0o644)])

    def start_server(self):
        www = self.www

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=www, **kw)

            def log_message(self, *a):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # An adapter whose fault hits mid-download hangs up on the
            # server: that is the run's business, not a traceback here.
            def handle_error(self, request, client_address):
                if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
                    super().handle_error(request, client_address)

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop_server(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def write_app(self, root, kind):
        os.makedirs(root)
        with open(os.path.join(self.repo, "examples", "app", "manifest.json"), "rb") as f:
            manifest = f.read()
        with open(os.path.join(root, "manifest.json"), "wb") as f:
            f.write(manifest)
        name = kind + ".tar.gz"
        install = {"schema": 1, "app": "io.lodray.tavisk", "version": "0.3.0-example", "command": "tavisk",
                "assets": [{"role": "backend", "os": "linux", "arch": "amd64",
                            "url": "http://127.0.0.1:%d/%s" % (self.port, name), "sha256": self.archives[name],
                            "unpack": "tar.gz", "exec_path": "bin/tavisk", "order": 0,
                            "args": ["tavisk", "version"]}]}
        with open(os.path.join(root, "install.json"), "w") as f:
            json.dump(install, f)


class Procs:
    """Every process this driver started and has not yet reaped, so that an
    interrupt can end each one by its pid (adapters: by their group)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.live = {}  # pid -> (Popen, is a group leader)
        self.stopping = False

    def spawn(self, argv, group=False, **kw):
        with self.lock:
            if self.stopping:
                raise Interrupted()
            p = subprocess.Popen(argv, start_new_session=group, **kw)
            self.live[p.pid] = (p, group)
            return p

    def forget(self, p):
        with self.lock:
            self.live.pop(p.pid, None)

    def end_all(self):
        with self.lock:
            self.stopping = True
            live = list(self.live.values())
        for p, group in live:
            kill_group(p.pid) if group else kill_pid(p)
        for p, _ in live:
            with contextlib.suppress(Exception):
                p.wait(timeout=5)


class Interrupted(Exception):
    pass


def kill_pid(p):
    with contextlib.suppress(ProcessLookupError):
        p.kill()


def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        if int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def kill_group(pgid):
    """SIGKILL to the process group that the adapter `pgid` leads; only while
    one of its members still exists, so that the id cannot have been reused."""
    if group_members(pgid):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(pgid, signal.SIGKILL)


def proc_state(pid):
    """Descriptors, threads and children of `pid`, or None once it is gone."""
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
        tasks = os.listdir("/proc/%d/task" % pid)
        children = set()
        for t in tasks:
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                children.update(f.read().split())
        return fds, len(tasks), len(children)
    except OSError:
        return None


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


class Result:
    def __init__(self):
        self.cls = "OK"
        self.reasons = []
        self.calls = []  # (label, argv, rc, stdout, stderr)
        self.fired = False
        self.counts = None
        self.state = None  # after the calls
        self.refs = []  # (rc, stdout) per call

    def mark(self, cls, reason):
        order = {"OK": 0, "LEAK": 1, "WRONG": 2, "HANG": 3, "CRASH": 4}
        self.reasons.append("%s: %s" % (cls, reason))
        if order[cls] > order[self.cls]:
            self.cls = cls


class Runner:
    def __init__(self, setup, procs):
        self.setup, self.procs = setup, procs
        self.refs = {}  # scenario -> [(rc, stdout)]
        self.baseline = {}  # scenario -> (fds, threads, children)
        self.counts = {}  # scenario -> {func: count}
        self.seq = 0
        self.seq_lock = threading.Lock()

    def run(self, sc, fault=None, count=False):
        """One run of scenario `sc`; fault is (func, errno, n) or None."""
        s = self.setup
        with self.seq_lock:
            self.seq += 1
            rid = self.seq
        rdir = os.path.join(s.tmp, "r%d" % rid)
        os.makedirs(os.path.join(rdir, "tmp"))
        res = Result()
        sock = os.path.join(rdir, "s.sock")
        log_path = os.path.join(rdir, "adapter.log")
        site = os.path.join(rdir, "site.log")
        arm = os.path.join(rdir, "armed")
        root = os.path.join(rdir, "app")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": rdir, "TMPDIR": os.path.join(rdir, "tmp"),
               "LANG": "C.UTF-8", "no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost"}
        argv = [s.app, "--socket", sock]
        if sc.staging:
            s.write_app(root, sc.staging)
            argv += ["--manifest", os.path.join(root, "manifest.json")]
        else:
            os.makedirs(root)
            env["APP"] = root
            env["PATH"] = s.backend_dir + ":" + env["PATH"]
        shim_env = {"LD_PRELOAD": s.shim, "FAULT_SITE_LOG": site}
        if sc.arm_after_listen:
            shim_env["FAULT_ARM_FILE"] = arm
        if count:
            shim_env["FAULT_COUNT_FILE"] = os.path.join(rdir, "counts")
        if fault:
            shim_env.update({"FAULT_FUNC": fault[0], "FAULT_ERRNO": fault[1], "FAULT_N": str(fault[2])})
        res.env, res.argv, res.rdir = dict(env, **shim_env), argv, rdir
        # setpriv makes the adapter die with this driver's thread, even when
        # the driver is killed; env hands the shim to the adapter alone.
        launch = ["env"] + ["%s=%s" % kv for kv in shim_env.items()] + argv
        if SETPRIV:
            launch = [SETPRIV, "--pdeathsig", "KILL", "--"] + launch
        with open(log_path, "wb") as log:
            p = self.procs.spawn(launch, group=True, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 cwd=rdir)
        try:
            self._drive(sc, fault, res, p, sock, log_path, arm, root)
        finally:
            if p.poll() is None:
                kill_group(p.pid)
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(timeout=5)
            kill_group(p.pid)  # a backend or tar that outlived it
            self.procs.forget(p)
        res.log = read_bytes(log_path)
        res.site = read_bytes(site)
        res.fired = res.site.startswith(b"fault ")
        if SANITIZER.search(res.log):
            res.mark("CRASH", "a sanitizer report in the log")
        self._check_leftovers(sc, res, rdir, root)
        if count:
            res.counts = {}
            for line in read_bytes(os.path.join(rdir, "counts")).decode().splitlines():
                name, n = line.split()
                res.counts[name] = int(n)
        return res

    def _ended(self, sc, fault, res, p, listening, log_path):
        """Classifies an adapter that ended on its own."""
        rc = p.returncode
        log = read_bytes(log_path)
        if rc < 0:
            res.mark("CRASH", "killed by signal %d" % -rc)
        elif rc == 0:
            res.mark("WRONG", "exit 0 without being asked to stop")
        elif not DATED.search(log.split(b"listening on")[-1] if listening else log) and not line_lost(fault):
            res.mark("WRONG", "exit %d without a dated line" % rc)
        elif listening and fault and fault[1] in TRANSIENT:
            res.mark("WRONG", "%s ended the service (exit %d): %s" % (fault[1], rc, last_line(log)))

    def _drive(self, sc, fault, res, p, sock, log_path, arm, root):
        started = time.monotonic()
        listening = False
        while time.monotonic() < started + START_BOUND:
            if b"tavisk-app: listening on" in read_bytes(log_path):
                listening = True
                break
            if p.poll() is not None:
                break
            # Without its line (the log's write was the call that failed)
            # the socket says it: probed only after a second, since the
            # probe's connection adds calls of its own.
            if time.monotonic() > started + 1 and accepts(sock):
                listening = True
                break
            time.sleep(0.005)
        if not listening:
            if p.poll() is None:
                res.mark("HANG", "neither listening nor ended %.0f s after start" % START_BOUND)
                return
            else:
                self._ended(sc, fault, res, p, False, log_path)
                if sc.staging == "refused":
                    log = read_bytes(log_path)
                    if fault is None and b"unsafe absolute path" not in log:
                        res.mark("WRONG", "the clean refusal does not name the absolute member")
                return
        if sc.staging == "refused":
            res.mark("WRONG", "listening after staging an archive with an absolute member name")
        if sc.staging == "good":
            self._check_staged(res, root)
        if sc.arm_after_listen:
            open(arm, "wb").close()
        refs = self.refs.get(sc.name)
        for i, c in enumerate(sc.calls):
            if p.poll() is not None:
                break
            closed_before = read_bytes(log_path).count(b"conn closed")
            rc, out, err = self._call(sock, c)
            res.calls.append((c.label, rc, out, err))
            if refs is None:
                continue
            self._judge_call(sc, c, fault, refs[i], rc, out, err, res, log_path, closed_before, p)
        if refs is None:
            res.refs = [(rc, out) for _, rc, out, _ in res.calls]
        if p.poll() is not None:
            self._ended(sc, fault, res, p, True, log_path)
            return
        res.state = self._settle(p.pid, self.baseline.get(sc.name))
        base = self.baseline.get(sc.name)
        if base is not None and res.state is not None:
            for what, now, was in zip(("descriptors", "threads", "children"), res.state, base):
                if now > was:
                    res.mark("LEAK", "%d %s after the calls, %d in the clean run" % (now, what, was))
        os.kill(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=STOP_BOUND)
        except subprocess.TimeoutExpired:
            res.mark("HANG", "still running %.0f s after SIGTERM" % STOP_BOUND)
            return
        rc = p.returncode
        if rc < 0:
            res.mark("CRASH", "killed by signal %d while stopping" % -rc)
        elif rc != 0 and not DATED.search(read_bytes(log_path).split(b"listening on")[-1]) and not line_lost(fault):
            res.mark("WRONG", "exit %d after SIGTERM without a dated line" % rc)

    def _settle(self, pid, base):
        """The adapter's state once it is back at `base`, or after the bound."""
        end = time.monotonic() + SETTLE_BOUND
        while True:
            state = proc_state(pid)
            if state is None or base is None or all(n <= b for n, b in zip(state, base)):
                return state
            if time.monotonic() >= end:
                return state
            time.sleep(0.02)

    def _call(self, sock, c):
        argv = [self.setup.call, "--socket", sock, "--timeout", "%ds" % CALL_BOUND, c.method]
        if c.payload is not None:
            argv.append("-" if c.via_stdin else c.payload)
        p = self.procs.spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(c.payload.encode() if c.via_stdin else b"", timeout=CALL_BOUND + 5)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            kill_pid(p)
            out, err = p.communicate()
            rc = None
        finally:
            self.procs.forget(p)
        return rc, out, err

    def _judge_call(self, sc, c, fault, ref, rc, out, err, res, log_path, closed_before, p):
        ref_rc, ref_out = ref
        if rc is None or (rc == 2 and (b"timed out" in err or b"no reply to request" in err)):
            res.mark("HANG", "%s: no reply within %d s" % (c.label, CALL_BOUND))
        elif rc == 0:
            if ref_rc == 0 and out == ref_out:
                return
            if c.method == "tavisk.help" and degraded_help(out, ref_out, read_bytes(log_path)):
                return
            if c.input_cut_by_epipe and fault and fault[1] == "EPIPE" and fault[0] in ("write", "writev"):
                # EPIPE says the backend closed its standard input: feeding
                # stops, and a count of fewer bytes is the right answer.
                if out.strip().isdigit() and ref_out.strip().isdigit() and int(out) <= int(ref_out):
                    return
            res.mark("WRONG", "%s: a success with other content: %s (clean run: %s)" %
                     (c.label, clip(out), clip(ref_out) if ref_rc == 0 else "an err reply"))
        elif rc == 1:
            if not err.strip():
                res.mark("WRONG", "%s: an err reply without a message" % c.label)
        elif rc == 2:
            # The connection broke (closed, reset, or a send that hit its
            # end). An adapter that ended is classified by its exit; one
            # that lives must say why it dropped the connection (the line
            # comes after the close), and must not drop it for EINTR.
            end = time.monotonic() + 1.0
            while read_bytes(log_path).count(b"conn closed") <= closed_before and p.poll() is None:
                if line_lost(fault) or (fault and fault[0] in ALLOCATORS):
                    break
                if time.monotonic() >= end:
                    res.mark("WRONG", "%s: connection dropped with nothing logged (%s)" % (c.label, clip(err)))
                    return
                time.sleep(0.01)
            if p.poll() is None and fault and fault[1] == "EINTR":
                res.mark("WRONG", "%s: an EINTR dropped the connection: %s" % (c.label, last_line(
                    read_bytes(log_path))))
        else:
            res.mark("WRONG", "%s: tavisk-call exit %s: %s" % (c.label, rc, clip(err)))

    def _check_staged(self, res, root):
        path = os.path.join(root, "bin", "tavisk")
        try:
            st = os.stat(path)
        except OSError as e:
            res.mark("WRONG", "listening, but the staged backend is missing (%s)" % e.strerror)
            return
        if read_bytes(path) != self.setup.example_bytes:
            res.mark("WRONG", "listening, but bin/tavisk does not match its pin")
        elif st.st_mode & 0o777 != 0o755:
            res.mark("WRONG", "listening, but bin/tavisk has mode %o" % (st.st_mode & 0o777))

    def _check_leftovers(self, sc, res, rdir, root):
        if sc.staging == "refused":
            for base, _, files in os.walk(rdir):
                if "fi-abs.txt" in files:
                    res.mark("WRONG", "the absolute member was unpacked: %s" %
                             os.path.relpath(os.path.join(base, "fi-abs.txt"), rdir))
        for name in os.listdir(os.path.join(rdir, "tmp")):
            if name.startswith("lodray-asset-") and name.encode() not in res.log:
                res.mark("LEAK", "temporary download %s left behind, not logged" % name)


def line_lost(fault):
    """True when the failed call may have been the log line's own write."""
    return fault is not None and fault[0] == "writev"


def accepts(sock):
    with contextlib.suppress(OSError), socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(sock)
        return True
    return False


def degraded_help(out, ref, log):
    """The help document with version "unknown" is right when the manifest
    could not be read and a log line says so."""
    try:
        got, want = json.loads(out), json.loads(ref)
    except ValueError:
        return False
    if got.get("version") != "unknown" or dict(got, version=want.get("version")) != want:
        return False
    return b"manifest.json" in log


def clip(b, n=120):
    text = b.decode("utf-8", "replace").strip().replace("\n", "\\n")
    return text if len(text) <= n else text[:n] + "... (%d bytes)" % len(b)


def last_line(log):
    lines = log.strip().splitlines()
    return clip(lines[-1]) if lines else ""


def spread(count, cap):
    """Call numbers from 1 to count (at most `cap` of them, evenly spread),
    ordered so that any prefix covers the range: 1, count, the middle, the
    quarters, ..."""
    if count <= 0:
        return []
    if count <= cap:
        values = list(range(1, count + 1))
    else:
        values = sorted({1 + round(i * (count - 1) / (cap - 1)) for i in range(cap)})
    order = [0, len(values) - 1] if len(values) > 1 else [0]
    queue = [(0, len(values) - 1)]
    while queue:
        lo, hi = queue.pop(0)
        mid = (lo + hi) // 2
        if mid in (lo, hi):
            continue
        order.append(mid)
        queue += [(lo, mid), (mid, hi)]
    return [values[i] for i in order]


def symbolize(site, exe):
    """The adapter's frames of a site log with function names (addr2line
    reads them from the symbol table), or nothing."""
    offsets = re.findall(rb"tavisk-app\(\+(0x[0-9a-f]+)\)", site)
    tool = shutil.which("addr2line")
    if not offsets or not tool:
        return b""
    try:
        out = subprocess.run([tool, "-f", "-C", "-e", exe] + [o.decode() for o in offsets], capture_output=True,
                             timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return b""
    names = out.splitlines()[0::2]
    return b"tavisk-app frames:\n" + b"".join(b"  %s %s\n" % (o, n) for o, n in zip(offsets, names))


def write_details(out_dir, sc, fault, res):
    func, err, n = fault
    d = os.path.join(out_dir, "%s-%s-%s-n%d" % (sc.name, func, err, n))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    with open(os.path.join(d, "verdict.txt"), "w") as f:
        f.write("%s\n" % res.cls)
        for r in res.reasons:
            f.write("%s\n" % r)
        f.write("fault fired: %s\n" % ("yes" if res.fired else "no"))
    with open(os.path.join(d, "command.txt"), "w") as f:
        f.write("# this run alone:\nFAULT_ONLY=%s:%s:%s:%d scripts/fault-inject.sh\n" % (sc.name, func, err, n))
        f.write("# the adapter's command (the run directory was %s):\n" % res.rdir)
        f.write(" ".join("%s=%s" % kv for kv in sorted(res.env.items())) + " \\\n  " + " ".join(res.argv) + "\n")
    with open(os.path.join(d, "adapter.log"), "wb") as f:
        f.write(res.log)
    with open(os.path.join(d, "site.log"), "wb") as f:
        f.write(res.site)
        f.write(symbolize(res.site, res.argv[0]))
    with open(os.path.join(d, "calls.txt"), "w") as f:
        for label, rc, out, err in res.calls:
            f.write("%s: tavisk-call exit %s\n  stdout: %s\n  stderr: %s\n" % (label, rc, clip(out, 400),
                                                                                 clip(err, 400)))
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    seconds = float(os.environ.get("FAULT_SECONDS", "0") or 0)
    deep = seconds > 0
    per_pair = int(os.environ.get("FAULT_PER_PAIR", "4"))
    cap = int(os.environ.get("FAULT_CAP", "200"))
    jobs = max(1, int(os.environ.get("FAULT_JOBS", str(min(2, os.cpu_count() or 1)))))
    strict = os.environ.get("FAULT_STRICT") == "1"
    only = os.environ.get("FAULT_ONLY", "")
    want_sc = os.environ.get("FAULT_SCENARIOS", "").split()
    want_fn = os.environ.get("FAULT_FUNCS", "").split()

    scenarios = [sc for sc in SCENARIOS if not want_sc or sc.name in want_sc]
    if only:
        parts = only.split(":")
        if len(parts) != 4 or not parts[3].isdigit():
            sys.exit("FAULT_ONLY is SCENARIO:FUNCTION:ERRNO:N, e.g. calls:write:EIO:12")
        scenarios = [sc for sc in SCENARIOS if sc.name == parts[0]]
        if not scenarios:
            sys.exit("FAULT_ONLY: no scenario %s" % parts[0])

    procs = Procs()

    def on_signal(signum, frame):
        raise KeyboardInterrupt()

    # SIGINT too: a shell that starts the driver in the background leaves
    # it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    setup = Setup(args.repo, args.build, args.out)
    runner = Runner(setup, procs)
    started = time.monotonic()
    try:
        setup.build_archives()
        setup.start_server()
        os.makedirs(args.out, exist_ok=True)
        # Clean runs: the reference replies, the state after the calls and
        # each function's call count.
        for sc in scenarios:
            res = runner.run(sc, count=True)
            if res.cls != "OK" or (sc.staging != "refused" and res.state is None):
                print("fault-inject: the clean run of %s is not OK:" % sc.name, file=sys.stderr)
                for r in res.reasons:
                    print("  " + r, file=sys.stderr)
                sys.stderr.write(res.log.decode("utf-8", "replace"))
                return 2
            for (label, rc, out, err) in res.calls:
                if rc not in (0, 1):
                    print("fault-inject: clean run of %s: %s ended with %s: %s" % (sc.name, label, rc, clip(err)),
                          file=sys.stderr)
                    return 2
            runner.refs[sc.name] = res.refs
            runner.baseline[sc.name] = res.state
            runner.counts[sc.name] = res.counts

        plan = []  # (order key, scenario, func, errno, n)
        if only:
            plan.append((0, scenarios[0], parts[1], parts[2], int(parts[3])))
        else:
            for sc in scenarios:
                for func, errnos in ERRNOS.items():
                    if want_fn and func not in want_fn:
                        continue
                    count = runner.counts[sc.name].get(func, 0)
                    ns = spread(count, cap)
                    if deep and count:
                        # Also a little beyond the clean run's count, early
                        # in the order: calls that depend on timing (the
                        # trim timer's) vary by a few, and the last call
                        # (SIGTERM's wake-up) moves with them.
                        beyond = list(range(count + 1, count + 1 + max(2, min(count // 20, 10))))
                        ns = ns[:per_pair] + beyond + ns[per_pair:]
                    if not deep:
                        ns = ns[:per_pair]
                    for err in errnos:
                        for rank, n in enumerate(ns):
                            plan.append((rank, sc, func, err, n))
            # Round-robin over the pairs: a time budget that runs out
            # leaves every pair with its first call numbers done.
            plan.sort(key=lambda r: r[0])

        print("fault-inject: %s, %d job(s), shim %s" % (
            "deep sweep for %.0f s" % seconds if deep else "default slice (%d call numbers per function and errno)"
            % per_pair, jobs, setup.shim))
        for sc in scenarios:
            counted = " ".join("%s=%d" % (f, n) for f, n in sorted(runner.counts[sc.name].items()) if n > 0)
            print("  %-8s %s\n           clean-run calls: %s" % (sc.name, sc.title, counted))
        print("  %d runs planned" % len(plan))
        sys.stdout.flush()

        matrix = {}  # (scenario, func, errno) -> {class: n, "runs": n, "fired": n}
        bad = []
        lock = threading.Lock()
        budget_end = started + seconds if deep else None
        next_i = [0]
        done = [0]
        stop = threading.Event()

        def worker():
            while not stop.is_set():
                with lock:
                    if next_i[0] >= len(plan) or (budget_end and time.monotonic() >= budget_end):
                        return
                    _, sc, func, err, n = plan[next_i[0]]
                    next_i[0] += 1
                try:
                    res = runner.run(sc, (func, err, n))
                except Interrupted:
                    return
                with lock:
                    cell = matrix.setdefault((sc.name, func, err), dict.fromkeys(CLASSES + ("runs", "fired"), 0))
                    cell["runs"] += 1
                    cell[res.cls] += 1
                    cell["fired"] += res.fired
                    done[0] += 1
                    if res.cls != "OK":
                        d = write_details(args.out, sc, (func, err, n), res)
                        bad.append((sc.name, func, err, n, res, d))
                    if done[0] % 200 == 0:
                        print("  ... %d runs, %.0f s" % (done[0], time.monotonic() - started))
                        sys.stdout.flush()
                shutil.rmtree(res.rdir, ignore_errors=True)

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(jobs)]
        for t in threads:
            t.start()
        try:
            while any(t.is_alive() for t in threads):
                for t in threads:
                    t.join(0.2)
        except KeyboardInterrupt:
            stop.set()
            raise

        elapsed = time.monotonic() - started
        if bad:
            print("\nruns that were not OK (details under %s):" % args.out)
            for name, func, err, n, res, d in sorted(bad, key=lambda b: (b[0], b[1], b[2], b[3])):
                print("  %-5s %s %s %s n=%d%s: %s" % (res.cls, name, func, err, n, "" if res.fired else " (not fired)",
                                                      "; ".join(r.split(": ", 1)[1] for r in res.reasons)))
        print("\n%-8s %-17s %-12s %5s %5s %5s %5s %5s %5s %5s" % ("scenario", "function", "errno", "runs", "fired",
                                                                     *CLASSES))
        totals = dict.fromkeys(CLASSES + ("runs", "fired"), 0)
        for key in sorted(matrix, key=lambda k: ([s.name for s in SCENARIOS].index(k[0]), k[1], k[2])):
            cell = matrix[key]
            print("%-8s %-17s %-12s %5d %5d %5d %5d %5d %5d %5d" % (*key, cell["runs"], cell["fired"],
                                                                    *(cell[c] for c in CLASSES)))
            for k in totals:
                totals[k] += cell[k]
        print("%-8s %-17s %-12s %5d %5d %5d %5d %5d %5d %5d" % ("all", "", "", totals["runs"], totals["fired"],
                                                                *(totals[c] for c in CLASSES)))
        print("time: %.0f s" % elapsed)
        print("%d runs: OK %d, CRASH %d, HANG %d, LEAK %d, WRONG %d" % (totals["runs"], *(totals[c] for c in CLASSES)))
        sys.stdout.flush()
        return 1 if strict and totals["runs"] != totals["OK"] else 0
    except KeyboardInterrupt:
        print("\nfault-inject: interrupted", file=sys.stderr)
        return 130
    finally:
        procs.end_all()
        setup.stop_server()
        shutil.rmtree(setup.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
