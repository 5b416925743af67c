"""A real mosquitto for the lab's tests and benchmark: its own
configuration on a free loopback port, its own directory, started and
stopped by the caller."""

import os
import pwd
import shutil
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Mosquitto:
    """mosquitto on 127.0.0.1:`port` with persistence in `directory`, so
    that a persistent session outlives a restart; `users` {name:
    password} makes it refuse anyone else; `tls` (certificate, key) makes
    its listener take TLS only."""

    def __init__(self, directory, users=None, tls=None):
        self.directory = str(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.port = free_port()
        self.config = os.path.join(self.directory, "mosquitto.conf")
        self.log = os.path.join(self.directory, "mosquitto.log")
        lines = ["listener %d 127.0.0.1" % self.port,
                 "allow_anonymous %s" % ("false" if users else "true"),
                 "persistence true",
                 "persistence_location %s/" % self.directory,
                 # Run as this user (mosquitto started as root changes to
                 # its own user, who may not read this directory).
                 "user %s" % pwd.getpwuid(os.getuid()).pw_name,
                 # A recorder away for the outage gets every block queued.
                 "max_queued_messages 100000",
                 "log_dest file %s" % self.log,
                 "log_type all"]
        if users:
            passwords = os.path.join(self.directory, "passwords")
            for i, (user, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [passwords, user, password],
                               check=True, capture_output=True)
            lines.append("password_file %s" % passwords)
        if tls:
            lines += ["certfile %s" % tls[0], "keyfile %s" % tls[1]]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None

    @property
    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    def start(self, seconds=10):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + seconds
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto ended: %s" % self.process.stderr.read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("mosquitto does not listen on port %d after %d s" % (self.port, seconds))
                time.sleep(0.05)

    def stop(self):
        """SIGTERM: mosquitto saves its sessions and ends."""
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)
        if self.process:
            self.process.stderr.close()
        self.process = None


def have_mosquitto():
    return shutil.which("mosquitto") is not None


def make_certificates(directory):
    """A lab's own authority and a broker certificate it signed for
    127.0.0.1 only: (authority, certificate, key) paths."""
    d = str(directory)
    os.makedirs(d, exist_ok=True)
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    cert, key, request = os.path.join(d, "broker.pem"), os.path.join(d, "broker.key"), os.path.join(d, "broker.csr")
    names = os.path.join(d, "names.cnf")
    with open(names, "w") as f:
        f.write("subjectAltName = IP:127.0.0.1\n")
    for command in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=qx40 test lab authority"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
             "-days", "2", "-extfile", names]):
        subprocess.run(["openssl"] + command, check=True, capture_output=True)
    return ca, cert, key
