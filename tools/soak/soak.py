#!/usr/bin/env python3
"""Soak test: many pcord-to-pcord transfers over the virtual null-modem.

Each run starts one null-modem with seeded faults, a receiver in a fresh
directory and a sender of a batch of 1 to 3 files, several runs at once.
One file of every batch is made of the line's own byte groups (frame
starts, SizeNotices, EOT, RecoveryCalls, HAIL EOT, 0xFF runs... at every
alignment; often exactly one block, or with a short last block), the others
are random bytes. Every process has a hard time limit; one that outlives it is
killed and counted as a hang. Every file is then classified:

  delivered          the receiver's copy is byte-identical to the source
  failed visibly     not delivered, and nothing claims it was
  silently corrupted not delivered (the copy differs or is missing) while
                     something claims it: the sender's exit code 0, a log
                     line naming it on either end, the receiver's exit
                     code 0 with a partial or wrong copy in its directory,
                     or the receiver's exit code 0 although it never
                     answered the batch end (seen in the line's capture)

A markdown table per fault profile is printed at the end. The work directory
of every run that is a silent corruption, a hang, a crash (an exit code other
than 0 or 1, a signal, a sanitizer report) or a file lost while no fault
touched the line (none asked for, or the bit errors, drops or noise of its
profile hit nothing) is kept, with repro.txt holding the command lines.

    python3 tools/soak/soak.py --runs 1000            # the full soak
    python3 tools/soak/soak.py --quick                # the short fixed set (ctest)
    python3 tools/soak/soak.py --seed 1 --run 417     # one run of a soak again
    python3 tools/soak/soak.py --seed 1 --report DIR  # the recovery tables of a soak run with --keep --work DIR

Everything comes from --seed: the same seed gives the same runs (files,
profiles, fault options, kill times); the timing of the processes does not
repeat exactly.
"""
import argparse
import bisect
import concurrent.futures
import dataclasses
import os
import random
import re
import shlex
import shutil
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# ---------------------------------------------------------------- lines


@dataclasses.dataclass(frozen=True)
class Line:
    name: str
    rate: int            # null-modem bit/s, 0 = unpaced
    rate_arg: str        # pcord's first argument
    speed: int           # pcord's -B speed
    chars_per_second: int
    sizes: tuple         # (weight, low, high) choices for one file's size
    batch_limit: int     # at most this many bytes in one batch
    protocol_sizes: tuple  # the same for the batch's protocol-like file


LINES = [
    # 16 KB blocks at 19200: empty, small, one block exactly, one or two blocks.
    Line("arq19200", 19200, "-X", 19200, 1920,
         ((2, 0, 0), (4, 1, 800), (1, 16383, 16385), (2, 16386, 32768)), 40000,
         ((1, 1, 800), (2, 16384, 16384), (2, 16385, 32768))),
    # 512-byte blocks at 2400 (a file up to 2048 bytes goes as one block).
    Line("crc2400", 2400, "-X", 2400, 240,
         ((2, 0, 0), (4, 1, 600), (1, 2047, 2049), (2, 2050, 3000)), 4000,
         ((1, 1, 600), (2, 2048, 2048), (2, 2049, 3000))),
    # Unpaced, pcord paced by its own port rate.
    Line("unpaced", 0, "-L4000000", 19200, 400000,
         ((1, 0, 0), (2, 1, 800), (2, 16384, 200000), (1, 200000, 1000000)), 1500000,
         ((1, 16384, 16384), (2, 16385, 200000))),
    Line("unpaced-crc", 0, "-L4000000", 2400, 400000,
         ((1, 0, 0), (2, 1, 800), (3, 2049, 200000)), 400000,
         ((1, 2048, 2048), (1, 2560, 2560), (2, 2049, 200000))),
]
LINE_BY_NAME = {line.name: line for line in LINES}


def pick_weighted(rng, choices):
    total = sum(c[0] for c in choices)
    x = rng.uniform(0, total)
    for c in choices:
        x -= c[0]
        if x <= 0:
            return c
    return choices[-1]


def pick_sizes(rng, line):
    """The sizes of a batch and which of its files is protocol-like: one of
    exactly one block, one with a short last block, or a small one."""
    count = rng.randint(1, 3)
    protocol = rng.randrange(count)
    sizes = []
    for i in range(count):
        _, low, high = pick_weighted(rng, line.protocol_sizes if i == protocol else line.sizes)
        size = rng.randint(low, high)
        if sum(sizes) + size > line.batch_limit:
            size = rng.randint(1, 800)
        sizes.append(size)
    return sizes, protocol


def pick_names(rng, count):
    """Plain distinct 8.3 names: none that the receiver would rename
    (control bytes, "pcord.log", "-TMP.$$$")."""
    names = set()
    while len(names) < count:
        stem = "".join(rng.choice(string.ascii_lowercase + string.digits) for _ in range(rng.randint(1, 8)))
        names.add(stem + rng.choice(["", ".bin", ".dat", ".t"]))
    return sorted(names)


def estimated_seconds(line, sizes):
    """Time of a clean batch: the bytes, a second per file, the 2 s pause."""
    return sum(sizes) / line.chars_per_second + len(sizes) + 2.0


# ---------------------------------------------------------------- payloads

SOH, STX, EOT, ENQ, ACK, CAN, RESEND, HAIL = 0x01, 0x02, 0x04, 0x05, 0x06, 0x18, 0x43, 0xAE


