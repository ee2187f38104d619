"""Word lists and texts for the soak. Words are built from one block of CJK
characters and filler text from another, so that filler never matches by
accident and every match in a text is one we put there."""
import json
import random

LEVELS = ["High", "Medium", "Low", "Politics"]


def _word_chars(i, width=3):
    out = []
    for _ in range(width):
        out.append(chr(0x4E00 + i % 400))
        i //= 400
    return "".join(out)


def static_entries(n, tag="静"):
    """n fixed entries; every tenth one has two comma-separated variants."""
    rng = random.Random(n)
    entries = []
    for i in range(n):
        word = tag + _word_chars(i)
        if i % 10 == 0:
            word = f"{word}甲,{word}乙"
        levels = rng.sample(LEVELS, rng.randint(1, 2))
        remarks = ["固定"] if i % 3 == 0 else []
        entries.append((word, levels, remarks))
    return entries


def variants(word):
    return word.split(",")


def filler(rng, n):
    """n characters that no word contains."""
    return "".join(chr(0x6000 + rng.randrange(256)) for _ in range(n))


def check_body(text):
    return json.dumps({"text": text}, ensure_ascii=False).encode("utf-8")


def mixed_text(rng, words, filler_every=3):
    """The words in random order with filler between them."""
    parts = []
    for w in rng.sample(words, len(words)):
        parts.append(w)
        parts.append(filler(rng, rng.randint(0, filler_every)))
    return "".join(parts)
