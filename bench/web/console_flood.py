#!/usr/bin/python3
# The agent program under a flood of silent connections to its console (a measurement, not a
# test): velun -c with the console on and a password, the log module following a file, the
# integrity module scanning a folder every minute, rsyslog over TCP as the destination. Two
# processes keep the flood's connections open (each one the console closes is opened again at
# once) for the given seconds; meanwhile a browser-like client logs in every few seconds (from an
# address of its own each time) and a numbered line is appended every 100 ms. Prints the login
# times, the agent's descriptors, and what arrived at rsyslog.
#
#   bench/web/console_flood.py <build dir> [connections=20000] [seconds=60] [agent descriptor limit=20000]
import os, re, resource, selectors, shutil, socket, subprocess, sys, tempfile, threading, time

from console_host import free_port, record, wait

BUILD = sys.argv[1]
TARGET = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
FLOOD_SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 60
AGENT_LIMIT = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
VELUN = BUILD + "/src/program/velun"
HOST = BUILD + "/tools/velun-host/velun-host"
PASSWORD = "flood measurement password"
KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService"

work = tempfile.mkdtemp(prefix="flood20k.")
root = os.path.join(work, "host")
os.makedirs(root)
env = dict(os.environ, VELUN_HOST_ROOT=root)


def host(*args):
    r = subprocess.run([HOST, *args], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("velun-host " + " ".join(args) + ": " + r.stderr)


# rsyslog over TCP into a file
rport = free_port()
rdir = os.path.join(work, "rsyslog")
os.makedirs(rdir)
with open(os.path.join(rdir, "rsyslog.conf"), "w") as f:
    f.write('global(workDirectory="%s" parser.escapeControlCharactersOnReceive="off")\n' % rdir)
    f.write('module(load="imtcp")\ninput(type="imtcp" address="127.0.0.1" port="%d")\n' % rport)
    f.write('template(name="raw" type="string" string="%rawmsg%\\n")\n')
    f.write('action(type="omfile" file="%s/out.log" template="raw" flushOnTXEnd="on" asyncWriting="off")\n' % rdir)
rsyslog = subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-f", rdir + "/rsyslog.conf", "-i", rdir + "/pid"])

drive_c = os.path.join(root, "drive_c")
logs = os.path.join(drive_c, "Logs", "App")
watched = os.path.join(drive_c, "Watched")
os.makedirs(logs)
os.makedirs(watched)
os.makedirs(os.path.join(drive_c, "VelunCache"))
open(os.path.join(logs, "app.log"), "w").close()
with open(os.path.join(watched, "guarded.txt"), "w") as f:
    f.write("first")
wport = free_port()
directive = ('logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter="C:\\Logs\\App"'
             'filefilter="app.log"features=0state=1uuid=app')
fim = ('type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter="C:\\Watched\\*",'
       'filefilter="*",exclusions="",features=16,state=1,uuid=5d0c7a4e-2f1b-4e6a-9c3d-8b7a6f5e4d3c')
values = [("Network", "Destination1Host", "sz", "127.0.0.1"), ("Network", "Destination1Port", "dword", str(rport)),
          ("Network", "Destination1SocketType", "dword", "1"), ("Network", "Destination1Format", "dword", "0"),
          ("Config", "CachePath", "sz", "C:\\VelunCache"), ("Config", "HeartBeat", "dword", "0"),
          ("Log", "Log1", "sz", directive), ("FIM", "FIM1", "sz", fim),
          ("Remote", "Allow", "dword", "1"), ("Remote", "WebPort", "dword", str(wport)),
          ("Remote", "AccessKey", "dword", "1"), ("Remote", "AccessKeyAuth", "sz", record(PASSWORD))]
args = ["reg", "set-values"]
for section, name, kind, data in values:
    args += [KEY + "\\" + section, name, kind, data]
host(*args)

agent_log = open(os.path.join(work, "agent.log"), "w")


def agent_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (AGENT_LIMIT, AGENT_LIMIT))


agent = subprocess.Popen([VELUN, "-c"], env=env, stdout=agent_log, stderr=subprocess.STDOUT, preexec_fn=agent_limit,
                         stdin=subprocess.DEVNULL)


def agent_text():
    with open(os.path.join(work, "agent.log")) as f:
        return f.read()


