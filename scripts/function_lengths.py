#!/usr/bin/env python3
"""Lists the functions whose bodies run over a number of lines.

  scripts/function_lengths.py [--limit N] [--top K] FILE_OR_FOLDER...

Counts the lines between a function's opening and closing brace (methods
defined in a class included; lambdas and blocks count with the function that
holds them). Exits 1 when a body is over the limit (default 80), printing
each such function; --top K also prints the K longest. A brace-matching
reader, not a compiler: it knows comments, strings and character literals,
which is all the code of this project needs.
"""
import argparse
import pathlib
import re
import sys

CONTROL = re.compile(r"\b(if|for|while|switch|catch)\s*\(")
# A function head ends with its parameter list and what may follow it.
FUNCTION_HEAD = re.compile(
    r"\)\s*(const)?\s*(noexcept)?\s*(override|final)?\s*"
    r"(->\s*[\w:<>,\s*&]+)?$")
LAMBDA = re.compile(r"\]\s*(\([^)]*\))?\s*(mutable)?\s*(->\s*[\w:<>]+)?\s*$")


def blank_out(source):
    """The source with comments and literals turned into spaces."""
    out = []
    i, n = 0, len(source)
    while i < n:
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif source.startswith("/*", i):
            end = source.find("*/", i) + 2
            out.append("".join(c if c == "\n" else " " for c in source[i:end]))
            i = end
        elif source[i] in "\"'":
            quote, end = source[i], i + 1
            while end < n and source[end] != quote:
                end += 2 if source[end] == "\\" else 1
            out.append(quote + " " * (end - i - 1) + quote)
            i = end + 1
        else:
            out.append(source[i])
            i += 1
    return "".join(out)


def function_bodies(path):
    """(lines, first line, head) of each outermost function body."""
    text = blank_out(path.read_text(encoding="utf-8", errors="replace"))
    open_blocks = []  # (is a function, line of its brace, head)
    for match in re.finditer(r"[{}]", text):
        line = text.count("\n", 0, match.start()) + 1
        if match.group() == "{":
            before = text[: match.start()].rstrip()
            cut = max(before.rfind(";"), before.rfind("{"), before.rfind("}"))
            head = " ".join(before[cut + 1:].split())
            is_function = (bool(FUNCTION_HEAD.search(head))
                           and not CONTROL.search(head)
                           and not LAMBDA.search(head)
                           and not re.search(r"\]\s*\(", head)
                           and not any(b[0] for b in open_blocks))
            open_blocks.append((is_function, line, head))
        elif open_blocks:
            is_function, first, head = open_blocks.pop()
            if is_function:
                yield line - first - 1, first, head


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=80)
    parser.add_argument("--top", type=int, default=0)
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    files = []
    for name in args.paths:
        path = pathlib.Path(name)
        files += sorted(p for p in path.rglob("*") if p.suffix in (".cpp", ".h")) \
            if path.is_dir() else [path]
    found = sorted(((lines, str(f), first, head)
                    for f in files for lines, first, head in function_bodies(f)),
                   reverse=True)
    over = [f for f in found if f[0] > args.limit]
    for lines, name, first, head in found[: max(args.top, len(over))]:
        print(f"{lines:4} {name}:{first}  {head[-60:]}")
    if over:
        print(f"{len(over)} function(s) over {args.limit} lines", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
