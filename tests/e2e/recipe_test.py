#!/usr/bin/env python3
"""The documentation's recipes that need a peer, run as written.

Each case takes its commands from the page itself (README.md, doc/*.md), so
that a recipe cannot drift from what is run. Only what names this machine's
surroundings is replaced: /tmp/ by the test's own directory, host names by
127.0.0.1, the fixed TCP ports by free ones, /dev/ttyUSB0 by a side of the
virtual null-modem; every other word is run as it stands.

  two-terminals   README: the first transfer, typed into two interactive
                  bash shells in tmux (each end draws its window)
  one-terminal    doc/nullmodem.md: the same in one shell, the receiver
                  quiet in the background
  tcp             README: pcord to pcord over TCP
  ser2net-readme  README: ser2net's raw port in front of the null-modem
  ser2net-page    doc/serial-servers.md: both of ser2net's ports, and the
                  RFC 2217 form without --local failing as the page says

Usage: recipe_test.py CASE BUILD_DIR SOURCE_DIR. Exit 77 (skipped) without
tmux or ser2net.
"""
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


class Failure(Exception):
    pass


def code_blocks(path):
    """The indented code blocks of a Markdown page, each as its lines."""
    blocks, current = [], None
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("    "):
            current = current if current is not None else []
            current.append(line[4:])
        elif not line.strip() and current is not None:
            current.append("")
        else:
            if current:
                blocks.append(current)
            current = None
    if current:
        blocks.append(current)
    return [[line for line in b] for b in blocks]


def block_with(path, text):
    found = [b for b in code_blocks(path) if any(text in line for line in b)]
    if len(found) != 1:
        raise Failure("%s: %d code blocks hold %r, expected one" % (path, len(found), text))
    return found[0]


def command_lines(block):
    """The block's command lines, comments and blank lines left out."""
    return [line for line in block if line.strip() and not line.lstrip().startswith("#")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on the port (127.0.0.1 cannot be bound)."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def wait_until(seconds, condition, step=0.1):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def payload(size, seed):
    """Random bytes with the protocol's own byte groups among them."""
    import random
    rng = random.Random(seed)
    groups = [b"\xff" * 9, b"\xae\x04", b"\x01\x05\xfa", b"C\x00\xff", b"\x06\x05\x18", b"\x02\x05\xae", b"\x04"]
    out = bytearray()
    while len(out) < size:
        out += bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 4)))
        out += rng.choice(groups)
    return bytes(out[:size])


