"""Command line, start-up lines and fatal start-up errors."""
import json
import os
import re
import subprocess

from conftest import BIN, Service

USAGE_ORDER = ["addr", "ci", "default-level", "stats-file", "stats-flush-interval", "token",
               "watch", "words"]


def run(args, cwd=None, timeout=10):
    return subprocess.run([BIN, *args], capture_output=True, timeout=timeout, cwd=cwd)


def test_help_prints_usage_and_exits_zero():
    for flag in ("-h", "--help", "-help"):
        r = run([flag])
        assert r.returncode == 0
        err = r.stderr.decode()
        assert err.startswith(f"Usage of {BIN}:\n")
        names = re.findall(r"^  -(\S+)", err, re.M)
        assert names == USAGE_ORDER
        assert '  -addr string\n    \tHTTP 监听地址 (default ":8080")\n' in err
        assert "  -stats-flush-interval duration\n    \t统计后台落盘间隔 (仅在 -stats-file 非空时生效) (default 30s)\n" in err
        assert err.split("  -watch\n")[1].split("\n")[0] == "    \t是否启用 inotify 文件监听热加载 (default true)"
        assert "  -ci\n    \t匹配是否大小写不敏感" in err


def test_command_line_errors_exit_two():
    for args, first in [(["-nope"], "flag provided but not defined: -nope"),
                        (["-stats-flush-interval=10"], "-stats-flush-interval"),
                        (["-watch=maybe"], "-watch"),
                        (["-addr"], "flag needs an argument: -addr")]:
        r = run(args)
        assert r.returncode == 2, args
        lines = r.stderr.decode().splitlines()
        assert first in lines[0]
        assert lines[1] == f"Usage of {BIN}:"


def test_interval_checked_before_the_word_file(workdir):
    r = run(["-stats-file=s.json", "-stats-flush-interval=0", "-words", "/nonexistent/w.json"],
            cwd=workdir)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert "设置 -stats-file 时，-stats-flush-interval 必须大于 0" in err
    assert "初始化词库失败" not in err


def test_missing_or_invalid_word_file_is_fatal(workdir):
    r = run([], cwd=workdir)  # the default ./words.json does not exist here
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 并行度: ", lines[0])
    assert lines[-1][20:] == "初始化词库失败: 读取词库文件失败: open ./words.json: no such file or directory"

    for content, prefix in [("[1]", "初始化词库失败: 解析 JSON 数组词库失败: "),
                            ('{"words": [{"word": "a"}, {"word": "a"}]}',
                             '初始化词库失败: 词库内容无效: 展开后的敏感词 "a" 重复，分别来自词条 "a" 和 "a"')]:
        with open(os.path.join(workdir, "words.json"), "w") as f:
            f.write(content)
        r = run([], cwd=workdir)
        assert r.returncode == 1
        assert r.stderr.decode().splitlines()[-1][20:].startswith(prefix)


def test_start_up_lines(start):
    words = {"words": [{"word": "a,b", "levels": ["Low", "High"]}, {"word": "c", "levels": ["Low"]}]}
    svc = start(words=words, args=("-watch=false", "-token", "s3cr3t-token"))
    msgs = svc.messages()
    assert msgs[0].startswith("并行度: ")
    assert len(re.findall(r"\d+", msgs[0])) == 2
    assert msgs[1] == "初始化完成, 加载词条数: 3, 等级集合: [High Low]"
    assert msgs[2] == "已启用词条写操作鉴权 (新增/修改/删除需令牌)"
    assert msgs[3] == f"敏感词检测服务已启动, 监听 {svc.addr}"
    assert "s3cr3t-token" not in svc.log()


def test_empty_word_file_starts_with_no_words(start):
    svc = start(words_text=" \n", args=("-watch=false",))
    assert "初始化完成, 加载词条数: 0, 等级集合: []" in svc.messages()
    assert "已启用词条写操作鉴权 (新增/修改/删除需令牌)" not in svc.messages()
    assert svc.check("abc").json()["data"] == {"has_sensitive_word": False, "matches": []}


def test_default_level_and_case_insensitivity(start):
    svc = start(words={"words": [{"word": "Tavorine"}]}, args=("-watch=false", "-ci", "-default-level="))
    body = svc.check("TAVORINE!").json()["data"]
    assert body["matches"][0]["word"] == "Tavorine"
    assert body["matches"][0]["levels"] == ["Low"]


def test_watch_false_as_two_arguments_leaves_watching_on(start):
    svc = start(args=("-watch", "false"))
    svc.wait_log("[watch] 开始监听词库目录: ")
