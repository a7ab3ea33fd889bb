#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target from slices of the shared corpus.

Usage: make_seeds.py CORPUS_DIR OUT_DIR TARGET...

OUT_DIR/TARGET/ is emptied and filled with that target's seeds; the same
corpus always gives the same seeds. Each target takes its own input format:

  merge    the text of an array [target, patch]: two objects cut from the
           same file (neighbours, so their keys overlap), some of the
           patch's members set to null so that they remove
  numbers  one number token as it appears in a file
  pointer  a JSON Pointer, a NUL byte, then a value cut from a file; most
           pointers name a value that is there, some a near miss
  other    (parse, and any target added later) texts: whole containers cut
           from a file, and raw windows that start and stop anywhere
"""
import json
import os
import random
import re
import shutil
import sys

MAX_SLICE = 2048
NUMBER = re.compile(rb"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")


def containers(text):
    """(start, end) of every array and object in a JSON text, found by
    tracking strings and brackets byte by byte (no parse, so any text works)."""
    spans, stack, in_string, escaped = [], [], False, False
    for i, c in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif c == 0x5C:
                escaped = True
            elif c == 0x22:
                in_string = False
        elif c == 0x22:
            in_string = True
        elif c in b"[{":
            stack.append(i)
        elif c in b"]}" and stack:
            spans.append((stack.pop(), i + 1))
    return spans


def sample(rng, items, count):
    return items if len(items) <= count else rng.sample(items, count)


def text_seeds(rng, text):
    spans = [s for s in containers(text) if s[1] - s[0] <= MAX_SLICE]
    seeds = [text[a:b] for a, b in sample(rng, spans, 24)]
    for _ in range(8):
        start = rng.randrange(len(text))
        seeds.append(text[start:start + rng.randint(1, 600)])
    if len(text) <= 4 * MAX_SLICE:
        seeds.append(text)
    return seeds


def parsed_objects(text):
    """Objects of at most 512 bytes, in text order, that parse as JSON."""
    found = []
    for a, b in containers(text):
        if text[a] == 0x7B and b - a <= 512:
            try:
                found.append((a, json.loads(text[a:b])))
            except ValueError:
                continue
    found.sort(key=lambda item: item[0])
    return [value for _, value in found]


def merge_seeds(rng, text):
    objects = parsed_objects(text)
    seeds = []
    for i in sample(rng, list(range(len(objects) - 1)), 16):
        target, patch = objects[i], dict(objects[i + 1])
        for key in list(patch):
            if rng.random() < 0.25:
                patch[key] = None
        seeds.append(json.dumps([target, patch], ensure_ascii=False).encode())
    return seeds


def number_seeds(rng, text):
    tokens = sorted(set(m.group(0) for m in NUMBER.finditer(text)))
    return sample(rng, tokens, 40)


def escape_token(token):
    return str(token).replace("~", "~0").replace("/", "~1")


def pointer_into(rng, value):
    """A pointer to some value inside `value`, walking a few random steps."""
    tokens = []
    while isinstance(value, (dict, list)) and value and rng.random() < 0.8:
        if isinstance(value, dict):
            key = rng.choice(list(value))
            tokens.append(escape_token(key))
            value = value[key]
        else:
            index = rng.randrange(len(value))
            tokens.append(str(index))
            value = value[index]
    pointer = "".join("/" + t for t in tokens)
    miss = rng.random()
    if miss < 0.1:
        pointer += "/0"
    elif miss < 0.15:
        pointer += "/-"
    elif miss < 0.2:
        pointer += "/01"
    return pointer


def pointer_seeds(rng, text):
    seeds = []
    for a, b in sample(rng, [s for s in containers(text) if s[1] - s[0] <= 1024], 16):
        try:
            value = json.loads(text[a:b])
        except ValueError:
            continue
        seeds.append(pointer_into(rng, value).encode() + b"\0" + text[a:b])
    return seeds


MAKERS = {"merge": merge_seeds, "numbers": number_seeds, "pointer": pointer_seeds}


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    corpus, out, targets = argv[1], argv[2], argv[3:]
    files = sorted(f for f in os.listdir(corpus) if f.endswith(".json"))
    texts = {}
    for name in files:
        with open(os.path.join(corpus, name), "rb") as f:
            texts[name] = f.read()
    for target in targets:
        make = MAKERS.get(target, text_seeds)
        folder = os.path.join(out, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        count = 0
        for name in files:
            rng = random.Random(f"{target}/{name}")
            for i, seed in enumerate(make(rng, texts[name])):
                with open(os.path.join(folder, f"{name[:-5]}-{i:03d}"), "wb") as f:
                    f.write(seed)
                count += 1
        print(f"seeds: {count} for {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
