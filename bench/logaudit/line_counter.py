#!/usr/bin/python3
"""A counting TCP receiver on 127.0.0.1: accepts any number of connections, counts the
newline-terminated lines they send, and writes "<lines> <seconds>" to the result file once
`expected` lines have arrived (seconds from the moment the start file appears to the last line),
or after ten minutes. "<result file>.listening" appears once connections are accepted.

Usage: line_counter.py <port> <expected lines> <start file> <result file>
"""
import os
import selectors
import socket
import sys
import time


def main():
    port, expected, start_file, result_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.setblocking(False)
    open(result_file + ".listening", "w").close()
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    lines = 0
    started = None
    last = None
    deadline = time.monotonic() + 600
    while lines < expected and time.monotonic() < deadline:
        if started is None and os.path.exists(start_file):
            started = time.monotonic()
        for key, _ in selector.select(timeout=0.05):
            if key.fileobj is listener:
                connection, _ = listener.accept()
                connection.setblocking(False)
                selector.register(connection, selectors.EVENT_READ)
                continue
            data = key.fileobj.recv(1 << 20)
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                continue
            lines += data.count(b"\n")
            last = time.monotonic()
    seconds = (last - started) if (started is not None and last is not None) else 0.0
    with open(result_file + ".tmp", "w") as out:
        out.write("%d %.6f\n" % (lines, seconds))
    os.rename(result_file + ".tmp", result_file)


if __name__ == "__main__":
    main()
