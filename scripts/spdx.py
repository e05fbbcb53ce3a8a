#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every source file of the project names its licence on its first line
(after a shebang, or a whole-file shellcheck directive, which must stay
first): `// SPDX-License-Identifier: Apache-2.0` in C, C++ and JavaScript,
`# ...` in shell, Python and CMake.

    scripts/spdx.py          add the line where it is missing
    scripts/spdx.py --check  list the files without it; exit 1 if any

The files are the ones git tracks (or, outside a checkout, the ones found
under the source folders), picked by name and by shebang; fuzz seeds, docs,
patches and data are not sources.
"""
import os
import subprocess
import sys

TAG = "SPDX-License-Identifier: Apache-2.0"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SLASH = (".c", ".cc", ".cpp", ".h", ".hpp", ".js")
HASH = (".sh", ".py", ".cmake")
HASH_NAMES = ("CMakeLists.txt",)
SKIP_DIRS = ("tests/fuzz/corpus/", "docs/", "bench/results/", "build")
FOLDERS = ("http", "server", "tests", "bench", "scripts", "cmake", "packaging", ".ci")


def tracked():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files"], check=True,
                             capture_output=True, text=True).stdout.split("\n")
        return [f for f in out if f]
    except (OSError, subprocess.CalledProcessError):
        found = ["CMakeLists.txt"]
        for top in FOLDERS:
            for d, dirs, files in os.walk(os.path.join(ROOT, top)):
                dirs[:] = [x for x in dirs if x != "node_modules"]
                found += [os.path.relpath(os.path.join(d, f), ROOT) for f in files]
        return found


def marker(path):
    """The comment leader for a source file, or None if it is no source."""
    if path.startswith(SKIP_DIRS):
        return None
    name = os.path.basename(path)
    if name.endswith(SLASH):
        return "//"
    if name.endswith(HASH) or name in HASH_NAMES:
        return "#"
    try:
        with open(os.path.join(ROOT, path), "rb") as f:
            first = f.readline()
    except OSError:
        return None
    if first.startswith(b"#!") and (b"sh" in first or b"python" in first):
        return "#"
    return None


def keepsFirst(line):
    return line.startswith("#!") or line.startswith("# shellcheck shell=")


def main():
    check = "--check" in sys.argv[1:]
    missing = []
    for path in tracked():
        lead = marker(path)
        if lead is None:
            continue
        full = os.path.join(ROOT, path)
        if not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8") as f:
            lines = f.readlines()
        if any(TAG in line for line in lines[:3]):
            continue
        missing.append(path)
        if check:
            continue
        at = 1 if lines and keepsFirst(lines[0]) else 0
        lines.insert(at, f"{lead} {TAG}\n")
        with open(full, "w", encoding="utf-8") as f:
            f.writelines(lines)
    for path in missing:
        print(("no licence line: " if check else "added: ") + path)
    return 1 if check and missing else 0


if __name__ == "__main__":
    sys.exit(main())
