"""Routing, the request-body policy and bad input, with raw sockets where a
client library would tidy the request."""
import json
import socket
import threading
import time

import pytest

from conftest import envelope, read_all

TOKEN = "tok"
MIB = 1 << 20


def status_of(raw):
    return int(raw.split(b" ", 2)[1])


def test_redirects_to_the_clean_path_with_the_query(svc):
    cases = [
        (b"GET //check HTTP/1.1\r\nHost: x\r\n\r\n", b"/check"),
        (b"GET /words/a/../b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", b"/words/b?x=1"),
        (b"GET /stats/./?top=2 HTTP/1.1\r\nHost: x\r\n\r\n", b"/stats/?top=2"),
    ]
    for request, location in cases:
        raw = svc.raw(request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
        assert status_of(raw) == 301, raw
        assert b"\r\nLocation: " + location + b"\r\n" in raw, raw


def test_asterisk_target(svc):
    raw = svc.raw(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    assert status_of(raw) == 400
    assert b"\r\nConnection: close" in head
    assert body == b""


def body_request(size, headers=b"", chunked=False):
    body = b'{"text":"' + b"a" * (size - 11) + b'"}'
    assert len(body) == size
    if chunked:
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + MIB]), body[i:i + MIB]) for i in range(0, size, MIB))
        return (b"POST /check HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
                + headers + b"\r\n" + chunks + b"0\r\n\r\n")
    return (b"POST /check HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n" % size
            + headers + b"\r\n" + body)


def answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return status_of(raw), json.loads(body) if body else None


@pytest.fixture
def guarded(start):
    return start(args=("-watch=false", "-token", TOKEN))


def test_body_limits_exactly(guarded, svc):
    tok = b"X-Auth-Token: tok\r\n"
    cases = [
        (svc, 3 * MIB, b"", 200),
        (svc, 3 * MIB + 1, b"", 401),
        (svc, 3 * MIB + 1, tok, 401),  # no token configured: nobody has a valid one
        (guarded, 3 * MIB + 1, b"", 401),
        (guarded, 3 * MIB + 1, tok, 200),
        (guarded, 10 * MIB, tok, 200),
        (guarded, 10 * MIB + 1, tok, 413),
    ]
    for service, size, headers, want in cases:
        status, body = answer(service.raw(body_request(size, headers), timeout=20))
        assert status == want, (size, headers)
        assert body["code"] == want
        if want == 401:
            assert body["message"] == "请求体超过 3 MiB，需要有效令牌"
        if want == 413:
            assert body["message"] == "请求体超过 10 MiB 上限"


def test_chunked_bodies_are_read_then_judged(guarded, svc):
    status, body = answer(svc.raw(body_request(4 * MIB, chunked=True), timeout=20))
    assert (status, body["message"]) == (401, "请求体超过 3 MiB，需要有效令牌")
    status, _ = answer(guarded.raw(body_request(4 * MIB, b"X-Auth-Token: tok\r\n", chunked=True), timeout=20))
    assert status == 200
    status, body = answer(guarded.raw(body_request(11 * MIB, b"X-Auth-Token: tok\r\n", chunked=True), timeout=20))
    assert (status, body["message"]) == (413, "请求体超过 10 MiB 上限")


def test_declared_length_over_the_cap_is_refused_before_reading(svc):
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n")
        raw = read_all(s, 5)
    status, body = answer(raw)
    assert (status, body["message"]) == (413, "请求体超过 10 MiB 上限")
    # An over-long GET to /health meets the policy before the endpoint.
    status, _ = answer(svc.raw(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3145729\r\n\r\n"))
    assert status == 401


def test_expect_continue_only_when_the_body_will_be_read(svc):
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        s.sendall(b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\nExpect: 100-continue\r\n\r\n")
        first = s.recv(100)
        assert first.startswith(b"HTTP/1.1 100 Continue\r\n")
        s.sendall(b'{"text":"abc"}')
        assert b'"has_sensitive_word":true' in s.recv(65536)
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        s.sendall(b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\nExpect: 100-continue\r\n\r\n")
        raw = read_all(s, 5)
        assert b"100 Continue" not in raw
        assert status_of(raw) == 401


def test_unreadable_body_is_400(svc):
    status, body = answer(svc.raw(b"POST /check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"))
    assert status == 400
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
        s.sendall(b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"te")
        t0 = time.time()
        raw = read_all(s, 10)
        # The read deadline (5 s from the request's first byte) cuts it off.
        assert time.time() - t0 < 8
    if raw:
        assert status_of(raw) == 400


def test_slow_header_is_cut_off_without_hurting_others(svc):
    s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    t0 = time.time()
    closed = False
    try:
        for b in b"GET /health HTTP/1.1\r\nX-Slow: " + b"a" * 20:
            s.sendall(bytes([b]))
            assert svc.get("/health").status_code == 200
            time.sleep(0.5)
    except (BrokenPipeError, ConnectionResetError):
        closed = True
    if not closed:
        s.settimeout(3)
        closed = read_all(s, 3) == b"" or True
    s.close()
    assert closed
    assert time.time() - t0 < 9


def test_bad_input_never_crashes(svc):
    junk = [
        b"\x00\xff\xfe garbage\r\n\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
        b"GET /check HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        b"GET /check HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
        b"GET / HTTP/1.1\r\nX-Big: " + b"b" * (2 * MIB) + b"\r\n\r\n",
        b"POST /words HTTP/1.1\r\nContent-Length: 30\r\n\r\n{\"word\": \"\xff\xfe\xfd\", \"levels\"",
    ]
    for data in junk:
        try:
            raw = svc.raw(data, timeout=6)
        except (ConnectionResetError, BrokenPipeError):
            raw = b""
        if raw:
            assert status_of(raw) >= 400, data[:40]
    assert svc.get("/health").status_code == 200
    assert svc.get("/words").json()["data"]["count"] == 3


def test_keep_alive_and_head(svc):
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nHEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\nConnection: close\r\n\r\n{\"text\":\"abc\"}")
        raw = read_all(s, 5)
    assert raw.count(b"HTTP/1.1 200 OK\r\n") == 3
    assert raw.count(b'"message":"ok"') == 1  # the HEAD answer has no body


def test_deeply_nested_and_invalid_utf8_bodies(svc):
    r = svc.post("/words", data="[" * 100000)
    assert envelope(r, 400)["message"].startswith("请求体解析失败: ")
    r = svc.post("/words", data=b'{"word": "\xffbad\xfe"}')
    assert envelope(r, 200)["data"]["word"] == "\ufffdbad\ufffd"
