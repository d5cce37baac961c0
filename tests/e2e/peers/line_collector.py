#!/usr/bin/python3
"""A TCP line collector for the whole-road tests.

Accepts connections on 127.0.0.1 and appends each complete line it receives to a file. Its
receive buffers are small and fixed, so that while it is stalled (SIGSTOP) a sender's writes
wait after what the sender's own buffer holds, rather than after the tens of megabytes that a
socket with a growing receive buffer takes in. A connection that ends in the middle of a line
leaves that part as a line of its own: a cut line shows.

With --rate it reads at most that many bytes a second, in small steps, and with --lines at most
that many lines a second, both with the smallest receive buffer the kernel allows, so that the
sender sees its window open every fraction of a second, as a slow collector on a real network
would let it. SIGUSR1 lifts the limit.

With --port it listens on that port, so that a collector started again takes its predecessor's
place. With --rcvbuf it keeps a receive buffer of that size instead, for a collector that is never
stalled: a buffer smaller than the loopback's segment size can leave the window shut for good
after the collector has read everything, which stalls the sender until its write time-out.
--rcvbuf -1 leaves the kernel's own buffer, which grows as the collector reads, as most
collectors have it.

With --lines-file it takes its lines a second from that file whenever the file changes (a test
keeps a collector at a share of what a writer reaches on a machine whose load comes and goes).
"""
import argparse
import os
import selectors
import signal
import socket
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rate", type=int, default=0, help="bytes a second at most (0: no limit)")
    parser.add_argument("--lines", type=int, default=0, help="lines a second at most (0: no limit)")
    parser.add_argument("--lines-file", default="", help="a file whose number replaces --lines when it changes")
    parser.add_argument("--rcvbuf", type=int, default=0,
                        help="receive buffer in bytes (0: small, as above; -1: the kernel's own)")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (0: one the kernel picks)")
    arguments = parser.parse_args()
    limit = {"rate": arguments.rate, "lines": arguments.lines}
    lines_file = {"changed": 0.0}

    def follow_lines_file():
        if not arguments.lines_file or not limit["lines"]:
            return
        try:
            changed = os.stat(arguments.lines_file).st_mtime
            if changed != lines_file["changed"]:
                lines_file["changed"] = changed
                with open(arguments.lines_file) as asked:
                    limit["lines"] = max(1, int(asked.read().strip() or "1"))
        except (OSError, ValueError):
            pass

    def unlimited(_signal, _frame):
        limit["rate"] = 0
        limit["lines"] = 0

    signal.signal(signal.SIGUSR1, unlimited)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Set before listening, so every accepted connection has it (and no autotuning).
    limited = arguments.rate or arguments.lines
    buffer = arguments.rcvbuf or (1024 if limited else 4096)
    if buffer > 0:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
    listener.bind(("127.0.0.1", arguments.port))
    listener.listen(16)
    temporary = arguments.port_file + ".tmp"
    with open(temporary, "w") as port_file:
        port_file.write(str(listener.getsockname()[1]))
    os.rename(temporary, arguments.port_file)

    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    pending = {}
    with open(arguments.out, "ab", buffering=0) as out:
        while True:
            for key, _ in selector.select():
                if key.fileobj is listener:
                    connection, _ = listener.accept()
                    connection.setblocking(False)
                    selector.register(connection, selectors.EVENT_READ)
                    pending[connection] = b""
                    continue
                connection = key.fileobj
                step = 65536
                if limit["rate"]:
                    # Eight steps a second.
                    step = max(1, limit["rate"] // 8)
                    time.sleep(0.125)
                try:
                    data = connection.recv(step)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data and limit["lines"]:
                    follow_lines_file()
                    time.sleep(data.count(b"\n") / limit["lines"])
                if data:
                    lines = (pending[connection] + data).split(b"\n")
                    pending[connection] = lines.pop()
                    if lines:
                        out.write(b"\n".join(lines) + b"\n")
                    continue
                rest = pending.pop(connection)
                if rest:
                    out.write(rest + b"\n")
                selector.unregister(connection)
                connection.close()


if __name__ == "__main__":
    main()
