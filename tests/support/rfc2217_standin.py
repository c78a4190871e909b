#!/usr/bin/env python3
"""A small RFC 2217 server for the tests: a com port whose DCD we set.

    rfc2217_standin.py --listen PORT [--relay-to PORT] [--dcd 0|1]
                       [--drop-dcd-after N] [--corrupt-at N] [--record FILE]

Takes one telnet connection on 127.0.0.1:PORT, agrees to BINARY, SGA and
COM-PORT-OPTION, answers every COM-PORT-OPTION command with its echo and
answers SET-MODEMSTATE-MASK with a NOTIFY-MODEMSTATE (DCD as --dcd). With
--relay-to it connects to that raw TCP port and relays the data both ways
(undoubling IAC one way, doubling it the other). After --drop-dcd-after data
bytes have crossed (both ways counted) it reports DCD low and goes on
relaying. --corrupt-at flips the bits of the N-th data byte (from 0) on its
way from the client to the far end, once. Every command the client sent is written to --record, one line
each: "DO 0", "WILL 44", "SB 44 1 0 0 75 0" ... Ends when either side
closes, or after 60 s.
"""
import argparse
import select
import socket
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
NAMES = {DONT: "DONT", DO: "DO", WONT: "WONT", WILL: "WILL"}
COM_PORT = 44
MODEMSTATE_MASK = 11
NOTIFY_MODEMSTATE = 7
TAKEN = {0, 3, 44}  # BINARY, SGA, COM-PORT-OPTION


def sb(command, value):
    body = bytes([COM_PORT, command]) + bytes(value)
    return bytes([IAC, SB]) + body.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


class Client:
    def __init__(self, conn, record, dcd):
        self.conn = conn
        self.record = record
        self.dcd = dcd
        self.state = "data"
        self.verb = 0
        self.sub = bytearray()
        self.agreed = set()

    def note(self, text):
        self.record.write(text + "\n")
        self.record.flush()

    def modem_state(self, delta=0):
        return bytes([(0xB0 if self.dcd else 0x30) | delta])

    def command(self, verb, option):
        self.note("%s %d" % (NAMES[verb], option))
        key = (verb in (DO, DONT), option)
        if verb in (WILL, DO):
            if option in TAKEN:
                if key not in self.agreed:
                    self.agreed.add(key)
                    self.conn.sendall(bytes([IAC, DO if verb == WILL else WILL, option]))
            else:
                self.conn.sendall(bytes([IAC, DONT if verb == WILL else WONT, option]))
        elif key in self.agreed:
            self.agreed.discard(key)
            self.conn.sendall(bytes([IAC, DONT if verb == WONT else WONT, option]))

    def subnegotiation(self, body):
        self.note("SB " + " ".join(str(b) for b in body))
        if len(body) < 2 or body[0] != COM_PORT:
            return
        self.conn.sendall(sb(body[1] + 100, body[2:]))
        if body[1] == MODEMSTATE_MASK:
            self.conn.sendall(sb(NOTIFY_MODEMSTATE + 100, self.modem_state()))

    def decode(self, data):
        out = bytearray()
        for b in data:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    out.append(b)
            elif self.state == "iac":
                if b == IAC:
                    out.append(b)
                    self.state = "data"
                elif b in NAMES:
                    self.verb = b
                    self.state = "option"
                elif b == SB:
                    self.sub = bytearray()
                    self.state = "sb"
                else:
                    self.note("CMD %d" % b)
                    self.state = "data"
            elif self.state == "option":
                self.command(self.verb, b)
                self.state = "data"
            elif self.state == "sb":
                if b == IAC:
                    self.state = "sb_iac"
                else:
                    self.sub.append(b)
            elif self.state == "sb_iac":
                if b == SE:
                    self.subnegotiation(bytes(self.sub))
                    self.state = "data"
                else:
                    self.sub.append(b)
                    self.state = "sb"
        return bytes(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--relay-to", type=int)
    parser.add_argument("--dcd", type=int, default=1)
    parser.add_argument("--drop-dcd-after", type=int, default=-1)
    parser.add_argument("--corrupt-at", type=int, default=-1)
    parser.add_argument("--record", default="/dev/null")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.listen))
    listener.listen(1)
    print("listening", flush=True)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    raw = None
    if args.relay_to:
        raw = socket.create_connection(("127.0.0.1", args.relay_to), timeout=10)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with open(args.record, "w") as record:
        client = Client(conn, record, args.dcd)
        crossed = 0
        forwarded = 0
        end = time.monotonic() + 60
        while time.monotonic() < end:
            ends = [conn] + ([raw] if raw else [])
            ready, _, _ = select.select(ends, [], [], 0.5)
            if conn in ready:
                data = conn.recv(65536)
                if not data:
                    break
                payload = client.decode(data)
                at = args.corrupt_at - forwarded
                if 0 <= at < len(payload):
                    payload = payload[:at] + bytes([payload[at] ^ 0xFF]) + payload[at + 1:]
                    client.note("corrupted byte %d" % args.corrupt_at)
                forwarded += len(payload)
                if raw and payload:
                    raw.sendall(payload)
                crossed += len(payload)
            if raw and raw in ready:
                data = raw.recv(65536)
                if not data:
                    break
                conn.sendall(data.replace(b"\xff", b"\xff\xff"))
                crossed += len(data)
            if client.dcd and 0 <= args.drop_dcd_after <= crossed:
                client.dcd = 0
                client.note("DCD dropped after %d" % crossed)
                conn.sendall(sb(NOTIFY_MODEMSTATE + 100, client.modem_state(0x08)))
    conn.close()
    if raw:
        raw.close()


if __name__ == "__main__":
    main()
