"""Black-box tests: start the real binary on 127.0.0.1 with its own word
file, talk HTTP to it, read its log, send it signals."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest
import requests

BIN = os.environ.get("VALDORN_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "valdorn")

SAMPLE_WORDS = {
    "words": [
        {"word": "大雷,小雷", "levels": ["High"], "remarks": ["引流"]},
        {"word": "赌博", "levels": ["Medium"], "remarks": []},
        {"word": "abc", "levels": ["Low"], "remarks": []},
    ]
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One running valdorn process."""

    def __init__(self, workdir, words=SAMPLE_WORDS, args=(), words_text=None, port=None,
                 wait=True):
        self.dir = workdir
        self.port = port or free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.base = f"http://{self.addr}"
        self.words_path = os.path.join(workdir, "words.json")
        if words_text is not None:
            with open(self.words_path, "w", encoding="utf-8") as f:
                f.write(words_text)
        elif words is not None:
            with open(self.words_path, "w", encoding="utf-8") as f:
                json.dump(words, f, ensure_ascii=False)
        self.log_path = os.path.join(workdir, f"log-{self.port}.txt")
        self.log_file = open(self.log_path, "wb")
        cmd = [BIN, "-words", self.words_path, "-addr", self.addr, *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self.log_file,
                                     cwd=workdir)
        if wait:
            self.wait_ready()

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service exited {self.proc.returncode}:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("service did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def messages(self):
        """Log lines without the date and time in front."""
        return [line[20:] for line in self.log().splitlines()]

    def wait_log(self, needle, count=1, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if sum(needle in m for m in self.messages()) >= count:
                return True
            time.sleep(0.02)
        raise AssertionError(f"log never showed {needle!r}:\n{self.log()}")

    def url(self, path):
        return self.base + path

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, **kw):
        return self.request("POST", path, **kw)

    def request(self, method, path, **kw):
        if isinstance(kw.get("data"), str):
            kw["data"] = kw["data"].encode("utf-8")
        return requests.request(method, self.url(path), timeout=10, allow_redirects=False, **kw)

    def check(self, text, **kw):
        return self.post("/check", json={"text": text}, **kw)

    def raw(self, data, timeout=5):
        """Sends raw bytes (from a second thread, so that an answer that
        comes before the whole request has been sent is still read) and
        returns everything read until the peer closes or the timeout."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            def send():
                try:
                    s.sendall(data)
                except OSError:
                    pass  # the server may answer and close before reading it all
            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            got = read_all(s, timeout)
            sender.join(timeout)
            return got

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.log_file.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log_file.close()


def read_all(sock, timeout=5):
    sock.settimeout(timeout)
    chunks = []
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                break
            chunks.append(b)
    except (socket.timeout, ConnectionResetError):
        pass
    return b"".join(chunks)


def envelope(resp, status):
    """Checks the envelope of a JSON answer and returns its body."""
    assert resp.status_code == status, resp.text
    assert resp.headers["Content-Type"] == "application/json; charset=utf-8"
    assert resp.text.endswith("\n")
    body = resp.json()
    assert body["code"] == status
    if status != 200:
        assert set(body) == {"code", "message"}, body
    return body


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="valdorn-e2e-") as d:
        yield d


@pytest.fixture
def start(workdir):
    """start(**kw) → a running Service; all are stopped at the end."""
    started = []

    def _start(**kw):
        svc = Service(kw.pop("dir", workdir), **kw)
        started.append(svc)
        return svc

    yield _start
    for svc in started:
        svc.kill()


@pytest.fixture
def svc(start):
    return start(args=("-watch=false",))
