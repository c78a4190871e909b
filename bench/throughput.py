#!/usr/bin/env python3
"""Throughput on fast lines: a plain copy, pcord and ZMODEM side by side.

For each path it moves one file of random bytes through the same kind of
line and prints MB/s (file bytes over wall time), the whole session, each
end's CPU time in nanoseconds per file byte and each end's peak RSS:

    copy    bench/bigcopy (read and write of 1 MiB at a time) into the line
            and out of it; `--head` adds `cat FILE` | `head -c SIZE`
    pcord   pcord -L4000000 -B19200 S / R ("ARQ" mode)
    zmodem  lrzsz `sz` / `rz` (skipped when not installed)

Every way is timed alike: from the sender's start to the receiver's last
byte (the reader's end for the copy, the received file at its full size
otherwise), pcord also to its sender's log line, and the whole session to
both processes' exit (pcord's ends with the 2 s pause before the batch end).
Every program runs with bench/drain_shim preloaded (on a pty lrzsz's
closing "OO" is otherwise lost and rz waits 30 s; pcord and the copy do
nothing it changes).

Paths: the virtual null-modem unpaced (`--rate 0`, both ends on its ptys),
pipes (`-P-`), a socketpair (`-P-`) and TCP over loopback (pcord `-Ptcp:`,
the others on a connected pair of loopback sockets as standard input and
output).

    python3 bench/throughput.py                      # 64 MiB, every path, median of 5 interleaved rounds
    python3 bench/throughput.py --size 16 --path pipes --path tcp
    python3 bench/throughput.py --before OTHER/pcord   # another build in turn with this one
    python3 bench/throughput.py --paced 200000       # pcord and ZMODEM at 19200 bit/s: CPU time
    python3 bench/throughput.py --scale 64           # 64 paced 19200 bit/s transfers at once
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PCORD_BUILD", os.path.join(ROOT, "build"))
PCORD = os.environ.get("PCORD", os.path.join(BUILD, "pcord"))
NULLMODEM = os.environ.get("NULLMODEM", os.path.join(BUILD, "nullmodem"))
BIGCOPY = os.path.join(BUILD, "bigcopy")
SHIM = os.path.join(BUILD, "libdrain_shim.so")
PCORD_RATE = ["-L4000000", "-B19200"]


def shim_env():
    env = dict(os.environ)
    env["LD_PRELOAD"] = SHIM
    return env


class End:
    """One process of a run: its CPU seconds and peak RSS once it has ended."""

    def __init__(self, proc):
        self.proc = proc
        self.cpu = None
        self.rss_kb = None
        self.code = None

    def sample_rss(self):
        # ru_maxrss of a child counts the parent's pages at the fork: read the
        # program's own high-water mark instead while it runs.
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.hwm_kb = max(getattr(self, "hwm_kb", 0), int(line.split()[1]))
        except (OSError, ValueError):
            pass

    def poll(self):
        if self.cpu is not None:
            return True
        self.sample_rss()
        pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
        if pid != self.proc.pid:
            return False
        self.code = os.waitstatus_to_exitcode(status)
        self.proc.returncode = self.code
        self.cpu = usage.ru_utime + usage.ru_stime
        self.rss_kb = getattr(self, "hwm_kb", 0)
        return True

    def wait(self, timeout, *others):
        end = time.monotonic() + timeout
        while not self.poll():
            for o in others:
                o.poll()
            if time.monotonic() > end:
                self.proc.kill()
                end = time.monotonic() + 5
            time.sleep(0.002)


def start_nullmodem(work, rate="0"):
    a, b = os.path.join(work, "A"), os.path.join(work, "B")
    relay = subprocess.Popen([NULLMODEM, "--rate", rate, "--link-a", a, "--link-b", b, "--max-seconds", "3600"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(a) and os.path.exists(b):
            break
        time.sleep(0.01)
    return relay, a, b


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Line:
    """A path between two ends. `ends()` gives (sender fds or port, receiver fds or port)."""

    def __init__(self, kind, work, rate="0"):
        self.kind = kind
        self.rate = rate
        self.work = work
        self.relay = None
        self.fds = []

    def open(self):
        if self.kind == "nullmodem":
            self.relay, self.a, self.b = start_nullmodem(self.work, self.rate)
        elif self.kind == "pipes":
            ab_r, ab_w = os.pipe()
            ba_r, ba_w = os.pipe()
            self.sender_io = (ba_r, ab_w)    # stdin, stdout
            self.receiver_io = (ab_r, ba_w)
            self.fds = [ab_r, ab_w, ba_r, ba_w]
        elif self.kind == "socketpair":
            s, r = socket.socketpair()
            self.socks = [s, r]
            self.sender_io = (s.fileno(), s.fileno())
            self.receiver_io = (r.fileno(), r.fileno())
        elif self.kind == "tcp":
            self.port = free_port()
        return self

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []
        for s in getattr(self, "socks", []):
            s.close()
        self.socks = []
        if self.relay:
            stop(self.relay)
            self.relay = None

    # pcord's -P argument and stdio for each side
    def pcord_port(self, side):
        if self.kind == "nullmodem":
            return "-P" + (self.a if side == "S" else self.b), None
        if self.kind == "tcp":
            return ("-Ptcp:127.0.0.1:%d" % self.port if side == "S" else "-Ptcp::%d" % self.port), None
        return "-P-", (self.sender_io if side == "S" else self.receiver_io)

    # stdio for a program that uses its standard input and output as the line
    def stdio(self, side):
        if self.kind == "nullmodem":
            path = self.a if side == "S" else self.b
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            import tty
            tty.setraw(fd)
            self.fds.append(fd)
            return fd, fd
        if self.kind == "tcp":
            if not self.fds:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    client = socket.create_connection(listener.getsockname())
                    server, _ = listener.accept()
                self.fds = [client.detach(), server.detach()]
            fd = self.fds[0] if side == "S" else self.fds[1]
            return fd, fd
        return self.sender_io if side == "S" else self.receiver_io


class LeadWatch:
    """A sender's lead on the null-modem, sampled: what it has written to
    the line (its writes less its standard error) less what the null-modem
    has taken in since the sender started (the receiver's few replies
    included, so the figure errs low by those)."""

    def __init__(self):
        self.samples = []

    def start(self, relay, err_path):
        self.relay, self.err_path = relay, err_path
        self.read_before = io_count(relay.pid, "rchar") or 0

    def sample(self, sender):
        wrote, read = io_count(sender.proc.pid, "wchar"), io_count(self.relay.pid, "rchar")
        if wrote is None or read is None:
            return
        wrote -= os.path.getsize(self.err_path)
        self.samples.append(max(0, wrote - (read - self.read_before)))

    def figures(self):
        """The largest and the mean lead, in bytes."""
        if not self.samples:
            return float("nan"), float("nan")
        return max(self.samples), sum(self.samples) / len(self.samples)


def io_count(pid, field):
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def watched(lead, line, work):
    """The sender's standard error when its lead is watched: a file, so that
    its size can be taken off its writes."""
    if not lead:
        return ()
    path = os.path.join(work, "sender.err")
    err = open(path, "wb")
    lead.start(line.relay, path)
    return (err,)


def spawn(args, cwd, io, stderr=subprocess.DEVNULL):
    stdin, stdout = io if io else (subprocess.DEVNULL, subprocess.DEVNULL)
    return End(subprocess.Popen(args, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr, close_fds=True,
                                env=shim_env()))


def watch(start, sender, receiver, got, size, log=None, timeout=900, tick=None):
    """Seconds from `start` until `got` holds `size` bytes (None: the
    receiver's end), until `log` is not empty (None: the same), and until
    both processes have ended. `tick`, if given, is called every 10 ms
    until the receiver's last byte."""
    data = logged = None
    deadline = start + timeout
    ticked = 0.0
    while True:
        now = time.monotonic()
        if tick and data is None and now - ticked >= 0.01:
            ticked = now
            tick()
        if data is None and got and os.path.exists(got) and os.path.getsize(got) >= size:
            data = now
        if logged is None and log and os.path.exists(log) and os.path.getsize(log) > 0:
            logged = now
        s_done, r_done = sender.poll(), receiver.poll()
        if r_done and data is None and not got:
            data = now
        if s_done and r_done:
            break
        if now > deadline:
            for e in (sender, receiver):
                if not e.poll():
                    e.proc.kill()
        time.sleep(0.0005)
    end = time.monotonic()
    data = data or float("nan")
    return data - start, (logged or data) - start, end - start


def run_copy(kind, work, path, size, head=False):
    out = os.path.join(work, "copy.out")
    line = Line(kind, work).open()
    try:
        with open(out, "wb") as o:
            rio = line.stdio("R")
            reader = spawn(["head", "-c", str(size)] if head else [BIGCOPY, str(size)], work, (rio[0], o))
        wio = line.stdio("S")
        with open(path, "rb") as i:
            start = time.monotonic()
            writer = spawn(["cat", path] if head else [BIGCOPY], work, (i, wio[1]))
        data, _, session = watch(start, writer, reader, None, size)
        ok = os.path.getsize(out) == size and same_file(out, path)
        return data, data, session, writer, reader, ok
    finally:
        line.close()
        if os.path.exists(out):
            os.unlink(out)


def run_pcord(kind, work, name, size, rate="0", pcord_rate=None, pcord=PCORD, lead=None):
    send, recv = os.path.join(work, "send"), os.path.join(work, "recv")
    shutil.rmtree(recv, ignore_errors=True)
    os.makedirs(recv)
    for d in (send, recv):
        log = os.path.join(d, "pcord.log")
        if os.path.exists(log):
            os.unlink(log)
    line = Line(kind, work, rate).open()
    pcord_rate = pcord_rate or PCORD_RATE
    try:
        port, rio = line.pcord_port("R")
        receiver = spawn([pcord] + pcord_rate + [port, "R"], recv, rio)
        time.sleep(0.3)
        port, sio = line.pcord_port("S")
        start = time.monotonic()
        sender = spawn([pcord] + pcord_rate + [port, "S", name], send, sio, *watched(lead, line, work))
        got = os.path.join(recv, name)
        data, logged, session = watch(start, sender, receiver, got, size, os.path.join(send, "pcord.log"),
                                      tick=lead and (lambda: lead.sample(sender)))
        ok = sender.code == 0 and receiver.code == 0 and same_file(got, os.path.join(send, name))
        return data, logged, session, sender, receiver, ok
    finally:
        line.close()


def run_zmodem(kind, work, name, size, rate="0", sz_options=(), lead=None):
    send, recv = os.path.join(work, "send"), os.path.join(work, "zrecv")
    shutil.rmtree(recv, ignore_errors=True)
    os.makedirs(recv)
    line = Line(kind, work, rate).open()
    try:
        rio, sio = line.stdio("R"), line.stdio("S")
        receiver = spawn(["rz", "-q", "-y"], recv, rio)
        start = time.monotonic()
        sender = spawn(["sz", "-q"] + list(sz_options) + [name], send, sio, *watched(lead, line, work))
        got = os.path.join(recv, name)
        data, _, session = watch(start, sender, receiver, got, size, tick=lead and (lambda: lead.sample(sender)))
        ok = sender.code == 0 and receiver.code == 0 and same_file(got, os.path.join(send, name))
        return data, data, session, sender, receiver, ok
    finally:
        line.close()


def same_file(a, b):
    if not (os.path.exists(a) and os.path.exists(b)) or os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


PATHS = ["nullmodem", "pipes", "socketpair", "tcp"]


def pcord_supports_tcp():
    # A refused connection names the TCP line in its reason on stderr.
    r = subprocess.run([PCORD, "-X", "-B19200", "-Ptcp:127.0.0.1:%d" % free_port(), "X"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=30)
    return "tcp:" in r.stderr


def mbs(size, seconds):
    return size / seconds / 1e6 if seconds == seconds and seconds > 0 else float("nan")


def print_row(path, how, size, result):
    data, logged, session, s, r, ok = result
    extra = "  to log line %7.1f MB/s" % mbs(size, logged) if how in ("pcord", "before") else " " * 26
    print("%-10s %-7s %8.1f MB/s to last byte%s  session %6.3f s  cpu ns/byte %5.2f / %5.2f  "
          "peak RSS %5.1f / %5.1f MB  %s"
          % (path, how, mbs(size, data), extra, session, s.cpu * 1e9 / size, r.cpu * 1e9 / size,
             s.rss_kb / 1024, r.rss_kb / 1024, "ok" if ok else "FAILED"), flush=True)
    return result


def median(results):
    # The run of median time to the last byte stands for its way (a failed
    # run counts as the slowest).
    results = sorted(results, key=lambda r: r[0] if r[5] and r[0] == r[0] else float("inf"))
    return results[len(results) // 2]


def throughput(args):
    size = int(args.size * (1 << 20))
    work = tempfile.mkdtemp(prefix="pcord-throughput-")
    try:
        send = os.path.join(work, "send")
        os.makedirs(send)
        name = "bench.bin"
        path = os.path.join(send, name)
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 20)
                f.write(os.urandom(n))
                left -= n
        have_zmodem = shutil.which("sz") and shutil.which("rz")
        print("%d bytes; sender / receiver (copy: writer / reader); median of %d interleaved rounds; load %s"
              % (size, args.repeat, " ".join("%.2f" % x for x in os.getloadavg())), flush=True)
        for kind in args.path or PATHS:
            if kind == "tcp" and not pcord_supports_tcp():
                print("%-10s skipped: this pcord has no TCP line" % kind)
                continue
            # The machine is shared: the ways take turns, `repeat` rounds,
            # so that a busy spell does not fall on one way only.
            ways = {"copy": lambda: run_copy(kind, work, path, size),
                    "pcord": lambda: run_pcord(kind, work, name, size)}
            if args.before:
                ways["before"] = lambda: run_pcord(kind, work, name, size, pcord=args.before)
            if not args.no_head:
                ways["head"] = lambda: run_copy(kind, work, path, size, head=True)
            if have_zmodem:
                ways["zmodem"] = lambda: run_zmodem(kind, work, name, size)
            results = {how: [] for how in ways}
            for _ in range(args.repeat):
                for how, run in ways.items():
                    results[how].append(run())
            rows = {how: print_row(kind, how, size, median(results[how])) for how in ways}
            # Against the faster copy of the two.
            best = min((how for how in ("copy", "head") if how in rows), key=lambda how: rows[how][0])
            copy, pc = rows[best], rows["pcord"]
            text = "%-10s pcord: %.1f %% of the copy (%s) to the last byte, %.1f %% to the log line" % (
                kind, 100 * copy[0] / pc[0], best, 100 * copy[0] / pc[1])
            if "before" in rows:
                text += " (the other pcord: %.1f %%, %.1f %%)" % (100 * copy[0] / rows["before"][0],
                                                                 100 * copy[0] / rows["before"][1])
            if "zmodem" in rows:
                zm = rows["zmodem"]
                text += "; %.2fx ZMODEM to the last byte, %.2fx the whole session" % (zm[0] / pc[0], zm[2] / pc[2])
            else:
                text += "; zmodem skipped (sz/rz not installed)"
            print(text, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def paced(args):
    """pcord -X -B19200 and sz/rz over the null-modem paced at 19200 bit/s: CPU seconds of each end."""
    size = args.paced
    work = tempfile.mkdtemp(prefix="pcord-paced-")
    try:
        send = os.path.join(work, "send")
        os.makedirs(send)
        with open(os.path.join(send, "paced.bin"), "wb") as f:
            f.write(os.urandom(size))
        runs = [("pcord", lambda: run_pcord("nullmodem", work, "paced.bin", size, "19200", ["-X", "-B19200"]))]
        if shutil.which("sz") and shutil.which("rz"):
            runs.append(("zmodem", lambda: run_zmodem("nullmodem", work, "paced.bin", size, "19200")))
        for how, run in runs:
            data, logged, session, s, r, ok = run()
            print("19200 bit/s %-7s %d bytes  to the last byte %.1f s (%.2f %% of 1920 bytes/s), to the log line "
                  "%.1f s, session %.1f s  cpu sender %.3f s receiver %.3f s  %s"
                  % (how, size, data, size / data / 1920 * 100, logged, session, s.cpu, r.cpu,
                     "ok" if ok else "FAILED"), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def scale(args):
    """N paced 19200 bit/s transfers at once, each over its own null-modem."""
    n = args.scale
    size = int(args.scale_size)
    work = tempfile.mkdtemp(prefix="pcord-scale-")
    try:
        data = os.urandom(size)
        runs = []
        for i in range(n):
            d = os.path.join(work, str(i))
            os.makedirs(os.path.join(d, "send"))
            os.makedirs(os.path.join(d, "recv"))
            with open(os.path.join(d, "send", "f.bin"), "wb") as f:
                f.write(data)
            relay, a, b = start_nullmodem(d, "19200")
            runs.append({"dir": d, "relay": relay, "a": a, "b": b})
        for r in runs:
            r["receiver"] = spawn([PCORD, "-X", "-B19200", "-P" + r["b"], "R"], os.path.join(r["dir"], "recv"), None)
        time.sleep(0.3)
        start = time.monotonic()
        for r in runs:
            r["start"] = time.monotonic()
            r["sender"] = spawn([PCORD, "-X", "-B19200", "-P" + r["a"], "S", "f.bin"],
                                os.path.join(r["dir"], "send"), None)
        pending = list(runs)
        while pending:
            for r in list(pending):
                log = os.path.join(r["dir"], "send", "pcord.log")
                if "logged" not in r and os.path.exists(log) and os.path.getsize(log) > 0:
                    r["logged"] = time.monotonic()
                if r["sender"].poll():
                    r["logged"] = r.get("logged", time.monotonic())
                    pending.remove(r)
            time.sleep(0.01)
        for r in runs:
            r["receiver"].wait(60)
            stop(r["relay"])
        wall = time.monotonic() - start
        ok = all(r["sender"].code == 0 and r["receiver"].code == 0 and
                 same_file(os.path.join(r["dir"], "send", "f.bin"), os.path.join(r["dir"], "recv", "f.bin"))
                 for r in runs)
        effs = [size / (r["logged"] - r["start"]) / 1920 * 100 for r in runs]
        cpu_s = sum(r["sender"].cpu for r in runs)
        cpu_r = sum(r["receiver"].cpu for r in runs)
        print("%d transfers of %d bytes at 19200 bit/s, %.1f s wall: efficiency to the log line min %.2f %% "
              "mean %.2f %%; pcord CPU total %.2f s (senders %.2f s, receivers %.2f s) = %.2f %% of one core; %s"
              % (n, size, wall, min(effs), sum(effs) / n, cpu_s + cpu_r, cpu_s, cpu_r,
                 100 * (cpu_s + cpu_r) / wall, "ok" if ok else "FAILED"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=float, default=64, help="file size in MiB (default 64)")
    parser.add_argument("--path", choices=PATHS, action="append", help="only these paths")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each way, the median shown (default 5)")
    parser.add_argument("--before", metavar="PCORD", help="another pcord executable, run in turn with the rest")
    parser.add_argument("--no-head", action="store_true", help="no copy by cat and GNU head -c")
    parser.add_argument("--scale", type=int, help="run N concurrent paced 19200 bit/s transfers instead")
    parser.add_argument("--scale-size", type=int, default=100000, help="bytes per scaled transfer")
    parser.add_argument("--paced", type=int, metavar="BYTES",
                        help="pcord and ZMODEM over a 19200 bit/s null-modem instead: CPU time of each end")
    args = parser.parse_args()
    if not all(os.path.exists(p) for p in (PCORD, NULLMODEM, BIGCOPY, SHIM)):
        sys.exit("build first: bash tools/build.sh")
    if args.scale:
        scale(args)
    elif args.paced:
        paced(args)
    else:
        throughput(args)


if __name__ == "__main__":
    main()
