"""Watches the baseline database of one file scan directive while the agent program runs, and
prints how long its scans took, as the store shows them: a scan starts at its schedule's minute
(the start time its summary keeps, in whole seconds) and ends when the store marks it complete.

Prints two lines, "first <seconds> <cpu seconds>" for the first scan (every file new) and
"rescan <seconds> <cpu seconds>" for the first scan that starts after the first one's changes
were delivered and committed (nothing changed). The CPU seconds are the agent process's user
and system time over the scan. With DIAG=1 in the environment it also writes, for each scan, on
its standard error: the agent's threads that were busy (CPU time and time spent waiting for a
CPU), the bytes the agent read and wrote, and how busy the cores it may run on were.

Once the first scan's changes are committed, the tree is read once more (when given), so that
the rescan, like the pipeline timed beside it, finds it in the page cache: the machine's other
work may have taken those pages meanwhile. The rescan measured is one that starts after that.

  scan_watch.py <host root> <directive uuid> <agent pid> <files> <time-out seconds> [<tree>]
"""
import collections
import datetime
import os
import sqlite3
import subprocess
import sys
import time

host_root, uuid = sys.argv[1], sys.argv[2]
pid, files, timeout = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
tree = sys.argv[6] if len(sys.argv) > 6 else None
tick = os.sysconf("SC_CLK_TCK")
deadline = time.time() + timeout
samples = []  # (wall time, agent CPU seconds), one per poll
diagnose = os.environ.get("DIAG") == "1"
views = []  # (wall time, {tid: (name, cpu ns, run-queue ns)}, {core: (busy, all) ticks}, {io key: bytes})
blocked = []  # (wall time, tid, "state wait-channel") of threads seen asleep elsewhere than in a wait of their own


def agent_cpu():
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def read_text(path):
    try:
        with open(path) as source:
            return source.read()
    except OSError:
        return ""


def look():
    """One view of the agent's threads, its cores and its reads and writes."""
    threads = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task) if os.path.isdir(task) else []:
        sched = read_text("%s/%s/schedstat" % (task, tid)).split()
        if len(sched) >= 2:
            threads[tid] = (read_text("%s/%s/comm" % (task, tid)).strip(), int(sched[0]), int(sched[1]))
            # What a thread that is not running waits in, when it is not its own condition.
            state = read_text("%s/%s/stat" % (task, tid)).rsplit(")", 1)[-1].split()[:1]
            if state and state[0] != "R":
                where = read_text("%s/%s/wchan" % (task, tid)).strip()
                if where not in ("futex_do_wait", "do_epoll_wait", "hrtimer_nanosleep", "do_nanosleep"):
                    blocked.append((time.time(), tid, state[0] + " " + where))
    try:
        mine = {"cpu%d" % core for core in os.sched_getaffinity(pid)}
    except OSError:
        mine = set()
    cores = {}
    for line in read_text("/proc/stat").splitlines():
        fields = line.split()
        if fields and fields[0] in mine:
            ticks = [int(x) for x in fields[1:9]]
            cores[fields[0]] = (sum(ticks) - ticks[3] - ticks[4], sum(ticks))
    io = {}
    for line in read_text("/proc/%d/io" % pid).splitlines():
        key, _, value = line.partition(":")
        if key in ("read_bytes", "write_bytes"):
            io[key] = int(value)
    views.append((time.time(), threads, cores, io))


def report(name, started, ended):
    before = [v for v in views if v[0] <= started] or views[:1]
    during = [v for v in views if started <= v[0] <= ended + 0.2]
    if not before or not during:
        return
    first, last = before[-1], during[-1]
    threads = {}
    for view in during:  # a thread that ended meanwhile keeps its last figures
        threads.update(view[1])
    out = sys.stderr
    print("%s scan %.2f s:" % (name, ended - started), file=out)
    busy = []
    for tid, (comm, cpu, wait) in threads.items():
        _, cpu0, wait0 = first[1].get(tid, (comm, 0, 0))
        if cpu - cpu0 + wait - wait0 > 5e7:
            busy.append(((cpu - cpu0) / 1e9, (wait - wait0) / 1e9, tid, comm))
    for cpu, wait, tid, comm in sorted(busy, reverse=True):
        print("  thread %s (%s): CPU %.2f s, waiting for a CPU %.2f s" % (tid, comm, cpu, wait), file=out)
        seen = collections.Counter(where for at, t, where in blocked if t == tid and started <= at <= ended)
        if seen:
            print("    seen asleep (looks every 0.1 s): " + ", ".join("%s %d" % item for item in seen.most_common(4)), file=out)
    print("  agent read %d MB, wrote %d MB" % tuple((last[3].get(k, 0) - first[3].get(k, 0)) >> 20 for k in ("read_bytes", "write_bytes")), file=out)
    for core in sorted(last[2]):
        if core in first[2]:
            used = last[2][core][0] - first[2][core][0]
            total = last[2][core][1] - first[2][core][1]
            print("  %s busy %.0f%% (every process)" % (core, 100.0 * used / total if total else 0), file=out)


def poll():
    if diagnose and (not views or time.time() - views[-1][0] >= 0.1):
        look()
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
        if tree:
            subprocess.run(["sh", "-c", 'find "$0" -type f -print0 | xargs -0 cat >/dev/null 2>&1', tree], check=False)
        after = time.time()

for name, (started, ended, cpu) in zip(("first", "rescan"), found):
    report(name, started, ended)
    print("%s %.2f %.2f" % (name, ended - started, cpu))
