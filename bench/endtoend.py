#!/usr/bin/env python3
"""End-to-end figures: pcord over the virtual null-modem.

For each run it prints the wall time from the sender's start to its log line
for the file, the efficiency (file bytes per second over the line's nominal
characters per second), the whole session's wall time (with the 2-second
pause and the batch end), and the CPU time of each end.

On a paced line it also prints the sender's lead: bytes it has handed to the
kernel that have not yet gone onto the line. The bench samples, every 10 ms,
what the sender has written (its /proc wchar, less what went to its
standard output and error) and what the null-modem has read (its rchar: the
sender's bytes, plus the receiver's few replies and its own inotify events,
so the lead comes out a little low), and prints the largest lead over the
whole run, and the largest and the mean from 20 s on, in bytes and in seconds
of line time.

    python3 bench/endtoend.py            # every case (the 2400 bit/s one takes ~14 minutes)
    python3 bench/endtoend.py --quick    # smaller files, same cases
    python3 bench/endtoend.py --case arq19200
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throughput import io_count  # noqa: E402  (a process's /proc/PID/io counts)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PCORD_BUILD", os.path.join(ROOT, "build"))
PCORD = os.path.join(BUILD, "pcord")
NULLMODEM = os.path.join(BUILD, "nullmodem")


def start_relay(work, rate):
    a, b = os.path.join(work, "A"), os.path.join(work, "B")
    relay = subprocess.Popen([NULLMODEM, "--rate", str(rate), "--link-a", a, "--link-b", b,
                              "--max-seconds", "3600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(a) and os.path.exists(b):
            break
        time.sleep(0.01)
    return relay, a, b


LEAD_FROM_S = 20.0


class LeadWatch:
    """Samples the sender's lead: its line writes less what the null-modem has read."""

    def __init__(self, relay):
        self.relay = relay
        self.read_before = io_count(relay.pid, "rchar") or 0  # its own start, the receiver's open
        self.sender, self.outputs = None, []
        self.samples = []  # (seconds since the sender's start, lead bytes)

    def watch(self, sender, outputs):
        self.sender, self.outputs = sender, outputs
        self.start = time.monotonic()

    def sample(self):
        wrote = io_count(self.sender.pid, "wchar")
        read = io_count(self.relay.pid, "rchar")
        if wrote is None or read is None:
            return
        wrote -= sum(os.fstat(f.fileno()).st_size for f in self.outputs)
        self.samples.append((time.monotonic() - self.start, wrote - (read - self.read_before)))

    def figures(self):
        late = [lead for t, lead in self.samples if t >= LEAD_FROM_S]
        return (max((lead for _, lead in self.samples), default=float("nan")), max(late, default=float("nan")),
                sum(late) / len(late) if late else float("nan"))


