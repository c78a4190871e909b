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
import os
import shutil
import sys

from guest_bed import Guest, Skip, fetch_kernel, kernel_image, kernel_modules, make_initramfs, static_busybox
from guest_bed import main as bed_main
from guest_bed import transfer_case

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


# What ftdi_sio needs, in the order of loading (the package has no
# modules.dep: that is made when it is installed).
USB_MODULES = ["drivers/usb/common/usb-common.ko", "drivers/usb/core/usbcore.ko", "drivers/usb/host/xhci-hcd.ko",
               "drivers/usb/host/xhci-pci.ko", "drivers/usb/serial/usbserial.ko", "drivers/usb/serial/ftdi_sio.ko"]


def serial_line(plan, backend):
    # After the console's: ttyS1.
    return ["-serial", backend]


def guest_for(build, plan):
    """The cloud kernel (the 8250 driver built in), or for the USB adapter
    Debian's generic one, whose modules bring USB and ftdi_sio."""
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise Skip("no qemu-system-x86_64 (Debian: qemu-system-x86)")
    busybox = static_busybox(shutil.which("busybox") or "/bin/busybox")
    programs = [os.path.join(build, "tests", "uart", p) for p in ("pcord_static", "uart_probe")]
    out = os.path.join(build, "uart")
    if plan.get("usb"):
        root = fetch_kernel(cache_dir(), "amd64")
        modules = [os.path.join(kernel_modules(root) or "", m) for m in USB_MODULES]
        for module in modules:
            if not os.path.exists(module):
                raise Skip(f"the kernel package has no {module}")
        initramfs = make_initramfs(os.path.join(out, "initramfs-usb.cpio"), busybox, *programs, modules)
    else:
        root = fetch_kernel(cache_dir(), "cloud-amd64")
        initramfs = make_initramfs(os.path.join(out, "initramfs.cpio"), busybox, *programs)
    return Guest(qemu, ["-m", "256", "-kernel", kernel_image(root), "-initrd", initramfs], ["console=ttyS0", "quiet"],
                 ["-serial", "stdio"], serial_line, "/dev/ttyS1")


def warm_up(build):
    guest_for(build, {})
    guest_for(build, {"usb": True})


if __name__ == "__main__":
    sys.exit(bed_main(argparse.ArgumentParser(), CASES, guest_for, warm_up))
