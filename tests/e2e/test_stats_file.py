"""Statistics persisted across restarts, with real files and signals."""
import glob
import json
import os
import stat
import time

from conftest import envelope


def stats_path(svc):
    return os.path.join(svc.dir, "stats.json")


def temporaries(directory):
    return glob.glob(os.path.join(directory, "*.tmp"))


def test_statistics_survive_a_restart(start, workdir):
    args = ("-watch=false", "-stats-file", "stats.json")
    svc = start(args=args)
    assert "[stats] 已启用持久化: stats.json (间隔 30s), 恢复 check_requests=0" in svc.messages()
    svc.check("abc 大雷")
    svc.check("abc")
    svc.check("none")
    assert svc.stop() == 0
    msgs = svc.messages()
    shut = msgs.index("收到关闭信号, 正在优雅关闭...")
    flushed = msgs.index("[stats] 退出前已落盘: stats.json")
    assert shut < flushed < msgs.index("服务已关闭")
    assert stat.S_IMODE(os.stat(stats_path(svc)).st_mode) == 0o600
    with open(stats_path(svc), encoding="utf-8") as f:
        text = f.read()
    assert text == ('{\n  "check_requests": 3,\n  "hit_requests": 2,\n  "total_matches": 3,\n'
                    '  "reload_count": 0,\n  "word_hits": {\n    "abc": 2,\n    "大雷": 1\n  }\n}\n')
    assert temporaries(workdir) == []

    again = start(args=args)
    assert "[stats] 已启用持久化: stats.json (间隔 30s), 恢复 check_requests=3" in again.messages()
    data = again.get("/stats").json()["data"]
    assert (data["check_requests"], data["hit_requests"], data["total_matches"]) == (3, 2, 3)
    assert data["top_words"] == [{"word": "abc", "count": 2}, {"word": "大雷", "count": 1}]


def test_periodic_flush_and_invalid_file_replaced(start, workdir):
    with open(os.path.join(workdir, "stats.json"), "w") as f:
        f.write("{not json")
    svc = start(args=("-watch=false", "-stats-file", "stats.json", "-stats-flush-interval", "200ms"))
    assert any(m.startswith("[stats] 恢复历史统计失败, 将从零开始: 解析统计文件失败: ") for m in svc.messages())
    svc.check("abc")
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            with open(stats_path(svc)) as f:
                if json.load(f)["check_requests"] == 1:
                    break
        except (ValueError, OSError):
            pass
        time.sleep(0.05)
    else:
        raise AssertionError("the periodic flush never replaced the file")
    envelope(svc.post("/stats/reset"), 200)
    time.sleep(0.5)
    with open(stats_path(svc)) as f:
        assert json.load(f) == {"check_requests": 0, "hit_requests": 0, "total_matches": 0,
                                "reload_count": 0, "word_hits": {}}
    assert temporaries(workdir) == []


def test_missing_directory_logs_failures_and_keeps_serving(start):
    svc = start(args=("-watch=false", "-stats-file", "nodir/stats.json", "-stats-flush-interval", "100ms"))
    svc.wait_log("[stats] 定期落盘失败: 创建临时统计文件失败: ")
    assert svc.check("abc").status_code == 200
    assert svc.stop() == 0
    assert any(m.startswith("[stats] 退出前落盘失败: 创建临时统计文件失败: ") for m in svc.messages())
    assert svc.messages()[-1] == "服务已关闭"


def test_hostile_statistics_files_never_crash_start_up(start, workdir):
    bad = [
        b'{"check_requests": 1.5}',
        b'{"check_requests": "3"}',
        b'{"check_requests": 99999999999999999999}',
        b'{"check_requests": -9223372036854775809}',
        b"[" * 100000,
        b'{"word_hits": {"\xff\xfe": 1}} trailing',
        os.urandom(1 << 20),
    ]
    for i, content in enumerate(bad):
        path = os.path.join(workdir, f"s{i}.json")
        with open(path, "wb") as f:
            f.write(content)
        svc = start(args=("-watch=false", "-stats-file", path))
        assert any("[stats] 恢复历史统计失败, 将从零开始: " in m for m in svc.messages()), content[:30]
        assert svc.get("/stats").json()["data"]["check_requests"] == 0
        svc.kill()

    path = os.path.join(workdir, "ok.json")
    with open(path, "wb") as f:
        f.write(b'{"CHECK_REQUESTS": -5, "word_hits": {"\xff": 2, "x": null}, "extra": [1]}')
    svc = start(args=("-watch=false", "-stats-file", path))
    data = svc.get("/stats").json()["data"]
    assert data["check_requests"] == -5
    assert data["top_words"] == [{"word": "\ufffd", "count": 2}, {"word": "x", "count": 0}]
