#!/usr/bin/python3
"""The console rule of scripts/check-includes on a small tree of its own:
what a program file writes or calls is caught, what only looks like it
(comments, raw literals, digit separators, escaped quotes) is not, and the
terminal and platform layers and the tests may do it.

Usage: check_includes_test.py SCRIPT
"""
import os
import re
import subprocess
import sys
import tempfile

# Each line of the file, and whether the rule reports it.
LINES = [
    (r'const char* clear = "\x1b[2K";', True),
    (r'// "\x1b[2K" isatty(0) in a comment', False),
    (r'/* isatty(0)', False),
    (r'   "\033[0m" */', False),
    (r'auto raw = R"(\x1b is text in a raw literal)";', False),
    (r"int n = 1'000; const char* e = " + '"\\033[0m";', True),
    (r"char q = '\''; bool t = isatty(1);", True),
    (r"ioctl(fd, TIOCGWINSZ, &ws);", True),
    (r"int tcsetattribute = 0;", False),
]
TEXT = "\n".join(line for line, _ in LINES) + "\n"
REPORTED = [number for number, (_, reported) in enumerate(LINES, 1) if reported]

# Where the file stands, and whether the rule applies there.
PLACES = [
    ("cli/src/app/screen.cpp", True),
    ("packages/core/src/util/screen.cpp", True),
    ("cli/src/terminal/screen.cpp", False),
    ("cli/src/platform/screen.cpp", False),
    ("cli/tests/screen_test.cpp", False),
]


def main():
    script = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for place, _ in PLACES:
            path = os.path.join(root, place)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(TEXT)
        run = subprocess.run([script, root], capture_output=True, text=True)
        seen = {}
        for line in run.stdout.splitlines():
            match = re.match(r"(.+?):(\d+): (\w[\w-]*): ", line)
            if not match:
                failures.append(f"unreadable line: {line}")
                continue
            if match.group(3) != "console":
                failures.append(f"another rule reported: {line}")
                continue
            seen.setdefault(match.group(1), []).append(int(match.group(2)))
        for place, applies in PLACES:
            want = REPORTED if applies else []
            got = sorted(seen.get(place, []))
            if got != want:
                failures.append(f"{place}: reported lines {got}, expected {want}")
        if run.returncode != 1:
            failures.append(f"exit status {run.returncode}, expected 1")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
