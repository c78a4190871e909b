#!/usr/bin/env python3
"""One damaged protocol unit, pcord to pcord: the table of what it costs.

Each row damages exactly one unit of a batch of three files on an otherwise
clean null-modem (nullmodem --damage: the top bit of the unit's last byte
flipped), at 2400 bit/s ("CRC", 512-byte blocks) and at 19200 ("ARQ", 16 KB
blocks), and prints the files delivered, both exit codes and the time until
both ends had ended. A ResendRequest, a RecoveryCall and a ReadySignal
happen only in a recovery, so those rows also damage the first data frame.
The payloads are printable bytes; --payload protocol-like makes them of the
line's own byte groups instead (the cable still finds the units outside a
recovery).

    python3 bench/damage_table.py                 # every row at both speeds, 8 at once
    python3 bench/damage_table.py --speed 19200 --row eot --row completion-ack
    python3 bench/damage_table.py --speed 2400 --row header --payload protocol-like
    PCORD_BUILD=/path/to/build python3 bench/damage_table.py
"""
import argparse
import concurrent.futures
import os
import random
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402

sys.path.insert(0, os.path.join(line_runs.ROOT, "tools", "soak"))
import soak  # noqa: E402

# name, what is damaged, --damage options
ROWS = [
    ("none", "nothing (the clean line)", []),
    ("hail", "the first HAIL", ["hail:1"]),
    ("start-signal", "the first start signal \"C\" 00 FF", ["resend-request:1"]),
    ("header", "the first file's header frame", ["header:1"]),
    ("frame", "the first data frame", ["frame:1"]),
    ("size-notice", "the first SizeNotice", ["size-notice:1"]),
    ("eot", "the first file's EOT", ["eot:1"]),
    ("final-eot", "the last file's EOT", ["eot:3"]),
    ("completion-ack", "the first file's CompletionAck", ["completion-ack:1"]),
    ("final-completion-ack", "the last file's CompletionAck", ["completion-ack:3"]),
    ("resend-request", "the ResendRequest after a damaged frame", ["frame:1", "resend-request:2"]),
    ("recovery-call", "the RecoveryCall after a damaged frame", ["frame:1", "recovery-call:1"]),
    ("ready-signal", "the ReadySignal after a damaged frame", ["frame:1", "ready-signal:1"]),
    ("batch-end", "the batch end's EOT (HAIL EOT)", ["batch-end:1"]),
    ("batch-end-answer", "the batch end's answer ACK 00 FF", ["batch-end-answer:1"]),
]
ROW_NAMES = [r[0] for r in ROWS]

# speed: (null-modem rate, file sizes): one file with a short last block, one
# of exactly one block, a small one.
SPEEDS = {
    2400: (2400, [2600, 2048, 700]),
    19200: (19200, [20000, 16384, 3000]),
}


def run_row(work_root, speed, row, limit, payload):
    name, _, damage = row
    rate, sizes = SPEEDS[speed]
    work = os.path.join(work_root, "%s-%d" % (name, speed))
    os.makedirs(work)
    rng = random.Random("%s:%d" % (name, speed))
    if payload == "protocol-like":
        files = [("f%d.bin" % i, soak.protocol_like(size, 101 + i)) for i, size in enumerate(sizes)]
    else:
        files = line_runs.seeded_files(0, sizes, lambda size: line_runs.text_bytes(rng, size))
    options = [a for d in damage for a in ("--damage", d)]
    batch = line_runs.pcord_batch(work, rate, options, files, "-X", speed, limit)
    return work, batch


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--speed", type=int, action="append", choices=sorted(SPEEDS), help="only this speed")
    parser.add_argument("--row", action="append", choices=ROW_NAMES, help="only this row")
    parser.add_argument("-j", "--jobs", type=int, default=8, help="runs at once (default 8)")
    parser.add_argument("--limit", type=float, default=400, help="seconds before both ends are killed (default 400)")
    parser.add_argument("--payload", choices=["text", "protocol-like"], default="text",
                        help="the files' bytes (default printable text)")
    parser.add_argument("--work", help="keep the runs' directories (captures, outputs) here")
    args = parser.parse_args()
    speeds = args.speed or sorted(SPEEDS)
    rows = [r for r in ROWS if not args.row or r[0] in args.row]
    work_root = args.work or tempfile.mkdtemp(prefix="pcord-damage-")
    os.makedirs(work_root, exist_ok=True)
    jobs = [(speed, row) for speed in speeds for row in rows]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_row, work_root, speed, row, args.limit, args.payload) for speed, row in jobs]
        results = [f.result() for f in futures]
    print("| Damaged unit | Speed | Delivered | Sender exit | Receiver exit | Time |")
    print("|---|---|---|---|---|---|")
    for (speed, row), (_, batch) in zip(jobs, results):
        code = lambda c: "killed" if c is None else str(c)
        print("| %s | %d | %d of %d | %s | %s | %.1f s |" % (
            row[1], speed, sum(batch.delivered), len(batch.delivered), code(batch.sender), code(batch.receiver),
            batch.ended_at))
    print("\nruns (captures: nullmodem --dump DIR/line.cap) in %s" % work_root)


if __name__ == "__main__":
    main()
