#!/usr/bin/python3
"""A TLS collector for the tests of the agent's TLS destinations.

In mode "auth" it runs the token exchange of a TLS_AUTH collector after every TLS handshake:
  1. reads the agent's public value, encrypted under the token key of the shared key;
  2. answers with its own public value of the same group, under the same key;
  3. reads the agent's proof, the SHA-256 of the shared secret's decimal text, encrypted under
     the key of its own public token, and checks it.
Each line is the upper-case hexadecimal AES-256-GCM cipher and tag of the zero-padded text
"value\\nuuid\\nsha256(value + uuid)", ending in a line feed. In mode "plain" it only receives.

Every event line received after the exchange is appended to --out; one line per step of every
connection goes to --log. The chosen port is written to --port-file.
"""

import argparse
import hashlib
import os
import secrets
import socket
import ssl
import sys
import threading
import uuid

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

GENERATOR = 5
MODULUS_1024 = (1 << 1024) - 1
MODULUS_LEGACY = (1 << 64) - 1
MAX_LINE = 64 * 1024


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


def derive_key(text, constant_hex):
    """The 32 key bytes: the text's first 32 characters plus the constant, byte by byte."""
    constant = bytes.fromhex(constant_hex[:64])
    raw = text.encode()[:32].ljust(32, b"\0")
    return bytes((a + b) % 256 for a, b in zip(raw, constant))


class Cipher:
    def __init__(self, iv_hex, associated_data, constant_hex):
        self.iv = bytes.fromhex(iv_hex)
        self.aad = associated_data.encode()
        self.constant = constant_hex

    def key_of(self, text):
        return derive_key(sha256_hex(text), self.constant)

    def encrypt(self, value, key):
        ident = str(uuid.uuid4())
        plain = (value + "\n" + ident + "\n" + sha256_hex(value + ident)).encode()
        plain = plain.ljust((len(plain) + 31) // 32 * 32, b"\0")
        sealed = AESGCM(key).encrypt(self.iv, plain, self.aad)  # cipher followed by the tag
        return sealed.hex().upper() + "\n"

    def decrypt(self, line, key):
        """The value of a line, or None when it does not decrypt or fails its checks."""
        data = bytes.fromhex(line.strip())
        try:
            plain = AESGCM(key).decrypt(self.iv, data, self.aad)
        except Exception:
            return None
        pieces = [p for p in plain.replace(b"\0", b"").decode().split("\n") if p]
        if len(pieces) != 3 or sha256_hex(pieces[0] + pieces[1]) != pieces[2]:
            return None
        return pieces[0]


class Collector:
    def __init__(self, args):
        self.args = args
        self.cipher = Cipher(args.iv, args.aad, args.constant)
        self.token_key = self.cipher.key_of(args.auth_key)
        self.connections = 0
        self.lock = threading.Lock()

    def log(self, text):
        with self.lock:
            with open(self.args.log, "a") as out:
                out.write(text + "\n")

    def events(self, lines):
        with self.lock:
            with open(self.args.out, "a") as out:
                out.writelines(lines)

    def serve(self, conn, number):
        reader = conn.makefile("rb")
        mode = self.args.mode
        if mode == "auth" and number <= self.args.close_first:
            mode = "close"
        if mode != "plain":
            if not self.exchange(conn, reader, mode, number):
                return
        received = 0
        while True:
            line = reader.readline(MAX_LINE)
            if not line:
                self.log("%d END" % number)
                return
            self.events([line.decode(errors="replace")])
            received += 1
            if self.args.stall_after and received >= self.args.stall_after:
                self.log("%d STALLED" % number)
                threading.Event().wait()  # keeps the connection open and never reads again
            if self.args.close_notify_after and received >= self.args.close_notify_after:
                self.log("%d CLOSE_NOTIFY" % number)
                conn.unwrap()  # sends close_notify
                return

    def exchange(self, conn, reader, mode, number):
        first = reader.readline(MAX_LINE).decode(errors="replace")
        value = self.cipher.decrypt(first, self.token_key) if first else None
        if value is None or not value.isdigit():
            self.log("%d FAIL first message" % number)
            return False
        agent_public = int(value)
        legacy = agent_public <= MODULUS_LEGACY
        modulus = MODULUS_LEGACY if legacy else MODULUS_1024
        group = "legacy" if legacy else "1024"
        self.log("%d MESSAGE1 %s" % (number, group))
        if mode == "close":
            self.log("%d CLOSED after first" % number)
            return False
        if mode == "silent":
            self.log("%d SILENT" % number)
            reader.read()  # until the agent gives up
            return False
        if mode == "garbage":
            conn.sendall(b"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n")
            self.log("%d GARBAGE sent" % number)
            reader.read()
            return False
        private = secrets.randbelow(modulus - 1) + 1
        public = str(pow(GENERATOR, private, modulus))
        if mode == "weak":
            # A value whose powers everybody knows: 1 on odd connections, P - 1 on even ones.
            public = "1" if number % 2 == 1 else str(modulus - 1)
            self.log("%d WEAK %s" % (number, "1" if number % 2 == 1 else "P-1"))
        reply = self.cipher.encrypt(public, self.token_key)
        if mode == "extra":
            reply += "FFFF trailing bytes that are not part of the reply\n"
        conn.sendall(reply.encode())
        proof_line = reader.readline(MAX_LINE).decode(errors="replace")
        proof = self.cipher.decrypt(proof_line, self.cipher.key_of(public)) if proof_line else None
        expected = sha256_hex(str(pow(agent_public, private, modulus)))
        if proof != expected:
            self.log("%d FAIL proof" % number)
            return False
        self.log("%d AUTH OK %s" % (number, group))
        return True

    def handle(self, raw, number):
        try:
            with self.context.wrap_socket(raw, server_side=True) as conn:
                self.log("%d CONNECT" % number)
                self.serve(conn, number)
        except (OSError, ssl.SSLError, ValueError) as error:
            self.log("%d ERROR %s" % (number, error))

    def run(self):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.args.cert, self.args.key)
        self.context.sni_callback = lambda conn, name, context: self.log("SNI %s" % (name or "none"))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(16)
        with open(self.args.port_file + ".tmp", "w") as out:
            out.write(str(listener.getsockname()[1]))
        os.rename(self.args.port_file + ".tmp", self.args.port_file)
        while True:
            raw, _ = listener.accept()
            self.connections += 1
            threading.Thread(target=self.handle, args=(raw, self.connections), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", default="auth", choices=["auth", "plain", "close", "silent", "garbage", "extra", "weak"])
    parser.add_argument("--auth-key", default="")
    parser.add_argument("--constant", default="")
    parser.add_argument("--iv", default="")
    parser.add_argument("--aad", default="")
    parser.add_argument("--close-first", type=int, default=0, help="close this many connections after message 1")
    parser.add_argument("--close-notify-after", type=int, default=0, help="send close_notify after this many lines")
    parser.add_argument("--stall-after", type=int, default=0, help="stop reading after this many lines")
    Collector(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