class ByteSource:
    """A 32-bit LCG, one byte from its high half (as tests/support/common/test_data.cpp)."""

    def __init__(self, seed):
        self.x = (seed * 2654435761 + 7) & 0xFFFFFFFF

    def next(self):
        self.x = (self.x * 1103515245 + 12345) & 0xFFFFFFFF
        return (self.x >> 16) & 0xFF


def protocol_group(kind, source):
    if kind == 0:        # a frame start with any number
        n = source.next()
        return [SOH, n, 0xFF - n]
    if kind == 1:        # the header's frame start
        return [SOH, 0x00, 0xFF]
    if kind == 2:        # a SizeNotice of up to 16 KB and a bit
        high = source.next() % 0x41
        return [STX, ENQ, HAIL, high, source.next()]
    if kind == 9:        # a run of 0xFF
        return [0xFF] * (1 + source.next() % 16)
    if kind in (10, 11):  # a CompletionAck, a ResendRequest
        n = source.next()
        return [ACK if kind == 10 else RESEND, n, 0xFF - n]
    return {3: [EOT], 4: [ACK, ENQ, CAN], 5: [RESEND, 0x00, 0xFF], 6: [HAIL], 7: [HAIL, EOT],
            8: [ENQ, CAN]}.get(kind, [SOH])  # else a ReadySignal


GROUP_KINDS = 13


def protocol_like(length, seed):
    """Bytes made of the line's own byte groups, each behind 0 to 3 random
    bytes so that they fall at every alignment; the same bytes as
    protocol_like() of the tests for the same seed."""
    source = ByteSource(seed)
    out = bytearray()
    while len(out) < length:
        for _ in range(source.next() % 4):
            out.append(source.next())
        out += bytes(protocol_group(source.next() % GROUP_KINDS, source))
    return bytes(out[:length])


# ---------------------------------------------------------------- fault profiles


def loguniform(rng, low, high):
    return low * (high / low) ** rng.random()


def no_faults(rng, line, sizes):
    return []


def ber(rng, line, sizes):
    return ["--ber", "%.2g" % loguniform(rng, 1e-5, 1e-4)]


def drops(rng, line, sizes):
    return ["--drop", "%.2g" % loguniform(rng, 1e-5, 1e-3)]


def noise(direction):
    def faults(rng, line, sizes):
        interval = rng.uniform(0.2, 2.0) if line.rate == 0 else rng.uniform(1.0, 8.0)
        return ["--noise-interval", "%s:%.2f" % (direction, interval),
                "--noise-length", str(rng.randint(1, 32))]
    return faults


def stall(direction):
    def faults(rng, line, sizes):
        # Few bytes go from B to A: the requests and acknowledgements.
        crossing = sum(sizes) + 100 if direction == "ab" else 3 * len(sizes) + 6
        return ["--stall-after", "%s:%d" % (direction, rng.randint(0, crossing)),
                "--stall-seconds", "%.1f" % rng.uniform(1.0, 30.0)]
    return faults


def hangup_bytes(rng, line, sizes):
    # Half of them near the start of a file, where the ends exchange HAIL,
    # "C" and the header; the others anywhere in the batch.
    if rng.random() < 0.5:
        k = rng.randrange(len(sizes))
        at = sum(sizes[:k]) + 70 * k + rng.randint(0, 80)
    else:
        at = rng.randint(0, sum(sizes) + 70 * len(sizes) + 20)
    return ["--hangup-after-bytes", str(at)]


def hangup_seconds(rng, line, sizes):
    return ["--hangup-after-seconds", "%.2f" % rng.uniform(0.1, estimated_seconds(line, sizes) + 1.0)]


@dataclasses.dataclass(frozen=True)
class Profile:
    name: str
    weight: int
    faults: object       # (rng, line, sizes) -> null-modem options
    kill: str = ""       # "sender" or "receiver": SIGKILL that end mid-transfer
    retries: bool = False  # the receiver gets --retries N (N drawn from RETRIES_CHOICES)


def heavy_ber(rng, line, sizes):
    # Up to where a 2 KB block (a file of 2048 bytes goes as one) still
    # comes through one time in ten.
    return ["--ber", "%.2g" % loguniform(rng, 3e-5, 1.5e-4)]


def stall_both(rng, line, sizes):
    return stall("ab")(rng, line, sizes) + ["--noise-interval", "ba:%.2f" % rng.uniform(1.0, 8.0)]


PROFILES = [
    Profile("clean", 3, no_faults),
    Profile("ber", 2, ber),
    Profile("drops", 2, drops),
    Profile("noise ab", 1, noise("ab")),
    Profile("noise ba", 1, noise("ba")),
    Profile("stall ab", 1, stall("ab")),
    Profile("stall ba", 1, stall("ba")),
    Profile("hang-up bytes", 1, hangup_bytes),
    Profile("hang-up seconds", 1, hangup_seconds),
    Profile("receiver killed", 1, no_faults, kill="receiver"),
    Profile("sender killed", 1, no_faults, kill="sender"),
]
# The receiver with --retries: bad lines that still carry frames, and a
# line that stops carrying anything for a while. Nothing may be lost
# silently and every run must end. These plans are drawn apart from the
# others (RETRIES_SHARE of a seed's runs), so the rest of a seed's plans
# are what they were without them.
RETRIES_PROFILES = [
    Profile("retries ber", 2, heavy_ber, retries=True),
    Profile("retries noise", 1, noise("ab"), retries=True),
    Profile("retries stall", 1, stall_both, retries=True),
]
# Bit errors and noise with --retries on "CRC" lines only: at these rates
# nearly every 16 KB "ARQ" frame on a paced line is hit, and a receiver
# told to try a thousand times goes on for hours.
RETRIES_ARQ_PROFILES = [p for p in RETRIES_PROFILES if p.name == "retries stall"]
RETRIES_SHARE = 1 / 12
RETRIES_CHOICES = (8, 20, 100, 1000)
PROFILE_BY_NAME = {p.name: p for p in PROFILES + RETRIES_PROFILES}


