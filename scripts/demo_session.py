#!/usr/bin/env python3
"""A scripted MCP session against quillo-mcp: prints every request and answer."""
import json
import subprocess
import sys
import textwrap

program, vault = sys.argv[1], sys.argv[2]
# "tour": the vault tools; "semantic": the two Smart Search tools.
mode = sys.argv[3] if len(sys.argv) > 3 else "tour"
server = subprocess.Popen([program, "--vault", vault], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True, encoding="utf-8")
next_id = 1


def show(prefix, message, width=110):
    text = json.dumps(message, ensure_ascii=False)
    if len(text) > 600:
        text = text[:600] + " …"
    print(textwrap.indent(textwrap.fill(text, width, break_long_words=True, break_on_hyphens=False), prefix))


def send(message):
    show("→ ", message)
    server.stdin.write(json.dumps(message) + "\n")
    server.stdin.flush()


def request(method, params=None):
    global next_id
    message = {"jsonrpc": "2.0", "id": next_id, "method": method}
    if params is not None:
        message["params"] = params
    next_id += 1
    send(message)
    answer = json.loads(server.stdout.readline())
    return answer


def call(name, arguments=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    answer = request("tools/call", params)
    result = answer.get("result", {})
    print("← isError:", result.get("isError"), "" if "result" in answer else answer)
    for item in result.get("content", []):
        print(textwrap.indent(item.get("text", ""), "  "))
    print()


answer = request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "quillo-demo", "version": "1"}})
show("← ", answer)
print()
send({"jsonrpc": "2.0", "method": "notifications/initialized"})
print()
if mode == "semantic":
    call("search_notes_semantic", {"query": "ideas worth keeping", "limit": 5})
    call("search_images", {"query": "a colour gradient", "limit": 5})
    server.stdin.close()
    sys.exit(server.wait())
tools = request("tools/list")["result"]["tools"]
print(f"← {len(tools)} tools:", ", ".join(t["name"] for t in tools))
print()
call("vault_info")
call("list_notes")
call("find_notes", {"query": "idea"})
call("search_notes", {"query": "search"})
call("read_note", {"path": "Welcome.md"})
call("read_note", {"path": "../outside.md"})
call("find_notes", {"limit": 5})
call("list_tags")
call("get_links", {"path": "Welcome.md"})
call("create_note", {"folder": "", "name": "Demo", "content": "Written by the demo, linking [[Welcome]].\n"})
call("edit_note", {"path": "Demo.md", "old_str": "the demo", "new_str": "the scripted demo"})
call("list_note_history", {"path": "Demo.md"})
call("ui_state")
server.stdin.close()
sys.exit(server.wait())