class Work:
    """The test's directory, the processes it started, what they said."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.dir = tempfile.mkdtemp(prefix="pcord-recipe-")
        self.children = []

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def spawn(self, words, cwd, log):
        err = open(self.path(log), "wb")
        child = subprocess.Popen(words, cwd=cwd, stdin=subprocess.DEVNULL, stdout=err, stderr=subprocess.STDOUT)
        self.children.append(child)
        return child

    def said(self, log):
        try:
            return open(self.path(log), errors="replace").read()
        except OSError:
            return ""

    def nullmodem(self, name, rate=19200):
        a, b = self.path(name + "A"), self.path(name + "B")
        self.spawn([os.path.join(self.build, "nullmodem"), "--rate", str(rate), "--link-a", a, "--link-b", b,
                    "--max-seconds", "200"], self.dir, name + "-nullmodem.log")
        if not wait_until(10, lambda: os.path.exists(a) and os.path.exists(b)):
            raise Failure("the null-modem did not start")
        return a, b

    def pcord_words(self, line, replace):
        """A documented pcord line as words, with the real program first."""
        for old, new in replace:
            line = line.replace(old, new)
        words = shlex.split(line, comments=True)
        if not words or not words[0].endswith("pcord"):
            raise Failure("not a pcord line: %r" % line)
        return [os.path.join(self.build, "pcord")] + words[1:]

    def close(self, keep):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
        if keep:
            print("kept " + self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def wait_exit(child, seconds, what, work, log):
    try:
        return child.wait(seconds)
    except subprocess.TimeoutExpired:
        raise Failure("%s still running after %d s:\n%s" % (what, seconds, work.said(log)))


def expect_same(sent, received):
    for name in sent:
        got = os.path.join(received, os.path.basename(name))
        if not os.path.exists(got):
            raise Failure("%s did not arrive" % name)
        if open(name, "rb").read() != open(got, "rb").read():
            raise Failure("%s arrived different" % name)


def transfer(work, receiver, sender, send_dir, files, tag):
    """Runs a receiver's and a sender's words; both have to end with 0."""
    recv_dir = work.path(tag + "-incoming")
    os.makedirs(recv_dir)
    rx = work.spawn(receiver, recv_dir, tag + "-receiver.log")
    time.sleep(0.3)
    tx = work.spawn(sender, send_dir, tag + "-sender.log")
    tx_code = wait_exit(tx, 120, "the sender", work, tag + "-sender.log")
    rx_code = wait_exit(rx, 60, "the receiver", work, tag + "-receiver.log")
    if tx_code != 0 or rx_code != 0:
        raise Failure("%s: sender %d, receiver %d\nsender:\n%s\nreceiver:\n%s" %
                      (tag, tx_code, rx_code, work.said(tag + "-sender.log"), work.said(tag + "-receiver.log")))
    expect_same([os.path.join(send_dir, f) for f in files], recv_dir)
    print("%s: %s arrived identical, both ends 0" % (tag, ", ".join(files)))


# --- pcord to pcord over TCP ------------------------------------------------

def case_tcp(work, source):
    block = block_with(os.path.join(source, "README.md"), "-Ptcp::2323 R")
    lines = command_lines(block)
    receive = [l for l in lines if re.search(r"-Ptcp::\d+ R\b", l)]
    send = [l for l in lines if re.search(r"-Ptcp:[\w.]+:\d+ S\b", l)]
    if len(receive) != 1 or len(send) != 1:
        raise Failure("the TCP recipe has no receiver and sender line: %r" % lines)
    port = str(free_port())
    replace = [("receiver.example", "127.0.0.1"), ("2323", port)]
    send_dir = work.path("send")
    os.makedirs(send_dir)
    for i, name in enumerate(["first.zip", "second.zip"]):
        open(os.path.join(send_dir, name), "wb").write(payload(200000 + 7 * i, i))
    recv_dir = work.path("tcp-incoming")
    os.makedirs(recv_dir)
    rx = work.spawn(work.pcord_words(receive[0], replace), recv_dir, "tcp-receiver.log")
    if not wait_until(10, lambda: listening(int(port))):
        raise Failure("the receiver does not listen:\n" + work.said("tcp-receiver.log"))
    tx = work.spawn(work.pcord_words(send[0], replace), send_dir, "tcp-sender.log")
    codes = (wait_exit(tx, 60, "the sender", work, "tcp-sender.log"),
             wait_exit(rx, 30, "the receiver", work, "tcp-receiver.log"))
    if codes != (0, 0):
        raise Failure("sender %d, receiver %d\n%s\n%s" % (codes + (work.said("tcp-sender.log"),
                                                                 work.said("tcp-receiver.log"))))
    expect_same([os.path.join(send_dir, f) for f in ("first.zip", "second.zip")], recv_dir)
    print("tcp: first.zip and second.zip (from *.zip) arrived identical, both ends 0")


# --- ser2net --------------------------------------------------------------

def ser2net_config(block, device, ports):
    text = "\n".join(block).strip() + "\n"
    text = text.replace("/dev/ttyUSB0", device)
    for written, port in ports.items():
        text = re.sub(r"\b%s\b" % written, str(port), text)
    return text


def start_ser2net(work, tag, config, ports, command):
    """ser2net started with the page's own words, its file name kept."""
    words = shlex.split(command)
    name = words[words.index("-c") + 1]
    run_dir = work.path(tag)
    os.makedirs(run_dir)
    open(os.path.join(run_dir, name), "w").write(config)
    ser2net = shutil.which(words[0]) or "/usr/sbin/" + words[0]
    child = work.spawn([ser2net] + words[1:], run_dir, tag + "-ser2net.log")
    if not wait_until(10, lambda: all(listening(p) for p in ports)):
        raise Failure("ser2net did not listen:\n" + work.said(tag + "-ser2net.log"))
    return child


def readme_receiver(source):
    """The README's receiver on a three-wire line, the far end of the port."""
    lines = command_lines(block_with(os.path.join(source, "README.md"), "pcord --local -X -B19200 -PttyUSB0 R"))
    return [l for l in lines if l.rstrip().endswith(" R") or " R " in l][0]


