# Plays `nc -lk HOST PORT` of Debian's netcat-openbsd for the README's first steps where nc is not
# installed: listens on HOST:PORT, takes one connection after another and copies what each one
# sends to the standard output.
import socket
import sys

if len(sys.argv) != 4 or sys.argv[1] != "-lk":
    sys.exit("usage: nc -lk HOST PORT")
server = socket.create_server((sys.argv[2], int(sys.argv[3])))
out = sys.stdout.buffer
while True:
    connection, _ = server.accept()
    with connection:
        while data := connection.recv(65536):
            out.write(data)
            out.flush()
