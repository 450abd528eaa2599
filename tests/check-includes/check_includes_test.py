#!/usr/bin/python3
"""scripts/check-includes on small trees: each case adds files to a tree that passes and expects
the check's verdict and a line of its report."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import script_cases  # noqa: E402

script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes")
loader = importlib.machinery.SourceFileLoader("check_includes", script)
spec = importlib.util.spec_from_loader("check_includes", loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


def header(module):
    """A public header of `module` (a libs/ library or a src/ module) and its include name."""
    if module.startswith("libs/"):
        area = module.split("-", 1)[1].replace("-", "_")
        return f"{module}/include/quillo/{area}/{area}.hpp", f"quillo/{area}/{area}.hpp"
    area = module.split("/", 1)[1]
    return f"src/include/quillo/{area}/{area}.hpp", f"quillo/{area}/{area}.hpp"


def includes(*names):
    return "".join(f'#include "{n}"\n' for n in names)


# A tree that passes: a few modules in map order, and every listed cycle present.
BASE = {
    "libs/quillo-base/include/quillo/base/base.hpp": "#pragma once\n#include <string>\n",
    "libs/quillo-notes/src/notes.cpp": includes("quillo/base/base.hpp"),
    "libs/quillo-test-support/include/quillo/test_support/temp.hpp": "#pragma once\n",
    "libs/quillo-notes/tests/notes_test.cpp": includes("quillo/test_support/temp.hpp", "quillo/base/base.hpp"),
    "src/config/config.cpp": includes("quillo/notes/notes.hpp"),
    "src/bin/quillo-mcp/main.cpp": includes("quillo/config/config.hpp", "local.hpp"),
    "src/bin/quillo-mcp/local.hpp": "#pragma once\n",
    "src/bin/quillo-embed/main.cpp": includes("quillo/config/config.hpp"),
    "bench/vault.cpp": includes("quillo/test_support/temp.hpp", "quillo/config/config.hpp"),
}
for m in ["libs/quillo-notes", "src/config"]:
    BASE[header(m)[0]] = "#pragma once\n"
for cycle in check.KNOWN_CYCLES:
    members = sorted(cycle)
    for i, m in enumerate(members):
        path, _ = header(m)
        BASE[path] = BASE.get(path, "#pragma once\n") + includes(header(members[(i + 1) % len(members)])[1])

CASES = [
    ("a tree in map order", {}, 0, "known cycle" if check.KNOWN_CYCLES else ""),
    ("a library includes a module further down", {"libs/quillo-notes/src/up.cpp": includes("quillo/config/config.hpp")},
     1, "libs/quillo-notes/src/up.cpp:1: includes quillo/config/config.hpp: src/config is below libs/quillo-notes"),
    ("a program includes the other program", {"src/bin/quillo-embed/x.cpp": includes("../quillo-mcp/local.hpp")},
     1, "src/bin/quillo-mcp is a peer of src/bin/quillo-embed"),
    ("a quoted include found in another module's folder", {"src/bin/quillo-embed/y.cpp": includes("local.hpp")},
     1, "includes src/bin/quillo-mcp/local.hpp"),
    ("two modules include each other", {"libs/quillo-base/src/b.cpp": includes("quillo/notes/notes.hpp")},
     1, "cycle libs/quillo-base <-> libs/quillo-notes"),
    ("a module the map lacks", {"src/newcomer/n.cpp": includes("quillo/base/base.hpp")},
     1, "module src/newcomer is not in the map"),
    ("a header folder the map lacks", {"src/config/c2.cpp": includes("quillo/elsewhere/e.hpp")},
     1, "quillo/elsewhere is not in the map"),
    ("the test support outside tests", {"src/config/t.cpp": includes("quillo/test_support/temp.hpp")},
     1, "only tests and benchmarks use libs/quillo-test-support"),
    ("another module's private header", {"src/config/private.hpp": "#pragma once\n",
                                         "src/bin/quillo-mcp/z.cpp": includes("../../config/private.hpp")},
     1, "src/bin/quillo-mcp/z.cpp:1: includes src/config/private.hpp: a private header of src/config"),
    ("a test reaches a private header below it", {"src/config/private.hpp": "#pragma once\n",
                                                  "src/bin/quillo-mcp/tests/z_test.cpp": includes("../../../config/private.hpp")},
     0, ""),
    ("a testing folder of the shared library is built into the product",
     {"src/config/testing/stand_in.cpp": includes("quillo/test_support/temp.hpp")},
     1, "src/config/testing/stand_in.cpp:1: includes quillo/test_support/temp.hpp: only tests and benchmarks use"),
    ("a tests folder inside a library's sources is built into the product",
     {"libs/quillo-notes/src/tests/helper.cpp": includes("quillo/test_support/temp.hpp")},
     1, "only tests and benchmarks use libs/quillo-test-support"),
    ("a program's test programs use the test support",
     {"src/bin/quillo-embed/testing/fake.cpp": includes("quillo/test_support/temp.hpp"),
      "src/bin/quillo-embed/model_tests/m_test.cpp": includes("quillo/test_support/temp.hpp")},
     0, ""),
    ("a client file includes the tensor library", {"src/bin/quillo-embed/client.cpp": "#include <torch/torch.h>\n"},
     1, "src/bin/quillo-embed/client.cpp:1: includes torch/torch.h: only the model library's sources and tests"),
    ("the tensor library in a test outside the model library",
     {"src/bin/quillo-embed/model_tests/t_test.cpp": "#include <ATen/Parallel.h>\n",
      "src/embeddings/e.cpp": '#include "c10/util/Half.h"\n'},
     1, "src/embeddings/e.cpp:1: includes c10/util/Half.h: only the model library's"),
    ("the tensor library in the model library's public header",
     {"libs/quillo-pplx-embed/include/quillo/pplx/p.hpp": "#pragma once\n#include <torch/torch.h>\n"},
     1, "libs/quillo-pplx-embed/include/quillo/pplx/p.hpp:2: includes torch/torch.h"),
    ("the model library's sources and tests include the tensor library",
     {"libs/quillo-pplx-embed/src/model/m.cpp": "#include <torch/torch.h>\n#include <c10/util/Half.h>\n",
      "libs/quillo-pplx-embed/tests/m_torch_test.cpp": "#include <ATen/Parallel.h>\n"},
     0, ""),
    ("a private header reached through a public header folder",
     {"libs/quillo-notes/src/private.hpp": "#pragma once\n",
      "src/config/p.cpp": includes("quillo/notes/../../src/private.hpp")},
     1, 'src/config/p.cpp:1: includes quillo/notes/../../src/private.hpp: reaches out of a public header folder by ".."'),
    ("a test reaches a private header through a public header folder",
     {"libs/quillo-notes/src/private.hpp": "#pragma once\n",
      "libs/quillo-notes/tests/p_test.cpp": includes("quillo/notes/../../src/private.hpp")},
     1, 'reaches out of a public header folder by ".."'),
    ("a test includes a module further down", {"libs/quillo-notes/tests/up_test.cpp": includes("quillo/config/config.hpp")},
     1, "src/config is below libs/quillo-notes"),
]
if check.KNOWN_CYCLES:
    first = sorted(check.KNOWN_CYCLES[0])
    CASES.append(("a listed cycle that is gone", {header(first[-1])[0]: "#pragma once\n"}, 1,
                  f"{' <-> '.join(first)} is no longer a cycle"))
    CASES.append(("a new cycle through a listed one's modules",
                  {header(first[0])[0]: "#pragma once\n" + includes(header(first[1])[1], "quillo/config/config.hpp"),
                   "src/config/loop.cpp": includes(header(first[0])[1])},
                  1, "cycle "))


def main():
    failures = 0
    for what, files, want_status, want_line in CASES:
        with tempfile.TemporaryDirectory(prefix="qci") as root:
            for rel, text in {**BASE, **files}.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
            failures += script_cases.failed(what, run.returncode, run.stdout + run.stderr, want_status, want_line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