def case_ser2net(work, source, page):
    if not (shutil.which("ser2net") or os.path.exists("/usr/sbin/ser2net")):
        print("ser2net is not installed (tools/setup.sh installs it): skipped")
        return SKIP
    path = os.path.join(source, page)
    text = open(path, encoding="utf-8").read()
    config = block_with(path, "accepter: tcp,3000")
    command = re.search(r"(?:^    |`)(ser2net -n[^`\n]*)", text, re.M)
    if not command:
        raise Failure("%s shows no ser2net command" % page)
    senders = [l for l in command_lines([l for b in code_blocks(path) for l in b])
               if re.match(r"\s*pcord .*-P(tcp|telnet):serverbox:", l)]
    if not senders:
        raise Failure("%s has no pcord line for ser2net" % page)
    receiver_line = readme_receiver(source)
    send_dir = work.path("send")
    os.makedirs(send_dir)
    open(os.path.join(send_dir, "report.pdf"), "wb").write(payload(6000, 1))
    for n, sender_line in enumerate(senders):
        tag = "case%d" % n
        a, b = work.nullmodem(tag)
        ports = {w: free_port() for w in ("3000", "3001") if w in "\n".join(config)}
        server = start_ser2net(work, tag, ser2net_config(config, a, ports), list(ports.values()), command.group(1))
        replace = [("serverbox", "127.0.0.1")] + [(":" + w, ":%d" % p) for w, p in ports.items()]
        sender = work.pcord_words(sender_line, replace)
        receiver = work.pcord_words(receiver_line, [("-PttyUSB0", "-P" + b)])
        if "telnet" in sender_line and "--local" not in sender_line:
            # ser2net in front of a pty reports every modem line low: the
            # page says that this form fails, and how.
            tx = work.spawn(sender, send_dir, tag + "-sender.log")
            code = wait_exit(tx, 30, "the sender", work, tag + "-sender.log")
            said = work.said(tag + "-sender.log")
            if code != 1 or "no carrier on the line; a three-wire line needs --local" not in said:
                raise Failure("%s: expected the no-carrier failure, got %d:\n%s" % (sender_line, code, said))
            if "no carrier on the line; a three-wire line needs --local" not in text:
                raise Failure("%s does not say what this form does on a pty" % page)
            print("%s: %s ends with 1 and says no carrier, as the page says" % (tag, sender_line.split("#")[0].strip()))
        else:
            transfer(work, receiver, sender, send_dir, ["report.pdf"], tag)
        server.kill()
        server.wait()
    return 0


# --- in interactive shells, in tmux -----------------------------------------

