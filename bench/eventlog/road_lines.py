#!/usr/bin/python3
"""Helpers of road_bench.sh, each a subcommand:

  records <template file> <count> <out file>
      numbered Security records for `velun-host evt write`: the record of the template file (as
      `velun-host evt template` prints it, every field of its manifest filled) repeated, record n
      carrying "seq<n>" as its workstation name, which the record's message shows.
  capture <port file> <expected lines> <out file>
      a TCP receiver on 127.0.0.1 (its port written to the port file) that keeps every byte of
      every connection in the out file, until the expected lines arrived or ten minutes passed.
  check <file> <count>
      every line holds one "seq<n>", n running from 1 to count, each once and in order; prints
      what is missing, repeated or out of order and fails when anything is.
"""
import os
import re
import socket
import sys
import time


def template_parts(template_file):
    """The record of the template file before and after its workstation name."""
    template = open(template_file, encoding="utf-8").read().strip()
    marker = "<Data Name='WorkstationName'>"
    start = template.index(marker) + len(marker)
    end = template.index("<", start)
    return template[:start], template[end:]


def numbers(path):
    """The record numbers ("seq<n>") of the file's lines, in order; lines without one are left out."""
    pattern = re.compile(rb"seq(\d+)")
    with open(path, "rb") as lines:
        for line in lines:
            found = pattern.search(line)
            if found is not None:
                yield int(found.group(1))


def records(template_file, count, out_file):
    before, after = template_parts(template_file)
    with open(out_file, "w", encoding="utf-8") as out:
        out.write("<Events>")
        for n in range(1, count + 1):
            out.write("%sseq%d%s" % (before, n, after))
        out.write("</Events>")


def capture(port_file, expected, out_file):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(600)
    with open(port_file + ".tmp", "w") as port:
        port.write("%d\n" % listener.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    lines = 0
    deadline = time.monotonic() + 600
    with open(out_file, "wb") as out:
        # One connection after the other: the agent opens another only when it lost the one before.
        while lines < expected and time.monotonic() < deadline:
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                break
            connection.settimeout(max(1.0, deadline - time.monotonic()))
            with connection:
                while lines < expected:
                    try:
                        data = connection.recv(1 << 20)
                    except socket.timeout:
                        break
                    if not data:
                        break
                    out.write(data)
                    lines += data.count(b"\n")


def check(path, count):
    expected = 1
    faults = []
    seen = 0
    for n in numbers(path):
        seen += 1
        if n != expected and len(faults) < 10:
            faults.append("seq%d where seq%d was due" % (n, expected))
        expected = n + 1
    if seen != count:
        faults.append("%d numbered lines for %d records" % (seen, count))
    if faults:
        print("the lines are not every record once and in order: " + "; ".join(faults))
        return 1
    print("every record once and in order: seq1 to seq%d" % count)
    return 0


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "records":
        records(args[0], int(args[1]), args[2])
    elif command == "capture":
        capture(args[0], int(args[1]), args[2])
    elif command == "check":
        return check(args[0], int(args[1]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
