#!/usr/bin/env python3
"""Noisy lines: pcord's CRC mode against ZMODEM with a 2 KB window.

One file of 100,000 random bytes over the null-modem with faults both ways,
for each line, fault and seed: pcord to pcord (-B2400, "CRC" mode, 512-byte
blocks), the same with the receiver at --retries N (20 unless --retries
says), and lrzsz's `sz -b -w 2048` to `rz -b`, on the same cable with the
same seed, all in one run. Lines: 2400 bit/s with pcord at -X, and 19200 bit/s with pcord at
-L19200 -B2400. Faults: bit errors (BER 1e-5, 1e-4) and noise bursts (1 to 16
random bytes every 5 s on average, each way).

Both programs are timed to the moment the receiver's copy is complete and
byte-identical (bench/line_runs.py says why); a run that has not delivered
within the limit counts as not delivered. Per case it prints the files
delivered, the efficiency (file bytes per second of the delivered runs over
the line's characters per second, their mean), the mean throughput and the
times, the goodput over all seeds (the file bytes delivered over the time of
every run, one not delivered counted until its ends had ended), and each seed's exit codes (a killed end's as k: still running at the
limit, or 40 s after its copy was complete).

    python3 bench/noisy_lines.py                         # the whole table, 8 runs at once
    python3 bench/noisy_lines.py --line 19200 --fault ber1e-5 --seeds 1
    python3 bench/noisy_lines.py --fault ber1e-4 --fault noise --retries 20 -j 18
    PCORD_BUILD=/path/to/build python3 bench/noisy_lines.py
"""
import argparse
import concurrent.futures
import os
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402

SIZE = 100000
# name: (null-modem rate, pcord's port rate, the limit in seconds)
LINES = {
    "2400": (2400, "-X", 1500),
    "19200": (19200, "-L19200", 480),
}
FAULTS = {
    "ber1e-5": ["--ber", "1e-5"],
    "ber1e-4": ["--ber", "1e-4"],
    "noise": ["--noise-interval", "5", "--noise-length", "16"],
}
PROGRAMS = ["pcord", "pcord-retries", "zmodem"]
RETRIES = 20


def run_case(root, line, fault, seed, program, limit, retries=RETRIES):
    rate, port_rate, default_limit = LINES[line]
    limit = limit or default_limit
    work = os.path.join(root, "%s-%s-%d-%s" % (line, fault, seed, program))
    os.makedirs(work)
    files = line_runs.seeded_files(seed, [SIZE])
    options = ["--seed", str(seed)] + FAULTS[fault]
    # Both ends get 40 s after the copy is complete (rz waits 30 s for a lost "OO").
    if program.startswith("pcord"):
        extra = ["--retries", str(retries)] if program == "pcord-retries" else []
        return line_runs.pcord_batch(work, rate, options, files, port_rate, 2400, limit, grace=40,
                                     receiver_options=extra)
    return line_runs.zmodem_batch(work, rate, options, files, limit, grace=40)


def summary(line, batches, limit):
    rate = LINES[line][0]
    delivered = [b for b in batches if all(b.delivered) and b.complete_at]
    code = lambda c: "k" if c is None else str(c)
    cells = ["%d of %d" % (len(delivered), len(batches)), " ".join("%s/%s" % (code(b.sender), code(b.receiver))
                                                                    for b in batches)]
    if delivered:
        times = [b.complete_at for b in delivered]
        efficiency = statistics.mean(SIZE / t / (rate / 10) for t in times)
        cells += ["%.1f %%" % (100 * efficiency), "%.0f B/s" % statistics.mean(SIZE / t for t in times),
                  ", ".join("%.0f" % t for t in times) + " s"]
    else:
        cells += ["-", "-", "none within %.0f s" % limit]
    # Over every seed: a run not delivered brought nothing in its whole time.
    spent = sum(b.complete_at if any(b is d for d in delivered) else b.ended_at for b in batches)
    cells.append("%.0f B/s" % (SIZE * len(delivered) / spent) if spent else "-")
    return cells


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--line", action="append", choices=sorted(LINES), help="only this line")
    parser.add_argument("--fault", action="append", choices=sorted(FAULTS), help="only this fault")
    parser.add_argument("--program", action="append", choices=PROGRAMS, help="only this program")
    parser.add_argument("--seeds", type=int, default=3, help="seeds 1 to N (default 3)")
    parser.add_argument("-j", "--jobs", type=int, default=8, help="runs at once (default 8)")
    parser.add_argument("--limit", type=float, default=0,
                        help="seconds a run may take (default 1500 at 2400, 480 at 19200)")
    parser.add_argument("--work", help="keep the runs' directories (captures, outputs) here")
    parser.add_argument("--retries", type=int, default=RETRIES,
                        help="the receiver's --retries for pcord-retries (default %d)" % RETRIES)
    args = parser.parse_args()
    lines = args.line or list(LINES)
    faults = args.fault or list(FAULTS)
    programs = args.program or PROGRAMS
    root = args.work or tempfile.mkdtemp(prefix="pcord-noisy-")
    os.makedirs(root, exist_ok=True)
    cases = [(l, f, s, p) for l in lines for f in faults for s in range(1, args.seeds + 1) for p in programs]
    # The long ones first.
    order = sorted(cases, key=lambda c: (c[0] != "2400", c[1] != "ber1e-4"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {c: pool.submit(run_case, root, *c, args.limit, args.retries) for c in order}
        results = {c: f.result() for c, f in futures.items()}
    print("| Line | Faults (both ways) | Program | Delivered | Exits (sender/receiver, k: killed) | Efficiency "
          "| Throughput | Time to the last byte | Goodput, all seeds |")
    print("|---|---|---|---|---|---|---|---|---|")
    for l in lines:
        for f in faults:
            for p in programs:
                batches = [results[(l, f, s, p)] for s in range(1, args.seeds + 1)]
                name = {"pcord": "pcord %s -B2400" % LINES[l][1],
                        "pcord-retries": "pcord %s -B2400, receiver --retries %d" % (LINES[l][1], args.retries),
                        "zmodem": "sz -b -w 2048"}[p]
                print("| %s | %s | %s | %s |" % (l, " ".join(FAULTS[f]), name,
                                                 " | ".join(summary(l, batches, args.limit or LINES[l][2]))))
    print("\nruns in %s" % root)


if __name__ == "__main__":
    main()
