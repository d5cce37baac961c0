#!/usr/bin/python3
"""A TCP line collector for the whole-road tests.

Accepts connections on 127.0.0.1 and appends each complete line it receives to a file. Its
receive buffers are small and fixed, so that while it is stalled (SIGSTOP) a sender's writes
wait after what the sender's own buffer holds, rather than after the tens of megabytes that a
socket with a growing receive buffer takes in. A connection that ends in the middle of a line
leaves that part as a line of its own: a cut line shows.
"""
import argparse
import os
import selectors
import socket


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Set before listening, so every accepted connection has it (and no autotuning).
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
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
                try:
                    data = connection.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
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
