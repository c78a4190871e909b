"""What the guest beds share (uart_bed.py on x86-64, tests/boards on ARM):
the payload, Debian's packages fetched and unpacked into a cache, the
initramfs, one boot of a QEMU guest, the host's end of the line, and the
checks of what the guest printed on its console.

A bed describes its machine with a Guest (the QEMU program, the machine's
options, where the console and the line under test go) and its cases with
plans: {"case": what guest_init.sh runs, "args": pcord's options, ...}.
"""
import concurrent.futures
import fcntl
import hashlib
import os
import random
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
BOOT_LIMIT_S = 120  # one boot with its case, on a loaded machine


class Skip(Exception):
    pass


# --- the payload ------------------------------------------------------------

# The protocol's own byte groups: frame starts, notices, answers, HAIL,
# the abort, the sequences a receiver and a sender hunt for.
GROUPS = [bytes([0x01, 0x05, 0xFA]), bytes([0x02, 0x05, 0xAE]), bytes([0x04]), bytes([0x06, 0x05, 0x18]),
          b"C\x00\xff", bytes([0xAE]), bytes([0x05, 0x18]), bytes([0xFF]), bytes([0xAE, 0x04]),
          bytes([0x06, 0x00, 0xFF]), bytes([0x15])]


def payload(size, seed):
    """Every byte value, runs of 0xFF and HAIL, the protocol's groups, then
    groups and noise mixed, to `size` bytes."""
    rng = random.Random(seed)
    out = bytearray(range(256)) + b"\xff" * 300 + b"\xae" * 40 + b"".join(GROUPS) * 8
    while len(out) < size:
        if rng.random() < 0.5:
            out += rng.choice(GROUPS)
        else:
            out += rng.randbytes(rng.randrange(1, 64))
    return bytes(out[:size])


GUEST_FILE = "uartbed.bin"
GUEST_FILE_SIZE = 96 * 1024
HOST_FILE = "hostbed.bin"


def guest_file_bytes():
    return payload(GUEST_FILE_SIZE, 19)


# name: (guest case, pcord's options in the guest and on the host, extras)
#   send: the guest sends /data/uartbed.bin to the host; recv: the reverse.
def transfer_case(direction, rate_args, local=False):
    # Options come before the positional arguments.
    args = (["--local"] if local else []) + list(rate_args)
    return {"case": direction, "args": args}


# --- Debian's packages ----------------------------------------------------------

