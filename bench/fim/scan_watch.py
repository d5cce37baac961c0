"""Watches the baseline database of one file scan directive while the agent program runs, and
prints how long its scans took, as the store shows them: a scan starts at its schedule's minute
(the start time its summary keeps, in whole seconds) and ends when the store marks it complete.

Prints two lines, "first <seconds> <cpu seconds>" for the first scan (every file new) and
"rescan <seconds> <cpu seconds>" for the first scan that starts after the first one's changes
were delivered and committed (nothing changed). The CPU seconds are the agent process's user
and system time over the scan.

  scan_watch.py <host root> <directive uuid> <agent pid> <files> <time-out seconds>
"""
import datetime
import os
import sqlite3
import sys
import time

host_root, uuid = sys.argv[1], sys.argv[2]
pid, files, timeout = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
tick = os.sysconf("SC_CLK_TCK")
deadline = time.time() + timeout
samples = []  # (wall time, agent CPU seconds), one per poll


def agent_cpu():
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def poll():
    if time.time() > deadline:
        sys.exit("time-out: no %s scan seen" % ("first" if len(found) == 0 else "second"))
    samples.append((time.time(), agent_cpu()))
    time.sleep(0.01)


def cpu_at(moment):
    before = [cpu for at, cpu in samples if at <= moment]
    return before[-1] if before else samples[0][1]


def query(connection, sql):
    try:
        return connection.execute(sql).fetchall()
    except sqlite3.Error:
        return None


def start_time(connection):
    rows = query(connection, "SELECT starttime FROM scaninfo;")
    if not rows:
        return None
    moment = datetime.datetime.strptime(rows[0][0][:15], "%Y%m%dT%H%M%S")
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


def complete_scans(connection):
    rows = query(connection, "SELECT scanId FROM scan WHERE complete = 1;")
    return [row[0] for row in rows] if rows else []


def find_database():
    for directory, _, names in os.walk(host_root):
        if uuid in names:
            return os.path.join(directory, uuid)
    return None


database = find_database()
while database is None:
    poll()
    database = find_database()
connection = sqlite3.connect(database, timeout=10)
found = []
after = 0.0  # the scan measured starts at or after this moment
last_id = 0
last_start = 0.0
while len(found) < 2:
    poll()
    ids = [i for i in complete_scans(connection) if i > last_id]
    if not ids:
        continue
    ended = time.time()
    last_id = min(ids)
    # The summary follows the mark within moments.
    started = start_time(connection)
    while started is None or started <= last_start:
        poll()
        started = start_time(connection)
    last_start = started
    if started < after:
        continue  # ran while the first scan's changes were still being delivered
    found.append((started, ended, cpu_at(ended) - cpu_at(started)))
    if len(found) == 1:
        # The first scan's changes go out and it becomes the baseline.
        while True:
            poll()
            rows = query(connection, "SELECT COUNT(*) FROM master;")
            if rows and rows[0][0] >= files and not complete_scans(connection):
                break
        after = time.time()

for name, (started, ended, cpu) in zip(("first", "rescan"), found):
    print("%s %.2f %.2f" % (name, ended - started, cpu))
