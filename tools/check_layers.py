#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it may not use.

The layers, each using only itself and those after the arrow:
    session  -> protocol, screen, serial, system
    protocol -> screen, serial, system
    screen   -> system
    serial   -> system
    system   -> (nothing)
(main.cpp is in session/.) Run from anywhere: python3 tools/check_layers.py
"""
import os
import re
import sys

ALLOWED = {
    "session": {"session", "protocol", "screen", "serial", "system"},
    "protocol": {"protocol", "screen", "serial", "system"},
    "screen": {"screen", "system"},
    "serial": {"serial", "system"},
    "system": {"system"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"')


def violations(src):
    found = []
    for layer in sorted(ALLOWED):
        folder = os.path.join(src, layer)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in ALLOWED and m.group(1) not in ALLOWED[layer]:
                        found.append(f"{layer}/{name}:{number}: {layer} may not include {m.group(1)}/")
    return found


def main():
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    found = violations(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
