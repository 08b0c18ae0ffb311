#!/usr/bin/env python3
"""Attacks on a dorva daemon before any login, measured from loopback.

    bench/daemon_attack.py [--only lockout|guess-one|guess-many] [--login-user N] DORVA [SECONDS]

Starts DORVA --daemon on 127.0.0.1 with a scratch configuration and prints:
  lockout     seconds until a client from 127.0.0.2 gets the module list
              while 127.0.0.1 keeps 16 clients that sent one byte after the
              argument lines and 24 sockets that never speak (each one
              reopened whenever the daemon closes it), capped at 90 s;
  guess-one   password guesses answered per second from 127.0.0.1 by 8
              clients at once (a client told to wait waits as told);
  guess-many  the same from 16 clients rotating over 127.0.0.2 ... 127.0.0.254.
SECONDS (default 30) is how long each guessing run lasts. --login-user N
writes "login user = N" into the configuration (a root daemon that knows
the key needs one; older builds do not know it).
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(30)  # longer than any delay a failed login may have
    s.connect(("127.0.0.1", port))
    return s


def read_line(s):
    out = b""
    while not out.endswith(b"\n"):
        c = s.recv(1)
        if not c:
            break
        out += c
    return out.decode(errors="replace").rstrip("\n")


class daemon:
    def __init__(self, binary, work, login_user):
        secrets = os.path.join(work, "secrets")
        with open(secrets, "w") as f:
            f.write("alice:wonderland\n")
        os.chmod(secrets, 0o600)
        os.makedirs(os.path.join(work, "module"), exist_ok=True)
        self.log = os.path.join(work, "daemon.log")
        conf = os.path.join(work, "dorvad.conf")
        with open(conf, "w") as f:
            if login_user:
                f.write(f"login user = {login_user}\n")
            f.write(f"log file = {self.log}\nuid = {os.geteuid()}\ngid = {os.getegid()}\n"
                    f"[up]\npath = {work}/module\nread only = no\n"
                    f"[sec]\npath = {work}/module\nread only = no\nauth users = alice\n"
                    f"secrets file = {secrets}\n")
        self.proc = subprocess.Popen([binary, "--daemon", "--no-detach", "--address", "127.0.0.1",
                                      "--port", "0", "--config", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = 0
        for _ in range(200):
            text = open(self.log).read() if os.path.exists(self.log) else ""
            m = re.search(r"listening on 127\.0\.0\.1 port (\d+)", text)
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if not self.port:
            sys.exit("daemon did not start")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def lockout(d):
    stop = threading.Event()
    held = []

    def trickler():
        while not stop.is_set():
            try:
                s = connect(d.port, "127.0.0.1")
                s.sendall(b"@DORVAD: 26\nup\n")
                if read_line(s) == "@DORVAD: 26" and read_line(s) == "@DORVAD: OK":
                    s.sendall(b"--server\n.\nup\n\n\0")
                s.settimeout(None)
                held.append(s)
                s.recv(65536)  # until the daemon closes it, then again
                while s.recv(65536):
                    pass
            except OSError:
                pass
            time.sleep(0.2)

    def silent():
        while not stop.is_set():
            try:
                s = connect(d.port, "127.0.0.1")
                held.append(s)
                s.settimeout(None)
                while s.recv(65536):
                    pass
            except OSError:
                pass
            time.sleep(0.2)

    threads = [threading.Thread(target=trickler, daemon=True) for _ in range(16)]
    for t in threads:
        t.start()
    time.sleep(1)
    more = [threading.Thread(target=silent, daemon=True) for _ in range(24)]
    for t in more:
        t.start()
    time.sleep(1)
    start = time.monotonic()
    served = None
    while time.monotonic() - start < 90:
        try:
            s = connect(d.port, "127.0.0.2")
            s.sendall(b"@DORVAD: 26\n\n")
            got = b""
            while True:
                k = s.recv(4096)
                if not k:
                    break
                got += k
            s.close()
            if b"@DORVAD: EXIT" in got:
                served = time.monotonic() - start
                break
        except OSError:
            pass
        time.sleep(0.5)
    stop.set()
    for s in held:
        try:
            s.close()
        except OSError:
            pass
    return "lockout: served after %s" % ("%.1f s" % served if served is not None else "> 90 s")


def guessing(d, sources, workers, seconds):
    lock = threading.Lock()
    counts = {"guesses": 0, "told to wait": 0, "refused": 0}
    end = time.monotonic() + seconds
    turn = [0]

    def worker():
        while time.monotonic() < end:
            with lock:
                source = sources[turn[0] % len(sources)]
                turn[0] += 1
            try:
                s = connect(d.port, source)
                s.sendall(b"@DORVAD: 26\nsec\n")
                read_line(s)
                line = read_line(s)
                if line.startswith("@DORVAD: AUTHREQD "):
                    s.sendall(b"alice 0123456789abcdefghijkl\n")
                    answer = read_line(s)
                    with lock:
                        if answer.startswith("@ERROR: auth failed"):
                            counts["guesses"] += 1
                elif "try again in" in line:
                    with lock:
                        counts["told to wait"] += 1
                    wait = int(re.search(r"try again in (\d+) s", line).group(1))
                    s.close()
                    time.sleep(min(wait, max(0.0, end - time.monotonic())))
                    continue
                else:
                    with lock:
                        counts["refused"] += 1
                    time.sleep(0.1)
                s.close()
            except OSError:
                pass

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    return "%.1f guesses/s (%d in %.0f s; %d told to wait, %d refused)" % (
        counts["guesses"] / elapsed, counts["guesses"], elapsed, counts["told to wait"],
        counts["refused"])


def main():
    args = sys.argv[1:]
    only = None
    login_user = None
    while args[:1] in (["--only"], ["--login-user"]):
        if args[0] == "--only":
            only = args[1]
        else:
            login_user = args[1]
        args = args[2:]
    if not args:
        sys.exit(__doc__)
    binary = os.path.abspath(args[0])
    seconds = float(args[1]) if len(args) > 1 else 30
    runs = [
        ("lockout", lambda d: lockout(d)),
        ("guess-one", lambda d: "guess-one: " + guessing(d, ["127.0.0.1"], 8, seconds)),
        ("guess-many", lambda d: "guess-many: " + guessing(
            d, ["127.0.0.%d" % i for i in range(2, 255)], 16, seconds)),
    ]
    for name, run in runs:
        if only and name != only:
            continue
        with tempfile.TemporaryDirectory() as work:
            d = daemon(binary, work, login_user)
            try:
                print(run(d), flush=True)
            finally:
                d.stop()


if __name__ == "__main__":
    main()
