#!/usr/bin/python3
"""A counting TCP receiver on 127.0.0.1: accepts any number of connections and counts the
newline-terminated lines they send. When the lines carry "seq <number>" (the tailing bench's
writer numbers them from 0 to expected - 1), it also counts the numbers that arrived more than
once, those that never arrived and those that came after a greater one on the same connection.

Writes "<lines> <seconds> <repeated> <missing> <out of order>" to the result file once `expected` lines have
arrived, or after `limit` seconds (ten minutes by default) without them (seconds from the moment
the start file appears to the last line). "<result file>.listening" appears once connections are
accepted.

Usage: line_counter.py <port> <expected lines> <start file> <result file> [<limit seconds>]
"""
import os
import re
import selectors
import socket
import sys
import time

NUMBER = re.compile(rb"seq (\d+)")


class Numbers:
    """The check of the numbered lines: each number from 0 to expected - 1 once, in order within
    each connection (a sender that reconnects may send again what the lost connection had)."""

    def __init__(self, expected):
        self.seen = bytearray(expected)
        self.repeated = 0
        self.unordered = 0

    def feed(self, stream, data):
        data = stream["partial"] + data
        end = data.rfind(b"\n") + 1
        stream["partial"] = data[end:]
        last = stream["last"]
        seen = self.seen
        for match in NUMBER.finditer(data, 0, end):
            n = int(match.group(1))
            if n < last:
                self.unordered += 1
            last = n
            if n >= len(seen):
                continue
            if seen[n]:
                self.repeated += 1
            seen[n] = 1
        stream["last"] = last

    def missing(self):
        return len(self.seen) - sum(self.seen)


def main():
    port, expected, start_file, result_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 600.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.setblocking(False)
    open(result_file + ".listening", "w").close()
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    streams = {}
    numbers = Numbers(expected)
    lines = 0
    started = None
    last = None
    deadline = time.monotonic() + limit
    while lines < expected and time.monotonic() < deadline:
        if started is None and os.path.exists(start_file):
            started = time.monotonic()
        for key, _ in selector.select(timeout=0.05):
            if key.fileobj is listener:
                connection, _ = listener.accept()
                connection.setblocking(False)
                selector.register(connection, selectors.EVENT_READ)
                streams[connection] = {"partial": b"", "last": -1}
                continue
            data = key.fileobj.recv(1 << 20)
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                continue
            lines += data.count(b"\n")
            numbers.feed(streams[key.fileobj], data)
            last = time.monotonic()
    seconds = (last - started) if (started is not None and last is not None) else 0.0
    with open(result_file + ".tmp", "w") as out:
        out.write("%d %.6f %d %d %d\n" % (lines, seconds, numbers.repeated, numbers.missing(), numbers.unordered))
    os.rename(result_file + ".tmp", result_file)


if __name__ == "__main__":
    main()
