#!/usr/bin/env python3
"""Every pcord command line in the documentation is one pcord takes.

Finds each command starting with `pcord` in the code blocks of README.md and
doc/*.md and in the example blocks (.nf/.fi) of doc/pcord.1 (also after
`&&`, `(` or inside a quoted --send-cmd), runs it against the real program
with its port replaced by one that cannot open, and checks that it fails on
that port and on nothing else: a command that a change of the command line
breaks (a word taken for the port, an unknown option, a speed no longer in
the list) fails here. The port that cannot open keeps the form of the one
written: a path becomes a path that does not exist, a TCP or telnet peer a
closed loopback port, a listening line a port already taken.

Usage: doc_commands_test.py PCORD SOURCE_DIR
"""
import glob
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile

# A command word: pcord, also by a path (build/pcord, ../build/pcord).
COMMAND = re.compile(r'(?:(?<=^)|(?<=[\s("\']))((?:\.{0,2}/)?(?:[\w.$-]+/)*pcord)(?=\s|$)')
# What may stand before a command: nothing, a shell operator, an opening
# quote (picocom's --send-cmd "..."), screen's "exec !!.", minicom's entry.
COMMAND_POSITION = re.compile(r'(^|&&|;|\||\(|&|["\']|exec !!\.|^pu\s+pprog\d+)$')
# The words that mean pcord did not get as far as the port.
PARSE_FAILURES = re.compile(r"unknown option|usage|bad port rate|bad TCP line|unknown line speed", re.I)


def man_unescape(line):
    line = re.sub(r"\\f[BIRP]", "", line)
    for escape, text in (("\\-", "-"), ("\\(dq", '"'), ("\\(aq", "'"), ("\\(ss", "ß"), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(escape, text)
    return line


def markdown_blocks(text):
    """The lines of indented and fenced code blocks."""
    lines, fenced = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            lines.append(line)
        elif line.startswith("    "):
            lines.append(line[4:])
        else:
            lines.append("")
    return lines


def man_blocks(text):
    lines, inside = [], False
    for line in text.splitlines():
        if line.startswith(".nf"):
            inside = True
        elif line.startswith(".fi"):
            inside = False
        elif inside and not line.startswith("."):
            lines.append(man_unescape(line))
        else:
            lines.append("")
    return lines


def joined(lines):
    """Lines with their continuations joined, a shell prompt taken off."""
    out, held = [], ""
    for line in lines:
        if line.endswith("\\"):
            held += line[:-1] + " "
            continue
        line = held + line
        held = ""
        out.append(re.sub(r"^\s*\$ ", "", line))
    return out


def without_comment(line):
    inside = ""
    for i, c in enumerate(line):
        if inside:
            inside = "" if c == inside else inside
        elif c in "\"'":
            inside = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i]
    return line


def commands_in(line):
    """Each pcord command in a shell line, as its words."""
    found = []
    line = without_comment(line)
    for match in COMMAND.finditer(line):
        start = match.start()
        before = line[:start].rstrip()
        if not COMMAND_POSITION.search(before):
            continue
        quote = line[start - 1] if start > 0 and line[start - 1] in "\"'" else ""
        rest = line[start:]
        if quote:
            rest = rest.split(quote, 1)[0]
        else:
            # Up to the end of this command: ;, &, |, ) outside quotes.
            end, inside = len(rest), ""
            for i, c in enumerate(rest):
                if inside:
                    inside = "" if c == inside else inside
                elif c in "\"'":
                    inside = c
                elif c in ";&|)":
                    end = i
                    break
            rest = rest[:end]
        rest = re.sub(r"\$\{?(\w+)\}?", r"/tmp/doc-\1", rest)
        try:
            words = shlex.split(rest, comments=True)
        except ValueError as e:
            found.append((rest, None, str(e)))
            continue
        kept, skip = [], False
        for w in words[1:]:
            if skip:
                skip = False
            elif re.fullmatch(r"\d*(>>?|<)", w):
                skip = True
            elif not re.match(r"\d*(>>?|<)", w):
                kept.append(w)
        found.append((rest.strip(), kept, None))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unopenable(port, work, busy):
    """A port of the same form as PORT that cannot open, and what pcord must say."""
    m = re.fullmatch(r"(tcp|telnet):(.*)", port)
    if m and m.group(2).startswith(":"):
        addr = "@127.0.0.1" if "@" in m.group(2) else ""
        text = "%s::%d%s" % (m.group(1), busy, addr)
        return text, re.escape("pcord: %s: " % text) + "Address already in use"
    if m:
        text = "%s:127.0.0.1:%d" % (m.group(1), free_port())
        return text, re.escape("pcord: %s: " % text) + "Connection refused"
    text = os.path.join(work, "no-such-port")
    return text, re.escape(": %s: no such file or directory" % text)


def check(pcord, words, work, busy):
    """None when the command fails on its port only, else what went wrong."""
    ports = [i for i, w in enumerate(words) if w.startswith("-P")]
    args = list(words)
    expected = None
    if ports:
        text, expected = unopenable(words[ports[0]][2:], work, busy)
        args[ports[0]] = "-P" + text
    elif not {"--help", "--version", "--list-ports"} & set(words):
        return "no -P port and no --help, --version or --list-ports"
    try:
        run = subprocess.run([pcord] + args, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=30)
    except subprocess.TimeoutExpired:
        return "still running after 30 s"
    said = run.stderr.strip()
    if PARSE_FAILURES.search(said) and "--help" not in words:
        return "refused its words: %s" % said
    if expected is None:
        if run.returncode != 0 and "no serial devices found" not in said:
            return "exit code %d: %s" % (run.returncode, said)
        return None
    # A send whose patterns match nothing ends with 0 on a port that cannot
    # open; the message is what shows that the port was the end of it.
    if run.returncode not in (0, 1) or not re.search(expected, said):
        return "did not fail on the port (exit code %d): %s" % (run.returncode, said or run.stdout.strip())
    after = [w for w in words[ports[0] + 1:] if not w.startswith("--")]
    if not after or after[0][:1] not in "SsRr":
        return "no mode S or R after the port"
    return None


def main():
    pcord, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    pages = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "doc", "*.md")))
    manual = os.path.join(source, "doc", "pcord.1")
    work = tempfile.mkdtemp(prefix="pcord-doc-commands-")
    busy = socket.socket()
    busy.bind(("0.0.0.0", 0))
    busy.listen(1)
    failures, counts = 0, {}
    for path in pages + [manual]:
        text = open(path, encoding="utf-8").read()
        lines = man_blocks(text) if path == manual else markdown_blocks(text)
        name = os.path.relpath(path, source)
        counts[name] = 0
        for line in joined(lines):
            for shown, words, error in commands_in(line):
                counts[name] += 1
                problem = error or check(pcord, words, work, busy.getsockname()[1])
                print("%s %s: %s" % ("FAIL" if problem else "ok  ", name, shown))
                if problem:
                    print("      " + problem.replace("\n", "\n      "))
                    failures += 1
    busy.close()
    # A reader that finds nothing proves nothing.
    for name in ("README.md", "doc/pcord.1"):
        if counts.get(name, 0) < 5:
            print("FAIL %s: only %d pcord commands found" % (name, counts.get(name, 0)))
            failures += 1
    print("%d commands in %d files, %d failed" % (sum(counts.values()), len(counts), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
