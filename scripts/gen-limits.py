#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The limits, stated once: docs/LIMITS.md holds the table (its columns are
described there); this script writes the README's and the man page's
limits sections from it, between their BEGIN/END marker lines.

    scripts/gen-limits.py          rewrite the generated sections
    scripts/gen-limits.py --check  change nothing; exit 1 if a value in the
                                   table differs from its constant in the
                                   code, a test it names is missing, or a
                                   generated section is stale (the test
                                   suite runs this)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = "docs/LIMITS.md"
COLUMNS = ["Constant", "File", "Value", "Scope", "Limit", "Past it", "Shown by"]
SCOPES = {"TLS", "HTTP/1.1", "HTTP/2", "both", "process", "capture", "tickets", "metrics"}
BYTES = {"bytes": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
SECONDS = {"s": 1, "ms": 0.001}
README = ("README.md", "<!-- BEGIN limits: made by scripts/gen-limits.py from docs/LIMITS.md -->",
          "<!-- END limits -->")
MANPAGE = ("packaging/tidewatch.8", '.\\" BEGIN limits: made by scripts/gen-limits.py from docs/LIMITS.md',
           '.\\" END limits')


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def cells(line):
    parts = re.split(r"(?<!\\)\|", line.strip())
    return [p.strip().replace("\\|", "|") for p in parts[1:-1]]


def rows():
    lines = read(TABLE).splitlines()
    for i, line in enumerate(lines):
        if line.startswith("|") and cells(line) == COLUMNS:
            break
    else:
        sys.exit(f"{TABLE}: no table with the columns {' | '.join(COLUMNS)}")
    out = []
    for n, line in enumerate(lines[i + 2:], start=i + 3):
        if not line.startswith("|"):
            break
        row = cells(line)
        if len(row) != len(COLUMNS):
            sys.exit(f"{TABLE}:{n}: {len(row)} cells, not {len(COLUMNS)}")
        out.append(dict(zip(COLUMNS, row), line=n))
    return out


# --- The value in the table, and the constant in the code -------------------

def tableValue(text):
    """(number, kind) from "16 MiB", "1,000 ms", "256": kind is "bytes",
    "s", "ms" or "count"; bytes are given in bytes."""
    m = re.fullmatch(r"([\d,]+(?:\.\d+)?)(?:\s+(bytes|KiB|MiB|GiB|s|ms))?", text)
    if not m:
        return None
    number = float(m.group(1).replace(",", ""))
    unit = m.group(2)
    if unit in BYTES:
        return number * BYTES[unit], "bytes"
    return number, unit or "count"


def definition(source, name, cxx=True):
    """The text that defines `name`: `name = expr;` in C++, `NAME=value` in
    a unit or settings file."""
    if not cxx:
        m = re.search(r"^" + re.escape(name) + r"=(\S+)$", source, re.M)
        return m.group(1) if m else None
    assign = r"\b" + re.escape(name) + r"\s*=(?!=)\s*([^;{}]+?);"
    m = re.search(r"\bconstexpr\b[^;=(){}]*" + assign, source) or re.search(assign, source)
    if m:
        return " ".join(m.group(1).split())
    return None


def evaluate(expr, source, depth=0):
    """(number, isDuration in seconds) of a constant's initializer."""
    expr = expr.strip()
    chrono = re.fullmatch(r"std::chrono::(seconds|milliseconds|minutes)\((.+)\)", expr)
    if chrono:
        scale = {"seconds": 1, "milliseconds": 0.001, "minutes": 60}[chrono.group(1)]
        value, _ = evaluate(chrono.group(2), source, depth)
        return value * scale, True
    expr = re.sub(r"std::size_t\{(.*?)\}|static_cast<[^>]+>\((.*?)\)", lambda m: m.group(1) or m.group(2), expr)
    expr = expr.replace("sizeof(void*)", "8").replace("'", "")
    expr = re.sub(r"\b(\d+)(?:[uUlLzZ]+)\b", r"\1", expr)

    def name(m):
        word = m.group(0)
        if depth > 4:
            raise ValueError(f"{word}: too deep")
        for text in (source, read("http/core/limits.h")):
            found = definition(text, word)
            if found:
                return repr(evaluate(found, text, depth + 1)[0])
        raise ValueError(f"{word} is not defined in the same file or in http/core/limits.h")

    expr = re.sub(r"\b[A-Za-z_]\w*\b", name, expr)
    if not re.fullmatch(r"[\d\s.+\-*/()<>]+", expr):
        raise ValueError(f"cannot evaluate {expr!r}")
    return eval(expr, {"__builtins__": {}}), False  # digits and operators only


def checkRow(row):
    problems = []
    where = f"{TABLE}:{row['line']} ({row['Constant']})"
    if row["Scope"] not in SCOPES:
        problems.append(f"{where}: scope {row['Scope']!r} is not one of {sorted(SCOPES)}")
    want = tableValue(row["Value"])
    if want is None:
        problems.append(f"{where}: value {row['Value']!r} is not a number with an optional unit")
    path = row["File"]
    if not os.path.isfile(os.path.join(ROOT, path)):
        problems.append(f"{where}: {path} does not exist (moved? then update the File column)")
        return problems
    source = read(path)
    found = definition(source, row["Constant"], path.endswith((".h", ".hpp", ".cpp", ".cc", ".c")))
    if found is None:
        problems.append(f"{where}: {row['Constant']} is not defined in {path}")
        return problems
    try:
        have, duration = evaluate(found, source)
    except (ValueError, SyntaxError) as e:
        problems.append(f"{where}: {path}: {e}")
        return problems
    if want is not None:
        number, kind = want
        if duration:
            number *= SECONDS.get(kind, float("nan"))
        if abs(number - have) > 1e-9:
            problems.append(f"{where}: the table says {row['Value']}, {path} says {row['Constant']} = {found}")
    # Each test file named must exist, and each name in brackets after it
    # must occur in that file.
    for test, names in re.findall(r"`([\w./-]+)`(?:\s*\(([^)]*)\))?", row["Shown by"]):
        full = os.path.join(ROOT, test)
        if not os.path.isfile(full):
            problems.append(f"{where}: the test {test} does not exist")
            continue
        text = read(test)
        for n in re.findall(r"`([^`]+)`", names):
            if n not in text:
                problems.append(f"{where}: {n} is not in {test}")
    return problems


# --- The generated sections -------------------------------------------------

def readmeSection(table):
    out = ["| Scope | Limit | Value | Past it |", "|---|---|---|---|"]
    for r in table:
        out.append(f"| {r['Scope']} | {r['Limit']} | {r['Value']} | {r['Past it']} |")
    return out


def roff(text):
    text = text.replace("\\", "\\e")
    text = re.sub(r"`([^`]+)`", r"\1", text)
    text = text.replace("-", "\\-")
    text = text.replace('"', "\\(dq")
    return text


def manSection(table):
    out = []
    for r in table:
        past = "" if r["Past it"] == "-" else "; " + r["Past it"]
        scope = f" ({r['Scope']})" if r["Scope"] in ("TLS", "HTTP/1.1", "HTTP/2") else ""
        out += [".TP", f".B {roff(r['Limit'] + scope)}", f"{roff(r['Value'])}{roff(past)}."]
    return out


def regenerate(path, begin, end, body):
    text = read(path)
    lines = text.split("\n")
    try:
        a, b = lines.index(begin), lines.index(end)
    except ValueError:
        sys.exit(f"{path}: the marker lines are missing:\n  {begin}\n  {end}")
    return "\n".join(lines[:a + 1] + body + lines[b:]), text


def main():
    check = "--check" in sys.argv[1:]
    table = rows()
    problems = []
    seen = set()
    for r in table:
        key = (r["Constant"], r["File"])
        if key in seen:
            problems.append(f"{TABLE}:{r['line']}: {r['Constant']} ({r['File']}) has two rows")
        seen.add(key)
        problems += checkRow(r)
    for (path, begin, end), body in ((README, readmeSection(table)), (MANPAGE, manSection(table))):
        new, old = regenerate(path, begin, end, body)
        if new == old:
            continue
        if check:
            problems.append(f"{path}: its limits section is stale: run scripts/gen-limits.py")
        else:
            with open(os.path.join(ROOT, path), "w", encoding="utf-8") as f:
                f.write(new)
            print(f"rewrote the limits in {path}")
    for p in problems:
        print(p, file=sys.stderr)
    if not problems and check:
        print(f"{len(table)} limits agree with the code; the README and the man page are current")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
