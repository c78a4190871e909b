#!/usr/bin/env python3
"""pcord on the kernel's own serial driver: a small Linux guest in QEMU
(TCG) whose ttyS1, a 16550A under the kernel's 8250 driver, is wired to a
pty on the host. One case per boot: pcord in the guest against pcord on the
host, checked from what the guest prints on its console (ttyS0).

usage: uart_bed.py --build BUILD_DIR CASE     run one case (exit 0, 1, or 77 skipped)
       uart_bed.py --build BUILD_DIR --strict output_queue
                                              the same, holding the driver's queue to 50 ms
       uart_bed.py --build BUILD_DIR --list   the cases
       uart_bed.py --build BUILD_DIR --all    every case, four at a time

The guest kernel is Debian's cloud kernel (apt-get download, unpacked with
dpkg-deb), kept in ~/.cache/pcord-uart (PCORD_UART_CACHE) between runs; the
initramfs (busybox, a static pcord, uart_probe, the case script) is made in
BUILD_DIR/uart. Exit code 77 (skipped, with the reason) where QEMU or the
kernel package cannot be had.
"""
import argparse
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
import sys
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


# --- cases --------------------------------------------------------------------

# name: (guest case, pcord's options in the guest and on the host, extras)
#   send: the guest sends /data/uartbed.bin to the host; recv: the reverse.
def transfer_case(direction, rate_args, local=False):
    # Options come before the positional arguments.
    args = (["--local"] if local else []) + list(rate_args)
    return {"case": direction, "args": args}


CASES = {
    "send_2400": transfer_case("send", ["-X", "-B2400"]),
    "recv_2400": transfer_case("recv", ["-X", "-B2400"]),
    "send_19200": transfer_case("send", ["-X", "-B19200"]),
    "recv_19200": transfer_case("recv", ["-X", "-B19200"]),
    "send_115200": transfer_case("send", ["-L115200", "-B19200"]),
    "recv_115200": transfer_case("recv", ["-L115200", "-B19200"]),
    "send_12345": transfer_case("send", ["-L12345", "-B9600"]),
    "recv_12345": transfer_case("recv", ["-L12345", "-B9600"]),
    "recv_19200_local": transfer_case("recv", ["-X", "-B19200"], local=True),
    # The same on QEMU's USB serial adapter (an FTDI chip) under ftdi_sio.
    "usb_send_19200": dict(transfer_case("send", ["-X", "-B19200"]), usb=True),
    "usb_recv_19200": dict(transfer_case("recv", ["-X", "-B19200"]), usb=True),
    "usb_send_12345": dict(transfer_case("send", ["-L12345", "-B9600"]), usb=True),
    "usb_recv_115200_local": dict(transfer_case("recv", ["-L115200", "-B19200"], local=True), usb=True),
    # DCD down in the middle of a receive: the guest's pcord ends with 1 and
    # puts the line back; with --local it carries on and finishes.
    "carrier_drop": {"case": "drop", "args": ["-X", "-B2400"], "drop": 1.5},
    # The loopback also turns the guest's output back into its own input,
    # so here DCD goes down while the receiver waits for the host, which
    # starts to send once the UART is back to normal.
    "carrier_drop_local": {"case": "drop", "args": ["--local", "-X", "-B2400"], "drop": 1.5, "restore": 1,
                           "host_after": "^UART mcr-restore"},
    # QEMU's tty backend on a host pty shows every modem line low.
    "no_carrier": {"case": "nocarrier", "args": ["-X", "-B19200"], "backend": "tty"},
    # What the driver's queue (TIOCOUTQ) holds while the guest sends into a
    # host end that takes 4800 bytes a second (a stand-in receiver that
    # asks for block 0 and then only reads).
    "output_queue": {"case": "outq", "args": ["-X", "-B19200"], "seconds": 6, "skip": 3},
}


# --- the guest ----------------------------------------------------------------

