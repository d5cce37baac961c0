# What the console's benches share: a free port, a console password record, an agent started on
# a host of its own with the values it is given, and waiting for a condition.
import hashlib, secrets, socket, subprocess, time

KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def record(password):
    """The password record the agent stores for the console (AccessKeyAuth)."""
    salt = secrets.token_hex(64).upper()
    digest = hashlib.pbkdf2_hmac("sha3_512", password.encode(), salt.encode(), 100500, 64).hex().upper()
    return "0" + salt + digest + format(100500, "X")


def wait(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def start_agent(velun, host_tool, env, values, log_path):
    """Writes the (section, name, type, data) values under the agent's key, then starts the agent in
    console mode with its output in log_path; returns its process."""
    args = [host_tool, "reg", "set-values"]
    for section, name, kind, data in values:
        args += [KEY + "\\" + section, name, kind, data]
    subprocess.run(args, env=env, check=True, capture_output=True)
    return subprocess.Popen([velun, "-c"], env=env, stdout=open(log_path, "w"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
