"""The service under test as a process: start on loopback, wait until it
answers, SIGKILL or SIGTERM it, read its log, and sample what /proc says
about it (resident memory, CPU time, open descriptors)."""
import os
import resource
import signal
import socket
import subprocess
import time

import requests

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One valdorn process. Every start appends to the same log file, with a
    marker line in front, so that one run's history reads top to bottom."""

    def __init__(self, binary, workdir, port, words, stats=None, token="", watch=True,
                 flush="200ms"):
        self.binary = binary
        self.dir = workdir
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.words = words
        self.stats = stats
        self.token = token
        self.watch = watch
        self.flush = flush
        self.log_path = os.path.join(workdir, "service.log")
        self.proc = None
        self.starts = 0
        self._log_offset = 0

    def args(self):
        a = [self.binary, "-words", self.words, "-addr", f"127.0.0.1:{self.port}",
             f"-watch={'true' if self.watch else 'false'}"]
        if self.stats:
            a += ["-stats-file", self.stats, "-stats-flush-interval", self.flush]
        if self.token:
            a += ["-token", self.token]
        return a

    def start(self, timeout=15):
        assert self.proc is None or self.proc.poll() is not None
        with open(self.log_path, "ab") as f:
            self._log_offset = f.tell()
            f.write(f"==== start {self.starts} at {time.strftime('%H:%M:%S')} ====\n".encode())
        self.starts += 1
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.args(), stdout=subprocess.DEVNULL, stderr=log,
                                     cwd=self.dir)
        log.close()
        self.wait_ready(timeout)
        return self.proc.pid

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"service exited {self.proc.returncode} at start:\n"
                                   + self.log_since_start()[-2000:])
            try:
                if requests.get(self.base + "/health", timeout=1).status_code == 200:
                    return
            except requests.RequestException:
                time.sleep(0.02)
        raise RuntimeError("service did not answer in time:\n" + self.log_since_start()[-2000:])

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """SIGKILL; returns the moment (monotonic) the signal went out."""
        t = time.monotonic()
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        return t

    def terminate(self, timeout=20):
        """SIGTERM and wait; returns the exit status (None if it hung)."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def log_since_start(self):
        with open(self.log_path, "rb") as f:
            f.seek(self._log_offset)
            return f.read().decode("utf-8", "replace")

    def messages_since_start(self):
        """This start's log lines without the date and time in front."""
        return [line[20:] for line in self.log_since_start().splitlines()[1:]]

    def wait_log(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for m in self.messages_since_start():
                if needle in m:
                    return m
            time.sleep(0.02)
        return None

    # What /proc says about the running process.
    def rss_kb(self):
        return proc_status_kb(self.pid, "VmRSS")

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def open_fds(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return None

    def set_nofile(self, limit):
        """Sets the soft descriptor limit of the live process; returns the old one."""
        old = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        # Only the soft limit moves, so that restoring needs no privilege.
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (limit, old[1]))
        return old[0]


def proc_status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """User plus system CPU time of a process, all its threads."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
