"""Hot reload of the word file through the real watcher."""
import json
import os
import time

from conftest import envelope


def test_an_edit_gives_one_change_line_and_one_reload(start):
    svc = start()
    msgs = svc.messages()
    init = next(i for i, m in enumerate(msgs) if m.startswith("初始化完成"))
    watch = next(i for i, m in enumerate(msgs) if m.startswith("[watch] 开始监听词库目录: "))
    assert watch > init
    assert msgs[watch] == f"[watch] 开始监听词库目录: {svc.dir} (目标文件: {svc.words_path})"

    envelope(svc.post("/words", json={"word": "热词"}), 200)
    svc.wait_log("[watch] 热加载成功, 当前词条数: 4")
    time.sleep(0.6)
    changes = [m for m in svc.messages() if m.startswith("[watch] 检测到文件变更: ")]
    assert changes == [f"[watch] 检测到文件变更: {svc.words_path} (CREATE)"]
    assert sum(m.startswith("[watch] 热加载") for m in svc.messages()) == 1
    # The reload read the file back: the entry now carries the default level.
    assert svc.check("热词").json()["data"]["matches"][0]["levels"] == ["Low"]
    assert svc.get("/stats").json()["data"]["reload_count"] == 0, "watcher reloads are not counted"


def test_file_changes_on_disk_are_served_and_bad_versions_are_not(start):
    svc = start()
    with open(svc.words_path, "w") as f:
        json.dump({"words": [{"word": "磁盘词"}]}, f, ensure_ascii=False)
    svc.wait_log("[watch] 热加载成功, 当前词条数: 1")
    assert svc.check("磁盘词").json()["data"]["has_sensitive_word"] is True
    with open(svc.words_path, "w") as f:
        f.write('{"words": [{"word": ')
    svc.wait_log("[watch] 热加载失败, 保留旧词库: 解析 JSON 词库失败: ")
    assert svc.check("磁盘词").json()["data"]["has_sensitive_word"] is True


def test_watch_off_means_no_watcher_lines(start):
    svc = start(args=("-watch=false",))
    with open(svc.words_path, "w") as f:
        f.write("[]")
    time.sleep(0.6)
    assert svc.stop() == 0
    assert not any(m.startswith("[watch]") for m in svc.messages())


def test_stop_line_of_the_watcher(start):
    svc = start()
    assert svc.stop() == 0
    msgs = svc.messages()
    assert msgs[-1] == "服务已关闭"
    # The watcher may or may not get to its line before the process ends, but
    # never before the shutdown began.
    if "[watch] 收到停止信号, 退出监听" in msgs:
        assert msgs.index("[watch] 收到停止信号, 退出监听") > msgs.index("收到关闭信号, 正在优雅关闭...")
