"""/words and /words/{word}: listing and edits, with and without a token."""
import json
import urllib.parse

import pytest

from conftest import envelope

TOKEN = "tok-123"
AUTH = {"X-Auth-Token": TOKEN}


def word_path(word):
    return "/words/" + urllib.parse.quote(word, safe="")


def file_words(svc):
    with open(svc.words_path, encoding="utf-8") as f:
        return [e["word"] for e in json.load(f)["words"]]


@pytest.fixture
def guarded(start):
    return start(args=("-watch=false", "-token", TOKEN))


def test_list_sorted_by_bytes(svc):
    body = envelope(svc.get("/words"), 200)
    assert body["message"] == "success"
    assert list(body["data"]) == ["count", "words"]
    assert body["data"]["count"] == 3
    assert [e["word"] for e in body["data"]["words"]] == ["abc", "大雷,小雷", "赌博"]
    assert body["data"]["words"][1] == {"word": "大雷,小雷", "levels": ["High"], "remarks": ["引流"]}


def test_empty_list(start):
    svc = start(words_text="[]", args=("-watch=false",))
    assert envelope(svc.get("/words"), 200)["data"] == {"count": 0, "words": []}


def test_add_update_delete_round_trip(guarded):
    svc = guarded
    r = svc.post("/words", json={"word": " 新词 ， 新詞 ,", "levels": [" High ", ""], "remarks": []}, headers=AUTH)
    body = envelope(r, 200)
    assert body["message"] == "created"
    assert body["data"] == {"word": "新词,新詞", "levels": ["High"], "remarks": []}
    assert "新词,新詞" in file_words(svc)
    assert [m["word"] for m in svc.check("新詞").json()["data"]["matches"]] == ["新詞"]
    svc.wait_log("[words] 新增词条: 新词,新詞")

    r = svc.request("PUT", word_path("新词，新詞"), json={"word": " 新词,新詞 ", "remarks": ["r"]}, headers=AUTH)
    body = envelope(r, 200)
    assert body["message"] == "updated"
    assert body["data"] == {"word": "新词,新詞", "levels": [], "remarks": ["r"]}
    svc.wait_log("[words] 更新词条: 新词,新詞")
    assert svc.check("新词").json()["data"]["matches"][0]["levels"] == []

    r = svc.request("DELETE", word_path("新词,新詞"), headers=AUTH)
    assert envelope(r, 200) == {"code": 200, "message": "deleted", "data": {"word": "新词,新詞"}}
    svc.wait_log("[words] 删除词条: 新词,新詞")
    assert "新词,新詞" not in file_words(svc)
    assert svc.check("新词").json()["data"]["has_sensitive_word"] is False


def test_token_is_required_for_changes_only(guarded):
    svc = guarded
    assert svc.get("/words").status_code == 200
    for method, path, headers, data in [
        ("POST", "/words", {}, "not json at all"),
        ("POST", "/words", {"X-Auth-Token": "wrong"}, '{"word": "x"}'),
        ("PUT", word_path("abc"), {"Authorization": "bearer " + TOKEN}, "{}"),
        ("DELETE", word_path("abc"), {"X-Auth-Token": TOKEN.upper()}, None),
    ]:
        r = svc.request(method, path, headers=headers, data=data)
        assert envelope(r, 401)["message"] == "令牌无效或缺失", (method, headers)
    # Authorization forms that do carry the token.
    for headers in [{"Authorization": "Bearer " + TOKEN + "  "}, {"Authorization": TOKEN},
                    {"X-Auth-Token": TOKEN, "Authorization": "Bearer wrong"},
                    {"X-Auth-Token": "", "Authorization": "Bearer " + TOKEN}]:
        r = svc.request("PUT", word_path("abc"), headers=headers, json={"levels": ["Low"]})
        assert r.status_code == 200, headers
    assert file_words(svc) == ["大雷,小雷", "赌博", "abc"]


def test_add_refusals(svc):
    cases = [
        ({"word": "abc"}, '词条 "abc" 已存在'),
        ({"word": " ，, "}, "word 不能为空"),
        ({"word": "x,大雷"}, '展开后的敏感词 "大雷" 重复，分别来自词条 "大雷,小雷" 和 "x,大雷"'),
    ]
    for body, message in cases:
        assert envelope(svc.post("/words", json=body), 400)["message"] == message
    r = svc.post("/words", json={"word": "x", "levels": "High"})
    assert envelope(r, 400)["message"].startswith("请求体解析失败: ")
    assert svc.request("PATCH", "/words").json() == {"code": 405, "message": "仅支持 GET / POST"}
    assert file_words(svc) == ["大雷,小雷", "赌博", "abc"]


def test_word_by_id_refusals(svc):
    for method in ("PUT", "DELETE", "GET"):
        for path in ("/words/", "/words/%20%20", "/words/%2C%EF%BC%8C"):
            r = svc.request(method, path, data="{}")
            assert envelope(r, 400)["message"] == "缺少词条, 路径应为 /words/{word}", (method, path)
    assert envelope(svc.get(word_path("abc")), 405)["message"] == "仅支持 PUT / DELETE"
    assert envelope(svc.post(word_path("abc"), json={}), 405)["message"] == "仅支持 PUT / DELETE"
    assert svc.request("HEAD", word_path("abc")).status_code == 405
    r = svc.request("PUT", word_path("abc"), json={"word": "ABC"})
    assert envelope(r, 400)["message"] == "请求体中的敏感词字段必须与路径中的词条一致"
    for method in ("PUT", "DELETE"):
        r = svc.request(method, word_path("没有"), json={})
        assert envelope(r, 404)["message"] == '词条不存在: "没有"'


def test_path_word_is_decoded_and_normalized(svc):
    r = svc.request("DELETE", "/words/%20%E5%A4%A7%E9%9B%B7%20%EF%BC%8C%E5%B0%8F%E9%9B%B7")
    assert envelope(r, 200)["data"] == {"word": "大雷,小雷"}
    svc.post("/words", json={"word": "a+b"})
    assert envelope(svc.request("DELETE", "/words/a+b"), 200)["data"] == {"word": "a+b"}


def test_failed_save_answers_with_the_store_error(svc, workdir):
    import os
    os.makedirs(svc.words_path + ".tmp/block")
    r = svc.post("/words", json={"word": "new"})
    assert envelope(r, 400)["message"].startswith("写入临时词库文件失败: ")
    r = svc.request("PUT", word_path("abc"), json={"levels": ["X"]})
    assert envelope(r, 500)["message"].startswith("写入临时词库文件失败: ")
    assert svc.check("new").json()["data"]["has_sensitive_word"] is False
