"""POST /check."""
import json

from conftest import envelope


def test_matches_in_order_with_code_point_positions(svc):
    body = envelope(svc.check("😀大雷abc赌博"), 200)
    assert body["message"] == "success"
    assert body["data"] == {
        "has_sensitive_word": True,
        "matches": [
            {"word": "大雷", "levels": ["High"], "remarks": ["引流"], "position": {"start": 1, "end": 3}},
            {"word": "abc", "levels": ["Low"], "remarks": [], "position": {"start": 3, "end": 6}},
            {"word": "赌博", "levels": ["Medium"], "remarks": [], "position": {"start": 6, "end": 8}},
        ],
    }


def test_answer_bytes_are_compact_and_escaped(start):
    svc = start(words={"words": [{"word": "<b>&", "levels": ["L"]}]}, args=("-watch=false",))
    r = svc.check("x<b>&")
    assert r.text == ('{"code":200,"message":"success","data":{"has_sensitive_word":true,"matches":'
                      '[{"word":"\\u003cb\\u003e\\u0026","levels":["L"],"remarks":[],'
                      '"position":{"start":1,"end":5}}]}}\n')


def test_empty_missing_and_null_text_are_counted_checks(svc):
    for body in ['{"text": ""}', "{}", '{"text": null}', "null", '{"other": 1}']:
        r = svc.post("/check", data=body)
        assert envelope(r, 200)["data"] == {"has_sensitive_word": False, "matches": []}
    assert svc.get("/stats").json()["data"]["check_requests"] == 5
    assert svc.get("/stats").json()["data"]["hit_requests"] == 0


def test_member_names_ignore_case_and_later_duplicates_win(svc):
    r = svc.post("/check", data='{"text": "nothing", "Text": "abc", "TEXT": "赌博"}')
    assert [m["word"] for m in r.json()["data"]["matches"]] == ["赌博"]


def test_repeated_word_counts_twice(svc):
    r = svc.check("abc abc")
    assert [m["position"] for m in r.json()["data"]["matches"]] == [{"start": 0, "end": 3}, {"start": 4, "end": 7}]
    stats = svc.get("/stats").json()["data"]
    assert stats["total_matches"] == 2
    assert stats["top_words"] == [{"word": "abc", "count": 2}]


def test_invalid_utf8_counts_one_position_per_byte(svc):
    r = svc.post("/check", data=b'{"text": "\xff\xfeabc"}')
    assert r.json()["data"]["matches"][0]["position"] == {"start": 2, "end": 5}


def test_refusals_are_not_counted(svc):
    cases = [
        ("GET", None, 405, "仅支持 POST"),
        ("HEAD", None, 405, None),
        ("POST", "", 400, "请求体解析失败: EOF"),
        ("POST", "  \n", 400, "请求体解析失败: EOF"),
        ("POST", '{"text": "ab', 400, "请求体解析失败: unexpected EOF"),
        ("POST", '{"text": 5}', 400, None),
        ("POST", "[1]", 400, None),
        ("POST", '{"text": "a"', 400, "请求体解析失败: unexpected EOF"),
        ("POST", "[" * 5000, 400, None),
    ]
    for method, data, status, message in cases:
        r = svc.request(method, "/check", data=data)
        assert r.status_code == status, (method, data)
        if method == "HEAD":
            assert r.text == ""
            continue
        body = envelope(r, status)
        if message:
            assert body["message"] == message
        else:
            assert body["message"].startswith("请求体解析失败: ")
    raw = svc.raw(b"post /check HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}")
    assert raw.startswith(b"HTTP/1.1 405 ")
    assert svc.get("/stats").json()["data"]["check_requests"] == 0


def test_trailing_data_after_the_first_value_is_ignored(svc):
    r = svc.post("/check", data='{"text": "abc"} {"text": "赌博"} garbage')
    assert [m["word"] for m in r.json()["data"]["matches"]] == ["abc"]