def locked(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    handle = open(path, "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def fetch_package(cache, package):
    """The package (NAME or NAME:ARCH) unpacked into cache/NAME (or
    cache/NAME_ARCH), fetched with apt-get download once; the caller holds
    the cache's lock."""
    target = os.path.join(cache, package.replace(":", "_"))
    if os.path.isdir(target):
        return target
    if not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
        raise Skip("no apt-get/dpkg-deb to fetch the guest's packages with")
    scratch = tempfile.mkdtemp(dir=cache)
    try:
        got = subprocess.run(["apt-get", "download", package], cwd=scratch, capture_output=True, text=True)
        debs = [d for d in os.listdir(scratch) if d.endswith(".deb")]
        if got.returncode != 0 or not debs:
            raise Skip(f"apt-get download {package} failed: {got.stderr.strip()[-200:]}")
        subprocess.run(["dpkg-deb", "-x", os.path.join(scratch, debs[0]), target + ".part"], check=True)
        os.rename(target + ".part", target)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return target


def fetch_kernel(cache, flavour, arch=None):
    """The unpacked package of Debian's current kernel of a flavour
    ("cloud-amd64", "arm64", ...; of another architecture with arch),
    fetched once; returns the unpacked package's root."""
    name = re.compile(r"linux-image-\d+\.\d+\.\d+-\d+-" + re.escape(flavour))
    unpacked = re.compile(name.pattern + (re.escape("_" + arch) if arch else ""))
    os.makedirs(cache, exist_ok=True)
    with locked(os.path.join(cache, "lock")):
        for entry in sorted(os.listdir(cache), reverse=True):
            if unpacked.fullmatch(entry):
                return os.path.join(cache, entry)
        if not shutil.which("apt-cache"):
            raise Skip("no apt-cache to find the guest kernel with")
        meta = "linux-image-" + flavour + (":" + arch if arch else "")
        depends = subprocess.run(["apt-cache", "depends", meta], capture_output=True, text=True)
        match = next((m for m in re.finditer(r"Depends:\s*([^\s:]+)", depends.stdout) if name.fullmatch(m.group(1))),
                     None)
        if not match:
            hint = f" (dpkg --add-architecture {arch}; apt-get update)" if arch else " (apt-get update?)"
            raise Skip(f"the package {meta} is not known to apt{hint}")
        return fetch_package(cache, match.group(1) + (":" + arch if arch else ""))


def kernel_image(root):
    boot = os.path.join(root, "boot")
    return os.path.join(boot, next(k for k in os.listdir(boot) if k.startswith("vmlinuz-")))


def kernel_modules(root):
    """The folder of the package's modules (lib/modules/VERSION/kernel), or None."""
    modules = os.path.join(root, "lib", "modules")
    versions = os.listdir(modules) if os.path.isdir(modules) else []
    return os.path.join(modules, versions[0], "kernel") if versions else None


def module_order(root, names):
    """The modules that `names` need, in the order of loading, as paths:
    the package ships no modules.dep (it is made when the package is
    installed), so depmod makes one in the unpacked tree first."""
    kernel = kernel_modules(root)
    if not kernel:
        raise Skip(f"{root} has no modules")
    version = os.path.basename(os.path.dirname(kernel))
    tools = {t: shutil.which(t) or shutil.which(t, path="/usr/sbin:/sbin") for t in ("depmod", "modprobe")}
    if not all(tools.values()):
        raise Skip("no depmod/modprobe (Debian: kmod)")
    if not os.path.exists(os.path.join(os.path.dirname(kernel), "modules.dep")):
        subprocess.run([tools["depmod"], "-b", root, version], check=True)
    order = []
    for name in names:
        shown = subprocess.run([tools["modprobe"], "-d", root, "-S", version, "--show-depends", name],
                               capture_output=True, text=True)
        if shown.returncode != 0:
            raise Skip(f"the kernel package has no module {name}: {shown.stderr.strip()}")
        for line in shown.stdout.splitlines():
            words = line.split()
            if words and words[0] == "insmod" and words[1] not in order:
                order.append(words[1])
    return order


# --- the initramfs ----------------------------------------------------------------

def cpio_entry(name, mode, data=b"", rdev=(0, 0), ino=[0]):
    ino[0] += 1
    name_bytes = name.encode() + b"\0"
    fields = [ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = header + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def stripped(path, strip="strip"):
    """The program without its debug information (a third of the size)."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "stripped")
        if shutil.which(strip) and subprocess.run([strip, "-o", out, path]).returncode == 0:
            return open(out, "rb").read()
    return open(path, "rb").read()


def static_busybox(path):
    if not os.path.exists(path):
        raise Skip(f"no {path} (Debian: busybox-static)")
    if b"ld-linux" in open(path, "rb").read(4096):
        raise Skip(f"{path} is not statically linked (Debian: busybox-static)")
    return path


def make_initramfs(image, busybox, pcord, probe, modules=(), strip="strip"):
    """The guest's root: busybox, pcord, uart_probe, guest_init.sh as /init,
    the file to send and the modules to load (numbered in their order);
    remade when a program in it is newer."""
    init = os.path.join(HERE, "guest_init.sh")
    for program in (pcord, probe):
        if not os.path.exists(program):
            raise Skip(f"{program} not built")
    with locked(os.path.join(os.path.dirname(image), "lock")):
        sources = [pcord, probe, init, busybox, __file__] + list(modules)
        if os.path.exists(image) and os.path.getmtime(image) >= max(os.path.getmtime(s) for s in sources):
            return image
        parts = []
        for directory in ("bin", "dev", "data", "proc", "sys", "tmp"):
            parts.append(cpio_entry(directory, 0o040755))
        parts.append(cpio_entry("dev/console", 0o020600, rdev=(5, 1)))
        parts.append(cpio_entry("init", 0o100755, open(init, "rb").read()))
        parts.append(cpio_entry("bin/busybox", 0o100755, open(busybox, "rb").read()))
        parts.append(cpio_entry("bin/sh", 0o120777, b"busybox"))
        parts.append(cpio_entry("bin/pcord", 0o100755, stripped(pcord, strip)))
        parts.append(cpio_entry("bin/uart_probe", 0o100755, stripped(probe, strip)))
        parts.append(cpio_entry("data/" + GUEST_FILE, 0o100644, guest_file_bytes()))
        if modules:
            parts.append(cpio_entry("modules", 0o040755))
            for number, module in enumerate(modules):
                with open(module, "rb") as f:
                    parts.append(cpio_entry(f"modules/{number:02}-{os.path.basename(module)}", 0o100644, f.read()))
        parts.append(cpio_entry("TRAILER!!!", 0))
        with open(image + ".part", "wb") as f:
            f.write(b"".join(parts))
        os.rename(image + ".part", image)
    return image


# --- one boot -----------------------------------------------------------------

# QEMU's FTDI adapter on an xHCI controller: the guest's ttyUSB0.
USB_LINE = ["-device", "qemu-xhci", "-chardev", "pty,id=usb0", "-device", "usb-serial,chardev=usb0"]


class Guest:
    """A machine for the cases: `qemu` and its `options` (machine, kernel,
    initramfs), the kernel's command line `append`, the `console`'s options
    (on QEMU's standard output), and `line(plan, backend)`: the options that
    wire the guest's `device` under test to a QEMU chardev ("pty", or the
    path of a tty); the USB adapter takes the line's place. `halts`:
    poweroff only halts the machine, and the bed ends QEMU itself."""

    def __init__(self, qemu, options, append, console, line, device, halts=False):
        self.qemu, self.options, self.append, self.console, self.line = qemu, options, append, console, line
        self.device, self.halts = device, halts


class Boot:
    """A running guest: its console lines and, for a pty line, the host pty."""

    def __init__(self, guest, plan):
        self.lines = []
        self.buffer = b""
        self.master = None
        self.guest = guest
        append = list(guest.append) + ["panic=-1", f"uart_case={plan['case']}", "uart_args=" + ",".join(plan["args"])]
        for key in ("drop", "restore", "seconds", "skip", "link"):
            if key in plan:
                append.append(f"uart_{key}={plan[key]}")
        backend = "pty"
        if plan.get("backend") == "tty":
            # The host end is ours; QEMU opens the pty's other side as a tty.
            self.master, slave = os.openpty()
            backend = os.ttyname(slave)
            os.close(slave)
        if plan.get("usb"):
            append.append("uart_device=/dev/ttyUSB0")
            line = USB_LINE
        else:
            append.append("uart_device=" + plan.get("device", guest.device))
            line = guest.line(plan, backend)
        command = [guest.qemu, "-accel", "tcg", "-nodefaults", "-no-reboot", "-display", "none", "-monitor", "none",
                   "-append", " ".join(append)] + guest.options + guest.console + line
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.args = plan["args"]

    def read_until(self, pattern, deadline):
        """Console lines until one matches (returned) or the guest ends."""
        seen = 0
        while True:
            for line in self.lines[seen:]:
                if re.search(pattern, line):
                    return line
            seen = len(self.lines)
            if not self.pump(deadline):
                return None

    def pump(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.process.stdout], [], [], left)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 65536)
        if not chunk:
            return False
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            self.lines.append(line.decode("latin-1").rstrip("\r"))
        return True

    def finish(self, deadline):
        if self.guest.halts:
            # Its last words, then QEMU is ended.
            deadline = min(deadline, time.monotonic() + 1)
        while self.pump(deadline):
            pass
        try:
            self.process.wait(timeout=0 if self.guest.halts else max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        if self.master is not None:
            os.close(self.master)

    def results(self, key):
        prefix = "UART " + key + " "
        return [line[len(prefix):] if line.startswith(prefix) else "" for line in self.lines
                if line == "UART " + key or line.startswith(prefix)]

    def result(self, key):
        found = self.results(key)
        return found[0] if found else None


class SlowReceiver(threading.Thread):
    """A receiver of nobody's making: answers the first HAIL with the
    request for block 0, then only reads, `rate` bytes a second."""

    def __init__(self, device, rate):
        super().__init__(daemon=True)
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.rate = rate
        self.received = 0
        self.stop = threading.Event()

    def run(self):
        asked = False
        while not self.stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, max(1, self.rate // 100))
            except OSError:
                return
            self.received += len(chunk)
            if not asked and 0xAE in chunk:
                os.write(self.fd, b"C\x00\xff")
                asked = True
            if asked:
                self.stop.wait(0.01)

    def close(self):
        self.stop.set()
        self.join(5)
        os.close(self.fd)


def host_pcord(build, args, mode, device, workdir, files=()):
    pcord = os.path.join(build, "pcord")
    # The host's end is a pty behind QEMU, whose UART does not pace: pcord
    # there would feed it at the real line's rate (64 KB at 2400 bit/s take
    # over 4 minutes). It goes unpaced, in the same mode; the line under
    # test is the guest's.
    args = ["-L4000000" if a == "-X" or a.startswith("-L") else a for a in args]
    command = [pcord, "--quiet"] + args + ["-P" + device, mode] + list(files)
    return subprocess.Popen(command, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


# --- checks -------------------------------------------------------------------

class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def check_settings(boot, local):
    """Raw 8N1 while pcord runs, RTS/CTS unless --local; put back exactly."""
    before, during, after = boot.result("stty-before"), boot.result("stty-during"), boot.result("stty-after")
    expect(before and after, "no stty readings on the console")
    expect(before == after, f"line not restored: before {before}, after {after}")
    if during is None:
        return
    rates = [a[2:] for a in boot.args if a.startswith("-L")] or [a[2:] for a in boot.args if a.startswith("-B")]
    expect(boot.result("rate") == rates[0], f"the line ran at {boot.result('rate')} bit/s, not {rates[0]}")
    flags = set(during.replace(";", " ").split())
    for flag in ("cs8", "-parenb", "-cstopb", "-icanon", "-echo", "-isig", "-opost", "-ixon", "-ixoff", "-icrnl",
                 "-iexten", "cread"):
        expect(flag in flags, f"{flag} not set while pcord runs: {during}")
    expect(("crtscts" in flags) == (not local), f"crtscts {'on' if local else 'off'} with local={local}")
    # DCD is read by pcord (TIOCMGET), never acted on by the kernel: a drop
    # must not hang the descriptor up before the settings are put back.
    expect("clocal" in flags, f"clocal off while pcord runs: {during}")


def run_case(build, name, plan, guest):
    """One boot running one case; 0 passed, 1 failed (with the console's
    last lines)."""
    deadline = time.monotonic() + BOOT_LIMIT_S
    local = "--local" in plan["args"]
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="pcord-uart-") as work:
        boot = Boot(guest, plan)
        host = slow = held = None
        host_out = host_err = b""
        try:
            host_file = None
            if plan.get("backend") != "tty":
                redirected = boot.read_until(r"char device redirected to (\S+)", deadline)
                expect(redirected, "QEMU did not say where the guest's line went")
                device = re.search(r"redirected to (\S+)", redirected).group(1)
                if plan["case"] in ("nocarrier", "ports"):
                    # Held open, or QEMU drops what the guest sends and
                    # leaves its USB adapter unplugged.
                    held = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                elif plan["case"] == "outq":
                    slow = SlowReceiver(device, OUTQ_READ_RATE)
                    slow.start()
                elif plan["case"] == "send":
                    host = host_pcord(build, plan["args"], "R", device, work)
                else:
                    if plan.get("host_after"):
                        expect(boot.read_until(plan["host_after"], deadline), "the guest did not get that far")
                    host_file = os.path.join(work, HOST_FILE)
                    # The guest takes some 650 KB/s from the unpaced host:
                    # a drop mid-file needs more than it can take in the
                    # 1.5 s before it (256 KiB, seen once, were all in by then).
                    with open(host_file, "wb") as f:
                        f.write(payload(4 << 20 if plan["case"] == "drop" and not local else 64 * 1024, 7))
                    host = host_pcord(build, plan["args"], "S", device, work, [HOST_FILE])
            expect(boot.read_until(r"^UART end", deadline), "the guest did not finish its case")
            boot.finish(deadline)
            if slow:
                slow.close()
            if held is not None:
                os.close(held)
            host_code = None
            if host:
                if plan["case"] == "drop" and not local:
                    # The guest has gone; the host has nobody to finish with.
                    host.terminate()
                try:
                    host_out, host_err = host.communicate(timeout=max(5, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    host.kill()
                    host_out, host_err = host.communicate()
                host_code = host.returncode
            check_case(plan, boot, local, work, host_file, host_code, host_err)
        except Failed as failure:
            if host:
                print(f"host pcord: exit {host.returncode}, stderr:", host_err.decode(errors="replace")[-2000:])
            if boot.process.poll() is None:
                os.killpg(boot.process.pid, signal.SIGKILL)
            if host and host.poll() is None:
                host.kill()
            print("\n".join(boot.lines[-80:]))
            print(f"FAILED {name}: {failure}")
            return 1
    print("\n".join(line for line in boot.lines if line.startswith("UART ")))
    print(f"passed {name} in {time.monotonic() - started:.1f} s")
    return 0


def check_case(plan, boot, local, work, host_file, host_code, host_err):
    guest_code = boot.result("exit")
    if plan["case"] == "send":
        expect(guest_code == "0", f"guest pcord ended with {guest_code}")
        expect(host_code == 0, f"host pcord ended with {host_code}: {host_err.decode(errors='replace')}")
        got = os.path.join(work, GUEST_FILE)
        expect(os.path.exists(got), "nothing arrived on the host")
        expect(open(got, "rb").read() == guest_file_bytes(), "the host's copy differs")
        check_settings(boot, local)
    if plan["case"] == "recv":
        expect(guest_code == "0", f"guest pcord ended with {guest_code}")
        expect(host_code == 0, f"host pcord ended with {host_code}: {host_err.decode(errors='replace')}")
        want = hashlib.sha256(open(host_file, "rb").read()).hexdigest()
        sums = boot.results("sha256")
        expect(sums == [f"{want}  /tmp/work/{HOST_FILE}"], f"the guest's copy: {sums}, want {want}")
        check_settings(boot, local)
    if plan["case"] == "drop":
        expect(boot.result("alive-before") == "yes", "pcord had ended before DCD went down")
        mcr = boot.result("mcr-drop")
        expect(mcr == "mcr 0x13", f"the loopback did not take: {mcr}")
        if local:
            expect(boot.result("alive-after") == "yes", "--local: pcord ended at the carrier drop")
            expect(guest_code == "0", f"--local: guest pcord ended with {guest_code}")
            want = hashlib.sha256(open(host_file, "rb").read()).hexdigest()
            expect(boot.results("sha256") == [f"{want}  /tmp/work/{HOST_FILE}"],
                   f"--local: the guest's copy: {boot.results('sha256')}")
        else:
            expect(boot.result("alive-after") == "no", "pcord still ran a second after DCD went down")
            expect(guest_code == "1", f"guest pcord ended with {guest_code} after the carrier drop")
        before, after = boot.result("stty-before"), boot.result("stty-after")
        expect(before == after, f"line not restored after the drop: {before} / {after}")
    if plan["case"] == "nocarrier":
        expect(guest_code == "1", f"guest pcord ended with {guest_code} without carrier")
        err = boot.results("stderr")
        expect(any("no carrier on the line; a three-wire line needs --local" in e for e in err),
               f"no reason given on standard error: {err}")
        expect(boot.results("stdout") == [], f"standard output: {boot.results('stdout')}")
        before, after = boot.result("stty-before"), boot.result("stty-after")
        expect(before == after, f"line not restored: {before} / {after}")
    if plan["case"] == "ports":
        expect(guest_code == "0", f"pcord --list-ports ended with {guest_code}")
        expect(boot.results("stdout") == plan["ports"], f"--list-ports: {boot.results('stdout')}, want {plan['ports']}")
    if plan["case"] == "outq":
        found = boot.result("outq")
        expect(found, "no queue samples")
        m = re.match(r"largest (\d+) busy (\d+) samples (\d+)", found)
        largest, busy, samples = int(m.group(1)), int(m.group(2)), int(m.group(3))
        limit = int(OUTQ_READ_RATE * OUTQ_BOUND_S)
        print(f"driver queue: largest {largest} bytes = {largest * 1000 / OUTQ_READ_RATE:.0f} ms "
              f"of a line draining {OUTQ_READ_RATE} bytes/s (50 ms and one write: {limit} bytes); "
              f"not empty in {busy} of {samples} looks (one a millisecond while the guest runs); "
              f"transmit FIFO {boot.result('fifo') or '?'} bytes")
        if plan.get("drain", "queue") == "queue":
            # Once the host pty is full the line drains at the stand-in's
            # pace, and what pcord queues waits in the driver, where
            # TIOCOUTQ sees it.
            expect(busy > samples // 2, f"the driver's queue was mostly empty, the line not held back: {found}")
        # "blocking": the UART's model hands each byte to the host end and
        # holds the whole guest until it is taken (QEMU's PL011 and its USB
        # adapter), so the bytes wait in QEMU, not in the driver, and the
        # guest runs only while the stand-in reads.
        # The drain here comes in bursts of about 1 KB (the host pty's
        # throttling), which empty the driver's queue at once; the bound is
        # checked when asked for (--strict, as its CTest runs it).
        if STRICT:
            expect(largest <= limit, f"the driver's queue held {largest} bytes, over {limit}: {found}")
        expect(guest_code == "1", f"guest pcord ended with {guest_code} by SIGTERM")
        before, after = boot.result("stty-before"), boot.result("stty-after")
        expect(before == after, f"line not restored: {before} / {after}")


# The stand-in's read rate, and the queue allowed: 50 ms of line time and as
# much again for a write that the look before it allowed.
OUTQ_READ_RATE = 4800
OUTQ_BOUND_S = 0.1
STRICT = False


def main(parser, cases, guest_for, warm_up):
    """The beds' command line: --list, one case, or --all (four at a time).
    guest_for(build, plan) gives a case's Guest (or raises Skip); warm_up
    fetches and builds what every case needs, once, before --all."""
    parser.add_argument("--build", required=True)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--strict", action="store_true", help="output_queue: hold the 50 ms bound")
    parser.add_argument("case", nargs="?")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    global STRICT
    STRICT = options.strict
    if options.list:
        print("\n".join(cases))
        return 0
    try:
        if options.all:
            warm_up(build)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                codes = list(pool.map(lambda c: run_case(build, c, cases[c], guest_for(build, cases[c])), cases))
            return max(codes)
        if options.case not in cases:
            parser.error(f"unknown case {options.case}; --list shows them")
        return run_case(build, options.case, cases[options.case], guest_for(build, cases[options.case]))
    except Skip as reason:
        print(f"Skipped: {reason}")
        return SKIP