# ---------------------------------------------------------------- plans


@dataclasses.dataclass
class Plan:
    index: int
    seed: int
    line: Line
    profile: Profile
    local: bool
    names: list
    sizes: list
    faults: list
    protocol: int = -1       # the index of the protocol-like file (-1: none)
    kill_at: float = 0.0     # seconds after the sender's start
    origin: str = ""         # the soak options that make this plan again
    retries: int = 0         # the receiver's --retries (0: none)

    @property
    def key(self):
        return self.profile.name + (" --local" if self.local else "")

    @property
    def unpaced(self):
        return self.line.rate == 0


def make_plan(seed, index):
    rng = random.Random("%d:%d" % (seed, index))
    line = rng.choice(LINES)
    profile = pick_weighted(rng, [(p.weight, p) for p in PROFILES])[1]
    sizes, protocol = pick_sizes(rng, line)
    plan = Plan(index=index, seed=rng.randrange(1, 1 << 31), line=line, profile=profile,
                local=rng.random() < 0.3, names=pick_names(rng, len(sizes)), sizes=sizes,
                faults=profile.faults(rng, line, sizes), protocol=protocol)
    if profile.kill:
        # Mostly while the files go over, some in the pause and the batch end.
        plan.kill_at = round(rng.uniform(0.1, sum(sizes) / line.chars_per_second + 0.5 * len(sizes) + 2.5), 2)
    apart = random.Random("%d:%d:retries" % (seed, index))
    if apart.random() < RETRIES_SHARE:
        choices = RETRIES_PROFILES if line.speed <= 2400 else RETRIES_ARQ_PROFILES
        plan.profile = pick_weighted(apart, [(p.weight, p) for p in choices])[1]
        plan.faults = plan.profile.faults(apart, line, sizes)
        plan.retries = apart.choice(RETRIES_CHOICES)
        plan.kill_at = 0.0
    return plan


# Short, fixed, and only faults that the ends get over within seconds.
QUICK = [
    # (line, profile, --local, file sizes, null-modem options)
    ("arq19200", "clean", False, [0, 300], []),
    ("crc2400", "clean", False, [700], []),
    ("unpaced", "clean", False, [100000, 16384, 0], []),
    ("unpaced-crc", "clean", True, [30000], []),
    ("unpaced-crc", "ber", False, [20000], ["--ber", "2e-5"]),
    ("unpaced-crc", "drops", True, [20000, 500], ["--drop", "1e-4"]),
    ("unpaced-crc", "noise ab", False, [200000], ["--noise-interval", "ab:0.5", "--noise-length", "16"]),
    ("arq19200", "noise ba", False, [5000], ["--noise-interval", "ba:0.5", "--noise-length", "8"]),
    ("unpaced", "stall ab", False, [60000], ["--stall-after", "ab:20000", "--stall-seconds", "2"]),
    ("crc2400", "stall ba", True, [300], ["--stall-after", "ba:2", "--stall-seconds", "2"]),
    ("unpaced-crc", "hang-up bytes", False, [30000, 300], ["--hangup-after-bytes", "10000"]),
    ("arq19200", "hang-up seconds", False, [20000], ["--hangup-after-seconds", "3"]),
    # The line goes right after the receiver answered the HAIL, before the header.
    ("arq19200", "hang-up bytes", True, [5000], ["--hangup-after-bytes", "4"]),
    # A bad line and a receiver that keeps trying.
    ("unpaced-crc", "retries ber", False, [40000], ["--ber", "2e-4"]),
]
QUICK_RETRIES = 50
QUICK_SEED = 20261224


def quick_plans():
    plans = []
    for index, (line, profile, local, sizes, faults) in enumerate(QUICK):
        rng = random.Random("quick:%d" % index)
        # The batch's protocol-like file: its last one that is not empty.
        protocol = max(i for i, size in enumerate(sizes) if size > 0)
        plans.append(Plan(index=index, seed=QUICK_SEED + index, line=LINE_BY_NAME[line],
                          profile=PROFILE_BY_NAME[profile], local=local, names=pick_names(rng, len(sizes)),
                          sizes=sizes, faults=faults, protocol=protocol,
                          retries=QUICK_RETRIES if PROFILE_BY_NAME[profile].retries else 0))
    return plans


# ---------------------------------------------------------------- one run


@dataclasses.dataclass
class End:
    role: str
    argv: list
    cwd: str
    proc: subprocess.Popen = None
    started: float = 0.0
    code: int = None
    hung: bool = False       # killed at the hard time limit
    killed: bool = False     # killed as the profile's "peer killed"
    crashed: bool = False    # died otherwise, or a sanitizer spoke


