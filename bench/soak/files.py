"""The two files the service writes, checked byte for byte against the
writer's canonical form (two-space indentation, "<", ">", "&", U+2028 and
U+2029 escaped, one line feed at the end): a file that parses but is not
exactly what the writer produces was not written whole by it."""
import json
import os
import re
import stat

_ESCAPES = (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
            ("\u2028", "\\u2028"), ("\u2029", "\\u2029"))

STATS_KEYS = ["check_requests", "hit_requests", "total_matches", "reload_count", "word_hits"]


class Invalid(Exception):
    """The file is not a complete, valid file of its kind."""


def encode(value):
    """The service's indented JSON for a value made of dicts, lists,
    strings and integers."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    for plain, escaped in _ESCAPES:
        text = text.replace(plain, escaped)  # these only occur inside strings
    return text + "\n"


def word_file_text(entries):
    """entries: iterable of (word, levels, remarks)."""
    return encode({"words": [{"word": w, "levels": list(lv), "remarks": list(rm)}
                             for w, lv, rm in entries]})


def _load(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
        return text, json.loads(text)
    except (UnicodeDecodeError, ValueError) as e:
        raise Invalid(f"{os.path.basename(path)}: not JSON ({e}); {len(raw)} bytes, "
                      f"ends with {raw[-40:]!r}") from None


def _strings(v):
    return isinstance(v, list) and all(isinstance(s, str) for s in v)


def read_word_file(path):
    """The entries of a word file the service wrote, as a dict word →
    (levels, remarks); raises Invalid unless the file is complete, of the
    written shape, free of duplicate variants and byte-identical to what the
    writer produces for its content."""
    text, doc = _load(path)
    if not isinstance(doc, dict) or list(doc) != ["words"] or not isinstance(doc["words"], list):
        raise Invalid(f"word file: top level is not {{\"words\": [...]}}: {text[:80]!r}")
    entries, seen = {}, set()
    ordered = []
    for e in doc["words"]:
        if not isinstance(e, dict) or list(e) != ["word", "levels", "remarks"]:
            raise Invalid(f"word file: entry of the wrong shape: {e!r}")
        if not isinstance(e["word"], str) or not _strings(e["levels"]) or not _strings(e["remarks"]):
            raise Invalid(f"word file: entry with wrong types: {e!r}")
        for variant in e["word"].split(","):
            if variant in seen:
                raise Invalid(f"word file: variant {variant!r} listed twice")
            seen.add(variant)
        entries[e["word"]] = (tuple(e["levels"]), tuple(e["remarks"]))
        ordered.append((e["word"], e["levels"], e["remarks"]))
    if word_file_text(ordered) != text:
        raise Invalid("word file: parses, but is not byte for byte what the writer produces")
    return entries


def read_stats_file(path):
    """The statistics file as a dict; raises Invalid unless it is complete,
    of the documented shape and layout, and has mode 0600."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    text, doc = _load(path)
    if not isinstance(doc, dict) or list(doc) != STATS_KEYS:
        raise Invalid(f"stats file: members are not {STATS_KEYS}: {text[:120]!r}")
    for k in STATS_KEYS[:4]:
        if type(doc[k]) is not int:
            raise Invalid(f"stats file: {k} is not an integer: {doc[k]!r}")
    hits = doc["word_hits"]
    if not isinstance(hits, dict) or any(type(n) is not int for n in hits.values()):
        raise Invalid(f"stats file: word_hits is not an object of integers: {hits!r}"[:200])
    if list(hits) != sorted(hits, key=lambda w: w.encode("utf-8")):
        raise Invalid("stats file: word_hits not sorted by UTF-8 bytes")
    if encode(doc) != text:
        raise Invalid("stats file: parses, but is not byte for byte what the writer produces")
    if mode != 0o600:
        raise Invalid(f"stats file: mode {mode:o}, want 600")
    return doc


def temporaries(directory, words_name, stats_name):
    """Leftover temporary files: the word file's "<name>.tmp" and the
    statistics file's "<name>.<digits>.tmp"."""
    stats_tmp = re.compile(re.escape(stats_name) + r"\.\d+\.tmp$") if stats_name else None
    words_tmp, stats_tmps = False, []
    for name in os.listdir(directory):
        if name == words_name + ".tmp":
            words_tmp = True
        elif stats_tmp and stats_tmp.match(name):
            stats_tmps.append(name)
    return words_tmp, sorted(stats_tmps)
