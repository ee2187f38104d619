"""Slow and greedy clients against the real binary: many idle connections,
clients that trickle or stall, clients that never read, and a flood of
connections past the descriptor limit. Each case runs for a few seconds;
bench/soak.py runs the heavy versions (1,000 idle connections kept for the
full idle timeout, the write deadline, latency figures)."""
import os
import resource
import selectors
import socket
import threading
import time

import pytest
import requests

CHECK = b'{"text":"\xe5\xa4\xa7\xe9\x9b\xb7abc"}'  # {"text": "大雷abc"}
SLOW_HEADER = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100


def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s):
    """One answer with a Content-Length: (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, "connection closed before the answer"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = s.recv(65536)
        assert chunk, "connection closed inside the answer"
        body += chunk
    return int(head.split(b" ")[1]), body


def check_request(body=CHECK):
    return b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def well_behaved_check(svc):
    """One /check as a polite client makes it; returns how long it took."""
    t = time.monotonic()
    r = svc.check("大雷abc")
    assert r.status_code == 200
    assert [m["word"] for m in r.json()["data"]["matches"]] == ["大雷", "abc"]
    return time.monotonic() - t


def need_descriptors(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < n:
        pytest.skip(f"needs {n} descriptors, the hard limit is {hard}")
    if soft != resource.RLIM_INFINITY and soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard))


def cpu_seconds(pid):
    """User plus system time of a process, all threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_thousand_idle_connections_leave_room_for_others(svc):
    need_descriptors(1200)
    idle = []
    try:
        for _ in range(1000):
            s = connect(svc.port)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            assert read_answer(s)[0] == 200
            idle.append(s)
        slowest = max(well_behaved_check(svc) for _ in range(50))
        assert slowest < 2, f"a check took {slowest:.2f}s beside idle connections"
        # The idle ones are still served when they speak again.
        for s in idle[::100]:
            s.sendall(check_request())
            assert read_answer(s)[0] == 200
    finally:
        for s in idle:
            s.close()
    assert svc.proc.poll() is None


def test_read_deadline_cuts_off_trickling_and_stalled_clients_but_not_idle_ones(svc):
    """Silent connections, one header byte per second, and a declared body
    that stalls are all cut off about 5 s after they began; kept-alive
    connections that finished a request stay open (their limit is the 60 s
    idle timeout); a polite client is served throughout."""
    crowds = {kind: [] for kind in ("silent", "slow header", "stalled body", "idle keep-alive")}
    began = {}
    for _ in range(20):
        s = connect(svc.port)
        crowds["silent"].append(s)
        began[s] = time.monotonic()
        s = connect(svc.port)
        s.sendall(SLOW_HEADER[:1])
        crowds["slow header"].append(s)
        began[s] = time.monotonic()
        s = connect(svc.port)
        s.sendall(b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 100)
        crowds["stalled body"].append(s)
        began[s] = time.monotonic()
        s = connect(svc.port)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_answer(s)[0] == 200
        crowds["idle keep-alive"].append(s)
        began[s] = time.monotonic()
    sel = selectors.DefaultSelector()
    for s in began:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed, received = {}, {}
    start = time.monotonic()
    next_byte, polite = 1, []
    while time.monotonic() < start + 7.5:
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                received[s] = received.get(s, b"") + chunk
                continue
            closed[s] = time.monotonic() - began[s]
            sel.unregister(s)
        if time.monotonic() >= start + next_byte:
            for s in crowds["slow header"]:
                if s not in closed:
                    try:
                        s.send(SLOW_HEADER[next_byte:next_byte + 1])
                    except OSError:
                        pass  # closed under us: the next select sees it
            next_byte += 1
        polite.append(well_behaved_check(svc))

    for kind in ("silent", "slow header", "stalled body"):
        times = [closed.get(s) for s in crowds[kind]]
        assert None not in times, f"{kind}: {times.count(None)} connections never cut off"
        assert all(4.5 <= t <= 7 for t in times), f"{kind}: cut off after {sorted(times)}"
    for s in crowds["stalled body"]:
        # Cut off silently, or told that the body could not be read.
        assert received.get(s, b"HTTP/1.1 400 ").startswith(b"HTTP/1.1 400 "), received[s][:80]
    assert not any(s in closed for s in crowds["idle keep-alive"])
    for s in crowds["idle keep-alive"]:
        s.setblocking(True)
        s.sendall(check_request())
        assert read_answer(s)[0] == 200
    assert max(polite) < 2, f"a polite check took {max(polite):.2f}s"
    for s in began:
        s.close()


def test_a_body_cut_off_by_the_read_deadline_is_answered_400(svc):
    with connect(svc.port) as s:
        s.settimeout(10)
        s.sendall(b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"te")
        status, body = read_answer(s)
    assert status == 400
    assert body == '{"code":400,"message":"读取请求体失败"}\n'.encode()


def test_clients_that_never_read_do_not_hold_up_others(svc):
    """Clients pipeline requests whose answers are large and never read
    them: their connections stall on writing, the others do not."""
    text = "大雷小雷赌博abc" * 2000  # about 8,000 matches per answer
    big = check_request(('{"text":"%s"}' % text).encode())
    greedy = [connect(svc.port, rcvbuf=4096) for _ in range(5)]

    def flood(s):
        try:
            s.settimeout(10)
            s.sendall(big * 50)
        except OSError:
            pass  # the server stopped reading from us: what we wanted

    senders = [threading.Thread(target=flood, args=(s,), daemon=True) for s in greedy]
    for t in senders:
        t.start()
    time.sleep(1)  # long enough for their answers to fill every buffer
    slowest = max(well_behaved_check(svc) for _ in range(30))
    assert slowest < 2, f"a check took {slowest:.2f}s beside clients that do not read"
    assert svc.get("/words").json()["data"]["count"] == 3
    for s in greedy:
        s.close()
    assert svc.proc.poll() is None


def test_descriptor_limit_is_survived_without_spinning(svc):
    """Past the descriptor limit accept fails; the service logs, backs off
    instead of retrying at once, keeps serving the connections it has, and
    takes new ones again once descriptors are free."""
    need_descriptors(600)
    polite = connect(svc.port)
    polite.sendall(check_request())
    assert read_answer(polite)[0] == 200
    _, hard = resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE, (64, hard))
    flood = [connect(svc.port) for _ in range(300)]
    try:
        svc.wait_log("http: 接受连接失败: accept tcp ")
        # Measured with no other traffic: a loop retrying accept at once
        # would show as a large share of a core even on a busy machine.
        before, t0 = cpu_seconds(svc.proc.pid), time.monotonic()
        time.sleep(2)
        cores = (cpu_seconds(svc.proc.pid) - before) / (time.monotonic() - t0)
        assert cores < 0.15, f"the service used {cores:.2f} cores at the descriptor limit"
        assert any("too many open files" in m and "后重试" in m for m in svc.messages())
        for _ in range(20):  # the connection it has is still served
            polite.sendall(check_request())
            assert read_answer(polite)[0] == 200
    finally:
        for s in flood:
            s.close()
    deadline = time.monotonic() + 5
    while True:
        try:
            if svc.get("/health").status_code == 200:
                break
        except requests.RequestException:
            pass
        assert time.monotonic() < deadline, "new connections not served after the flood"
        time.sleep(0.1)
    assert svc.proc.poll() is None