@dataclasses.dataclass
class FileResult:
    name: str
    size: int
    outcome: str             # "delivered", "failed visibly", "silently corrupted"
    claims: list
    received: int            # bytes of the receiver's copy, -1 when missing
    kind: str = "random"     # "random" or "protocol-like"


@dataclasses.dataclass
class RunResult:
    plan: Plan
    files: list
    ends: dict
    seconds: float
    work: str
    note: str = ""
    damage: int = -1         # bytes the line flipped, dropped or inserted (-1: unknown)
    recovery: object = None  # Recoveries from the line's capture

    def count(self, outcome):
        return sum(1 for f in self.files if f.outcome == outcome)

    @property
    def hangs(self):
        return [e.role for e in self.ends.values() if e.hung]

    @property
    def crashes(self):
        return [e.role for e in self.ends.values() if e.crashed]

    @property
    def unexplained(self):
        """Files lost while no fault touched the line: none was asked for, or
        the profile's bit errors, drops or noise happened to hit nothing."""
        random_faults = self.plan.profile.name.split()[0] in ("ber", "drops", "noise")
        untouched = not self.plan.faults or (random_faults and self.damage == 0)
        return untouched and not self.plan.profile.kill and self.count("delivered") < len(self.files)

    @property
    def keep(self):
        return self.count("silently corrupted") > 0 or self.hangs or self.crashes or self.unexplained


def pcord_argv(tools, plan, port, mode, names):
    argv = [tools.pcord] + (["--local"] if plan.local else [])
    if plan.retries and mode == "R":
        argv += ["--retries", str(plan.retries)]
    return argv + [plan.line.rate_arg, "-B%d" % plan.line.speed, "-P" + port, mode] + names


def nullmodem_argv(tools, plan, work, limit):
    return [tools.nullmodem, "--rate", str(plan.line.rate), "--seed", str(plan.seed),
            "--link-a", os.path.join(work, "lineA"), "--link-b", os.path.join(work, "lineB"),
            "--max-seconds", str(limit + 60), "--capture", os.path.join(work, "line.cap")] + plan.faults


def file_kind(plan, index):
    return "protocol-like" if index == plan.protocol else "random"


def write_sources(plan, send_dir):
    rng = random.Random(plan.seed)
    for i, (name, size) in enumerate(zip(plan.names, plan.sizes)):
        with open(os.path.join(send_dir, name), "wb") as f:
            f.write(protocol_like(size, plan.seed + i) if i == plan.protocol else rng.randbytes(size))


