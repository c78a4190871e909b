#!/usr/bin/env python3
"""pcord on the ARM boards' serial drivers: the UART bed (tests/uart) on
QEMU's ARM machines under TCG, with Debian's ARM kernels.

  arm64_*  qemu-system-aarch64 -M virt -cpu cortex-a53, Debian's arm64
           kernel: the PL011 (uart-pl011, ttyAMA0, the driver of a Pi's main
           UART) on a host pty, the console on virtio (hvc0), so that the
           PL011 carries only the test line; usb_*: QEMU's FTDI adapter on
           qemu-xhci under ftdi_sio
  armhf_*  qemu-system-arm -M virt -cpu cortex-a15, the armmp-lpae kernel
  pi3_*    qemu-system-aarch64 -M raspi3b, Debian's arm64 kernel and its
           Pi 3 device tree without the Bluetooth node under the PL011: the
           Pi's own PL011 (ttyAMA0) with the console on the mini UART, and
           with PCORD_BOARDS_MINI=1 the mini UART (8250 bcm2835aux, ttyS1)
           with the console on the PL011

usage: boards_bed.py --build BUILD_DIR CASE     run one case (exit 0, 1, or 77 skipped)
       boards_bed.py --build BUILD_DIR --list   the cases
       boards_bed.py --build BUILD_DIR --all    every case, four at a time
       boards_bed.py --build BUILD_DIR --strict arm64_output_queue
                                                holding the driver's queue to 50 ms

The guest's pcord is the static cross build of tools/cross.sh, made in
BUILD_DIR/boards/ARCH on first use; uart_probe is compiled beside it. The
kernels and busybox-static of each architecture are Debian's (apt-get
download; `dpkg --add-architecture arm64 armhf` and apt-get update first,
as tools/setup.sh boards does), unpacked once into ~/.cache/pcord-boards
(PCORD_BOARDS_CACHE). The host's end is the native pcord of BUILD_DIR.
Exit code 77 (skipped, with the reason) where QEMU, a cross compiler, or a
package cannot be had.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "uart"))

from guest_bed import Guest, Skip, fetch_kernel, fetch_package, kernel_image, locked, make_initramfs  # noqa: E402
from guest_bed import main as bed_main  # noqa: E402
from guest_bed import module_order, static_busybox, transfer_case  # noqa: E402

# The PL011 in QEMU shows no carrier (only RTS and DTR go anywhere): every
# transfer on it needs --local. QEMU's FTDI adapter shows DCD on.
TRANSFERS = {
    "send_2400": transfer_case("send", ["-X", "-B2400"], local=True),
    "recv_2400": transfer_case("recv", ["-X", "-B2400"], local=True),
    "send_19200": transfer_case("send", ["-X", "-B19200"], local=True),
    "recv_19200": transfer_case("recv", ["-X", "-B19200"], local=True),
    "send_115200": transfer_case("send", ["-L115200", "-B19200"], local=True),
    "recv_115200": transfer_case("recv", ["-L115200", "-B19200"], local=True),
}
# Without --local the PL011's missing carrier ends the run with the reason.
NO_CARRIER = {"case": "nocarrier", "args": ["-X", "-B19200"]}
# What the driver's queue holds against a host end taking 4800 bytes a
# second. QEMU's PL011 and its USB adapter write each byte through to the
# host end and hold the guest until it is taken: the driver's queue stays
# empty there, and the guest runs only as fast as the stand-in reads.
OUTPUT_QUEUE = {"case": "outq", "args": ["--local", "-X", "-B19200"], "seconds": 6, "skip": 3, "drain": "blocking"}
USB = {
    "usb_send_19200": dict(transfer_case("send", ["-X", "-B19200"]), usb=True),
    "usb_recv_115200": dict(transfer_case("recv", ["-L115200", "-B19200"]), usb=True),
    "usb_output_queue": dict(OUTPUT_QUEUE, args=["-X", "-B19200"], usb=True),
}
# --list-ports with a Pi's /dev/serial0 made as its udev rules would; the
# 8250's placeholders (ttyS0 to ttyS3, no UART behind them) are left out.
VIRT_PORTS = {"case": "ports", "args": [], "link": "serial0:ttyAMA0", "usb": True,
              "ports": ["/dev/serial0 -> /dev/ttyAMA0", "/dev/ttyAMA0", "/dev/ttyUSB0"]}


def board_cases():
    cases = {}
    for arch in ("arm64", "armhf"):
        for name, plan in {**TRANSFERS, "no_carrier": NO_CARRIER, "output_queue": OUTPUT_QUEUE, **USB,
                           "list_ports": VIRT_PORTS}.items():
            cases[f"{arch}_{name}"] = dict(plan, board=arch)
    # The Pi: one case each way on the PL011, its ports, its queue.
    pi = {"pi3_send_19200": TRANSFERS["send_19200"], "pi3_recv_115200": TRANSFERS["recv_115200"],
          "pi3_no_carrier": NO_CARRIER, "pi3_output_queue": OUTPUT_QUEUE,
          "pi3_list_ports": {"case": "ports", "args": [], "link": "serial0:ttyAMA0",
                             "ports": ["/dev/serial0 -> /dev/ttyAMA0", "/dev/ttyS1", "/dev/ttyAMA0"]}}
    # The mini UART, only when asked for (PCORD_BOARDS_MINI=1): traffic on
    # it stalls the guest's CPU 0 in one run in two or three (the kernel's
    # RCU stall warning, then nothing until the bed's limit), sending as
    # well as receiving. The bytes wait in its driver, but the guest runs
    # only now and then meanwhile.
    if os.environ.get("PCORD_BOARDS_MINI") == "1":
        pi.update({"pi3_mini_send_19200": dict(TRANSFERS["send_19200"], device="/dev/ttyS1"),
                   "pi3_mini_recv_19200": dict(TRANSFERS["recv_19200"], device="/dev/ttyS1"),
                   "pi3_mini_output_queue": dict(OUTPUT_QUEUE, device="/dev/ttyS1")})
    for name, plan in pi.items():
        cases[name] = dict(plan, board="pi3")
    return cases


CASES = board_cases()

# Per architecture: Debian's name for it, the cross compilers' triplet, the
# kernel's flavour, QEMU.
ARCHES = {
    "arm64": {"triplet": "aarch64-linux-gnu", "flavour": "arm64", "qemu": "qemu-system-aarch64"},
    "armhf": {"triplet": "arm-linux-gnueabihf", "flavour": "armmp-lpae", "qemu": "qemu-system-arm"},
}


def cache_dir():
    return os.environ.get("PCORD_BOARDS_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "pcord-boards")


def cross_programs(build, arch):
    """The static pcord (tools/cross.sh) and uart_probe for arch, built in
    BUILD_DIR/boards/ARCH once and brought up to date after."""
    triplet = ARCHES[arch]["triplet"]
    compiler = shutil.which(triplet + "-g++")
    if not compiler:
        raise Skip(f"no {triplet}-g++ (Debian: g++-{triplet})")
    out = os.path.join(build, "boards", arch)
    with locked(os.path.join(build, "boards", f"{arch}.lock")):
        if os.path.exists(os.path.join(out, "build.ninja")):
            command = ["cmake", "--build", out, "--target", "pcord"]
        else:
            command = ["bash", os.path.join(ROOT, "tools", "cross.sh"), arch, out, "-DPCORD_WERROR=ON"]
        built = subprocess.run(command, capture_output=True, text=True)
        if built.returncode != 0:
            raise Skip(f"the cross build failed: {(built.stdout + built.stderr)[-1500:]}")
        probe = os.path.join(out, "uart_probe")
        source = os.path.join(ROOT, "tests", "uart", "uart_probe.cpp")
        if not os.path.exists(probe) or os.path.getmtime(probe) < os.path.getmtime(source):
            subprocess.run([compiler, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-o", probe,
                            source], check=True)
    return os.path.join(out, "pcord"), probe


def guest_for(build, plan):
    board = plan.get("board", "arm64")
    arch = "armhf" if board == "armhf" else "arm64"
    qemu = shutil.which(ARCHES[arch]["qemu"])
    if not qemu:
        raise Skip(f"no {ARCHES[arch]['qemu']} (Debian: qemu-system-arm)")
    if not shutil.which("pcord", path=build):
        raise Skip(f"no native pcord in {build} for the host's end")
    pcord, probe = cross_programs(build, arch)
    cache = cache_dir()
    root = fetch_kernel(cache, ARCHES[arch]["flavour"], arch)
    with locked(os.path.join(cache, "lock")):
        busybox = static_busybox(os.path.join(fetch_package(cache, f"busybox-static:{arch}"), "bin", "busybox"))
        modules = module_order(root, (["virtio_mmio", "virtio_console"] if board != "pi3" else []) +
                               (["xhci_pci", "ftdi_sio"] if plan.get("usb") else []))
    strip = ARCHES[arch]["triplet"] + "-strip"
    image = os.path.join(build, "boards", f"initramfs-{board}{'-usb' if plan.get('usb') else ''}.cpio")
    initramfs = make_initramfs(image, busybox, pcord, probe, modules, strip)
    options = ["-kernel", kernel_image(root), "-initrd", initramfs]
    if board == "pi3":
        return pi3_guest(qemu, options, root, plan, build)
    cpu = "cortex-a53" if arch == "arm64" else "cortex-a15"
    # The console on virtio-console (virtio_mmio and virtio_console are
    # modules: guest_init.sh loads them, then writes to hvc0).
    console = ["-device", "virtio-serial-device", "-chardev", "stdio,id=console", "-device",
               "virtconsole,chardev=console"]
    return Guest(qemu, ["-M", "virt", "-cpu", cpu, "-m", "256"] + options,
                 ["console=hvc0", "quiet", "uart_console=/dev/hvc0"], console,
                 lambda plan, backend: ["-serial", backend], "/dev/ttyAMA0")


def pi3_guest(qemu, options, root, plan, build):
    """-M raspi3b (its 1 GiB, its four cores) with Debian's Pi 3 device
    tree, its Bluetooth node under the PL011 removed: with it the kernel
    hands the PL011 to Bluetooth (serdev) and makes no ttyAMA0."""
    fdtput = shutil.which("fdtput")
    if not fdtput:
        raise Skip("no fdtput (Debian: device-tree-compiler)")
    found = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(root, "usr", "lib")) for f in files
             if f == "bcm2837-rpi-3-b.dtb"]
    if not found:
        raise Skip("the kernel package has no bcm2837-rpi-3-b.dtb")
    dtb = os.path.join(build, "boards", "bcm2837-rpi-3-b-nobt.dtb")
    with locked(os.path.join(build, "boards", "dtb.lock")):
        if not os.path.exists(dtb):
            shutil.copy(found[0], dtb + ".part")
            subprocess.run([fdtput, "-r", dtb + ".part", "/soc/serial@7e201000/bluetooth"], check=True)
            os.rename(dtb + ".part", dtb)
    # QEMU's first serial is the PL011, its second the mini UART; the
    # console is on the one not under test.
    mini = plan.get("device") == "/dev/ttyS1"

    def line(plan, backend):
        return ["-serial", "stdio", "-serial", backend] if mini else ["-serial", backend, "-serial", "stdio"]

    return Guest(qemu, ["-M", "raspi3b", "-dtb", dtb] + options,
                 ["console=ttyAMA0" if mini else "console=ttyS1,115200", "quiet"], [], line, "/dev/ttyAMA0",
                 halts=True)


def warm_up(build):
    for board in ("arm64", "armhf", "pi3"):
        guest_for(build, {"board": board})
        if board != "pi3":
            guest_for(build, {"board": board, "usb": True})


if __name__ == "__main__":
    sys.exit(bed_main(argparse.ArgumentParser(), CASES, guest_for, warm_up))
