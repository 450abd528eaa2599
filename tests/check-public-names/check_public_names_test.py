#!/usr/bin/python3
"""scripts/check-public-names on small trees: each case adds files to a tree that passes and expects
the check's verdict and a line of its report."""

import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import script_cases  # noqa: E402

script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-public-names")
includes = os.path.join(os.path.dirname(script), "check-includes")

HEADER = "libs/quillo-notes/include/quillo/notes/notes.hpp"
SOURCE = "libs/quillo-notes/src/notes.cpp"

# A tree that passes: a header whose every name product code calls.
BASE = {
    HEADER: "#pragma once\nnamespace quillo::notes {\n"
            "// A comment naming unused_name().\n"
            "int count(const char* text);\n"
            "struct Line {\n  int size() const;\n  int field = 0;\n};\n"
            "inline constexpr int kLimit = 3;\n"
            "}\n",
    SOURCE: '#include "quillo/notes/notes.hpp"\nnamespace quillo::notes {\n'
            "int count(const char* text) { return text ? kLimit : 0; }\n"
            "int Line::size() const { return count(\"x\"); }\n"
            "}\n",
    "src/bin/quillo-mcp/main.cpp": '#include "quillo/notes/notes.hpp"\n'
                                   "int main() { quillo::notes::Line l; return l.size(); }\n",
}


def with_declaration(line):
    return {HEADER: BASE[HEADER].replace("inline constexpr", line + "\ninline constexpr")}


CASES = [
    ("every name has a product caller", {}, 0, ""),
    ("a function only a test calls",
     {**with_declaration("int tested_only(int x);"),
      "libs/quillo-notes/tests/notes_test.cpp": '#include "quillo/notes/notes.hpp"\nint t() { return quillo::notes::tested_only(1); }\n'},
     1, f"{HEADER}:9: tested_only has no caller in product code"),
    ("a function defined but called by nothing",
     {**with_declaration("int defined_only();"),
      SOURCE: BASE[SOURCE] + "namespace quillo::notes {\nint defined_only() { return 1; }\n}\n"},
     1, "defined_only has no caller in product code"),
    ("a call inside a one-line definition counts",
     {**with_declaration("int helper();"),
      SOURCE: BASE[SOURCE] + "namespace quillo::notes {\nint helper() { return 2; }\nint other() { return helper(); }\n}\n"},
     0, ""),
    ("a name in a comment or a string is no caller",
     {**with_declaration("int quoted();"),
      SOURCE: BASE[SOURCE] + '// quoted()\nconst char* s = "quoted()";\n'},
     1, "quoted has no caller in product code"),
    ("a member function only a benchmark calls",
     {HEADER: BASE[HEADER].replace("int size() const;", "int size() const;\n  int bench_only() const;"),
      "bench/b.cpp": '#include "quillo/notes/notes.hpp"\nint b(quillo::notes::Line l) { return l.bench_only(); }\n'},
     1, "bench_only has no caller in product code"),
    ("a type only a test names",
     {**with_declaration("struct Unused {\n  int x;\n};"),
      "libs/quillo-notes/tests/t_test.cpp": '#include "quillo/notes/notes.hpp"\nquillo::notes::Unused u;\n'},
     1, "Unused has no caller in product code"),
    ("fields and constructors are not checked",
     {HEADER: BASE[HEADER].replace("int field = 0;", "int field = 0;\n  explicit Line(int f);\n  Line() = default;")},
     0, ""),
    ("the test support is not product code",
     {"libs/quillo-test-support/include/quillo/test_support/t.hpp": "#pragma once\nvoid test_helper();\n"},
     0, ""),
]


def run(files, known=None):
    with tempfile.TemporaryDirectory(prefix="qpn") as root:
        os.makedirs(os.path.join(root, "scripts"))
        for name, path in (("check-public-names", script), ("check-includes", includes)):
            with open(path) as f:
                text = f.read()
            if name == "check-public-names":
                # The tree's own list of known names, in place of the repository's.
                listed = "".join(f"    {k!r},\n" for k in known or [])
                text = re.sub(r"KNOWN_UNCALLED = \[\n(.*?\n)?\]", lambda _: "KNOWN_UNCALLED = [\n" + listed + "]", text,
                              count=1, flags=re.S)
            with open(os.path.join(root, "scripts", name), "w") as f:
                f.write(text)
        for rel, text in {**BASE, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, os.path.join(root, "scripts", "check-public-names"), root],
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    failures = 0
    cases = [(what, files, status, line, None) for what, files, status, line in CASES]
    uncalled = {**with_declaration("int listed();")}
    cases.append(("a listed name without a caller is reported, not failed", uncalled, 0,
                  "known (listed in KNOWN_UNCALLED)", [f"{HEADER}: listed"]))
    cases.append(("a listed name that has a caller now", {}, 1,
                  f"{HEADER}: count has a caller now, or is gone", [f"{HEADER}: count"]))
    for what, files, want_status, want_line, known in cases:
        status, report = run(files, known)
        failures += script_cases.failed(what, status, report, want_status, want_line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
