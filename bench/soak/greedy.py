"""Phase 3: slow and greedy clients against a well-behaved one.

The well-behaved client sends /check requests one after another over one
keep-alive connection and times them; its p99 on the quiet server is the
yardstick for its p99 while, in turn: 1,000 idle keep-alive connections
(and a few hundred that connect and say nothing) sit on the server; clients
send a header byte per second; clients declare a large body and stall;
clients pipeline requests with large answers and never read; and the
service's descriptor limit is lowered and flooded with connections.

Each hostile crowd runs in a child process of its own, so that its
bookkeeping does not compete with the timed client for the interpreter.
The crowds record when the server cut them off; the read deadline (5 s
from the start of a request), the write deadline (10 s) and the idle
timeout (60 s) must show in those times."""
import multiprocessing
import resource
import selectors
import socket
import threading
import time

from soak import words
from soak.record import percentile

PHASE = "greedy"
READ_S, WRITE_S, IDLE_S = 5.0, 10.0, 60.0


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s):
    """One HTTP answer with a Content-Length; returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the answer")
        body += chunk
    return int(head.split(b" ", 2)[1]), body


def check_request(body, host=b"soak"):
    return (b"POST /check HTTP/1.1\r\nHost: " + host + b"\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def slow_share(latencies, limit=0.001):
    return 100 * sum(x > limit for x in latencies) / len(latencies)


class GoodClient:
    """The well-behaved client: one keep-alive connection, one request at a
    time, every answer checked."""

    def __init__(self, port, text):
        self.port = port
        self.req = check_request(words.check_body(text))
        self.sock = connect(port)
        self.errors = []

    def ask(self):
        t = time.perf_counter()
        self.sock.sendall(self.req)
        status, body = read_answer(self.sock)
        dt = time.perf_counter() - t
        if status != 200 or not body.startswith(b'{"code":200,"message":"success"'):
            self.errors.append(f"{status} {body[:100]!r}")
        return dt

    def measure(self, n, gap=0.002):
        lat = []
        for _ in range(n):
            try:
                lat.append(self.ask())
            except OSError as e:
                self.errors.append(repr(e))
                self.sock.close()
                self.sock = connect(self.port)
            time.sleep(gap)
        return lat


# ---- the crowds, each run in a child process ---------------------------

def _watch_closures(socks, started, deadline):
    """Waits until the server closes each socket; returns the seconds from
    started[i] to the close, None for sockets still open at the deadline,
    and the first bytes each one received."""
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    closed = [None] * len(socks)
    got = [b""] * len(socks)
    left = len(socks)
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.05):
            i = key.data
            try:
                chunk = socks[i].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                got[i] = (got[i] + chunk)[:200]
                continue
            closed[i] = time.monotonic() - started[i]
            sel.unregister(socks[i])
            left -= 1
    return closed, got


def idle_crowd(port, n, silent, wait_s, conn):
    """n connections that make one request each and then stay idle, and
    `silent` ones that never send a byte."""
    raise_fd_limit()
    socks, started = [], []
    for _ in range(n):
        s = connect(port)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: soak\r\n\r\n")
        read_answer(s)
        socks.append(s)
        started.append(time.monotonic())
    for _ in range(silent):
        socks.append(connect(port))
        started.append(time.monotonic())
    conn.send("ready")
    closed, _ = _watch_closures(socks, started, time.monotonic() + wait_s)
    conn.send({"idle": closed[:n], "silent": closed[n:]})


def slow_headers(port, n, conn):
    """n clients that send one header byte per second and never finish."""
    header = b"GET /health HTTP/1.1\r\nHost: soak\r\nX-Slow: " + b"s" * 200
    socks = [connect(port) for _ in range(n)]
    started = []
    for s in socks:
        s.sendall(header[:1])
        started.append(time.monotonic())
    conn.send("ready")
    closed = [None] * n
    for second in range(1, 30):
        part, _ = _watch_closures([s for i, s in enumerate(socks) if closed[i] is None],
                                  [t for i, t in enumerate(started) if closed[i] is None],
                                  time.monotonic() + 1.0)
        open_idx = [i for i in range(n) if closed[i] is None]
        for i, c in zip(open_idx, part):
            closed[i] = c
        if all(c is not None for c in closed):
            break
        for i in range(n):
            if closed[i] is None:
                try:
                    socks[i].setblocking(True)
                    socks[i].send(header[second:second + 1])
                except OSError:
                    closed[i] = time.monotonic() - started[i]
    conn.send({"closed": closed})


def stalled_bodies(port, n, conn):
    """n clients that declare a 1,000,000-byte body, send 1,000 bytes of it
    and stall."""
    req = (b"POST /check HTTP/1.1\r\nHost: soak\r\nContent-Length: 1000000\r\n\r\n"
           b'{"text":"' + b"a" * 991)
    socks, started = [], []
    for _ in range(n):
        s = connect(port)
        s.sendall(req)
        socks.append(s)
        started.append(time.monotonic())
    conn.send("ready")
    closed, got = _watch_closures(socks, started, time.monotonic() + 20)
    conn.send({"closed": closed, "answers": [g[:40].decode("latin-1") for g in got if g]})


def tcp_state(s):
    """The kernel's TCP state of a socket: 1 while established, 7 after a
    reset, 8 after the peer's FIN."""
    return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def non_readers(port, n, requests_each, body, hold_s, conn):
    """n clients that pipeline many requests with large answers and do not
    read for hold_s seconds; they watch the connection's TCP state to see
    when the server gives up on them, then read what is left."""
    req = check_request(body)
    socks = [connect(port, rcvbuf=4096) for _ in range(n)]

    def send_all(s):
        s.settimeout(hold_s + 5)
        try:
            s.sendall(req * requests_each)
        except OSError:
            pass  # the server stopped reading, or cut us off

    senders = [threading.Thread(target=send_all, args=(s,), daemon=True) for s in socks]
    t0 = time.monotonic()
    for t in senders:
        t.start()
    conn.send("ready")
    closed = [None] * n
    while time.monotonic() < t0 + hold_s:
        for i, s in enumerate(socks):
            if closed[i] is None and tcp_state(s) != 1:
                closed[i] = time.monotonic() - t0
        time.sleep(0.05)
    results = []
    for s in socks:
        s.settimeout(3)
        data, end = b"", "timeout"
        try:
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    end = "closed"
                    break
                data += chunk
        except ConnectionResetError:
            end = "reset"
        except socket.timeout:
            pass
        results.append((data.count(b"HTTP/1.1 200 OK"), end))
    conn.send({"results": results, "closed": closed})


