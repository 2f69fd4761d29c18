"""Reference similarity ratios and matching blocks from Python's difflib.

    python3 difflib_oracle.py CASES_JSON

CASES_JSON holds a list of [a, b] pairs, each a string (compared by code
points) or a list of strings (compared word by word). Prints a JSON list with,
for each pair, {"ratio": float, "blocks": [[a, b, size], ...]} as
difflib.SequenceMatcher(None, a, b) (autojunk on) computes them.
"""
import difflib
import json
import sys


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    out = []
    for a, b in cases:
        m = difflib.SequenceMatcher(None, a, b)
        out.append({"ratio": m.ratio(), "blocks": [list(x) for x in m.get_matching_blocks()]})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
