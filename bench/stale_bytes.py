#!/usr/bin/env python3
"""Stale bytes after a ResendRequest, from null-modem captures.

For each ResendRequest of the receiver ("C" n ~n, n not 0) in a capture,
the bytes of the sender that still arrived after it and before the sender's
RecoveryCall (ACK ENQ CAN), and the seconds they took: what the sender had
queued beyond its reach when it was asked to stop. Repeats of a request
that come before that RecoveryCall are not counted again.

    python3 bench/stale_bytes.py RUN/line.cap ...     # a line per capture, then all of them
"""
import bisect
import statistics
import sys


def streams(path):
    """Each direction's bytes as they arrived (data and noise) with their times."""
    found = {"ab": (bytearray(), []), "ba": (bytearray(), [])}
    with open(path) as f:
        for record in f:
            fields = record.split()
            if len(fields) == 4 and fields[1] in found and fields[2] in ("D", "N"):
                data, times = found[fields[1]]
                for b in bytes.fromhex(fields[3]):
                    data.append(b)
                    times.append(float(fields[0]))
    return found


def stale_after_resend(path):
    """(bytes, seconds) for each recovery of the capture."""
    s = streams(path)
    ab, ab_times = s["ab"]
    ba, ba_times = s["ba"]
    requests = [ba_times[i] for i in range(len(ba) - 2)
                if ba[i] == 0x43 and ba[i + 1] != 0 and ba[i + 2] == 0xFF - ba[i + 1]]
    recoveries, answered = [], -1.0
    for t in requests:
        if t < answered:
            continue
        start = bisect.bisect_left(ab_times, t)
        call = ab.find(b"\x06\x05\x18", start)
        if call < 0:
            break
        recoveries.append((call - start, ab_times[call] - t))
        answered = ab_times[call]
    return recoveries


def describe(recoveries):
    if not recoveries:
        return "no recovery"
    counts = [r[0] for r in recoveries]
    seconds = [r[1] for r in recoveries]
    return "%d recoveries, stale bytes median %d, max %d; seconds median %.1f, max %.1f" % (
        len(recoveries), statistics.median(counts), max(counts), statistics.median(seconds), max(seconds))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    everything = []
    for path in sys.argv[1:]:
        recoveries = stale_after_resend(path)
        everything += recoveries
        print("%s: %s" % (path, describe(recoveries)))
    if len(sys.argv) > 2:
        print("all: %s" % describe(everything))


if __name__ == "__main__":
    main()