def received():
    try:
        with open(rdir + "/out.log", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def numbers():
    return [int(m.group(1)) for l in received() for m in [re.search(r"seq (\d+)", l)] if m]


source = [0]


def curl(jar, path, form=()):
    # Each login from an address of its own: the console allows five logins a minute per address.
    argv = ["curl", "-sS", "-k", "-i", "--max-time", "60", "-b", jar, "-c", jar, "--interface",
            "127.0.1.%d" % (1 + source[0] % 250)]
    for f in form:
        argv += ["--data-urlencode", f]
    argv.append("https://127.0.0.1:%d%s" % (wport, path))
    return subprocess.run(argv, capture_output=True, text=True)


def login():
    source[0] += 1
    jar = tempfile.mktemp(dir=work)
    start = time.time()
    page = curl(jar, "/auth/login")
    m = re.search(r'name="nonce" value="([^"]+)"', page.stdout)
    if not m:
        return None, "no login page: " + page.stderr.strip()
    v = curl(jar, "/auth/validate", ["nonce=" + m.group(1), "username=velun", "password=" + PASSWORD])
    loc = re.search(r"\nLocation: ([^\r\n]*)", v.stdout)
    if not loc or loc.group(1) != "/":
        return None, "validate: " + (loc.group(1) if loc else v.stderr.strip())
    s = curl(jar, "/status")
    if not s.stdout.startswith("HTTP/1.0 200"):
        return None, "status: " + s.stdout[:40] + s.stderr.strip()
    return time.time() - start, "ok"


def fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


try:
    assert wait(lambda: "One or more destinations have become available." in agent_text(), 60), agent_text()
    ok = wait(lambda: curl(tempfile.mktemp(dir=work), "/auth/login").returncode == 0, 30)
    assert ok, curl(tempfile.mktemp(dir=work), "/auth/login").stderr + agent_text()[-2000:]
    quiet = login()
    print("login without the flood: %.2f s (%s)" % (quiet[0] or -1, quiet[1]), flush=True)
    assert wait(lambda: any("guarded.txt" in l and "\tNEW\t" in l for l in received()), 90), "no baseline"
    with open(os.path.join(logs, "app.log"), "a") as f:
        f.write("seq 1\n")
    assert wait(lambda: numbers() == [1], 20), "first line"
    print("agent descriptors before the flood:", fds(agent.pid), flush=True)

    # The flood: TARGET silent connections from 127.0.0.2..9 (separate port ranges), re-opened
    # when the console closes them, held by two processes (each below this machine's limit of
    # descriptors per process).
    import multiprocessing
    stop = multiprocessing.Event()
    shared = {k: multiprocessing.Value("q", 0) for k in ("open", "opened", "closed", "errors")}
    stats = {"max_agent_fds": 0}

    def flood(part, target):
        sel = selectors.DefaultSelector()
        i = part
        while not stop.is_set():
            budget = 1000  # per 100 ms at most in each process
            while budget > 0:
                with shared["open"].get_lock():
                    if shared["open"].value >= TARGET:
                        break
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.bind(("127.0.0.%d" % (2 + i % 8), 0))
                    s.connect_ex(("127.0.0.1", wport))
                except OSError:
                    with shared["errors"].get_lock():
                        shared["errors"].value += 1
                    s.close()
                    break
                i += 2
                budget -= 1
                sel.register(s, selectors.EVENT_READ)
                for k in ("opened", "open"):
                    with shared[k].get_lock():
                        shared[k].value += 1
            for key, _ in sel.select(timeout=0.1):
                s = key.fileobj
                try:
                    data = s.recv(1)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    s.close()
                    with shared["open"].get_lock():
                        shared["open"].value -= 1
                    with shared["closed"].get_lock():
                        shared["closed"].value += 1
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    flooders = [multiprocessing.Process(target=flood, args=(p, TARGET // 2)) for p in (0, 1)]
    flood_start = time.time()
    for f in flooders:
        f.start()
    lines_stop = threading.Event()

    def writer():
        n = 1
        while not lines_stop.is_set():
            n += 1
            with open(os.path.join(logs, "app.log"), "a") as f:
                f.write("seq %d\n" % n)
            stats["written"] = n
            stats["max_agent_fds"] = max(stats["max_agent_fds"], fds(agent.pid))
            time.sleep(0.1)

    wthread = threading.Thread(target=writer)
    wthread.start()
    wait(lambda: shared["opened"].value >= TARGET, 30)
    print("flood of %d reached after %.1f s; client sockets open %d" % (TARGET, time.time() - flood_start,
                                                                       shared["open"].value), flush=True)
    with open(os.path.join(watched, "guarded.txt"), "w") as f:
        f.write("second")
    changed_at = time.time()
    while time.time() - flood_start < FLOOD_SECONDS:
        t, why = login()
        print("t=%5.1f s login during the flood: %s (%s); client sockets open %d, opened %d, closed by the console %d,"
              " agent descriptors %d" % (time.time() - flood_start, "%.2f s" % t if t else "FAILED", why, shared["open"].value,
                                         shared["opened"].value, shared["closed"].value, fds(agent.pid)), flush=True)
        time.sleep(5)
    change_seen = any("guarded.txt" in l and "\tCHANGE\t" in l for l in received())
    lines_stop.set()
    wthread.join()
    written = stats["written"]
    got_during = len(set(numbers()))
    stop.set()
    for f in flooders:
        f.join()
    print("flood over after %.1f s: opened %d, closed by the console %d, connect errors %d, agent descriptors at most %d"
          % (time.time() - flood_start, shared["opened"].value, shared["closed"].value, shared["errors"].value,
             stats["max_agent_fds"]))
    print("integrity CHANGE of the file changed during the flood seen during the flood:", change_seen)
    print("lines written 1..%d; received by the end of the flood: %d" % (written, got_during))
    wait(lambda: len(set(numbers())) >= written, 30)
    n = numbers()
    print("lines received after the flood: %d distinct, %d in all, missing %s" %
          (len(set(n)), len(n), sorted(set(range(1, written + 1)) - set(n))[:20]))
    text = agent_text()
    for needle in ["unable to open database file", "Too many open files", "runtime error", "Agent Internal Reset"]:
        print("agent log lines with %r: %d" % (needle, text.count(needle)))
finally:
    agent.terminate()
    try:
        agent.wait(60)
    except subprocess.TimeoutExpired:
        agent.kill()
    print("agent exit code:", agent.returncode)
    rsyslog.terminate()
    rsyslog.wait()
    shutil.rmtree(work, ignore_errors=True)
