#!/usr/bin/python3
"""Reads the lines an agent sent (standard input, or the file named) and checks each the way a
strict collector would: the whole line must be valid UTF-8 and its JSON body (from its first "{")
must parse with the json module in strict mode. Prints one line per input line: "ok" and the
body written again in ASCII-only JSON (so that a test reads its values with any parser), or
"bad" and why."""
import json
import sys


def check(raw):
    try:
        text = raw.decode("utf-8", errors="strict")
    except UnicodeDecodeError as error:
        return "bad not UTF-8: %s" % error
    start = text.find("{")
    if start < 0:
        return "bad no JSON body"
    try:
        body = json.loads(text[start:], strict=True)
    except ValueError as error:
        return "bad JSON: %s" % error
    return "ok " + json.dumps(body, ensure_ascii=True)


def main():
    data = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else sys.stdin.buffer.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for line in lines:
        print(check(line))


if __name__ == "__main__":
    main()
