#!/usr/bin/env python3
"""Stale bytes after a ResendRequest, through ser2net.

A pcord sender reaches the virtual null-modem through ser2net (a raw TCP
accepter, or telnet with RFC 2217); on the other side of the cable this
script plays the receiver: it answers HAIL with the ResendRequest for block
0, lets the stream run for a few seconds, then asks for block 1 again and
counts what still arrives before the sender's RecoveryCall (ACK ENQ CAN):
bytes the sender had already put on their way, which it cannot take back.
Printed per case: those bytes, and the time they take at the line's rate.

    python3 bench/ser2net_stale.py                       # 2400 and 19200
    python3 bench/ser2net_stale.py --pcord OTHER/pcord   # another build

The figures depend on how much ser2net and the null-modem hold; ser2net
4.3 and the null-modem of this tree at the time of writing are in doc/serial-servers.md.
"""
import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PCORD_BUILD", os.path.join(ROOT, "build"))
RECOVERY_CALL = bytes([6, 5, 0x18])
HAIL = 0xAE


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
        finally:
            s.close()
        time.sleep(0.02)
    return False


def run_case(pcord, nullmodem, rate, accepter, scheme, run_seconds):
    work = tempfile.mkdtemp(prefix="pcord-stale-")
    try:
        a, b = os.path.join(work, "A"), os.path.join(work, "B")
        relay = subprocess.Popen([nullmodem, "--rate", str(rate), "--link-a", a, "--link-b", b, "--max-seconds", "120"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not (os.path.exists(a) and os.path.exists(b)):
            time.sleep(0.01)
        port = free_port()
        conf = os.path.join(work, "ser2net.yaml")
        with open(conf, "w") as f:
            f.write("connection: &line\n  accepter: %s,127.0.0.1,%d\n  connector: serialdev,%s,%dn81,local\n"
                    "  options:\n    mdns: false\n" % (accepter, port, a, rate))
        server = subprocess.Popen(["ser2net", "-n", "-u", "-c", conf, "-P", os.path.join(work, "pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(port)
        line = os.open(b, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(line)
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.write(os.urandom(200000))
        sender = subprocess.Popen([pcord, "--quiet", "--local", "-X", "-B%d" % rate,
                                   "-P%s:127.0.0.1:%d" % (scheme, port), "S", "big.bin"],
                                  cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = bytearray()

        def read_for(seconds, until=None):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                r, _, _ = select.select([line], [], [], 0.05)
                if r:
                    got.extend(os.read(line, 65536))
                    if until and until(got):
                        return True
            return False

        stale = None
        if read_for(20, lambda g: HAIL in g):
            os.write(line, b"C\x00\xff")
            got.clear()
            read_for(run_seconds)
            os.write(line, b"C\x01\xfe")
            asked = time.monotonic()
            got.clear()
            if read_for(60, lambda g: RECOVERY_CALL in g):
                stale = (got.index(RECOVERY_CALL), time.monotonic() - asked)
            else:
                stale = (len(got), None)  # at least this much
        sender.kill()
        sender.wait()
        os.close(line)
        server.terminate()
        server.wait()
        relay.terminate()
        relay.wait()
        return stale
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pcord", default=os.path.join(BUILD, "pcord"))
    parser.add_argument("--nullmodem", default=os.path.join(BUILD, "nullmodem"))
    parser.add_argument("--seconds", type=float, default=6.0, help="streaming before the ResendRequest")
    args = parser.parse_args()
    if not shutil.which("ser2net"):
        print("ser2net is not installed (tools/setup.sh installs it)")
        return 1
    print("%-8s %-22s %14s %12s %12s" % ("rate", "ser2net accepter", "stale bytes", "line time", "to RC"))
    for rate in (2400, 19200):
        for accepter, scheme in (("tcp", "tcp"), ("telnet,tcp", "telnet"), ("telnet(rfc2217),tcp", "telnet")):
            stale = run_case(args.pcord, args.nullmodem, rate, accepter, scheme, args.seconds)
            if stale is None:
                print("%-8d %-22s %14s" % (rate, accepter, "no transfer"))
            elif stale[1] is None:
                print("%-8d %-22s %13d+ %10.1fs+ %12s" % (rate, accepter, stale[0], stale[0] * 10.0 / rate,
                                                       "none in 60 s"))
            else:
                print("%-8d %-22s %14d %11.2fs %11.2fs" % (rate, accepter, stale[0], stale[0] * 10.0 / rate, stale[1]))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
