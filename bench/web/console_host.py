# What the console's benches share: a free port, a console password record, and waiting for a
# condition.
import hashlib, secrets, socket, time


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
