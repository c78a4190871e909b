#!/usr/bin/env python3
"""Peers that flood pcord, and what each costs it: peak memory (VmHWM), CPU
time, and how long its wait lasts.

    python3 bench/peer_floods.py [--pcord PATH] [--flood-seconds S] [CASE...]

CASE (default all):
  signature   a server takes the com-port option, then asks for the client's
              SIGNATURE over and over (6 bytes each) and reads nothing; 120 MiB
  nops        a sender's server floods IAC NOP for 10 s: when do its HAILs come
  subneg      a receiver's server opens a subnegotiation and never ends it:
              when does the receiver's 30 s wait for HAIL end
  data_first  64 KiB of data ahead of the options, then 5 s of silence, then
              the close: CPU meanwhile, and what pcord says
  eots        a sender on a raw TCP line at 2400 whose file is confirmed, and
              that then sends EOT after EOT (200 a second) and reads nothing:
              when does the receiver's wait for the next HAIL (30 s) end
  payload     a receiver at 2400 gets a header and a frame start, then SOH
              bytes at the line's pace (240 a second) for as long as it waits:
              when and how it ends
  payload_fast  the same, SOH bytes as fast as the socket takes them
Figures are printed, nothing is asserted (tests/e2e/telnet_flood_test.cpp
and the scripted tests hold the bounds).
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

IAC, SB, SE, WILL, DO, DONT, NOP = 255, 250, 240, 251, 253, 254, 241


def agreement(com_port):
    b = bytes([IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3])
    if com_port:
        return b + bytes([IAC, DO, 44, IAC, SB, 44, 107, 0xB0, IAC, SE])
    return b + bytes([IAC, DONT, 44])


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return -1.0


class Server:
    def __init__(self, pcord, role, files=(), scheme="telnet", rate="-B19200"):
        self.dir = tempfile.mkdtemp(prefix="pcord-flood-")
        for name in files:
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(b"some bytes")
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        port = self.listener.getsockname()[1]
        self.err = open(os.path.join(self.dir, "pcord.err"), "w+")
        self.proc = subprocess.Popen(
            [pcord, "--quiet", "-X", rate, f"-P{scheme}:127.0.0.1:{port}"] + role + list(files),
            cwd=self.dir, stdout=subprocess.DEVNULL, stderr=self.err)
        self.listener.settimeout(10)
        self.conn, _ = self.listener.accept()
        self.started = time.monotonic()
        self.last_cpu = 0.0
        self.last_peak = 0

    def sample(self):
        # Kept while the process lives: /proc goes once it is reaped.
        cpu, peak = cpu_seconds(self.proc.pid), peak_kib(self.proc.pid)
        if cpu >= 0:
            self.last_cpu = cpu
        if peak > 0:
            self.last_peak = peak

    def said(self):
        self.err.seek(0)
        return self.err.read().strip()

    def close(self):
        try:
            self.conn.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def flood(conn, lead, unit, budget, seconds, stop):
    chunk = unit * (65536 // len(unit) + 1)
    sent = 0
    pending = lead
    start = time.monotonic()
    conn.setblocking(False)
    while not stop.is_set() and sent < budget and time.monotonic() - start < seconds:
        if not pending:
            pending = chunk
        _, w, _ = select.select([], [conn], [], 0.05)
        if not w:
            continue
        try:
            n = conn.send(pending)
        except BlockingIOError:
            continue
        except OSError:
            break
        sent += n
        pending = pending[n:]
    return sent


def run_flood(server, lead, unit, budget, seconds):
    stop = threading.Event()
    result = {}
    t = threading.Thread(target=lambda: result.update(sent=flood(server.conn, lead, unit, budget, seconds, stop)))
    t.start()
    return stop, t, result


def case_signature(pcord, seconds):
    s = Server(pcord, ["R"])
    s.conn.sendall(agreement(True))
    time.sleep(0.5)
    s.sample()
    before_kib, before_cpu = s.last_peak, s.last_cpu
    stop, t, result = run_flood(s, b"", bytes([IAC, SB, 44, 100, IAC, SE]), 120 << 20, seconds)
    while t.is_alive():
        s.sample()
        time.sleep(0.05)
    s.sample()
    took = time.monotonic() - s.started
    s.close()
    return (f"signature: {result['sent'] / 2**20:.0f} MiB of requests in {took:.1f} s; peak RSS "
            f"{before_kib} KiB before, {s.last_peak} KiB after; CPU {s.last_cpu - before_cpu:.2f} s")


def case_nops(pcord, seconds):
    s = Server(pcord, ["S"], ["file.bin"])
    stop, t, result = run_flood(s, agreement(False), bytes([IAC, NOP]), 1 << 40, seconds)
    hails = []
    s.conn.setblocking(False)
    while time.monotonic() - s.started < seconds:
        r, _, _ = select.select([s.conn], [], [], 0.1)
        s.sample()
        if not r:
            continue
        try:
            data = s.conn.recv(65536)
        except BlockingIOError:
            continue
        if not data:
            break
        hails += [round(time.monotonic() - s.started, 3)] * data.count(0xAE)
    stop.set()
    t.join()
    s.sample()
    s.close()
    return (f"nops: {result['sent'] / 2**20:.0f} MiB of NOPs in {seconds:.0f} s; the sender's HAILs at "
            f"{hails} s; CPU {s.last_cpu:.2f} s; peak RSS {s.last_peak} KiB")


def case_subneg(pcord, seconds):
    s = Server(pcord, ["R"])
    stop, t, result = run_flood(s, agreement(False) + bytes([IAC, SB, 99]), b"x", 1 << 40, seconds)
    while s.proc.poll() is None and time.monotonic() - s.started < seconds + 5:
        s.sample()
        time.sleep(0.1)
    ended = time.monotonic() - s.started
    stop.set()
    t.join()
    code = s.proc.poll()
    s.close()
    return (f"subneg: {result['sent'] / 2**20:.0f} MiB of one subnegotiation; the receiver ended "
            f"after {ended:.1f} s (exit {code}); CPU {s.last_cpu:.2f} s; peak RSS {s.last_peak} KiB")


def case_data_first(pcord, seconds):
    s = Server(pcord, ["R"])
    s.conn.sendall(b"x" * 65536)
    time.sleep(0.3)
    s.sample()
    cpu0 = s.last_cpu
    time.sleep(5)
    s.sample()
    cpu = s.last_cpu - cpu0
    s.conn.close()
    closed = time.monotonic()
    try:
        s.proc.wait(15)
    except subprocess.TimeoutExpired:
        pass
    told = time.monotonic() - closed
    said = s.said().split(": ", 2)[-1]
    s.close()
    return f"data_first: CPU {cpu:.2f} s in 5 s of waiting; after the close, {told:.2f} s to \"{said}\""


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(n, payload):
    c = crc16(payload)
    return bytes([0x01, n, 0xFF - n]) + payload + bytes([c >> 8, c & 0xFF])


def read_until(conn, wanted, seconds):
    got = b""
    end = time.monotonic() + seconds
    while wanted not in got and time.monotonic() < end:
        r, _, _ = select.select([conn], [], [], 0.1)
        if r:
            data = conn.recv(4096)
            if not data:
                break
            got += data
    return wanted in got


def case_eots(pcord, seconds):
    s = Server(pcord, ["R"], scheme="tcp", rate="-B2400")
    data = b"x" * 100
    header = bytearray(46)
    header[0:4] = len(data).to_bytes(4, "little")
    header[8:13] = b"A.TXT"
    header[44:46] = len(data).to_bytes(2, "little")
    s.conn.sendall(bytes([0xAE]))
    if not read_until(s.conn, b"C\x00\xff", 10):
        s.close()
        return "eots: no answer to the HAIL"
    s.conn.sendall(frame(0, bytes(header)) + frame(1, data) + bytes([0x04]))
    if not read_until(s.conn, bytes([0x06, 2, 0xFD]), 10):
        s.close()
        return "eots: the file was not confirmed"
    confirmed = time.monotonic()
    sent = 0
    while s.proc.poll() is None and time.monotonic() - confirmed < seconds + 30:
        s.sample()
        try:
            s.conn.send(bytes([0x04]) * 20)
            sent += 20
        except OSError:
            break
        time.sleep(0.1)
    ended = time.monotonic() - confirmed
    code = s.proc.poll()
    s.close()
    return (f"eots: {sent} EOTs never read back; the receiver ended {ended:.1f} s after the file (exit {code}); "
            f"CPU {s.last_cpu:.2f} s; peak RSS {s.last_peak} KiB")


def flood_payload(pcord, seconds, paced):
    s = Server(pcord, ["R"], scheme="tcp", rate="-B2400")
    header = bytearray(46)
    header[0:4] = (10 ** 6).to_bytes(4, "little")
    header[8:13] = b"A.TXT"
    header[44:46] = (512).to_bytes(2, "little")
    s.conn.sendall(bytes([0xAE]))
    if not read_until(s.conn, b"C\x00\xff", 10):
        s.close()
        return "no answer to the HAIL"
    s.conn.sendall(frame(0, bytes(header)) + bytes([0x01, 1, 0xFE]))
    start = time.monotonic()
    sent = 0
    s.conn.setblocking(False)
    while s.proc.poll() is None and time.monotonic() - start < seconds:
        s.sample()
        try:
            sent += s.conn.send(bytes([0x01]) * (24 if paced else 65536))
            s.conn.recv(65536)
        except BlockingIOError:
            pass
        except OSError:
            break
        time.sleep(0.1 if paced else 0.001)
    ended = time.monotonic() - start
    code = s.proc.poll()
    said = s.said().split(": ", 2)[-1]
    s.close()
    return (f"{sent} SOH bytes; the receiver ended {ended:.1f} s after the frame start (exit {code}, \"{said}\"); "
            f"CPU {s.last_cpu:.2f} s; peak RSS {s.last_peak} KiB")


def case_payload(pcord, seconds):
    return "payload: " + flood_payload(pcord, seconds, True)


def case_payload_fast(pcord, seconds):
    return "payload_fast: " + flood_payload(pcord, seconds, False)


CASES = {"signature": case_signature, "nops": case_nops, "subneg": case_subneg, "data_first": case_data_first,
         "eots": case_eots, "payload": case_payload, "payload_fast": case_payload_fast}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pcord", default=os.path.join(os.path.dirname(__file__), "..", "build", "pcord"))
    parser.add_argument("--flood-seconds", type=float, default=60)
    parser.add_argument("cases", nargs="*", choices=[[]] + list(CASES), default=[])
    args = parser.parse_args()
    pcord = os.path.abspath(args.pcord)
    print(f"pcord: {pcord}")
    for name in args.cases or list(CASES):
        seconds = args.flood_seconds if name != "nops" else min(args.flood_seconds, 10)
        print(CASES[name](pcord, seconds), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