def start_end(end, work):
    out = open(os.path.join(work, end.role + ".out"), "wb")
    with open(os.devnull, "rb") as null:
        end.proc = subprocess.Popen(end.argv, cwd=end.cwd, stdin=null, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    end.started = time.monotonic()


def wait_for_links(work, relay):
    links = [os.path.join(work, "lineA"), os.path.join(work, "lineB")]
    deadline = time.monotonic() + 10
    while not all(os.path.exists(p) for p in links):
        if relay.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def supervise(ends, plan, limit):
    """Waits for both ends; kills the profile's victim and any end past its limit."""
    sender = ends["sender"]
    victim = ends.get(plan.profile.kill)
    while any(e.code is None for e in ends.values()):
        now = time.monotonic()
        for e in ends.values():
            if e.code is not None:
                continue
            if e is victim and now - sender.started >= plan.kill_at:
                e.proc.send_signal(signal.SIGKILL)
                e.killed = True
                victim = None
            elif now - e.started >= limit:
                e.proc.send_signal(signal.SIGKILL)
                e.hung = True
            code = e.proc.poll()
            if code is not None:
                e.code = code
        time.sleep(0.05)


def check_crash(end, work):
    """pcord ends with 0 or 1 and writes nothing here (there is no terminal)."""
    with open(os.path.join(work, end.role + ".out"), "rb") as f:
        out = f.read()
    died = end.code not in (0, 1) and not (end.hung or end.killed)
    end.crashed = died or b"Sanitizer" in out or b"runtime error" in out


def stop_relay(relay):
    """The cable ends by itself once both ends have closed; give it a moment."""
    try:
        relay.wait(timeout=5)
        return ""
    except subprocess.TimeoutExpired:
        relay.terminate()
        relay.wait()
        return "null-modem still up after both ends ended"


def run_one(tools, plan, root, limit):
    work = os.path.join(root, "run%05d" % plan.index)
    send_dir, recv_dir = os.path.join(work, "send"), os.path.join(work, "recv")
    os.makedirs(send_dir)
    os.makedirs(recv_dir)
    write_sources(plan, send_dir)
    write_repro(tools, plan, work, limit)
    start = time.monotonic()
    with open(os.path.join(work, "nullmodem.err"), "wb") as err:
        relay = subprocess.Popen(nullmodem_argv(tools, plan, work, limit), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err)
    if not wait_for_links(work, relay):
        relay.kill()
        relay.wait()
        raise RuntimeError("null-modem did not start in " + work)
    ends = {
        "receiver": End("receiver", pcord_argv(tools, plan, os.path.join(work, "lineB"), "R", []), recv_dir),
        "sender": End("sender", pcord_argv(tools, plan, os.path.join(work, "lineA"), "S", plan.names), send_dir),
    }
    start_end(ends["receiver"], work)
    time.sleep(0.2)
    start_end(ends["sender"], work)
    supervise(ends, plan, limit)
    note = stop_relay(relay)
    for end in ends.values():
        check_crash(end, work)
    files = classify(plan, ends, work)
    return RunResult(plan, files, ends, time.monotonic() - start, work, note, line_damage(work),
                     recoveries(os.path.join(work, "line.cap")))


# ---------------------------------------------------------------- classification


def logged_names(directory):
    """First field of each pcord.log line: the file's name."""
    try:
        with open(os.path.join(directory, "pcord.log"), "rb") as f:
            return [line.split()[0].decode("latin-1") for line in f if line.split()]
    except FileNotFoundError:
        return []


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


BATCH_END_ANSWER = b"\x06\x00\xff"   # ACK 0 0xFF: only the answer to the batch end


def receiver_output(work):
    """What the receiver put on the line (delivered and dropped bytes, not
    noise) and whether the line flipped bits of it on the way."""
    sent = bytearray()
    with open(os.path.join(work, "line.cap")) as f:
        for record in f:
            fields = record.split()
            if len(fields) == 4 and fields[1] == "ba" and fields[2] in ("D", "X"):
                sent += bytes.fromhex(fields[3])
    with open(os.path.join(work, "nullmodem.err")) as f:
        flipped = re.search(r"ba relayed=\d+ flipped=(\d+)", f.read())
    return bytes(sent), flipped is None or flipped.group(1) != "0"


def line_damage(work):
    """Bytes the null-modem flipped, dropped or inserted, both ways (-1 when
    it did not say)."""
    try:
        with open(os.path.join(work, "nullmodem.err")) as f:
            counts = re.findall(r"(?:flipped|dropped|inserted)=(\d+)", f.read())
    except FileNotFoundError:
        return -1
    return sum(int(c) for c in counts) if len(counts) == 6 else -1


def ended_before_batch_end(work, receiver):
    """Exit code 0 from a receiver that never answered the batch end: it
    claims a batch that did not finish."""
    if receiver.code != 0:
        return False
    sent, flipped = receiver_output(work)
    return BATCH_END_ANSWER not in sent and not flipped


def classify(plan, ends, work):
    send_dir, recv_dir = os.path.join(work, "send"), os.path.join(work, "recv")
    sender_log, receiver_log = logged_names(send_dir), logged_names(recv_dir)
    early_exit = ended_before_batch_end(work, ends["receiver"])
    results = []
    for i, (name, size) in enumerate(zip(plan.names, plan.sizes)):
        source = read_or_none(os.path.join(send_dir, name))
        copy = read_or_none(os.path.join(recv_dir, name))
        if copy == source:
            results.append(FileResult(name, size, "delivered", [], len(copy), file_kind(plan, i)))
            continue
        claims = []
        if ends["sender"].code == 0:
            claims.append("sender exit 0")
        if name in sender_log:
            claims.append("sender log line")
        if name in receiver_log:
            claims.append("receiver log line, bytes differ" if copy is not None else "receiver log line, no file")
        if ends["receiver"].code == 0 and copy is not None:
            claims.append("receiver exit 0 with a %s copy" % ("partial" if len(copy) < size else "wrong"))
        if early_exit:
            claims.append("receiver exit 0 before the batch end")
        outcome = "silently corrupted" if claims else "failed visibly"
        results.append(FileResult(name, size, outcome, claims, -1 if copy is None else len(copy),
                                  file_kind(plan, i)))
    return results


# ---------------------------------------------------------------- recovery times


@dataclasses.dataclass
class Recoveries:
    delays: list             # seconds from the fault behind each resend request to it
    without_fault: int = 0   # resend requests with no fault on the line since the last ReadySignal
    stall_seconds: float = 0.0


NOISE_GAP = 0.05  # noise records closer than this are one burst


def read_capture(path):
    """What a capture says about recoveries: the fault times (flipped bytes,
    dropped runs, noise bursts, stalls; both ways), the sender's delivered
    bytes (a bytearray) with (offset, time) of each record, and the
    receiver's units in order as (time, kind, number): "request" (a
    ResendRequest other than the start signal, "C" 00 FF right behind a
    HAIL or HAIL EOT, which is "start"), "ready" (a ReadySignal), "ack".
    Also the seconds the line stalled."""
    faults, units, stall_seconds = [], [], 0.0
    last_noise, stalled = {}, {}
    sent, marks = bytearray(), []
    received = []            # the receiver's delivered bytes: (time, byte, the sender's last two bytes)
    try:
        with open(path) as f:
            records = f.read().split("\n")[1:]
    except FileNotFoundError:
        return faults, (sent, marks), units, stall_seconds
    for record in records:
        fields = record.split()
        if len(fields) < 3:
            continue
        when = float(fields[0])
        if fields[1] == "ev":
            word = fields[2]
            if "-flip:" in word or word.endswith("-stall"):
                faults.append(when)
            if word.endswith("-stall"):
                stalled[word[:2]] = when
            if word.endswith("-resume") and word[:2] in stalled:
                stall_seconds += when - stalled.pop(word[:2])
            continue
        if len(fields) != 4:
            continue
        direction, kind, data = fields[1], fields[2], bytes.fromhex(fields[3])
        if kind == "X":
            faults.append(when)
        elif kind == "N":
            if when - last_noise.get(direction, -1.0) > NOISE_GAP:
                faults.append(when)
            last_noise[direction] = when
        elif direction == "ab":
            marks.append((len(sent), when))
            sent += data
        else:
            tail = bytes(sent[-2:])
            received += [(when, b, tail) for b in data]
    i = 0
    while i < len(received):
        when, b, tail = received[i]
        if b in (RESEND, ACK) and i + 2 < len(received):
            n, m = received[i + 1][1], received[i + 2][1]
            if m == 0xFF - n:
                if b == ACK:
                    units.append((when, "ack", n))
                elif n == 0 and (tail[-1:] == bytes([HAIL]) or tail == bytes([HAIL, EOT])):
                    units.append((when, "start", n))
                else:
                    units.append((when, "request", n))
                i += 3
                continue
        if b == SOH:
            units.append((when, "ready", 0))
        i += 1
    return sorted(faults), (sent, marks), units, stall_seconds


def frame_start_before(stream, number, when):
    """When the last frame start for `number` (SOH, n, its complement) that
    the sender put on the line before `when` arrived; None when none."""
    sent, marks = stream
    offsets = [o for o, _ in marks]
    end = bisect.bisect_right([t for _, t in marks], when)
    limit = marks[end][0] if end < len(marks) else len(sent)
    at = sent.rfind(bytes([SOH, number, 0xFF - number]), 0, limit)
    return None if at < 0 else marks[bisect.bisect_right(offsets, at) - 1][1]


def recoveries(path):
    """For each recovery the receiver began (its first ResendRequest since
    its last ReadySignal or start signal, for block k), the time from the
    fault behind it to the request: the first fault on the line since the
    later of that ReadySignal and the start of the frame before block k (a
    fault in that frame would have had it asked for instead), else the last
    fault between the two. A request with no fault since the ReadySignal
    counts as one without a fault."""
    faults, stream, units, stall_seconds = read_capture(path)
    result = Recoveries([], 0, stall_seconds)
    since, asking = 0.0, False
    for when, kind, number in units:
        if kind in ("ready", "start", "ack"):
            since, asking = when, False
        elif kind == "request" and not asking:
            asking = True
            begin = since
            if number != 0:
                before = frame_start_before(stream, (number - 1) & 0xFF, when)
                if before is not None and before > begin:
                    begin = before
            # Else the last fault before that frame (one that held the
            # sender up: a "C" of noise makes it wait for the rest of a reply).
            cause = [t for t in faults if begin <= t <= when][:1] or [t for t in faults if since <= t < begin][-1:]
            if cause:
                result.delays.append(when - cause[0])
            else:
                result.without_fault += 1
    return result


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def fault_family(plan):
    word = plan.profile.name.split()[0]
    return word if word in ("ber", "drops", "noise", "stall") else "other"


def recovery_table(results):
    """Per line, all faults and then each kind: the fault-to-request times
    of every recovery, and for the unpaced lines the runs done within their
    clean time plus 10 s per recovery a fault caused (and the seconds the
    line stalled). Runs with a killed end or with --retries aside: the same
    plans with and without a change compare. A stall's request comes when
    the stall lets it, so those rows show the stalls' own lengths too."""
    rows = ["| Line | Faults | Recoveries | Fault to ResendRequest: median | p90 | max | Requests without a fault "
            "since the last ReadySignal | Runs with faults done within clean time + 10 s per fault |",
            "|---|---|---|---|---|---|---|---|"]
    for line in LINES:
        runs = [r for r in results if r.plan.line is line and r.recovery and not r.plan.profile.kill and
                not r.plan.retries]
        for family in ("all", "ber", "drops", "noise", "stall"):
            group = [r for r in runs if family == "all" or fault_family(r.plan) == family]
            delays = [d for r in group for d in r.recovery.delays]
            if family != "all" and not delays:
                continue
            faulted = [r for r in group if r.recovery.delays or r.recovery.without_fault or r.recovery.stall_seconds]
            within = [r for r in faulted if not r.hangs and r.seconds <= estimated_seconds(line, r.plan.sizes) +
                      10 * (len(r.recovery.delays) + r.recovery.without_fault) + r.recovery.stall_seconds]
            share = "%d of %d" % (len(within), len(faulted)) if line.rate == 0 else "-"
            times = ("%.2f s | %.2f s | %.2f s" % (statistics.median(delays), percentile(delays, 0.9), max(delays))
                     if delays else "- | - | -")
            rows.append("| %s | %s | %d | %s | %d | %s |" % (line.name, family, len(delays), times,
                                                          sum(r.recovery.without_fault for r in group), share))
    return rows


@dataclasses.dataclass
class KeptRun:
    """A run read back from its kept directory (--report)."""
    plan: Plan
    recovery: Recoveries
    seconds: float           # from the capture: the first end's open to the last close
    hangs: list


def capture_span(path):
    opened = closed = None
    try:
        with open(path) as f:
            for record in f:
                fields = record.split()
                if len(fields) == 3 and fields[1] == "ev":
                    if fields[2].endswith("-open") and opened is None:
                        opened = float(fields[0])
                    if fields[2].endswith("-close"):
                        closed = float(fields[0])
    except FileNotFoundError:
        pass
    return (closed - opened) if opened is not None and closed is not None else 0.0


def report(root, seed):
    """The recovery tables again from the kept runs of a soak (--keep)."""
    runs = []
    for name in sorted(os.listdir(root)):
        match = re.fullmatch(r"run(\d+)", name)
        capture = os.path.join(root, name, "line.cap")
        if not match or not os.path.exists(capture):
            continue
        plan = make_plan(seed, int(match.group(1)))
        runs.append(KeptRun(plan, recoveries(capture), capture_span(capture), []))
    print("\n".join(recovery_table(runs)))
    print("\n%d runs read from %s" % (len(runs), root))


# ---------------------------------------------------------------- reports


def reproduce_lines(tools, plan, work, limit):
    quote = lambda argv: " ".join(shlex.quote(a) for a in argv)
    send_dir, recv_dir = os.path.join(work, "send"), os.path.join(work, "recv")
    lines = [
        "# %s%s, line %s, files %s" % (plan.key, " --retries %d" % plan.retries if plan.retries else "", plan.line.name,
                                     ", ".join("%s (%d bytes, %s)" % (n, size, file_kind(plan, i))
                                               for i, (n, size) in enumerate(zip(plan.names, plan.sizes)))),
        "python3 %s --build %s %s --run %d" % (os.path.relpath(__file__, ROOT), os.path.dirname(tools.pcord),
                                               plan.origin, plan.index),
        quote(nullmodem_argv(tools, plan, work, limit)) + " &",
        "(cd %s && %s) &" % (shlex.quote(recv_dir), quote(pcord_argv(tools, plan, os.path.join(work, "lineB"), "R", []))),
        "(cd %s && %s)" % (shlex.quote(send_dir), quote(pcord_argv(tools, plan, os.path.join(work, "lineA"), "S", plan.names))),
    ]
    if plan.profile.kill:
        lines.append("# SIGKILL the %s %.2f s after the sender's start" % (plan.profile.kill, plan.kill_at))
    return lines


def write_repro(tools, plan, work, limit):
    with open(os.path.join(work, "repro.txt"), "w") as f:
        f.write("\n".join(reproduce_lines(tools, plan, work, limit)) + "\n")


def describe(result):
    ends = ", ".join("%s %s%s" % (e.role, "hung (killed at the limit)" if e.hung else
                                "killed by the soak" if e.killed else "exit %s" % e.code,
                                  " CRASHED (see %s.out)" % e.role if e.crashed else "")
                     for e in result.ends.values())
    lines = ["run %d (%s, %s): %s; %.1f s%s%s" % (
        result.plan.index, result.plan.key, result.plan.line.name, ends, result.seconds,
        "; " + result.note if result.note else "",
        "; lost with no fault on the line" if result.unexplained else "")]
    for f in result.files:
        if f.outcome != "delivered":
            lines.append("  %-12s %7d bytes %s, received %s: %s%s" % (
                f.name, f.size, f.kind, "none" if f.received < 0 else "%d" % f.received, f.outcome,
                " (" + "; ".join(f.claims) + ")" if f.claims else ""))
    return lines


def table(results):
    keys = [p.name + s for p in PROFILES + RETRIES_PROFILES for s in ("", " --local")]
    rows = ["| Profile | Runs | Files | Delivered | Failed visibly | Silently corrupted | Protocol-like delivered "
            "| Lost, no fault | Hangs (sender/receiver) | Crashes | Median run | Max run |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for key in keys + ["all"]:
        group = [r for r in results if key in ("all", r.plan.key)]
        if not group:
            continue
        times = [r.seconds for r in group]
        hangs = [h for r in group for h in r.hangs]
        cells = [key, len(group), sum(len(r.files) for r in group),
                 sum(r.count("delivered") for r in group), sum(r.count("failed visibly") for r in group),
                 sum(r.count("silently corrupted") for r in group),
                 "%d of %d" % (sum(1 for r in group for f in r.files if f.kind != "random" and
                                   f.outcome == "delivered"),
                               sum(1 for r in group for f in r.files if f.kind != "random")),
                 sum(1 for r in group if r.unexplained),
                 "%d (%d/%d)" % (len(hangs), hangs.count("sender"), hangs.count("receiver")),
                 sum(len(r.crashes) for r in group),
                 "%.1f s" % statistics.median(times), "%.1f s" % max(times)]
        if key == "all":
            cells = ["**%s**" % c for c in cells]
        rows.append("| " + " | ".join(str(c) for c in cells) + " |")
    return rows


def kind_table(results):
    """Random against protocol-like files, by line, in the runs with faults
    on the line (not clean, not a killed end)."""
    rows = ["| Line | Kind | Files | Delivered | Failed visibly | Silently corrupted |", "|---|---|---|---|---|---|"]
    faulted = [r for r in results if r.plan.faults]
    for line in LINES:
        for kind in ("random", "protocol-like"):
            files = [f for r in faulted if r.plan.line is line for f in r.files if f.kind == kind]
            if files:
                rows.append("| %s | %s | %d | %d | %d | %d |" % (
                    line.name, kind, len(files), sum(f.outcome == "delivered" for f in files),
                    sum(f.outcome == "failed visibly" for f in files),
                    sum(f.outcome == "silently corrupted" for f in files)))
    return rows


def claim_counts(results):
    counts = {}
    for r in results:
        for f in r.files:
            for c in f.claims if f.outcome == "silently corrupted" else []:
                counts[c] = counts.get(c, 0) + 1
    return counts


# ---------------------------------------------------------------- driver


@dataclasses.dataclass
class Tools:
    pcord: str
    nullmodem: str


def find_tools(build):
    """--build, else $PCORD_BIN as the tests have it, else build/ of this tree."""
    if build:
        pcord = os.path.join(build, "pcord")
    else:
        pcord = os.environ.get("PCORD_BIN") or os.path.join(ROOT, "build", "pcord")
    nullmodem = os.environ.get("NULLMODEM_BIN") or os.path.join(os.path.dirname(pcord), "nullmodem")
    for path in (pcord, nullmodem):
        if not os.access(path, os.X_OK):
            sys.exit("soak: %s not found; build first: bash tools/build.sh" % path)
    return Tools(os.path.abspath(pcord), os.path.abspath(nullmodem))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=100, help="number of runs (default 100)")
    parser.add_argument("--seed", type=int, default=1, help="seed of everything (default 1)")
    parser.add_argument("--run", type=int, action="append", help="only this run of the seed's sequence (kept)")
    parser.add_argument("--profile", action="append", choices=sorted(PROFILE_BY_NAME),
                        help="only the runs of this fault profile among the --runs")
    parser.add_argument("--jobs", "-j", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="runs at once (default: half the cores)")
    parser.add_argument("--limit", type=float, default=300, help="hard time limit per process, s (default 300)")
    parser.add_argument("--build", help="directory with pcord and nullmodem (default: $PCORD_BIN's, else build/)")
    parser.add_argument("--work", help="directory for the runs (default: a new one under /tmp)")
    parser.add_argument("--quick", action="store_true", help="the short fixed set of the normal tests")
    parser.add_argument("--keep", action="store_true", help="keep every run's directory")
    parser.add_argument("--report", metavar="DIR",
                        help="run nothing: the recovery tables of the kept runs of a soak of --seed in DIR")
    args = parser.parse_args()
    if args.quick:
        args.jobs = max(args.jobs, len(QUICK))
        args.limit = min(args.limit, 120)
    return args


def select_plans(args):
    if args.quick:
        plans = [p for p in quick_plans() if not args.run or p.index in args.run]
    else:
        plans = [make_plan(args.seed, i) for i in args.run or range(args.runs)]
        plans = [p for p in plans if not args.profile or p.profile.name in args.profile]
    for p in plans:
        p.origin = "--quick" if args.quick else "--seed %d" % args.seed
    # Runs that may take long go first, so the short ones fill in around them.
    plans.sort(key=lambda p: (not p.profile.kill and not p.faults, -estimated_seconds(p.line, p.sizes)))
    return plans


def main():
    args = parse_args()
    if args.report:
        report(args.report, args.seed)
        return 0
    tools = find_tools(args.build)
    plans = select_plans(args)
    root = args.work or tempfile.mkdtemp(prefix="pcord-soak-")
    os.makedirs(root, exist_ok=True)
    print("soak: %d runs, %d at once, limit %g s, in %s" % (len(plans), args.jobs, args.limit, root), flush=True)
    results, errors, lock, begun = [], [], threading.Lock(), time.monotonic()

    def one(plan):
        try:
            result = run_one(tools, plan, root, args.limit)
        except (OSError, RuntimeError) as error:
            with lock:
                errors.append(plan.index)
                print("run %d: the soak could not run it: %s" % (plan.index, error), flush=True)
            return None
        with lock:
            results.append(result)
            if result.keep:
                print("\n".join(describe(result)), flush=True)
                print("  kept %s; to reproduce (also in repro.txt):" % result.work)
                with open(os.path.join(result.work, "repro.txt")) as f:
                    print("".join("    " + line for line in f.readlines()[1:]), end="", flush=True)
            elif not (args.keep or args.run):
                shutil.rmtree(result.work, ignore_errors=True)
            if len(results) % 50 == 0:
                print("soak: %d/%d runs done, %.0f s" % (len(results), len(plans), time.monotonic() - begun), flush=True)
        return result

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for future in [pool.submit(one, p) for p in plans]:
            future.result()

    results.sort(key=lambda r: r.plan.index)
    if args.run:
        for r in (r for r in results if not r.keep):
            print("\n".join(describe(r) + reproduce_lines(tools, r.plan, r.work, args.limit)))
    print()
    print("\n".join(table(results)))
    print("\nFiles by kind in the runs with faults on the line:\n")
    print("\n".join(kind_table(results)))
    print("\nRecoveries, from the captures (runs with a killed end or --retries aside):\n")
    print("\n".join(recovery_table(results)))
    counts = claim_counts(results)
    if counts:
        print("\nclaims behind the silent corruptions: " +
              ", ".join("%s %d" % kv for kv in sorted(counts.items(), key=lambda kv: -kv[1])))
    print("\nsoak: %d runs, %d files in %.0f s" % (len(results), sum(len(r.files) for r in results),
                                                  time.monotonic() - begun))
    if not os.listdir(root):
        os.rmdir(root)
    bad = [r for r in results if r.keep]
    if bad:
        print("soak: %d runs with a silent corruption, a hang, a crash or a file lost with no fault on the line" % len(bad))
    if errors:
        print("soak: %d runs could not be run: %s" % (len(errors), " ".join(map(str, sorted(errors)))))
    return 1 if bad or errors else 0


if __name__ == "__main__":
    sys.exit(main())
