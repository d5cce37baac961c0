#!/usr/bin/python3
"""Helpers of pace_bench.sh, each a subcommand:

  write <velun-host> <template file> <count> <rate> <batch> <end file>
      numbered Security records (as road_lines.py makes them) written through `velun-host evt
      write`, `batch` records a run, at most `rate` records a second from the first run on; the
      wall-clock time the last run ended goes to the end file.
  feed <port> <lines file> <rate> <batch> <end file>
      the lines of the file sent over one TCP connection to 127.0.0.1:port, `batch` lines at a
      time, at most `rate` lines a second; the time the last line went goes to the end file.
  collect <port file> <expected> <out file> <quiet seconds> [<certificate> <key>]
      a TCP receiver on 127.0.0.1 (its port written to the port file) that keeps every line it
      gets in the out file, until the expected lines arrived, or nothing arrived for the quiet
      seconds once something had; the wall-clock time of its last line goes to <out file>.end.
      With a certificate and its key it is a TLS receiver.
  count <file> <count>
      "<numbered lines> <missing> <repeated>" of the records 1 to count in the file's lines.
"""
import os
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from road_lines import numbers, template_parts


def write_run(host_tool, path, parts, first, last):
    """The records first..last written in one run of the host's tool (through the file at path)."""
    before, after = parts
    with open(path, "w", encoding="utf-8") as out:
        out.write("<Events>")
        for n in range(first, last + 1):
            out.write("%sseq%d%s" % (before, n, after))
        out.write("</Events>")
    subprocess.run([host_tool, "evt", "write", "Security", path], check=True, stdout=subprocess.DEVNULL)


def write(host_tool, template_file, count, rate, batch, end_file):
    before, after = template_parts(template_file)
    began = time.monotonic()
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "batch.xml")
        for first in range(1, count + 1, batch):
            last = min(count, first + batch - 1)
            due = began + (first - 1) / rate
            if time.monotonic() < due:
                time.sleep(due - time.monotonic())
            write_run(host_tool, path, (before, after), first, last)
    with open(end_file, "w") as end:
        end.write("%.6f\n" % time.time())


def feed(port, lines_file, rate, batch, end_file):
    lines = open(lines_file, "rb").read().splitlines(keepends=True)
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as connection:
        for first in range(0, len(lines), batch):
            due = began + first / rate
            if time.monotonic() < due:
                time.sleep(due - time.monotonic())
            connection.sendall(b"".join(lines[first:first + batch]))
    with open(end_file, "w") as end:
        end.write("%.6f\n" % time.time())


def collect(port_file, expected, out_file, quiet, certificate=None, key=None):
    tls = None
    if certificate:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(certificate, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as port:
        port.write("%d\n" % listener.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    lines = 0
    last = None
    with open(out_file, "wb") as out:
        while lines < expected:
            events = selector.select(timeout=1.0)
            if not events and last is not None and time.monotonic() - last > quiet:
                break
            for key, _ in events:
                if key.fileobj is listener:
                    connection, _ = listener.accept()
                    if tls is not None:
                        try:
                            connection.settimeout(10)
                            connection = tls.wrap_socket(connection, server_side=True)
                        except (OSError, ssl.SSLError):
                            connection.close()
                            continue
                    selector.register(connection, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(1 << 20)
                    # A TLS record holds more than one read may take: what it decrypted comes too.
                    while tls is not None and key.fileobj.pending():
                        data += key.fileobj.recv(key.fileobj.pending())
                except ssl.SSLWantReadError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    continue
                out.write(data)
                lines += data.count(b"\n")
                last = time.monotonic()
                stamp = time.time()
    with open(out_file + ".end", "w") as end:
        end.write("%.6f\n" % (stamp if last is not None else 0))


def count(path, records):
    seen = {}
    for n in numbers(path):
        seen[n] = seen.get(n, 0) + 1
    numbered = sum(seen.values())
    missing = sum(1 for n in range(1, records + 1) if n not in seen)
    repeated = sum(c - 1 for c in seen.values() if c > 1)
    print("%d %d %d" % (numbered, missing, repeated))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "write":
        write(args[0], args[1], int(args[2]), float(args[3]), int(args[4]), args[5])
    elif command == "feed":
        feed(int(args[0]), args[1], float(args[2]), int(args[3]), args[4])
    elif command == "collect":
        collect(args[0], int(args[1]), args[2], float(args[3]), *args[4:6])
    elif command == "count":
        count(args[0], int(args[1]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