class Tmux:
    def __init__(self, work):
        if not shutil.which("tmux"):
            raise SystemExit(SKIP)
        self.base = ["tmux", "-S", work.path("tmux.sock"), "-f", "/dev/null"]
        self.work = work

    def shell(self, name):
        env = "env -i HOME=%s PATH=/usr/bin:/bin TERM=screen LC_ALL=C.UTF-8 PS1='rc=$? $ '" % self.work.dir
        subprocess.run(self.base + ["new-session", "-d", "-s", name, "-x", "80", "-y", "25", "-c", self.work.dir,
                                    env + " bash --norc --noprofile -i"], check=True)
        if not wait_until(30, lambda: "rc=" in self.pane(name)):
            raise Failure("bash did not start in " + name)

    def type(self, name, line):
        subprocess.run(self.base + ["send-keys", "-t", name, "-l", line], check=True)
        subprocess.run(self.base + ["send-keys", "-t", name, "Enter"], check=True)

    def pane(self, name):
        got = subprocess.run(self.base + ["capture-pane", "-p", "-t", name], capture_output=True, text=True)
        return got.stdout

    def prompt_below_window(self, name):
        """The exit code a prompt below the window shows, once there is one."""
        rows = self.pane(name).split("\n")
        for row in rows[11:]:
            m = re.match(r"rc=(\d+) \$", row)
            if m:
                return int(m.group(1))
        return None

    def close(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


def source_like(work, source):
    """The test's directory as the source directory a recipe starts in:
    build/ (the build directory) and the files the recipes send."""
    os.symlink(work.build, work.path("build"))
    os.makedirs(work.path("doc"))
    shutil.copy(os.path.join(source, "README.md"), work.path("README.md"))
    shutil.copy(os.path.join(source, "doc", "pcord.1"), work.path("doc", "pcord.1"))


def typed(line, work):
    return line.replace("/tmp/", work.dir + "/")


def sent_files(lines):
    sender = [l for l in lines if re.search(r"pcord .* S ", l)]
    if len(sender) != 1:
        raise Failure("no single sender line in %r" % lines)
    return shlex.split(sender[0], comments=True)[shlex.split(sender[0]).index("S") + 1:]


def case_two_terminals(work, source):
    block = block_with(os.path.join(source, "README.md"), "# terminal 2")
    steps, terminal = [], None
    for line in block:
        m = re.match(r"\s*# terminal (\d)", line)
        if m:
            terminal = "t" + m.group(1)
        elif line.strip():
            if terminal is None:
                raise Failure("a line before the first '# terminal N': %r" % line)
            steps.append((terminal, line))
    if sorted({t for t, _ in steps}) != ["t1", "t2"]:
        raise Failure("the recipe does not use terminals 1 and 2: %r" % steps)
    files = sent_files([l for _, l in steps])
    source_like(work, source)
    tmux = Tmux(work)
    try:
        for t in ("t1", "t2"):
            tmux.shell(t)
            tmux.type(t, "stty -g >%s; clear" % work.path(t + "-before"))
        for t, line in steps:
            tmux.type(t, typed(line, work))
            if "nullmodem" in line:
                if not wait_until(10, lambda: os.path.exists(work.path("lineB"))):
                    raise Failure("the null-modem did not start:\n" + tmux.pane(t))
            elif re.search(r"pcord .* R\b", line):
                if not wait_until(20, lambda: "Waiting for sender" in tmux.pane(t)):
                    raise Failure("the receiver shows no window:\n" + tmux.pane(t))
        codes = {}
        for t in ("t1", "t2"):
            if not wait_until(180, lambda: tmux.prompt_below_window(t) is not None, 0.3):
                raise Failure("%s did not come back to its prompt:\n%s" % (t, tmux.pane(t)))
            codes[t] = tmux.prompt_below_window(t)
        shown = {t: tmux.pane(t) for t in ("t1", "t2")}
        for t in ("t1", "t2"):
            tmux.type(t, "stty -g >%s" % work.path(t + "-after"))
        for t in ("t1", "t2"):
            if codes[t] != 0:
                raise Failure("%s: pcord ended with %d:\n%s" % (t, codes[t], shown[t]))
            if shown[t].count("Pellacord v2.00") != 1 or "Efficiency Rating" not in shown[t]:
                raise Failure("%s does not show one window with a rating:\n%s" % (t, shown[t]))
            if not wait_until(10, lambda: os.path.getsize(work.path(t + "-after")) > 0
                              if os.path.exists(work.path(t + "-after")) else False):
                raise Failure("%s: stty did not run after the recipe" % t)
            if open(work.path(t + "-before")).read() != open(work.path(t + "-after")).read():
                raise Failure("%s: the terminal's settings changed" % t)
        expect_same([work.path(f) for f in files], work.path("incoming"))
    finally:
        tmux.close()
    print("two terminals: each window drawn once, both ends 0, %s intact, terminals as before" % ", ".join(files))
    return 0


def case_one_terminal(work, source):
    block = block_with(os.path.join(source, "doc", "nullmodem.md"), "--quiet")
    lines = command_lines(block)
    files = sent_files(lines)
    source_like(work, source)
    tmux = Tmux(work)
    try:
        tmux.shell("t")
        tmux.type("t", "stty -g >%s; clear" % work.path("before"))
        for line in lines:
            tmux.type("t", typed(line, work))
            if "nullmodem" in line and not wait_until(10, lambda: os.path.exists(work.path("lineB"))):
                raise Failure("the null-modem did not start:\n" + tmux.pane("t"))
        if not wait_until(180, lambda: tmux.prompt_below_window("t") is not None, 0.3):
            raise Failure("the sender did not come back to the prompt:\n" + tmux.pane("t"))
        code = tmux.prompt_below_window("t")
        # The background jobs: bash reports them at the next prompts, or
        # `jobs` lists them (its output seen: a job that ends between two
        # prompts is reported once, by `jobs` if that comes first).
        job = re.compile(r"\[\d+\][+-]?\s+(Done|Exit \d+|Stopped)\s.*cd incoming")
        ended = lambda: job.search(tmux.pane("t"))
        for _ in range(60):
            if ended():
                break
            tmux.type("t", "jobs")
            time.sleep(0.5)
        shown = tmux.pane("t")
        tmux.type("t", "stty -g >%s" % work.path("after"))
        if code != 0:
            raise Failure("the sender ended with %d:\n%s" % (code, shown))
        m = ended()
        if not m or m.group(1) != "Done":
            raise Failure("the quiet receiver did not end with 0 (stopped by the terminal?):\n" + shown)
        if "Stopped" in shown:
            raise Failure("a job was stopped:\n" + shown)
        if shown.count("Pellacord v2.00") != 1:
            raise Failure("not exactly one status window:\n" + shown)
        if not wait_until(10, lambda: os.path.exists(work.path("after")) and os.path.getsize(work.path("after"))):
            raise Failure("stty did not run after the recipe")
        if open(work.path("before")).read() != open(work.path("after")).read():
            raise Failure("the terminal's settings changed")
        expect_same([work.path(f) for f in files], work.path("incoming"))
    finally:
        tmux.close()
    print("one terminal: one window, both ends 0, %s intact, terminal as before" % ", ".join(files))
    return 0


def main():
    case, build, source = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    work = Work(build)
    ok = False
    try:
        if case == "tcp":
            code = case_tcp(work, source) or 0
        elif case == "ser2net-readme":
            code = case_ser2net(work, source, "README.md")
        elif case == "ser2net-page":
            code = case_ser2net(work, source, os.path.join("doc", "serial-servers.md"))
        elif case == "two-terminals":
            code = case_two_terminals(work, source)
        elif case == "one-terminal":
            code = case_one_terminal(work, source)
        else:
            raise SystemExit("unknown case " + case)
        ok = True
        return code
    except Failure as e:
        print("FAIL (%s): %s" % (case, e))
        return 1
    finally:
        work.close(keep=not ok and bool(os.environ.get("KEEP_WORK")))


if __name__ == "__main__":
    sys.exit(main())
