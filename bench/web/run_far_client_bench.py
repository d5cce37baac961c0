#!/usr/bin/python3
# The console's service to a client a round trip away (100 ms by default) while a fast flood from a
# few addresses keeps it as busy as it lets itself be (a measurement, not a test): velun -c as users
# run it (the console on with a password), then nginx in the same run (apt-get install nginx-light)
# serving a page of the same path over TLS with per-address limits (limit_conn and limit_req on the
# client's address, the request headers within 5 s as the console's), with 4 workers of 1,024
# connections and with the console's bound of 256 connections. For each server: the client without
# a flood, under half-started TLS hellos and under slow request bodies, each flood from the given
# addresses replacing every connection the server ends at once (bench/web/console_far_client, the
# tests' flood), and under the cheap floods: whole records of part of a hello, one resumption hello
# replayed, bodies and headers dripped every 10-15 ms on just over 256 connections, bodies dripped at
# 13-20 KB/s on just over 256 connections, whole resumed handshakes then silence. Each of the
# client's tries comes from an address the server has not met. nginx is installed with apt-get when
# it is missing. Prints one line per measurement.
#
#   bench/web/run_far_client_bench.py <build dir> [tries=20] [flood addresses=8] [round trip ms=100]
import os, shutil, subprocess, sys, tempfile, time

from console_host import free_port, record, start_agent, wait

BUILD = sys.argv[1]
TRIES = sys.argv[2] if len(sys.argv) > 2 else "20"
ADDRESSES = sys.argv[3] if len(sys.argv) > 3 else "8"
ROUND_TRIP = sys.argv[4] if len(sys.argv) > 4 else "100"
VELUN = BUILD + "/src/program/velun"
HOST = BUILD + "/tools/velun-host/velun-host"
CLIENT = BUILD + "/bench/web/console_far_client"
PASSWORD = "far client measurement password"
PATH = "/auth/login"

work = tempfile.mkdtemp(prefix="consolefar.")
children = []


def answers(port):
    r = subprocess.run(["curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                        "https://127.0.0.1:%d%s" % (port, PATH)], capture_output=True, text=True)
    return r.stdout == "200"


def measure(name, port):
    for label, addresses, step in (("no flood", "0", "hello"), ("half-started TLS", ADDRESSES, "hello"),
                                   ("slow bodies", ADDRESSES, "body"), ("part-hello records", ADDRESSES, "record"),
                                   ("replayed resumption", ADDRESSES, "resumed"), ("10 ms drips", ADDRESSES, "drip"),
                                   ("13-20 KB/s bodies", ADDRESSES, "quick"), ("silent handshakes", ADDRESSES, "silent")):
        out = subprocess.run([CLIENT, str(port), PATH, addresses, ROUND_TRIP, TRIES, step], capture_output=True,
                             text=True, timeout=240)
        print("%-9s %-19s %s" % (name, label, (out.stdout or out.stderr).strip()), flush=True)
        # The flood's connections end before the next measurement.
        time.sleep(6)


try:
    print("a client %s ms away asks for %s %s times, one after the other; floods from %s addresses"
          % (ROUND_TRIP, PATH, TRIES, ADDRESSES), flush=True)
    root = os.path.join(work, "host")
    os.makedirs(root)
    env = dict(os.environ, VELUN_HOST_ROOT=root)
    wport = free_port()
    values = [("Config", "HeartBeat", "dword", "0"), ("Remote", "Allow", "dword", "1"),
              ("Remote", "WebPort", "dword", str(wport)), ("Remote", "AccessKey", "dword", "1"),
              ("Remote", "AccessKeyAuth", "sz", record(PASSWORD))]
    agent = start_agent(VELUN, HOST, env, values, os.path.join(work, "agent.log"))
    children.append(agent)
    assert wait(lambda: answers(wport), 60), "no console"
    measure("velun", wport)
    agent.terminate()
    agent.wait(60)

    if not shutil.which("nginx"):
        subprocess.run(["apt-get", "install", "-y", "-q", "nginx-light"], capture_output=True)
    if shutil.which("nginx"):
        nroot = os.path.join(work, "nginx")
        os.makedirs(os.path.join(nroot, "www", "auth"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", nroot + "/key.pem",
                        "-out", nroot + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"], check=True,
                       capture_output=True)
        with open(os.path.join(nroot, "www", "auth", "login"), "w") as f:
            f.write("<html><body><p>" + "x" * 2048 + "</p></body></html>")
        # As nginx is commonly run (4 workers of 1,024 connections), and bounded as the console is
        # (one worker, its 256 connections besides the listening socket).
        for name, workers, connections in (("nginx", 4, 1024), ("nginx/256", 1, 257)):
            conf = os.path.join(nroot, name.replace("/", "-") + ".conf")
            nport = free_port()
            with open(conf, "w") as f:
                f.write("user root;\nworker_processes %d;\ndaemon off;\npid %s.pid;\nerror_log %s.log;\n"
                        "events { worker_connections %d; }\nhttp {\n access_log off;\n"
                        " limit_conn_zone $binary_remote_addr zone=peraddress:10m;\n"
                        " limit_req_zone $binary_remote_addr zone=perrate:10m rate=50r/s;\n"
                        " client_header_timeout 5s;\n client_body_timeout 5s;\n"
                        " server {\n  listen 127.0.0.1:%d ssl;\n  ssl_certificate %s/cert.pem;\n"
                        "  ssl_certificate_key %s/key.pem;\n  ssl_protocols TLSv1.2 TLSv1.3;\n"
                        "  limit_conn peraddress 64;\n  limit_req zone=perrate burst=100 nodelay;\n"
                        "  default_type text/html;\n  root %s/www;\n }\n}\n"
                        % (workers, conf, conf, connections, nport, nroot, nroot, nroot))
            nginx = subprocess.Popen(["nginx", "-p", nroot, "-c", conf], stderr=subprocess.DEVNULL)
            children.append(nginx)
            assert wait(lambda: answers(nport), 20), "nginx does not answer"
            measure(name, nport)
            nginx.terminate()
            nginx.wait(60)
    else:
        print("nginx is not installed (apt-get install nginx-light): no peer measured")
finally:
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(60)
            except subprocess.TimeoutExpired:
                child.kill()
    shutil.rmtree(work, ignore_errors=True)