class Crowd:
    """A child process running one of the crowds above. Started fresh
    rather than forked: after a fork every write the timing process makes
    to its memory copies a page, which shows up in its own timings."""

    def __init__(self, target, *args):
        ctx = multiprocessing.get_context("spawn")
        self.parent, child = ctx.Pipe()
        self.proc = ctx.Process(target=target, args=args + (child,), daemon=True)
        self.proc.start()

    def ready(self, timeout=60):
        if not self.parent.poll(timeout):
            raise RuntimeError("crowd did not get ready")
        return self.parent.recv()

    def result(self, timeout):
        if not self.parent.poll(timeout):
            self.proc.kill()
            raise RuntimeError("crowd did not report")
        r = self.parent.recv()
        self.proc.join(5)
        return r


class Crowds:
    """Several crowds started together."""

    def __init__(self, *crowds):
        self.crowds = crowds

    def ready(self):
        for c in self.crowds:
            c.ready()


# ---- the phase ---------------------------------------------------------

class GreedyPhase:
    """Before each crowd arrives the well-behaved client times a quiet
    window; while the crowd is there, a loaded one. The verdict compares
    every loaded window with all quiet windows of the run (see verdicts)."""

    def __init__(self, rec, svc, quick):
        self.rec = rec
        self.svc = svc
        self.quick = quick
        self.n = 1000 if quick else 3000  # timed requests per window
        from soak.disk import pool_word  # the words the long-lived service serves
        self.pool = [words.variants(pool_word(i))[0] for i in range(40)]
        self.quiet_all = []  # every quiet window's latencies
        self.loaded = {}     # label → (the quiet window just before, the loaded window)
        self.good = None

    def window(self, n=None):
        return self.good.measure(n or self.n, gap=0.0005)

    def scenario(self, label, start, settle=0.2, n=None):
        """Times a quiet window, starts the crowd, waits `settle` seconds,
        times a loaded window of n requests; returns the crowd."""
        quiet = self.window()
        crowd = start()
        crowd.ready()
        time.sleep(settle)
        self.judge(label, quiet, self.window(n))
        return crowd

    def judge(self, label, quiet, loaded):
        self.quiet_all.extend(quiet)
        self.loaded[label] = (quiet, loaded)
        q99, l99 = percentile(quiet, 99) * 1000, percentile(loaded, 99) * 1000
        self.rec.say(f"{PHASE}: {label}: well-behaved p99 {l99:.2f} ms vs {q99:.2f} ms just before; "
                     f"over 1 ms: {slow_share(loaded):.2f} % vs {slow_share(quiet):.2f} %")
        if self.good.errors:
            self.rec.fail(PHASE, f"well-behaved client errors ({label}): {self.good.errors[:3]}")
            self.good.errors.clear()

    def verdicts(self):
        """Each loaded p99 against the p99 of all quiet windows of the run.

        On a machine shared with other work a share of requests waits for a
        core taken by another process; when that share is near 1 % the p99
        of one window jumps between two levels from one window to the next.
        Pooling every quiet window of the run gives the steadier yardstick;
        the window taken just before each crowd and the share of answers
        slower than 1 ms are reported beside it."""
        pooled = percentile(self.quiet_all, 99) * 1000
        table = {"all quiet windows": {"p99 ms": round(pooled, 3),
                                       "p50 ms": round(percentile(self.quiet_all, 50) * 1000, 3),
                                       "% over 1 ms": round(slow_share(self.quiet_all), 2)}}
        for label, (quiet, loaded) in self.loaded.items():
            l99 = percentile(loaded, 99) * 1000
            table[label] = {"p99 ms": round(l99, 3), "ratio": round(l99 / pooled, 2),
                            "p99 just before": round(percentile(quiet, 99) * 1000, 3),
                            "p50 ms": round(percentile(loaded, 50) * 1000, 3),
                            "% over 1 ms": round(slow_share(loaded), 2),
                            "max ms": round(max(loaded) * 1000, 1)}
            if l99 > 2 * pooled:
                self.rec.fail(PHASE, f"{label}: well-behaved p99 {l99:.2f} ms, over 2x the quiet "
                                     f"{pooled:.2f} ms")
        self.rec.set("greedy: well-behaved client /check", table)

    def cut_off(self, label, closed, low, high):
        """Every socket closed by the server between low and high seconds."""
        still = sum(c is None for c in closed)
        times = [c for c in closed if c is not None]
        early = sum(c < low for c in times)
        late = sum(c > high for c in times)
        self.rec.set(f"greedy: {label} cut off after s (min, max)",
                     (round(min(times), 2), round(max(times), 2)) if times else None)
        if still or early or late:
            self.rec.fail(PHASE, f"{label}: {still} never cut off, {early} before {low}s, "
                                 f"{late} after {high}s")

    def run(self):
        raise_fd_limit()
        port = self.svc.port
        self.good = GoodClient(port, words.mixed_text(__import__("random").Random(3), self.pool[:8]))
        self.good.measure(300)  # warm-up
        self.rec.set("greedy: service CPU while quiet, no traffic (cores)", self.cpu_idle(3))

        n_idle, n_silent = (300, 50) if self.quick else (1000, 200)
        wait = 8 if self.quick else IDLE_S + 12
        idle = self.scenario(f"{n_idle} idle keep-alive + {n_silent} silent connections",
                             lambda: Crowd(idle_crowd, port, n_idle, n_silent, wait), n=2 * self.n)
        t_idle = time.monotonic()

        n = 50 if self.quick else 200
        if self.quick:  # both crowds at once: their deadlines run side by side
            both = self.scenario(f"{n} clients sending a header byte per second and {n} "
                                 f"stalled inside a declared 1 MB body",
                                 lambda: Crowds(Crowd(slow_headers, port, n),
                                                Crowd(stalled_bodies, port, n)))
            slow, stalled = both.crowds
        else:
            slow = self.scenario(f"{n} clients sending a header byte per second",
                                 lambda: Crowd(slow_headers, port, n))
        self.cut_off("slow header clients", slow.result(40)["closed"], READ_S - 0.5, READ_S + 3)
        if not self.quick:
            stalled = self.scenario(f"{n} clients stalled inside a declared 1 MB body",
                                    lambda: Crowd(stalled_bodies, port, n))
        r = stalled.result(40)
        self.cut_off("stalled body clients", r["closed"], READ_S - 0.5, READ_S + 3)
        self.rec.set("greedy: what stalled body clients received before the cut",
                     sorted(set(r["answers"]))[:3])

        self.non_readers(port)

        r = idle.result(wait + 30)
        self.cut_off("silent connections", r["silent"], READ_S - 0.5, READ_S + 3)
        if self.quick:
            open_now = sum(c is None for c in r["idle"])
            self.rec.set("greedy: idle keep-alive connections still open after 8 s", open_now)
            if open_now != n_idle:
                self.rec.fail(PHASE, f"only {open_now} of {n_idle} idle connections survived 8 s")
        else:
            self.cut_off("idle keep-alive connections", r["idle"], IDLE_S - 1, IDLE_S + 5)
        self.rec.say(f"{PHASE}: idle crowd done {time.monotonic() - t_idle:.0f}s after it opened")

        self.flood(port)
        self.quiet_all.extend(self.window())
        self.verdicts()

    def non_readers(self, port):
        n, each, hold = (5, 300, WRITE_S + 3) if self.quick else (20, 300, WRITE_S + 4)
        text = "".join(self.pool) * 10  # about 400 matches: answers of ~30 kB
        # Timed once the server has filled their buffers and stopped serving
        # them (about a second of work): before that they are just busy
        # clients, and what is asked here is whether stuck ones hold up others.
        crowd = self.scenario(f"{n} clients pipelining {each} requests each and never reading",
                              lambda: Crowd(non_readers, port, n, each, words.check_body(text), hold),
                              settle=3, n=2 * self.n)
        r = crowd.result(hold + 60)
        answered = [a for a, _ in r["results"]]
        ends = sorted({e for _, e in r["results"]})
        self.rec.set("greedy: non-readers: answers each read after the cut (min, max), how it ended",
                     (min(answered), max(answered), ends))
        self.cut_off("non-reading clients", r["closed"], WRITE_S - 0.5, WRITE_S + 3.5)
        if any(a >= each for a in answered) or "timeout" in ends:
            self.rec.fail(PHASE, f"clients that never read were not cut off: {r['results'][:5]}")

    def cpu_idle(self, seconds):
        """Cores the service used while nobody sent it anything."""
        c0, t0 = self.svc.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        return round((self.svc.cpu_seconds() - c0) / (time.monotonic() - t0), 3)

    def cpu_during(self, seconds, lat=None):
        """Cores the service used while the well-behaved client ran."""
        lat = [] if lat is None else lat
        c0, t0 = self.svc.cpu_seconds(), time.monotonic()
        while time.monotonic() < t0 + seconds:
            lat.extend(self.good.measure(20, gap=0.0005))
        return round((self.svc.cpu_seconds() - c0) / (time.monotonic() - t0), 3)

    def flood(self, port):
        base = self.svc.open_fds()
        limit = base + (150 if self.quick else 400)
        quiet = self.window()
        old = self.svc.set_nofile(limit)
        log_before = sum("接受连接失败" in m for m in self.svc.messages_since_start())
        flood = []
        try:
            for _ in range(limit + 300):
                try:
                    flood.append(connect(port))
                except OSError as e:
                    self.rec.note(PHASE, f"flood connect stopped after {len(flood)}: {e}")
                    break
            time.sleep(1)
            at_limit = self.svc.open_fds()
            # With no other traffic first: a loop retrying accept at once
            # shows as a large share of a core even on a busy machine.
            cpu = self.cpu_idle(3 if self.quick else 5)
            lat = []
            cpu_busy = self.cpu_during(4 if self.quick else 10, lat)
            backoffs = sum("接受连接失败" in m for m in self.svc.messages_since_start()) - log_before
            self.judge("descriptor flood", quiet, lat)
            self.rec.set("greedy: descriptor flood", {
                "soft limit": limit, "service descriptors at the limit": at_limit,
                "flood connections": len(flood), "service CPU, no other traffic (cores)": cpu,
                "service CPU, well-behaved client running (cores)": cpu_busy,
                "accept failure log lines": backoffs})
            self.rec.say(f"{PHASE}: descriptor flood: {len(flood)} connections, limit {limit}, "
                         f"service at {at_limit} descriptors, CPU {cpu} cores, {backoffs} "
                         f"accept-failure lines")
            if cpu > 0.15:
                self.rec.fail(PHASE, f"service used {cpu} cores at the descriptor limit: spinning")
            if backoffs == 0:
                self.rec.fail(PHASE, "no accept failure was logged at the descriptor limit")
        finally:
            for s in flood:
                s.close()
        t0 = time.monotonic()
        recovered = None
        while time.monotonic() - t0 < 15:
            try:
                s = connect(port)
                s.settimeout(2)
                s.sendall(b"GET /health HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
                if read_answer(s)[0] == 200:
                    recovered = time.monotonic() - t0
                    break
            except OSError:
                time.sleep(0.1)
        self.svc.set_nofile(old)
        self.rec.set("greedy: new connections served again after the flood, s",
                     recovered and round(recovered, 2))
        if recovered is None:
            self.rec.fail(PHASE, "no new connection was served within 15 s after the flood")
        if not self.svc.alive():
            self.rec.fail(PHASE, "the service died during the flood")
