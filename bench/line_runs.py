"""One batch over the virtual null-modem, for the benches: pcord to pcord, or
lrzsz's sz to rz, with the cable's faults, timed alike.

Both programs are timed to the moment the receiver's copy of the last file
is complete and byte-identical (watched every 20 ms), not to their exits:
sz's closing "OO" is lost on a pty and rz then waits 30 s for it, and pcord
pauses 2 s before its batch end. The exits are still waited for and
reported; an end still running at the limit (or, with a grace, that many
seconds after the copies were complete) is killed and its exit is None.
"""
import dataclasses
import os
import random
import shutil
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_dir():
    return os.environ.get("PCORD_BUILD", os.path.join(ROOT, "build"))


def tool(name):
    path = os.path.join(build_dir(), name)
    if not os.access(path, os.X_OK):
        raise SystemExit("%s not found; build first (bash tools/build.sh) or set PCORD_BUILD" % path)
    return path


@dataclasses.dataclass
class Batch:
    sender: int = None          # exit codes; None: killed at the limit
    receiver: int = None
    delivered: list = None      # per file: byte-identical at the end
    complete_at: float = None   # seconds from the sender's start to the last copy complete
    ended_at: float = 0.0       # seconds until both ends had ended
    faults: str = ""            # the null-modem's counts line


def text_bytes(rng, size):
    """Printable bytes: nothing in them looks like the protocol."""
    return bytes(rng.randrange(0x20, 0x7F) for _ in range(size))


def write_files(directory, files):
    """files: (name, bytes) pairs."""
    os.makedirs(directory, exist_ok=True)
    for name, data in files:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


class Cable:
    def __init__(self, work, rate, options, limit):
        self.work = work
        self.a, self.b = os.path.join(work, "A"), os.path.join(work, "B")
        self.err = open(os.path.join(work, "nullmodem.err"), "wb")
        self.proc = subprocess.Popen([tool("nullmodem"), "--rate", str(rate), "--link-a", self.a, "--link-b", self.b,
                                      "--max-seconds", str(limit + 60), "--capture",
                                      os.path.join(work, "line.cap")] + list(options),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the null-modem did not start in " + work)
            time.sleep(0.01)

    def close(self):
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()
        self.err.close()
        with open(os.path.join(self.work, "nullmodem.err")) as f:
            return f.read().strip()


def same(path, data):
    try:
        if os.path.getsize(path) != len(data):
            return False
        with open(path, "rb") as f:
            return f.read() == data
    except OSError:
        return False


def run_batch(work, rate, cable_options, files, receiver_argv, sender_argv, limit, stdio, grace=None):
    """Runs one batch in work/ (send/, recv/): the receiver first, the sender
    0.2 s later. stdio: the ends talk on their standard input and output
    (sz, rz) instead of opening the line themselves (pcord's -P)."""
    send, recv = os.path.join(work, "send"), os.path.join(work, "recv")
    write_files(send, files)
    os.makedirs(recv, exist_ok=True)
    cable = Cable(work, rate, cable_options, limit)
    opened = []

    def start(argv, cwd, line, role):
        out = open(os.path.join(work, role + ".out"), "wb")
        opened.append(out)
        if stdio:
            fd = os.open(line, os.O_RDWR | os.O_NOCTTY)
            proc = subprocess.Popen(argv, cwd=cwd, stdin=fd, stdout=fd, stderr=out)
            os.close(fd)
        else:
            with open(os.devnull, "rb") as null:
                proc = subprocess.Popen(argv, cwd=cwd, stdin=null, stdout=out, stderr=subprocess.STDOUT)
        return proc

    result = Batch()
    try:
        receiver = start(receiver_argv, recv, cable.b, "receiver")
        time.sleep(0.2)
        begun = time.monotonic()
        sender = start(sender_argv, send, cable.a, "sender")
        ends = [sender, receiver]
        while any(p.poll() is None for p in ends) and time.monotonic() - begun < limit:
            if result.complete_at is None and all(same(os.path.join(recv, n), d) for n, d in files):
                result.complete_at = time.monotonic() - begun
                if grace is not None:
                    limit = min(limit, result.complete_at + grace)
            time.sleep(0.02)
        for p in ends:
            if p.poll() is None:
                p.kill()
                p.wait()
        result.ended_at = time.monotonic() - begun
        result.sender = sender.returncode if sender.returncode >= 0 else None
        result.receiver = receiver.returncode if receiver.returncode >= 0 else None
    finally:
        for f in opened:
            f.close()
        result.faults = cable.close()
    result.delivered = [same(os.path.join(recv, n), d) for n, d in files]
    if result.complete_at is None and all(result.delivered):
        result.complete_at = result.ended_at
    return result


def pcord_batch(work, rate, cable_options, files, port_rate, speed, limit, grace=None, receiver_options=()):
    """pcord to pcord: port_rate is pcord's first argument (-X, -L19200...);
    receiver_options go ahead of the receiver's (--retries 20...)."""
    pcord = tool("pcord")
    receiver = [pcord] + list(receiver_options) + [port_rate, "-B%d" % speed, "-P" + os.path.join(work, "B"), "R"]
    sender = [pcord, port_rate, "-B%d" % speed, "-P" + os.path.join(work, "A"), "S"] + [n for n, _ in files]
    return run_batch(work, rate, cable_options, files, receiver, sender, limit, stdio=False, grace=grace)


def zmodem_batch(work, rate, cable_options, files, limit, window=2048, grace=None):
    """lrzsz's sz -b -w WINDOW to rz -b over the same cable."""
    for program in ("sz", "rz"):
        if not shutil.which(program):
            raise SystemExit("%s not installed (lrzsz; tools/setup.sh installs it)" % program)
    receiver = ["rz", "-b", "-q", "-y"]
    sender = ["sz", "-b", "-q", "-w", str(window)] + [n for n, _ in files]
    return run_batch(work, rate, cable_options, files, receiver, sender, limit, stdio=True, grace=grace)


def seeded_files(seed, sizes, make=None):
    rng = random.Random(seed)
    make = make or (lambda size: rng.randbytes(size))
    return [("f%d.bin" % i, make(size)) for i, size in enumerate(sizes)]
