#!/usr/bin/env python3
"""Runs ctest in a build directory and reports one line per test binary
(and per shell-level test), then every failure in full and every skip with
its reason. Exit status 0 when nothing failed.

usage: test_summary.py BUILD_DIR JOBS"""
import collections
import json
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET


def main():
    build, jobs = sys.argv[1], sys.argv[2]
    listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                        check=True, capture_output=True, text=True).stdout)
    binary_of = {}
    for test in listing.get("tests", []):
        command = test.get("command") or ["?"]
        # A shell-level test is named by its script, a test binary by itself.
        program = os.path.basename(command[0])
        if program in ("bash", "sh", "python3") and len(command) > 1:
            program = os.path.basename(command[1])
        binary_of[test["name"]] = program

    with tempfile.TemporaryDirectory() as scratch:
        junit = os.path.join(scratch, "junit.xml")
        started = time.monotonic()
        run = subprocess.run(["ctest", "--test-dir", build, "-j", jobs, "--output-junit", junit],
                             capture_output=True, text=True)
        wall = time.monotonic() - started
        if not os.path.exists(junit):
            sys.stdout.write(run.stdout + run.stderr)
            return 1
        cases = ET.parse(junit).getroot().iter("testcase")

        groups = collections.OrderedDict()
        failures, skips = [], []
        for case in cases:
            name = case.get("name")
            status = case.get("status", "run")
            output = (case.findtext("system-out") or "").strip()
            group = groups.setdefault(binary_of.get(name, "?"), collections.Counter())
            group["seconds"] += float(case.get("time") or 0)
            if case.find("failure") is not None or status == "fail":
                group["failed"] += 1
                failures.append((name, output))
            elif status in ("notrun", "disabled") or case.find("skipped") is not None:
                group["skipped"] += 1
                reason = next((line for line in output.splitlines() if "kip" in line), "")
                skips.append((name, reason.strip() or ("disabled" if status == "disabled" else "")))
            else:
                group["passed"] += 1

    width = max((len(g) for g in groups), default=0)
    for program, counts in groups.items():
        parts = [f"{counts['passed']} passed"]
        if counts["failed"]:
            parts.append(f"{counts['failed']} FAILED")
        if counts["skipped"]:
            parts.append(f"{counts['skipped']} skipped")
        print(f"  {program:<{width}}  {', '.join(parts)}  ({counts['seconds']:.1f} s of test time)")
    for name, reason in skips:
        print(f"  skipped: {name}" + (f": {reason}" if reason else ""))
    for name, output in failures:
        print(f"\n---- FAILED: {name}\n{output}\n---- end of {name}")
    total = sum(sum(c[k] for k in ("passed", "failed", "skipped")) for c in groups.values())
    print(f"  {total} tests, {len(failures)} failed, {wall:.1f} s")
    return 1 if failures or run.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
