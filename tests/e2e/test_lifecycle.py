"""Serving and graceful shutdown with real signals."""
import os
import signal
import socket
import threading
import time

import requests

from conftest import Service, read_all


def test_sigterm_on_an_idle_service(svc):
    assert svc.stop(signal.SIGTERM) == 0
    msgs = svc.messages()
    assert msgs[-2:] == ["收到关闭信号, 正在优雅关闭...", "服务已关闭"]
    assert not any("优雅关闭超时" in m for m in msgs)


def test_request_in_progress_finishes_during_shutdown(svc):
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
        s.sendall(b"POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n{\"text\"")
        time.sleep(0.3)
        svc.proc.send_signal(signal.SIGINT)
        svc.wait_log("收到关闭信号, 正在优雅关闭...")
        # New connections are refused while this request is still open.
        time.sleep(0.2)
        try:
            socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()
            refused = False
        except OSError:
            refused = True
        assert refused
        svc.proc.send_signal(signal.SIGINT)  # a second signal changes nothing
        s.sendall(b':"abc"}')
        raw = read_all(s, 5)
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b'"has_sensitive_word":true' in raw
    assert svc.proc.wait(timeout=10) == 0
    assert svc.messages()[-1] == "服务已关闭"
    assert not any("优雅关闭超时" in m for m in svc.messages())


def test_shutdown_deadline(svc):
    # A reload that blocks: the word file becomes a FIFO nobody writes to.
    os.remove(svc.words_path)
    os.mkfifo(svc.words_path)
    t = threading.Thread(target=lambda: _ignore(lambda: svc.post("/reload")), daemon=True)
    t.start()
    time.sleep(0.5)
    t0 = time.time()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.proc.wait(timeout=15) == 0
    assert 4.5 < time.time() - t0 < 9
    msgs = svc.messages()
    assert "优雅关闭超时: context deadline exceeded" in msgs
    assert msgs[-1] == "服务已关闭"


def _ignore(fn):
    try:
        fn()
    except requests.RequestException:
        pass


def test_second_instance_on_the_same_port_exits_one(start, workdir):
    first = start(args=("-watch=false",))
    second = start(args=("-watch=false",), port=first.port, wait=False)
    assert second.proc.wait(timeout=10) == 1
    msgs = second.messages()
    assert msgs[-2] == f"敏感词检测服务已启动, 监听 {second.addr}"
    assert msgs[-1].startswith("HTTP 服务异常退出: ")
    assert first.get("/health").status_code == 200
