#!/usr/bin/env python3
"""Throughput on fast lines: a plain copy, pcord and ZMODEM side by side.

For each path it moves one file of random bytes three ways, through the same
kind of line, and prints MB/s (file bytes over wall time), each end's CPU
time in nanoseconds per file byte and each end's peak RSS:

    copy    `cat FILE` into the line, `head -c SIZE` out of it
    pcord   pcord -L4000000 -B19200 S / R ("ARQ" mode); the time runs from
            the sender's start to its log line for the file
    zmodem  lrzsz `sz` / `rz` (skipped when not installed); to the end of both

Paths: the virtual null-modem unpaced (`--rate 0`, both ends on its ptys),
pipes (`-P-`), a socketpair (`-P-`) and TCP over loopback (`-Ptcp:`).

    python3 bench/throughput.py                      # 64 MiB, every path, median of 3 runs each
    python3 bench/throughput.py --size 16 --path pipes --path tcp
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
PCORD_RATE = ["-L4000000", "-B19200"]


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
            return None
        return self.sender_io if side == "S" else self.receiver_io


def spawn(args, cwd, io, stderr=subprocess.DEVNULL):
    stdin, stdout = io if io else (subprocess.DEVNULL, subprocess.DEVNULL)
    return End(subprocess.Popen(args, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr, close_fds=True))


def run_copy(kind, work, path, size):
    out = os.path.join(work, "copy.out")
    line = Line(kind, work).open()
    try:
        if kind == "tcp":
            helper = os.path.join(work, "tcpcopy.py")
            with open(helper, "w") as f:
                f.write(TCP_COPY)
            reader = spawn([sys.executable, helper, "recv", str(line.port), str(size), out], work, None)
            time.sleep(0.3)
            start = time.monotonic()
            writer = spawn([sys.executable, helper, "send", str(line.port), path], work, None)
        else:
            with open(out, "wb") as o:
                rio = line.stdio("R")
                reader = End(subprocess.Popen(["head", "-c", str(size)], stdin=rio[0], stdout=o,
                                              stderr=subprocess.DEVNULL))
            wio = line.stdio("S")
            start = time.monotonic()
            writer = End(subprocess.Popen(["cat", path], stdin=subprocess.DEVNULL, stdout=wio[1],
                                          stderr=subprocess.DEVNULL))
        reader.wait(600, writer)
        elapsed = time.monotonic() - start
        writer.wait(30)
        ok = os.path.getsize(out) == size and same_file(out, path)
        return elapsed, writer, reader, ok
    finally:
        line.close()
        if os.path.exists(out):
            os.unlink(out)


def run_pcord(kind, work, name, size, rate="0", pcord_rate=None):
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
        receiver = spawn([PCORD] + pcord_rate + [port, "R"], recv, rio)
        time.sleep(0.3)
        port, sio = line.pcord_port("S")
        start = time.monotonic()
        sender = spawn([PCORD] + pcord_rate + [port, "S", name], send, sio)
        log = os.path.join(send, "pcord.log")
        logged = None
        deadline = start + 900
        while not sender.poll():
            receiver.poll()
            if logged is None and os.path.exists(log) and os.path.getsize(log) > 0:
                logged = time.monotonic()
            if time.monotonic() > deadline:
                sender.proc.kill()
            time.sleep(0.002)
        if logged is None and os.path.exists(log) and os.path.getsize(log) > 0:
            logged = time.monotonic()
        receiver.wait(60)
        elapsed = (logged or float("nan")) - start
        got = os.path.join(recv, name)
        ok = sender.code == 0 and receiver.code == 0 and same_file(got, os.path.join(send, name))
        return elapsed, sender, receiver, ok
    finally:
        line.close()


def run_zmodem(kind, work, name, size, rate="0"):
    send, recv = os.path.join(work, "send"), os.path.join(work, "zrecv")
    shutil.rmtree(recv, ignore_errors=True)
    os.makedirs(recv)
    line = Line(kind, work, rate).open()
    try:
        rio, sio = line.stdio("R"), line.stdio("S")
        receiver = spawn(["rz", "-q", "-y"], recv, rio)
        start = time.monotonic()
        sender = spawn(["sz", "-q", name], send, sio)
        sender.wait(900, receiver)
        receiver.wait(60)
        elapsed = time.monotonic() - start
        got = os.path.join(recv, name)
        ok = sender.code == 0 and receiver.code == 0 and same_file(got, os.path.join(send, name))
        return elapsed, sender, receiver, ok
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


TCP_COPY = r'''
import socket, sys
mode, port = sys.argv[1], int(sys.argv[2])
if mode == "recv":
    size, out = int(sys.argv[3]), sys.argv[4]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port)); srv.listen(1)
    conn, _ = srv.accept()
    buf = bytearray(1 << 20); view = memoryview(buf); got = 0
    with open(out, "wb") as f:
        while got < size:
            n = conn.recv_into(view)
            if n == 0: break
            f.write(view[:n]); got += n
else:
    c = socket.create_connection(("127.0.0.1", port))
    with open(sys.argv[3], "rb") as f:
        c.sendfile(f)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
'''

PATHS = ["nullmodem", "pipes", "socketpair", "tcp"]


def pcord_supports_tcp():
    # A refused connection names the TCP line in its reason on stderr.
    r = subprocess.run([PCORD, "-X", "-B19200", "-Ptcp:127.0.0.1:%d" % free_port(), "X"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=30)
    return "tcp:" in r.stderr


def print_row(path, how, size, result):
    elapsed, s, r, ok = result
    mbs = size / elapsed / 1e6 if elapsed == elapsed and elapsed > 0 else float("nan")
    print("%-10s %-7s %8.1f MB/s  cpu ns/byte %6.2f / %6.2f  peak RSS %6.1f / %6.1f MB  %s"
          % (path, how, mbs, s.cpu * 1e9 / size, r.cpu * 1e9 / size, s.rss_kb / 1024, r.rss_kb / 1024,
             "ok" if ok else "FAILED"), flush=True)
    return mbs


def median(results):
    # The run of median time stands for its way (a failed run counts as the
    # slowest).
    results = sorted(results, key=lambda r: r[0] if r[3] and r[0] == r[0] else float("inf"))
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
        print("%d bytes; sender / receiver (copy: writer / reader); median of %d runs each"
              % (size, args.repeat))
        for kind in args.path or PATHS:
            if kind == "tcp" and not pcord_supports_tcp():
                print("%-10s skipped: this pcord has no TCP line" % kind)
                continue
            # The machine is shared: the ways take turns, `repeat` rounds,
            # so that a busy spell does not fall on one way only.
            ways = {"copy": lambda: run_copy(kind, work, path, size),
                    "pcord": lambda: run_pcord(kind, work, name, size)}
            if have_zmodem and kind != "tcp":
                ways["zmodem"] = lambda: run_zmodem(kind, work, name, size)
            results = {how: [] for how in ways}
            for _ in range(args.repeat):
                for how, run in ways.items():
                    results[how].append(run())
            copy = print_row(kind, "copy", size, median(results["copy"]))
            pc = print_row(kind, "pcord", size, median(results["pcord"]))
            if "zmodem" in results:
                zm = print_row(kind, "zmodem", size, median(results["zmodem"]))
            else:
                zm = float("nan")
                print("%-10s zmodem  skipped (%s)" % (kind, "no TCP client in lrzsz" if have_zmodem else
                                                     "sz/rz not installed"))
            print("%-10s pcord: %.1f %% of the copy, %.2fx ZMODEM" % (kind, 100 * pc / copy, pc / zm), flush=True)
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
            elapsed, s, r, ok = run()
            print("19200 bit/s %-7s %d bytes  %.1f s (%.2f %% of 1920 bytes/s)  cpu sender %.3f s receiver %.3f s  %s"
                  % (how, size, elapsed, size / elapsed / 1920 * 100, s.cpu, r.cpu, "ok" if ok else "FAILED"),
                  flush=True)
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
    parser.add_argument("--repeat", type=int, default=3, help="runs of each way, the median shown (default 3)")
    parser.add_argument("--scale", type=int, help="run N concurrent paced 19200 bit/s transfers instead")
    parser.add_argument("--scale-size", type=int, default=100000, help="bytes per scaled transfer")
    parser.add_argument("--paced", type=int, metavar="BYTES",
                        help="pcord and ZMODEM over a 19200 bit/s null-modem instead: CPU time of each end")
    args = parser.parse_args()
    if not (os.path.exists(PCORD) and os.path.exists(NULLMODEM)):
        sys.exit("build first: bash tools/build.sh")
    if args.scale:
        scale(args)
    elif args.paced:
        paced(args)
    else:
        throughput(args)


if __name__ == "__main__":
    main()
