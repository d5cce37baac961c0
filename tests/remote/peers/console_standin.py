#!/usr/bin/python3
"""A management console for the tests of the console client, over TLS on 127.0.0.1.

It answers the requests the client makes (interface version, connect, reconnect, ping, register,
configuration, acknowledgement, release, download, upgrade notice) from a behaviour file that the
test writes and may rewrite at any time (state-dir/behaviour.json, read again for every request),
and records every request it receives, one JSON line each, in state-dir/requests.jsonl, with the
time it arrived ("at", seconds on the monotonic clock).

Behaviour keys (all optional): token, action, nextPing, upgradeVersion, register (reply body),
config (reply body; as a console does, it answers "hasConfigChanged": false with the group alone
to a pull that claims the version of the master configuration it holds), release (reply body), files (digest -> path served by /download/),
tamperChunk (index of a payload chunk whose first byte is flipped), overrides (route -> list;
element i governs the i-th request of that route: null for the normal answer, or an object with
"status", "body" (text or JSON value), "stall" (seconds to wait before answering) and "close"
(drop the connection without an answer)).
"""

import argparse
import base64
import json
import os
import re
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES = [
    ("version", re.compile(r"^/api/version$")),
    ("connect", re.compile(r"^/api/v1/connect$")),
    ("reconnect", re.compile(r"^/api/v1/[^/]*/reconnect$")),
    ("ping", re.compile(r"^/api/v1/[^/]*(?:/[^/]+)?/ping$")),
    ("acknowledge", re.compile(r"^/api/v1/[^/]*(?:/[^/]+)?/agents/[^/]+/config/acknowledge$")),
    ("config", re.compile(r"^/api/v1/[^/]*(?:/[^/]+)?/agents/[^/]+/config$")),
    ("register", re.compile(r"^/api/v1/[^/]*(?:/[^/]+)?/agents$")),
    ("release", re.compile(r"^/api/v1/[^/]*(?:/[^/]+)?/release/(.+)$")),
    ("download", re.compile(r"^/api/v1/[^/]*(?:/[^/]+)?/download/([0-9a-fA-F]+)$")),
    ("upgrade", re.compile(r"^/api/v1/[^/]*(?:/[^/]+)?/upgrade$")),
]


class State:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.counts = {}

    def behaviour(self):
        try:
            with open(os.path.join(self.directory, "behaviour.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def next_index(self, route):
        with self.lock:
            n = self.counts.get(route, 0)
            self.counts[route] = n + 1
            return n

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


def success(data=None):
    body = {"status": "success"}
    if data is not None:
        body["data"] = data
    return 200, body


def default_answer(route, match, request, behaviour):
    token = behaviour.get("token", "tok-1")
    if route == "version":
        return success({"version": 2})
    if route in ("connect", "reconnect"):
        return success({"token": token})
    if route == "ping":
        data = {"actionRequired": behaviour.get("action", "none"), "nextPing": behaviour.get("nextPing", "00:05:00")}
        if "upgradeVersion" in behaviour:
            data["version"] = behaviour["upgradeVersion"]
        return success(data)
    if route == "register":
        return 201, behaviour.get("register", {})
    if route == "config":
        return 200, config_answer(behaviour.get("config", {}), request)
    if route == "acknowledge":
        return success()
    if route == "release":
        return 200, behaviour.get("release", {"status": "error"})
    if route == "upgrade":
        return success()
    if route == "download":
        digest = match.group(1)
        path = behaviour.get("files", {}).get(digest)
        if path is None:
            return 404, "no such file"
        asked = json.loads(request or "{}")
        index = int(asked.get("index", "0"))
        size = int(asked.get("chunkSize", "262144"))
        total = os.path.getsize(path)
        with open(path, "rb") as f:
            f.seek(index * size)
            data = f.read(size)
        if behaviour.get("tamperChunk") == index and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        final = (index + 1) * size >= total
        return success({"chunk": base64.b64encode(data).decode(), "index": index, "chunkSize": size, "final": final})
    return 404, "unknown"


CLAIMED_VERSION = re.compile(r'"masterConfigVersion"\s*:\s*"([^"]*)"')


def config_answer(reply, request):
    """The pull's reply: unchanged once the agent claims the version the reply holds (an agent
    claims 0.0.0 until it has applied one)."""
    if not isinstance(reply, dict) or not reply.get("hasConfigChanged"):
        return reply
    claimed = CLAIMED_VERSION.search(request or "")
    version = reply.get("masterConfig", {}).get("Version") if isinstance(reply.get("masterConfig"), dict) else None
    if claimed is None or claimed.group(1) in ("", "0.0.0") or claimed.group(1) != version:
        return reply
    return {"hasConfigChanged": False, "configGroup": reply.get("configGroup"),
            "NextCallAfter": reply.get("NextCallAfter", 3600)}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def handle_any(self):
        arrived = time.monotonic()
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
        route, match = "unknown", None
        for name, pattern in ROUTES:
            match = pattern.match(self.path)
            if match:
                route = name
                break
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            auth = base64.b64decode(auth[6:]).decode("utf-8", "replace")
        state = self.server.state
        index = state.next_index(route)
        state.record({"route": route, "method": self.command, "path": self.path, "auth": auth, "body": body,
                      "contentTypes": self.headers.get_all("Content-Type") or [], "at": arrived})
        behaviour = state.behaviour()
        override = None
        overrides = behaviour.get("overrides", {}).get(route, [])
        if index < len(overrides):
            override = overrides[index]
        if override and override.get("stall"):
            time.sleep(float(override["stall"]))
        if override and override.get("close"):
            self.close_connection = True
            return
        if override and "status" in override:
            status, reply = override["status"], override.get("body", "")
        else:
            status, reply = default_answer(route, match, body, behaviour)
        text = reply if isinstance(reply, str) else json.dumps(reply)
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state-dir", required=True)
    arguments = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(arguments.state_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    # The handshake happens on the handler thread, so one slow client holds up nobody else.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port_file = os.path.join(arguments.state_dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
