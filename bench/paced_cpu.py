#!/usr/bin/env python3
"""The sender's CPU on a paced line: pcord against lrzsz's ZMODEM, side by side.

For every rate it runs, at the same time and each over a null-modem of its
own paced at that rate, pcord (`-X -B RATE`: "CRC" mode up to 2400 bit/s,
"ARQ" above; `-L RATE -B19200` above 19200), the pcord named by `--before` when given, and `sz`/`rz`
(when installed), each moving the same file of random bytes, and prints
each end's CPU time (user and system, from wait4), in all and per 100,000
file bytes, with the time to the receiver's last byte and the sender's lead
(what it has written to the line and the null-modem not yet taken, sampled
every 10 ms: what a resend request would find on the line). sz runs twice:
as it comes, and with its window bounded to a second of line time
(`-w`), as pcord bounds its lead. The runs of a round share the machine's
load; `--repeat` rounds, the median shown.

    python3 bench/paced_cpu.py                           # 2400 .. 115200 bit/s, 100 s of line each
    python3 bench/paced_cpu.py --rate 2400 --seconds 840   # 200,000 bytes at 2400 bit/s
    python3 bench/paced_cpu.py --before OLD/pcord --repeat 3
"""
import argparse
import concurrent.futures
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import throughput  # noqa: E402  (the null-modem, the ways to run each program)

RATES = [2400, 9600, 19200, 38400, 115200]


def zmodem_window(rate):
    """A second of line time, as pcord's lead on a paced pty."""
    return max(256, rate // 10)


def one_run(how, pcord, rate, size):
    work = tempfile.mkdtemp(prefix="pcord-paced-cpu-")
    try:
        send = os.path.join(work, "send")
        os.makedirs(send)
        with open(os.path.join(send, "paced.bin"), "wb") as f:
            f.write(os.urandom(size))
        lead = throughput.LeadWatch()
        if how == "zmodem":
            data, _, _, s, r, ok = throughput.run_zmodem("nullmodem", work, "paced.bin", size, str(rate), lead=lead)
        elif how == "zmodem-w":
            # The window bounds what sz has sent and the receiver not yet
            # acknowledged, as pcord's lead bounds what the kernel holds.
            window = ["-w", str(zmodem_window(rate))]
            data, _, _, s, r, ok = throughput.run_zmodem("nullmodem", work, "paced.bin", size, str(rate), window,
                                                         lead=lead)
        else:
            # Above 19200 bit/s the port is programmed at the rate, the line
            # speed (the mode) stays 19200.
            options = ["-X", "-B%d" % rate] if rate <= 19200 else ["-L%d" % rate, "-B19200"]
            data, _, _, s, r, ok = throughput.run_pcord("nullmodem", work, "paced.bin", size, str(rate), options,
                                                        pcord, lead=lead)
        return data, s.cpu, r.cpu, ok, lead.figures()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=int, action="append", help="only these bit rates")
    parser.add_argument("--seconds", type=float, default=100, help="line time of the file at its rate (default 100)")
    parser.add_argument("--before", metavar="PCORD", help="another pcord executable, run beside this one")
    parser.add_argument("--repeat", type=int, default=1, help="rounds, the median shown (default 1)")
    args = parser.parse_args()
    if not all(os.path.exists(p) for p in (throughput.PCORD, throughput.NULLMODEM, throughput.SHIM)):
        sys.exit("build first: bash tools/build.sh")
    ways = [("pcord", throughput.PCORD)]
    if args.before:
        ways.append(("before", os.path.abspath(args.before)))
    if shutil.which("sz") and shutil.which("rz"):
        ways.append(("zmodem", None))
        ways.append(("zmodem-w", None))
    rates = args.rate or RATES
    jobs = [(how, pcord, rate) for rate in rates for how, pcord in ways]
    results = {job[::2]: [] for job in jobs}
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        for _ in range(args.repeat):
            runs = {pool.submit(one_run, how, pcord, rate, int(rate / 10 * args.seconds)): (how, rate)
                    for how, pcord, rate in jobs}
            for done in concurrent.futures.as_completed(runs):
                results[runs[done]].append(done.result())
    print("%-7s %-8s %9s %8s %8s  %12s %12s  %-34s %s" % ("bit/s", "way", "bytes", "seconds", "of line", "cpu sender",
                                                           "cpu receiver", "cpu per 100 kB, sender / receiver",
                                                           "sender's lead, largest / mean"))
    for rate in rates:
        size = int(rate / 10 * args.seconds)
        for how, _ in ways:
            runs = results[(how, rate)]
            data = statistics.median(r[0] for r in runs)
            s = statistics.median(r[1] for r in runs)
            r = statistics.median(r[2] for r in runs)
            ok = all(run[3] for run in runs)
            most = statistics.median(r[4][0] for r in runs)
            mean = statistics.median(r[4][1] for r in runs)
            cps = rate / 10
            print("%-7d %-8s %9d %8.1f %7.2f%%  %10.3f s %10.3f s  %.4f s / %.4f s %14s  %s%s"
                  % (rate, how, size, data, size / data / cps * 100, s, r, s * 1e5 / size, r * 1e5 / size, "",
                     "%d B (%.2f s) / %d B (%.2f s)" % (most, most / cps, mean, mean / cps),
                     "" if ok else "  FAILED"), flush=True)


if __name__ == "__main__":
    main()
