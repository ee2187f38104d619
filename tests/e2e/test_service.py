"""Reload, levels, health, statistics, token status and verification, the
console page and the 404."""
import json

from conftest import envelope


def test_reload(start):
    svc = start(words={"words": [{"word": "a,b"}, {"word": "c", "levels": ["X"]}]},
                args=("-watch=false", "-token", "t"))
    assert envelope(svc.get("/reload"), 405)["message"] == "仅支持 POST"
    assert envelope(svc.post("/reload"), 401)["message"] == "令牌无效或缺失"
    r = svc.post("/reload", headers={"X-Auth-Token": "t"})
    assert envelope(r, 200) == {"code": 200, "message": "reloaded", "data": {"word_count": 2}}
    svc.wait_log("[reload] 成功, 词条数: 2")
    assert svc.get("/health").json()["data"]["word_count"] == 3
    assert svc.get("/stats").json()["data"]["reload_count"] == 1

    with open(svc.words_path, "w") as f:
        f.write("{broken")
    r = svc.post("/reload", headers={"X-Auth-Token": "t"})
    assert envelope(r, 500)["message"].startswith("热加载失败: 解析 JSON 词库失败: ")
    svc.wait_log("[reload] 失败: 解析 JSON 词库失败: ")
    assert svc.get("/stats").json()["data"]["reload_count"] == 1
    assert svc.check("c").json()["data"]["has_sensitive_word"] is True


def test_levels_and_health_ignore_the_method(start):
    svc = start(words={"words": [{"word": "x", "levels": ["Medium", "High"]}, {"word": "y", "levels": ["高", "low"]}]},
                args=("-watch=false",))
    for method in ("GET", "POST", "DELETE"):
        assert envelope(svc.request(method, "/levels"), 200) == {
            "code": 200, "message": "success", "data": {"count": 4, "levels": ["High", "Medium", "low", "高"]}}
        assert envelope(svc.request(method, "/health"), 200) == {
            "code": 200, "message": "ok", "data": {"levels": ["High", "Medium", "low", "高"], "word_count": 2}}
    head = svc.request("HEAD", "/health")
    assert head.status_code == 200 and head.text == ""
    empty = start(words_text="", args=("-watch=false",))
    assert empty.get("/levels").json()["data"] == {"count": 0, "levels": []}
    assert empty.get("/health").json()["data"] == {"levels": [], "word_count": 0}


def test_stats_top_and_reset(svc):
    assert svc.get("/stats").json()["data"] == {
        "check_requests": 0, "hit_requests": 0, "total_matches": 0, "reload_count": 0,
        "distinct_words": 0, "top_words": None}
    svc.check("abc abc 大雷 赌博 小雷")
    svc.check("nothing")
    data = svc.get("/stats").json()["data"]
    assert list(data) == ["check_requests", "hit_requests", "total_matches", "reload_count",
                          "distinct_words", "top_words"]
    assert data["check_requests"] == 2 and data["hit_requests"] == 1 and data["total_matches"] == 5
    assert data["top_words"][0] == {"word": "abc", "count": 2}
    assert [w["word"] for w in data["top_words"][1:]] == ["大雷", "小雷", "赌博"]
    for top, n in [("1", 1), ("+2", 2), ("0", 4), ("-3", 4), ("x", 4), (" 1", 4), ("99", 4)]:
        got = svc.get("/stats", params={"top": top}).json()["data"]
        assert len(got["top_words"]) == n, top
        assert got["distinct_words"] == 4

    assert envelope(svc.get("/stats/reset"), 405)["message"] == "仅支持 POST"
    assert svc.post("/stats/reset").json() == {"code": 200, "message": "reset"}
    assert svc.get("/stats").json()["data"]["top_words"] is None


def test_reset_needs_the_token_when_configured(start):
    svc = start(args=("-watch=false", "-token", "t"))
    assert envelope(svc.post("/stats/reset"), 401)["message"] == "令牌无效或缺失"
    assert svc.post("/stats/reset", headers={"Authorization": "Bearer t"}).json()["message"] == "reset"


def test_auth_status_and_verify(start, svc):
    assert svc.request("DELETE", "/auth/status").json() == {"code": 200, "message": "success", "data": {"required": False}}
    assert svc.post("/auth/verify").json() == {"code": 200, "message": "ok"}
    assert envelope(svc.get("/auth/verify"), 405)["message"] == "仅支持 POST"
    guarded = start(args=("-watch=false", "-token", "t"))
    assert guarded.get("/auth/status").json()["data"] == {"required": True}
    assert envelope(guarded.post("/auth/verify"), 401)["message"] == "令牌无效或缺失"
    assert guarded.post("/auth/verify", headers={"X-Auth-Token": "t"}).json() == {"code": 200, "message": "ok"}


def test_console_page_and_plain_404(svc):
    for method in ("GET", "POST"):
        r = svc.request(method, "/")
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
        assert "<html" in r.text and "valdorn" in r.text
    for path in ("/index.html", "/favicon.ico", "/check/", "/stats/", "/auth", "/stats/reset/"):
        r = svc.get(path)
        assert r.status_code == 404, path
        assert r.text == "404 page not found\n"
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