def wait_child(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def transfer(rate, speed, port_rate, size):
    work = tempfile.mkdtemp(prefix="pcord-bench-")
    try:
        send, recv = os.path.join(work, "send"), os.path.join(work, "recv")
        os.makedirs(send)
        os.makedirs(recv)
        with open(os.path.join(send, "bench.bin"), "wb") as f:
            f.write(os.urandom(size))
        relay, a, b = start_relay(work, rate)
        rate_arg = "-L%d" % port_rate if port_rate else "-X"
        receiver = subprocess.Popen([PCORD, rate_arg, "-B%d" % speed, "-P" + b, "R"], cwd=recv,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)
        start = time.monotonic()
        outputs = [open(os.path.join(work, name), "wb") for name in ("sender.out", "sender.err")]
        lead = LeadWatch(relay)
        sender = subprocess.Popen([PCORD, rate_arg, "-B%d" % speed, "-P" + a, "S", "bench.bin"], cwd=send,
                                  stdout=outputs[0], stderr=outputs[1])
        lead.watch(sender, outputs)
        log = os.path.join(send, "pcord.log")
        logged = None
        sender_cpu = None
        while sender_cpu is None:
            if logged is None and os.path.exists(log) and os.path.getsize(log) > 0:
                logged = time.monotonic()
            if logged is None:
                lead.sample()
            pid, status, usage = os.wait4(sender.pid, os.WNOHANG)
            if pid == sender.pid:
                sender.returncode = os.waitstatus_to_exitcode(status)
                sender_cpu = usage.ru_utime + usage.ru_stime
            else:
                time.sleep(0.01)
        for f in outputs:
            f.close()
        if logged is None:
            logged = float("nan")
        session = time.monotonic() - start
        receiver_cpu = wait_child(receiver)
        relay.terminate()
        relay.wait()
        same = open(os.path.join(send, "bench.bin"), "rb").read() == open(os.path.join(recv, "bench.bin"), "rb").read()
        return {"file": logged - start, "session": session, "sender_cpu": sender_cpu, "lead": lead.figures(),
                "receiver_cpu": receiver_cpu, "ok": same and sender.returncode == 0 and receiver.returncode == 0}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def plain_copy(size):
    """MB/s of raw bytes through the unpaced null-modem, for comparison."""
    work = tempfile.mkdtemp(prefix="pcord-bench-")
    try:
        relay, a, b = start_relay(work, 0)
        data = os.urandom(1 << 20)
        rd = os.open(b, os.O_RDONLY | os.O_NOCTTY)
        wr = os.open(a, os.O_WRONLY | os.O_NOCTTY)
        got = [0]

        def reader():
            while got[0] < size:
                chunk = os.read(rd, 65536)
                if not chunk:
                    break
                got[0] += len(chunk)

        t = threading.Thread(target=reader)
        start = time.monotonic()
        t.start()
        sent = 0
        while sent < size:
            sent += os.write(wr, data[: min(len(data), size - sent)])
        t.join()
        elapsed = time.monotonic() - start
        os.close(rd)
        os.close(wr)
        relay.terminate()
        relay.wait()
        return size / elapsed / 1e6
    finally:
        shutil.rmtree(work, ignore_errors=True)


CASES = {
    # name: (line bit/s for the null-modem, pcord -B speed, -L port rate, file size, quick size)
    "crc2400": (2400, 2400, 0, 200000, 20000),
    "arq19200": (19200, 19200, 0, 200000, 60000),
    "unpaced": (0, 19200, 4000000, 64 << 20, 8 << 20),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller files")
    parser.add_argument("--case", choices=sorted(CASES), action="append", help="run only these cases")
    args = parser.parse_args()
    if not (os.path.exists(PCORD) and os.path.exists(NULLMODEM)):
        sys.exit("build first: bash tools/build.sh")
    for name in args.case or list(CASES):
        rate, speed, port_rate, size, quick = CASES[name]
        size = quick if args.quick else size
        r = transfer(rate, speed, port_rate, size)
        print("%-9s %9d bytes  file %8.2f s  session %8.2f s  cpu sender %.3f s receiver %.3f s  %s"
              % (name, size, r["file"], r["session"], r["sender_cpu"], r["receiver_cpu"],
                 "ok" if r["ok"] else "FAILED"))
        if rate:
            eff = size / r["file"] / (rate / 10) * 100
            print("          efficiency %.2f %%   cpu/wall sender %.3f %% receiver %.3f %%"
                  % (eff, 100 * r["sender_cpu"] / r["session"], 100 * r["receiver_cpu"] / r["session"]))
            cps = rate / 10
            most, late, mean = r["lead"]
            print("          lead: most %d bytes (%.2f s); from %d s on most %d bytes (%.2f s), mean %d bytes (%.2f s)"
                  % (most, most / cps, LEAD_FROM_S, late, late / cps, mean, mean / cps))
        else:
            mbs = size / r["file"] / 1e6
            copy = plain_copy(size)
            print("          pcord %.2f MB/s, plain copy %.2f MB/s: %.1f %%" % (mbs, copy, 100 * mbs / copy))


if __name__ == "__main__":
    main()
