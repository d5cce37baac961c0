#!/usr/bin/python3
"""Helper of comeback_bench.sh:
  run <velun-host> <template file> <rate> <batch> <seconds> <port> <leave at> <away> <kill|pause> <start file>
      writes numbered Security records (as road_lines.py makes them) through `velun-host evt write`
      at `rate` records a second for `seconds`, while a healthy TCP collector on 127.0.0.1:port
      takes every line (listening at once; the records come once the start file exists); at `leave at` seconds it goes away for `away` seconds: killed (listener
      and connections closed, opened again on the same port) or paused (it reads nothing, its
      connections stay open). Once the writer is done it waits until nothing has come for 15 s.
      Prints "<records written> <records it got> <records written after it was back>
      <of them it got> <lateness once back: the most, ms> <the median, ms>": a record's lateness
      is from the end of the run that wrote it to its arrival; the most is over its time back,
      the record after the newest it had at each look, every 50 ms.
"""
import bisect
import os
import re
import selectors
import socket
import sys
import tempfile
import threading
import time

from pace_lines import write_run
from road_lines import template_parts

PATTERN = re.compile(rb"seq(\d+)")


class Collector:
    def __init__(self, port):
        self.port = port
        self.arrived = {}
        self.newest = 0
        self.paused = False
        self.down = False
        self.lock = threading.Lock()
        self.stop = False
        self.listener = None
        self.connections = []
        self.last = time.monotonic()

    def open(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(16)
        self.listener = listener

    def close(self):
        for connection in self.connections + [self.listener]:
            try:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
            connection.close()
        self.connections = []
        self.listener = None

    def run(self):
        pending = {}
        while not self.stop:
            if self.down or self.paused or self.listener is None:
                time.sleep(0.01)
                continue
            selector = selectors.DefaultSelector()
            selector.register(self.listener, selectors.EVENT_READ)
            for connection in self.connections:
                selector.register(connection, selectors.EVENT_READ)
            for key, _ in selector.select(timeout=0.05):
                if self.down or self.paused:
                    break
                if key.fileobj is self.listener:
                    connection, _ = self.listener.accept()
                    self.connections.append(connection)
                    continue
                try:
                    data = key.fileobj.recv(1 << 20)
                except OSError:
                    data = b""
                if not data:
                    self.connections.remove(key.fileobj)
                    key.fileobj.close()
                    continue
                now = time.monotonic()
                self.last = now
                data = pending.pop(key.fileobj.fileno(), b"") + data
                lines = data.split(b"\n")
                pending[key.fileobj.fileno()] = lines.pop()
                with self.lock:
                    for line in lines:
                        found = PATTERN.search(line)
                        if found is not None:
                            n = int(found.group(1))
                            self.arrived.setdefault(n, now)
                            self.newest = max(self.newest, n)
            selector.close()


def run(host_tool, template_file, rate, batch, seconds, port, leave_at, away, how, start_file):
    before, after = template_parts(template_file)
    collector = Collector(port)
    collector.open()
    thread = threading.Thread(target=collector.run, daemon=True)
    thread.start()
    # The collector listens before the agent starts (it would wait its delay to connect again):
    # "<start file>.listening" says so; the records come once the start file exists.
    with open(start_file + ".listening", "w") as listening:
        listening.write("%d\n" % port)
    while not os.path.exists(start_file):
        time.sleep(0.05)
    written = []  # (last record of the run, when it ended)
    count = int(rate * seconds)
    began = time.monotonic()
    back_at = None
    left = False
    most = 0.0
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "batch.xml")
        first = 1
        while first <= count or collector_busy(collector, written):
            now = time.monotonic()
            if not left and now - began >= leave_at:
                left = True
                if how == "kill":
                    collector.down = True
                    collector.close()
                else:
                    collector.paused = True
            if left and back_at is None and now - began >= leave_at + away:
                if how == "kill":
                    collector.open()
                    collector.down = False
                else:
                    collector.paused = False
                back_at = now
            if back_at is not None:
                with collector.lock:
                    newest = collector.newest
                index = bisect.bisect_right([w[0] for w in written], newest)
                if index < len(written) and written[index][1] >= back_at:
                    most = max(most, now - written[index][1])
            if first > count:
                time.sleep(0.05)
                continue
            due = began + (first - 1) / rate
            if now < due:
                time.sleep(min(due - now, 0.05))
                continue
            last = min(count, first + batch - 1)
            write_run(host_tool, path, (before, after), first, last)
            written.append((last, time.monotonic()))
            first = last + 1
    collector.stop = True
    thread.join()
    late = []
    previous = 0
    got_after = 0
    wrote_after = 0
    for last, at in written:
        if at >= back_at:
            for n in range(previous + 1, last + 1):
                wrote_after += 1
                if n in collector.arrived:
                    got_after += 1
                    late.append(collector.arrived[n] - at)
        previous = last
    late.sort()
    median = late[len(late) // 2] if late else 0.0
    print("%d %d %d %d %.0f %.0f" % (count, len(collector.arrived), wrote_after, got_after, most * 1000,
                                     median * 1000))


def collector_busy(collector, _written):
    """Whether the collector may still get records: something came within the last 15 s."""
    return time.monotonic() - collector.last < 15


def main():
    args = sys.argv[2:]
    if sys.argv[1] != "run":
        sys.exit(__doc__)
    run(args[0], args[1], float(args[2]), int(args[3]), float(args[4]), int(args[5]), float(args[6]),
        float(args[7]), args[8], args[9])


if __name__ == "__main__":
    main()