def cache_dir():
    return os.environ.get("PCORD_UART_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "pcord-uart")


def locked(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    handle = open(path, "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    return handle


def fetch_kernel(flavour):
    """The unpacked package of Debian's current kernel of a flavour
    ("cloud-amd64": the 8250 driver built in; "amd64": USB and ftdi_sio as
    modules), fetched once; returns the vmlinuz and the modules' folder."""
    cache = cache_dir()
    name = re.compile(r"linux-image-\d+\.\d+\.\d+-\d+-" + re.escape(flavour))
    with locked(os.path.join(cache, "lock")):
        for entry in sorted(os.listdir(cache), reverse=True):
            if name.fullmatch(entry):
                return unpacked_kernel(os.path.join(cache, entry))
        if not shutil.which("apt-cache") or not shutil.which("apt-get") or not shutil.which("dpkg-deb"):
            raise Skip("no apt-get/dpkg-deb to fetch the guest kernel with")
        meta = "linux-image-" + flavour
        depends = subprocess.run(["apt-cache", "depends", meta], capture_output=True, text=True)
        match = next((m for m in re.finditer(r"Depends:\s*(\S+)", depends.stdout) if name.fullmatch(m.group(1))),
                     None)
        if not match:
            raise Skip(f"the package {meta} is not known to apt (apt-get update?)")
        package = match.group(1)
        scratch = tempfile.mkdtemp(dir=cache)
        try:
            got = subprocess.run(["apt-get", "download", package], cwd=scratch, capture_output=True, text=True)
            debs = [d for d in os.listdir(scratch) if d.endswith(".deb")]
            if got.returncode != 0 or not debs:
                raise Skip(f"apt-get download {package} failed: {got.stderr.strip()[-200:]}")
            target = os.path.join(cache, package)
            subprocess.run(["dpkg-deb", "-x", os.path.join(scratch, debs[0]), target + ".part"], check=True)
            os.rename(target + ".part", target)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        return unpacked_kernel(target)


def unpacked_kernel(root):
    boot = os.path.join(root, "boot")
    kernel = os.path.join(boot, next(k for k in os.listdir(boot) if k.startswith("vmlinuz-")))
    modules = os.path.join(root, "lib", "modules")
    versions = os.listdir(modules) if os.path.isdir(modules) else []
    return kernel, os.path.join(modules, versions[0], "kernel") if versions else None


# What ftdi_sio needs, in the order of loading (the package has no
# modules.dep: that is made when it is installed).
USB_MODULES = ["drivers/usb/common/usb-common.ko", "drivers/usb/core/usbcore.ko", "drivers/usb/host/xhci-hcd.ko",
               "drivers/usb/host/xhci-pci.ko", "drivers/usb/serial/usbserial.ko", "drivers/usb/serial/ftdi_sio.ko"]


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


def stripped(path):
    """The program without its debug information (a third of the size)."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    if shutil.which("strip") and subprocess.run(["strip", "-o", out.name, path]).returncode == 0:
        data = open(out.name, "rb").read()
    else:
        data = open(path, "rb").read()
    os.unlink(out.name)
    return data


def make_initramfs(build, modules=None):
    """BUILD_DIR/uart/initramfs.cpio (with the USB modules: initramfs-usb.cpio),
    remade when a program in it is newer."""
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox):
        raise Skip("no busybox (Debian: busybox-static)")
    if b"ld-linux" in open(busybox, "rb").read(4096):
        raise Skip(f"{busybox} is not statically linked (Debian: busybox-static)")
    pcord = os.path.join(build, "tests", "uart", "pcord_static")
    probe = os.path.join(build, "tests", "uart", "uart_probe")
    init = os.path.join(HERE, "guest_init.sh")
    for program in (pcord, probe):
        if not os.path.exists(program):
            raise Skip(f"{program} not built")
    out_dir = os.path.join(build, "uart")
    image = os.path.join(out_dir, "initramfs-usb.cpio" if modules else "initramfs.cpio")
    with locked(os.path.join(out_dir, "lock")):
        sources = [pcord, probe, init, busybox, __file__]
        if os.path.exists(image) and os.path.getmtime(image) >= max(os.path.getmtime(s) for s in sources):
            return image
        parts = []
        for directory in ("bin", "dev", "data", "proc", "sys", "tmp"):
            parts.append(cpio_entry(directory, 0o040755))
        parts.append(cpio_entry("dev/console", 0o020600, rdev=(5, 1)))
        parts.append(cpio_entry("init", 0o100755, open(init, "rb").read()))
        parts.append(cpio_entry("bin/busybox", 0o100755, open(busybox, "rb").read()))
        parts.append(cpio_entry("bin/sh", 0o120777, b"busybox"))
        parts.append(cpio_entry("bin/pcord", 0o100755, stripped(pcord)))
        parts.append(cpio_entry("bin/uart_probe", 0o100755, stripped(probe)))
        parts.append(cpio_entry("data/" + GUEST_FILE, 0o100644, guest_file_bytes()))
        if modules:
            parts.append(cpio_entry("modules", 0o040755))
            for number, module in enumerate(USB_MODULES):
                with open(os.path.join(modules, module), "rb") as f:
                    parts.append(cpio_entry(f"modules/{number}-{os.path.basename(module)}", 0o100644, f.read()))
        parts.append(cpio_entry("TRAILER!!!", 0))
        with open(image + ".part", "wb") as f:
            f.write(b"".join(parts))
        os.rename(image + ".part", image)
    return image


def prepare(build, usb=False):
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise Skip("no qemu-system-x86_64 (Debian: qemu-system-x86)")
    if usb:
        kernel, modules = fetch_kernel("amd64")
        for module in USB_MODULES:
            if not modules or not os.path.exists(os.path.join(modules, module)):
                raise Skip(f"the kernel package has no {module}")
        return qemu, kernel, make_initramfs(build, modules)
    kernel, _ = fetch_kernel("cloud-amd64")
    return qemu, kernel, make_initramfs(build)


# --- one boot -----------------------------------------------------------------

class Boot:
    """A running guest: its console lines and, for a pty line, the host pty."""

    def __init__(self, qemu, kernel, initramfs, case, name):
        self.lines = []
        self.buffer = b""
        self.host_pty = None
        self.master = None
        plan = CASES[case]
        append = ["console=ttyS0", "quiet", "panic=-1", f"uart_case={plan['case']}",
                  "uart_args=" + ",".join(plan["args"])]
        for key in ("drop", "restore", "seconds", "skip"):
            if key in plan:
                append.append(f"uart_{key}={plan[key]}")
        line = ["-serial", "pty"]
        if plan.get("usb"):
            # QEMU's FTDI adapter on an xHCI controller: the guest's ttyUSB0.
            append.append("uart_device=/dev/ttyUSB0")
            line = ["-device", "qemu-xhci", "-chardev", "pty,id=usb0", "-device", "usb-serial,chardev=usb0"]
        if plan.get("backend") == "tty":
            # The host end is ours; QEMU opens the pty's other side as a tty.
            self.master, slave = os.openpty()
            line = ["-serial", os.ttyname(slave)]
            os.close(slave)
        command = [qemu, "-accel", "tcg", "-m", "256", "-nodefaults", "-no-reboot", "-display", "none",
                   "-monitor", "none", "-kernel", kernel, "-initrd", initramfs, "-append", " ".join(append),
                   "-serial", "stdio"] + line
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.name = name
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
        while self.pump(deadline):
            pass
        try:
            self.process.wait(timeout=max(1, deadline - time.monotonic()))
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


def run_case(build, name):
    plan = CASES[name]
    qemu, kernel, initramfs = prepare(build, plan.get("usb", False))
    deadline = time.monotonic() + BOOT_LIMIT_S
    local = "--local" in plan["args"]
    with tempfile.TemporaryDirectory(prefix="pcord-uart-") as work:
        boot = Boot(qemu, kernel, initramfs, name, name)
        host = slow = None
        host_out = host_err = b""
        try:
            host_file = None
            if plan.get("backend") != "tty":
                redirected = boot.read_until(r"char device redirected to (\S+)", deadline)
                expect(redirected, "QEMU did not say where the guest's ttyS1 went")
                device = re.search(r"redirected to (\S+)", redirected).group(1)
                if plan["case"] == "outq":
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
            check_case(name, plan, boot, local, work, host_file, host_code, host_err)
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
    print(f"passed {name}")
    return 0


def check_case(name, plan, boot, local, work, host_file, host_code, host_err):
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
    if plan["case"] == "outq":
        found = boot.result("outq")
        expect(found, "no queue samples")
        m = re.match(r"largest (\d+) busy (\d+) samples (\d+)", found)
        largest, busy, samples = int(m.group(1)), int(m.group(2)), int(m.group(3))
        # Once the host pty is full the line drains at the stand-in's pace,
        # and what pcord queues waits in the driver, where TIOCOUTQ sees it.
        expect(busy > samples // 2, f"the driver's queue was mostly empty, the line not held back: {found}")
        limit = int(OUTQ_READ_RATE * OUTQ_BOUND_S)
        print(f"driver queue: largest {largest} bytes = {largest * 1000 / OUTQ_READ_RATE:.0f} ms "
              f"of a line draining {OUTQ_READ_RATE} bytes/s (50 ms and one write: {limit} bytes); "
              f"not empty in {busy} of {samples} looks")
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


def main():
    parser = argparse.ArgumentParser()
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
        print("\n".join(CASES))
        return 0
    try:
        if options.all:
            prepare(build)
            prepare(build, usb=True)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                codes = list(pool.map(lambda c: run_case(build, c), CASES))
            return max(codes)
        if options.case not in CASES:
            parser.error(f"unknown case {options.case}; --list shows them")
        return run_case(build, options.case)
    except Skip as reason:
        print(f"Skipped: {reason}")
        return SKIP


if __name__ == "__main__":
    sys.exit(main())
