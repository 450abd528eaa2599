#!/usr/bin/python3
"""Installs the build into a temporary prefix and runs the installed programs there.

Usage: install_test.py <cmake> <build folder> <quillo-demo-model>

The programs are found under <prefix>/bin with the EXR module beside them; quillo-mcp answers an
MCP session; quillo-embed indexes a vault with the tiny random model through a helper it starts
from beside itself, and quillo-mcp's semantic search starts one from beside itself too.
"""

import json
import os
import select
import subprocess
import sys
import tempfile
import time

cmake, build, demo_model = sys.argv[1:4]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)
    return ok


def run(args, env, timeout=120, stdin=None):
    return subprocess.run(args, env=env, input=stdin, capture_output=True, text=True, timeout=timeout)


def wait_for_helper(embed, env, seconds=180):
    """Waits until a helper answers `status` with its model loaded; false when none does in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        status = run([embed, "status"], env)
        if status.returncode == 0 and '"ready"' in status.stdout:
            return True
        time.sleep(0.5)
    return False


def stop_helper(embed, env):
    """Asks the helper to exit and waits until none answers."""
    run([embed, "shutdown"], env)
    deadline = time.monotonic() + 60
    while run([embed, "status"], env).returncode == 0 and time.monotonic() < deadline:
        time.sleep(0.2)


class McpSession:
    def __init__(self, program, args, env):
        self.proc = subprocess.Popen([program] + args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.next_id = 1

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method, params=None, timeout=60):
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.next_id += 1
        self.send(message)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    break
                answer = json.loads(line)
                if answer.get("id") == message["id"]:
                    return answer
        raise RuntimeError(f"no answer to {method}")

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=30)
        return status, self.proc.stderr.read()


def main():
    with tempfile.TemporaryDirectory(prefix="qi", ignore_cleanup_errors=True) as tmp:
        prefix = os.path.join(tmp, "prefix")
        installed = run([cmake, "--install", build, "--prefix", prefix], os.environ.copy(), timeout=300)
        if not check(installed.returncode == 0, "cmake --install: " + installed.stdout + installed.stderr):
            return
        bin_dir = os.path.join(prefix, "bin")
        mcp, embed = os.path.join(bin_dir, "quillo-mcp"), os.path.join(bin_dir, "quillo-embed")
        for name in ("quillo-mcp", "quillo-embed", "quillo-exr.so"):
            check(os.path.isfile(os.path.join(bin_dir, name)), f"{name} is installed into <prefix>/bin")
        if failures:
            return

        # A private home: the installed programs read the settings and models there.
        env = {k: v for k, v in os.environ.items() if k != "HOME" and not k.startswith("XDG_")}
        env.update(HOME=os.path.join(tmp, "home"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_CACHE_HOME=os.path.join(tmp, "cache"), TZ="UTC")
        app = os.path.join(env["XDG_CONFIG_HOME"], "quillo")
        vault = os.path.join(tmp, "vault")
        for folder in (env["HOME"], app, env["XDG_CACHE_HOME"], vault):
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(vault, "Alpha.md"), "w") as f:
            f.write("# Alpha\n\nA note about the first letter.\n")
        with open(os.path.join(app, "config.json"), "w") as f:
            json.dump({"mcp_enabled": True, "smart_search_enabled": True, "vault_path": vault}, f)

        try:
            for program in (mcp, embed):
                helped = run([program, "--help"], env)
                check(helped.returncode == 0 and "Usage:" in helped.stdout + helped.stderr,
                      f"{program} --help: {helped.returncode} {helped.stdout}{helped.stderr}")
            status = run([embed, "status"], env)
            check(status.returncode == 1 and status.stderr.startswith("quillo-embed: "),
                  f"quillo-embed status without a helper: {status.returncode} {status.stderr}")

            model = run([demo_model], env)
            if not check(model.returncode == 0, "quillo-demo-model: " + model.stderr):
                return
            indexed = run([embed, "index", "--vault", vault], env, timeout=300)
            if indexed.returncode != 0 and wait_for_helper(embed, env):
                # The helper that index started loaded for longer than the client waits; it is up now.
                indexed = run([embed, "index", "--vault", vault], env, timeout=300)
            check(indexed.returncode == 0, f"quillo-embed index: {indexed.returncode} {indexed.stdout}{indexed.stderr}")
            # quillo-mcp must start a helper of its own for the query.
            stop_helper(embed, env)
            check(run([embed, "status"], env).returncode == 1, "the helper that index started is still running")

            session = McpSession(mcp, ["--vault", vault], env)
            hello = session.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                   "clientInfo": {"name": "install-test", "version": "1"}})
            check(hello.get("result", {}).get("serverInfo", {}).get("name") == "quillo-mcp", f"initialize: {hello}")
            session.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
            tools = session.request("tools/list").get("result", {}).get("tools", [])
            check("search_notes_semantic" in [t.get("name") for t in tools], f"tools/list: {tools}")
            search = {"name": "search_notes_semantic", "arguments": {"query": "letters"}}
            found = session.request("tools/call", search, timeout=300)
            result = found.get("result", {})
            if result.get("isError"):
                # On a busy machine the helper that quillo-mcp started may load for longer than the
                # client waits: it answers the next call once it is up. None ran before this call.
                check(wait_for_helper(embed, env), f"no helper after search_notes_semantic: {found}")
                found = session.request("tools/call", search, timeout=300)
                result = found.get("result", {})
            text = "".join(c.get("text", "") for c in result.get("content", []))
            if check(result.get("isError") is not True, f"search_notes_semantic: {found}"):
                notes = [n.get("path") for n in json.loads(text).get("notes", [])]
                check(notes == ["Alpha.md"], f"search_notes_semantic found {notes}")
            exit_status, err = session.close()
            check(exit_status == 0, f"quillo-mcp exit status {exit_status}: {err}")
        finally:
            # A helper outlives the command that started it: stop it before its folder goes.
            stop_helper(embed, env)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # a crash of the test is a failure with its reason
        failures.append(repr(e))
        print("FAIL: " + repr(e), file=sys.stderr)
    sys.exit(1 if failures else 0)
