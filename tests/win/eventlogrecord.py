#!/usr/bin/python3
"""Decodes the records ReadEventLogA returns, from the documented EVENTLOGRECORD layout, and
prints each as one JSON line. Independent of the code under test: only Python's struct."""
import json
import struct
import sys

HEADER = struct.Struct("<IIIIIIHHHHIIIIII")  # 56 bytes


def cstring(buf, at):
    end = buf.index(b"\0", at)
    return buf[at:end].decode("utf-8"), end + 1


def sid_text(raw):
    revision, count = raw[0], raw[1]
    authority = int.from_bytes(raw[2:8], "big")
    subs = struct.unpack_from("<%dI" % count, raw, 8)
    if len(raw) != 8 + 4 * count:
        raise ValueError("SID length does not match its sub-authority count")
    return "S-%d-%d" % (revision, authority) + "".join("-%d" % s for s in subs)


def decode(buf):
    at = 0
    while at < len(buf):
        (length, reserved, number, generated, written, event_id, event_type, num_strings, category, flags,
         closing, string_offset, sid_length, sid_offset, data_length, data_offset) = HEADER.unpack_from(buf, at)
        record = buf[at:at + length]
        if len(record) != length or length % 4 != 0:
            raise ValueError("record %d: bad length %d" % (number, length))
        (trailing,) = struct.unpack_from("<I", record, length - 4)
        source, after = cstring(record, HEADER.size)
        computer, after = cstring(record, after)
        if sid_offset % 4 != 0 or sid_offset < after:
            raise ValueError("record %d: SID offset %d not aligned after the names" % (number, sid_offset))
        strings = []
        pos = string_offset
        for _ in range(num_strings):
            text, pos = cstring(record, pos)
            strings.append(text)
        if pos > data_offset or data_offset + data_length > length - 4:
            raise ValueError("record %d: strings or data overrun" % number)
        yield {
            "Length": length, "Reserved": reserved, "RecordNumber": number, "TimeGenerated": generated,
            "TimeWritten": written, "EventID": event_id, "EventType": event_type, "NumStrings": num_strings,
            "EventCategory": category, "ReservedFlags": flags, "ClosingRecordNumber": closing,
            "SourceName": source, "ComputerName": computer,
            "Sid": sid_text(record[sid_offset:sid_offset + sid_length]) if sid_length else "",
            "Strings": strings, "Data": record[data_offset:data_offset + data_length].hex(),
            "TrailingLength": trailing,
        }
        at += length


with open(sys.argv[1], "rb") as f:
    for r in decode(f.read()):
        print(json.dumps(r, sort_keys=True))
