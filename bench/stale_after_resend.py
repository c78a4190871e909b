#!/usr/bin/env python3
"""Stale bytes after a resend request: what a paced line still carries of
old frames once the receiver has asked for a block again.

A real pcord sender sends one file over the virtual null-modem, paced at
the line speed (its port rate the same, `-X`). The other end is played here,
on the null-modem's other pty: it answers the HAIL with "C" 00 FF and reads
the frames; then it asks for a block again, and counts the bytes that still
arrive before the sender's RecoveryCall (ACK ENQ CAN). Those are old frames
the sender had already handed on and could not take back; a receiver has to
wade through them (in seconds: the bytes over the line's characters per
second) before the line is quiet.

Two moments for the request:

    header  "C" 00 FF as soon as the header frame is in (a damaged header:
            the sender has just started and has queued all it could)
    stream  "C" 01 FE after some seconds of frames (a frame damaged while
            the sender streams, its pacing settled)

    python3 bench/stale_after_resend.py                    # 2400 and 19200 bit/s, both moments, 3 runs each
    python3 bench/stale_after_resend.py --speed 2400 --moment header --runs 1
    PCORD=/path/to/other/pcord python3 bench/stale_after_resend.py

It prints, for each case, the stale bytes of every run, their median in
bytes and in seconds of line time, and how long the RecoveryCall took to
arrive after the request.
"""
import argparse
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PCORD_BUILD", os.path.join(ROOT, "build"))
PCORD = os.environ.get("PCORD", os.path.join(BUILD, "pcord"))
NULLMODEM = os.environ.get("NULLMODEM", os.path.join(BUILD, "nullmodem"))

HAIL = 0xAE
RESEND = 0x43
RECOVERY_CALL = bytes([0x06, 0x05, 0x18])
HEADER_FRAME = 3 + 46 + 2
# line speed: (file size, seconds of frames before the "stream" request)
CASES = {2400: (20000, 12.0), 19200: (120000, 8.0)}


def start_relay(work, rate):
    a, b = os.path.join(work, "A"), os.path.join(work, "B")
    relay = subprocess.Popen([NULLMODEM, "--rate", str(rate), "--link-a", a, "--link-b", b,
                              "--max-seconds", "600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(a) and os.path.exists(b):
            break
        time.sleep(0.01)
    return relay, a, b


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_some(fd, seconds):
    ready, _, _ = select.select([fd], [], [], seconds)
    if not ready:
        return b""
    try:
        return os.read(fd, 65536)
    except BlockingIOError:
        return b""


def one_run(speed, moment, seed):
    size, stream_after = CASES[speed]
    work = tempfile.mkdtemp(prefix="pcord-stale-")
    relay, a, b = start_relay(work, speed)
    sender = None
    fd = -1
    try:
        rng = random.Random(seed)
        # No ACK in the payload, so that a RecoveryCall cannot be mistaken
        # for file bytes (a frame's check bytes can still hold one: rare).
        data = bytes(rng.choice([x for x in range(256) if x != 0x06]) for _ in range(size))
        with open(os.path.join(work, "stale.bin"), "wb") as f:
            f.write(data)
        fd = os.open(b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd, termios.TCSANOW)
        sender = subprocess.Popen([PCORD, "-X", "-B%d" % speed, "-P" + a, "S", "stale.bin"], cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if HAIL in read_some(fd, 0.5):
                break
        else:
            return None
        os.write(fd, bytes([RESEND, 0x00, 0xFF]))
        started = time.monotonic()
        got = b""
        while True:
            got += read_some(fd, 0.05)
            if moment == "header" and len(got) >= HEADER_FRAME:
                break
            if moment == "stream" and time.monotonic() - started >= stream_after:
                break
            if time.monotonic() - started > 120:
                return None
        request = bytes([RESEND, 0x00, 0xFF]) if moment == "header" else bytes([RESEND, 0x01, 0xFE])
        os.write(fd, request)
        asked = time.monotonic()
        after = b""
        while RECOVERY_CALL not in after:
            after += read_some(fd, 0.2)
            if time.monotonic() - asked > 240:
                return None
        return len(after[:after.index(RECOVERY_CALL)]), time.monotonic() - asked
    finally:
        if sender:
            stop(sender)
        if fd >= 0:
            os.close(fd)
        stop(relay)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--speed", type=int, action="append", choices=sorted(CASES))
    parser.add_argument("--moment", action="append", choices=["header", "stream"])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    for tool in (PCORD, NULLMODEM):
        if not os.access(tool, os.X_OK):
            sys.exit("not built: %s" % tool)
    print("pcord: %s" % PCORD)
    for speed in args.speed or sorted(CASES):
        cps = speed / 10
        for moment in args.moment or ["header", "stream"]:
            runs = [one_run(speed, moment, seed) for seed in range(1, args.runs + 1)]
            done = [r for r in runs if r]
            stale = [r[0] for r in done]
            waits = [r[1] for r in done]
            if not done:
                print("%5d bit/s %-6s  no RecoveryCall" % (speed, moment))
                continue
            median = statistics.median(stale)
            print("%5d bit/s %-6s  stale bytes %-22s median %6d (%6.2f s of line time), RecoveryCall after %.2f s%s"
                  % (speed, moment, " ".join(str(s) for s in stale), median, median / cps,
                     statistics.median(waits), "" if len(done) == len(runs) else
                     " (%d of %d runs without one)" % (len(runs) - len(done), len(runs))))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
