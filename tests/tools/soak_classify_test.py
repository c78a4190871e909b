#!/usr/bin/env python3
"""The soak's verdict on each file, from real directories, logs and captures."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "soak"))
import soak  # noqa: E402

SOURCE = bytes(range(256)) * 4
BATCH_END = "06 00 ff"       # the receiver's answer to the batch end
RESEND_0 = "43 00 ff"        # its answer to HAIL


def log_line(name, size):
    return "%-14s 19200  pbs %8d bytes 99 %%\n" % (name, size)


# (what, sender exit, receiver exit, receiver's copy, sender log?, receiver log?,
#  receiver's bytes on the line, ba bits flipped, outcome, claims)
CASES = [
    ("identical copy", 1, 1, SOURCE, False, False, "", 0, "delivered", []),
    ("identical despite exit codes", 1, 1, SOURCE, False, False, RESEND_0, 0, "delivered", []),
    ("missing, both ends say 1", 1, 1, None, False, False, RESEND_0, 0, "failed visibly", []),
    ("partial, both ends say 1", 1, 1, SOURCE[:512], False, False, RESEND_0, 0, "failed visibly", []),
    ("missing, sender says 0", 0, 1, None, False, False, RESEND_0, 0, "silently corrupted", ["sender exit 0"]),
    ("sender logs a missing file", 1, 1, None, True, False, RESEND_0, 0, "silently corrupted",
     ["sender log line"]),
    ("receiver logs a wrong copy", 1, 1, SOURCE[:-1] + b"x", False, True, RESEND_0, 0, "silently corrupted",
     ["receiver log line, bytes differ"]),
    ("receiver 0 with a partial copy", 1, 0, SOURCE[:512], False, False, RESEND_0 + " " + BATCH_END, 0,
     "silently corrupted", ["receiver exit 0 with a partial copy"]),
    ("receiver 0 without the batch end", 1, 0, None, False, False, RESEND_0, 0, "silently corrupted",
     ["receiver exit 0 before the batch end"]),
    ("receiver 0 after the batch end, file never came", 1, 0, None, False, False, BATCH_END, 0,
     "failed visibly", []),
    ("receiver 0, its answer may have been flipped", 1, 0, None, False, False, RESEND_0, 3,
     "failed visibly", []),
    ("killed ends claim nothing", -9, -9, SOURCE[:100], False, False, RESEND_0, 0, "failed visibly", []),
]


def make_run(work, case):
    _, sender_code, receiver_code, copy, sender_log, receiver_log, line_bytes, flipped, _, _ = case
    send, recv = os.path.join(work, "send"), os.path.join(work, "recv")
    os.makedirs(send)
    os.makedirs(recv)
    with open(os.path.join(send, "a.bin"), "wb") as f:
        f.write(SOURCE)
    if copy is not None:
        with open(os.path.join(recv, "a.bin"), "wb") as f:
            f.write(copy)
    for directory, logged in ((send, sender_log), (recv, receiver_log)):
        if logged:
            with open(os.path.join(directory, "pcord.log"), "w") as f:
                f.write(log_line("a.bin", len(SOURCE)))
    with open(os.path.join(work, "line.cap"), "w") as f:
        f.write("nullmodem-capture 1 rate=19200\n0.000000 ev a-open\n")
        f.write("0.100000 ab D ae\n")
        if line_bytes:
            f.write("0.200000 ba D %s\n" % line_bytes.replace(" ", ""))
        f.write("0.300000 ba N 0604\n")    # noise is not the receiver's
        f.write("0.400000 ev end\n")
    with open(os.path.join(work, "nullmodem.err"), "w") as f:
        f.write("nullmodem: ab relayed=9 flipped=0 dropped=0 inserted=0; "
                "ba relayed=6 flipped=%d dropped=0 inserted=2\n" % flipped)
    plan = soak.Plan(index=0, seed=1, line=soak.LINES[0], profile=soak.PROFILES[0], local=False,
                     names=["a.bin"], sizes=[len(SOURCE)], faults=[])
    ends = {"sender": soak.End("sender", [], send, code=sender_code),
            "receiver": soak.End("receiver", [], recv, code=receiver_code)}
    return plan, ends


class ClassifyTest(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case[0]), tempfile.TemporaryDirectory() as work:
                plan, ends = make_run(work, case)
                (result,) = soak.classify(plan, ends, work)
                self.assertEqual(result.outcome, case[-2])
                self.assertEqual(result.claims, case[-1])

    def test_noise_does_not_count_as_the_batch_end_answer(self):
        case = ("noise only", 1, 0, None, False, False, "", 0, "", [])
        with tempfile.TemporaryDirectory() as work:
            plan, ends = make_run(work, case)
            with open(os.path.join(work, "line.cap"), "a") as f:
                f.write("0.500000 ba N 0600ff\n")
            (result,) = soak.classify(plan, ends, work)
            self.assertEqual(result.claims, ["receiver exit 0 before the batch end"])

    def test_dropped_bytes_were_still_sent(self):
        case = ("dropped answer", 1, 0, None, False, False, "", 0, "", [])
        with tempfile.TemporaryDirectory() as work:
            plan, ends = make_run(work, case)
            with open(os.path.join(work, "line.cap"), "a") as f:
                f.write("0.500000 ba D 06\n0.600000 ba X 00\n0.700000 ba D ff\n")
            (result,) = soak.classify(plan, ends, work)
            self.assertEqual(result.outcome, "failed visibly")


class RecoveriesTest(unittest.TestCase):
    """The time from the fault behind each recovery to its request, read
    from a capture."""

    CAPTURE = "\n".join([
        "nullmodem-capture 1 rate=0",
        "0.100000 ab D ae",                 # HAIL
        "0.100100 ba D 4300ff",             # its answer: no recovery
        "0.200000 ab D 0100ff" + "00" * 46,  # the header
        "0.300000 ev ab-flip:1",            # a fault in the header would have had it asked for
        "0.400000 ab D 0101fe" + "11" * 20,  # block 1 begins
        "0.450000 ab D 0102fd" + "22" * 20,  # block 2 begins
        "1.000000 ev ab-flip:2",            # the fault behind the request
        "1.200000 ab X 33",                 # a later one
        "1.500000 ba D 4302fd",             # block 2 asked for
        "1.600000 ba D 4302fd",             # asked again: the same recovery
        "1.700000 ba D 01",                 # ReadySignal
        "2.500000 ba D 4303fc",             # asked for with no fault since
        "2.600000 ba D 01",
        "3.000000 ba N 4303fc",             # noise that looks like a request
        "3.000100 ba N 99",                 # the same burst
        "4.000000 ba D 4303fc",             # behind the noise
        "4.500000 ev ab-stall",
        "6.000000 ev ab-resume",
        "",
    ])

    def test_delays_from_the_captures_faults(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "line.cap")
            with open(path, "w") as f:
                f.write(self.CAPTURE)
            result = soak.recoveries(path)
        # Block 2: from the flip at 1.0 (after block 1's start at 0.4);
        # block 3 at 4.0: from the noise burst at 3.0.
        self.assertEqual([round(d, 3) for d in result.delays], [0.5, 1.0])
        self.assertEqual(result.without_fault, 1)
        self.assertAlmostEqual(result.stall_seconds, 1.5)

    def test_missing_capture_has_none(self):
        result = soak.recoveries("/nonexistent/line.cap")
        self.assertEqual((result.delays, result.without_fault), ([], 0))


class PlanTest(unittest.TestCase):
    def test_same_seed_same_runs(self):
        a = [soak.make_plan(7, i) for i in range(50)]
        b = [soak.make_plan(7, i) for i in range(50)]
        self.assertEqual([(p.line.name, p.profile.name, p.local, p.names, p.sizes, p.faults, p.kill_at, p.seed)
                          for p in a],
                         [(p.line.name, p.profile.name, p.local, p.names, p.sizes, p.faults, p.kill_at, p.seed)
                          for p in b])

    def test_names_are_plain_and_distinct(self):
        for i in range(300):
            plan = soak.make_plan(3, i)
            self.assertEqual(len(set(plan.names)), len(plan.names))
            for name in plan.names:
                self.assertRegex(name, r"^[a-z0-9]{1,8}(\.[a-z0-9]{1,3})?$")
                self.assertNotEqual(name, "pcord.log")

    def test_batches_stay_within_their_line_limit(self):
        for i in range(300):
            plan = soak.make_plan(5, i)
            self.assertLessEqual(sum(plan.sizes), plan.line.batch_limit + 3 * 800)


class ProtocolLikeTest(unittest.TestCase):
    def test_same_bytes_as_the_tests_generator(self):
        # tests/tools/test_data_test.cpp holds the same 32 bytes.
        self.assertEqual(soak.protocol_like(32, 1).hex(),
                         "4504d69204fd5c9d0205ae33940601feb66d0205ae20fc0605189b0d4300fff0")

    def test_every_batch_holds_one_protocol_like_file(self):
        for i in range(300):
            plan = soak.make_plan(9, i)
            self.assertIn(plan.protocol, range(len(plan.sizes)))
            self.assertGreater(plan.sizes[plan.protocol], 0)
        for plan in soak.quick_plans():
            self.assertGreater(plan.sizes[plan.protocol], 0)

    def test_written_as_planned(self):
        plan = next(p for p in (soak.make_plan(11, i) for i in range(100)) if len(p.sizes) > 1)
        with tempfile.TemporaryDirectory() as work:
            soak.write_sources(plan, work)
            for i, (name, size) in enumerate(zip(plan.names, plan.sizes)):
                with open(os.path.join(work, name), "rb") as f:
                    data = f.read()
                self.assertEqual(len(data), size)
                if i == plan.protocol:
                    self.assertEqual(data, soak.protocol_like(size, plan.seed + i))


if __name__ == "__main__":
    unittest.main()
