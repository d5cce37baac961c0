#!/usr/bin/python3
# The agent's resident memory under rounds of every flood its console meets (a measurement, not a
# test): velun -c as users run it (the console on with a password, a TCP destination to rsyslog, a
# followed log with a line every 100 ms), then the same floods against nginx serving a static page
# over TLS in the same run (apt-get install nginx-light; 4 workers), the peer whose memory a flood
# also costs. Each round holds, from ADDRESSES addresses of 127/8 in turn, as many connections as
# the console has places of each kind: posts whose bodies drip a byte every 4 s, requests whose
# headers drip a line every 4 s, and TLS hellos that never end, reopened as they are closed; a
# browser-like client logs in every 2 s meanwhile. Prints resident memory quiet, at most during
# each round, when each round's connections are gone, and at rest (10 s after the last round),
# with the figures above quiet.
#
#   bench/web/console_memory.py <build dir> [rounds=3] [round seconds=60] [addresses=128]
import multiprocessing, os, re, select, shutil, socket, ssl, subprocess, sys, tempfile, threading, time

from console_host import free_port, record, start_agent, wait

BUILD = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
ROUND_SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 60
ADDRESSES = int(sys.argv[4]) if len(sys.argv) > 4 else 128
PLACES = 256  # the console's live connections at most
VELUN = BUILD + "/src/program/velun"
HOST = BUILD + "/tools/velun-host/velun-host"
PASSWORD = "memory measurement password"
DRIP = 4.0
BODY_START = (b"POST /auth/validate HTTP/1.1\r\nHost: console\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              b"Content-Length: 100000\r\n\r\n")
HEADERS_START = b"GET /auth/login HTTP/1.1\r\nHost: console\r\n"

work = tempfile.mkdtemp(prefix="consolemem.")
root = os.path.join(work, "host")
os.makedirs(root)
env = dict(os.environ, VELUN_HOST_ROOT=root)
children = []


def resident_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def address(i):
    return "127.0.%d.%d" % (i // 250, 2 + i % 250)


def flood(port, kind, stop, counter):
    """Holds PLACES connections of the kind to the port, each new one from the next address."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    held = {}  # socket -> next drip time
    n = 0
    while not stop.is_set():
        opened = 0
        while len(held) < PLACES and opened < 20:
            opened += 1
            raw = socket.socket()
            raw.settimeout(2)
            try:
                raw.bind((address(n % ADDRESSES), 0))
                n += 1
                raw.connect(("127.0.0.1", port))
                if kind == "hello":
                    raw.send(b"\x16\x03\x01\x02\x00")
                    s = raw
                else:
                    s = context.wrap_socket(raw)
                    s.send(BODY_START if kind == "body" else HEADERS_START)
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            held[s] = time.time() + DRIP
            with counter.get_lock():
                counter.value += 1
        readable, _, _ = select.select(list(held), [], [], 0.05)
        now = time.time()
        for s in list(held):
            gone = s in readable
            if not gone and kind != "hello" and now >= held[s]:
                try:
                    s.send(b"a" if kind == "body" else b"X-Drip: 1\r\n")
                    held[s] = now + DRIP
                except (OSError, ssl.SSLError):
                    gone = True
            if gone:
                s.close()
                del held[s]
    for s in held:
        s.close()


def curl(port, jar, path, form=(), source="127.0.0.1"):
    argv = ["curl", "-sS", "-k", "-i", "--max-time", "30", "-b", jar, "-c", jar, "--interface", source]
    for f in form:
        argv += ["--data-urlencode", f]
    argv.append("https://127.0.0.1:%d%s" % (port, path))
    return subprocess.run(argv, capture_output=True, text=True)


logins = [0]


def login(port):
    # Each login from an address of its own: the console allows five logins a minute per address.
    logins[0] += 1
    source = "127.0.200.%d" % (1 + logins[0] % 250)
    jar = tempfile.mktemp(dir=work)
    page = curl(port, jar, "/auth/login", source=source)
    m = re.search(r'name="nonce" value="([^"]+)"', page.stdout)
    if not m:
        return False
    v = curl(port, jar, "/auth/validate", ["nonce=" + m.group(1), "username=velun", "password=" + PASSWORD], source)
    return re.search(r"\nLocation: /\s*\n", v.stdout) is not None


def fetch(port):
    return curl(port, tempfile.mktemp(dir=work), "/static.html").stdout.startswith("HTTP/1.1 200")


def measure(name, port, pids, user):
    """Rounds of the floods against the port; the memory of the processes at each step."""
    quiet = resident_kb(pids)
    rows = []
    for r in range(ROUNDS):
        stop = multiprocessing.Event()
        counter = multiprocessing.Value("q", 0)
        procs = [multiprocessing.Process(target=flood, args=(port, kind, stop, counter)) for kind in ("body", "headers", "hello")]
        for p in procs:
            p.start()
        peak, asked, served = 0, 0, 0
        end = time.time() + ROUND_SECONDS
        while time.time() < end:
            step = time.time() + 2
            asked += 1
            served += 1 if user(port) else 0
            peak = max(peak, resident_kb(pids))
            time.sleep(max(0.0, step - time.time()))
        stop.set()
        for p in procs:
            p.join()
        time.sleep(3)  # the connections' ends reach the server
        after = resident_kb(pids)
        rows.append((peak, after))
        print("%-6s round %d: %d connections opened, %d of %d clients served, at most %.1f MB (+%.1f), "
              "%.1f MB (+%.1f) once they were gone" % (name, r + 1, counter.value, served, asked, peak / 1024,
                                                       (peak - quiet) / 1024, after / 1024, (after - quiet) / 1024),
              flush=True)
    time.sleep(10)
    rest = resident_kb(pids)
    top = max(p for p, _ in rows)
    print("%-6s quiet %.1f MB; during the floods at most %.1f MB (+%.1f); at rest %.1f MB (+%.1f)" %
          (name, quiet / 1024, top / 1024, (top - quiet) / 1024, rest / 1024, (rest - quiet) / 1024), flush=True)
    return quiet, top, rest


try:
    # rsyslog over TCP: the agent's destination, as users run it.
    rport = free_port()
    rdir = os.path.join(work, "rsyslog")
    os.makedirs(rdir)
    with open(os.path.join(rdir, "rsyslog.conf"), "w") as f:
        f.write('global(workDirectory="%s")\nmodule(load="imtcp")\n' % rdir)
        f.write('input(type="imtcp" address="127.0.0.1" port="%d")\n' % rport)
        f.write('action(type="omfile" file="%s/out.log")\n' % rdir)
    children.append(subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-f", rdir + "/rsyslog.conf", "-i", rdir + "/pid"]))

    logs = os.path.join(root, "drive_c", "Logs", "App")
    os.makedirs(logs)
    open(os.path.join(logs, "app.log"), "w").close()
    wport = free_port()
    directive = ('logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter="C:\\Logs\\App"'
                 'filefilter="app.log"features=0state=1uuid=app')
    values = [("Network", "Destination1Host", "sz", "127.0.0.1"), ("Network", "Destination1Port", "dword", str(rport)),
              ("Network", "Destination1SocketType", "dword", "1"), ("Config", "HeartBeat", "dword", "0"),
              ("Log", "Log1", "sz", directive), ("Remote", "Allow", "dword", "1"),
              ("Remote", "WebPort", "dword", str(wport)), ("Remote", "AccessKey", "dword", "1"),
              ("Remote", "AccessKeyAuth", "sz", record(PASSWORD))]
    agent = start_agent(VELUN, HOST, env, values, os.path.join(work, "agent.log"))
    children.append(agent)
    assert wait(lambda: curl(wport, tempfile.mktemp(dir=work), "/auth/login").returncode == 0, 60), "no console"
    assert login(wport), "no login"
    lines_stop = threading.Event()

    def writer():
        n = 0
        while not lines_stop.is_set():
            n += 1
            with open(os.path.join(logs, "app.log"), "a") as f:
                f.write("seq %d\n" % n)
            time.sleep(0.1)

    threading.Thread(target=writer, daemon=True).start()
    time.sleep(5)
    agent_figures = measure("velun", wport, [agent.pid], login)
    lines_stop.set()

    if shutil.which("nginx"):
        nport = free_port()
        nroot = os.path.join(work, "nginx")
        os.makedirs(os.path.join(nroot, "logs"))
        os.makedirs(os.path.join(nroot, "www"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", nroot + "/key.pem",
                        "-out", nroot + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"], check=True,
                       capture_output=True)
        with open(os.path.join(nroot, "www", "static.html"), "w") as f:
            f.write("<html><body><p>" + "x" * 2048 + "</p></body></html>")
        with open(os.path.join(nroot, "nginx.conf"), "w") as f:
            f.write("user root;\nworker_processes 4;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n"
                    "events { worker_connections 1024; }\nhttp {\n access_log off;\n client_body_timeout 30s;\n"
                    " server {\n  listen 127.0.0.1:%d ssl;\n  ssl_certificate %s/cert.pem;\n"
                    "  ssl_certificate_key %s/key.pem;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  root %s/www;\n }\n}\n"
                    % (nroot, nroot, nport, nroot, nroot, nroot))
        nginx = subprocess.Popen(["nginx", "-p", nroot, "-c", nroot + "/nginx.conf"], stderr=subprocess.DEVNULL)
        children.append(nginx)
        assert wait(lambda: fetch(nport), 20), "nginx does not answer"

        def nginx_pids():
            out = subprocess.run(["pgrep", "-P", str(nginx.pid)], capture_output=True, text=True).stdout.split()
            return [nginx.pid] + [int(p) for p in out]

        time.sleep(2)
        peer = measure("nginx", nport, nginx_pids(), fetch)
        print("during the floods: velun +%.1f MB, nginx +%.1f MB; at rest: velun +%.1f MB, nginx +%.1f MB" %
              ((agent_figures[1] - agent_figures[0]) / 1024, (peer[1] - peer[0]) / 1024,
               (agent_figures[2] - agent_figures[0]) / 1024, (peer[2] - peer[0]) / 1024))
    else:
        print("nginx is not installed (apt-get install nginx-light): no peer measured")
finally:
    for child in reversed(children):
        child.terminate()
        try:
            child.wait(60)
        except subprocess.TimeoutExpired:
            child.kill()
    shutil.rmtree(work, ignore_errors=True)
