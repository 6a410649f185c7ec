#!/usr/bin/env python3
"""Turn mode of the stand-in Claude Code CLI (started by claude.sh for "-p").

It honours what the application relies on: it reads the tool-server
configuration named by --mcp-config, lists the "blender" server's tools over
HTTP with the configured Authorization header, prints a start-up message with
its tools, skills (from --plugin-dir) and servers, reads one stream-JSON user
message, calls one Blender tool, prints one JSON object per line and ends when
standard input is closed. Switches come from the environment claude.sh sets
from its .conf file:
  TURN_DROP_TOOL=1        the start-up message lacks the first Blender tool
  TURN_SERVER_FAILED=1    the blender server reports "failed"
  TURN_HANG=1             after the start-up message, never end
  TURN_FLOOD=<n>          print n lines after the message
  TURN_GIT_BASH=1         the Git Bash phrase on standard error, exit 1
  TURN_EXIT1=1            print nothing and exit 1 at once
  TURN_DESCENDANT=1       leave a child holding standard output after exiting
  TURN_TOOL=<name>        the Blender tool to call (default blender_scene_info)
  TURN_ARGS_FILE=<path>   write the arguments, one per line, there
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

env = os.environ.get


def arg(name):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args else None


def rpc(server, method, params, ident):
    body = json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params}).encode()
    req = urllib.request.Request(server["url"], data=body, method="POST")
    req.add_header("Content-Type", "application/json")
    for k, v in server.get("headers", {}).items():
        req.add_header(k, v)
    with urllib.request.urlopen(req, timeout=60) as reply:
        return json.loads(reply.read())


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def main():
    if env("TURN_ARGS_FILE"):
        with open(env("TURN_ARGS_FILE"), "w") as f:
            f.write("\n".join(sys.argv[1:]) + "\n")
    if env("TURN_EXIT1") == "1":
        sys.exit(1)
    if env("TURN_GIT_BASH") == "1":
        sys.stderr.write("Claude Code on Windows requires git-bash (https://git-scm.com/downloads/win).\n")
        sys.exit(1)
    with open(arg("--mcp-config")) as f:
        server = json.load(f)["mcpServers"]["blender"]
    listed = rpc(server, "tools/list", {}, 1)["result"]["tools"]
    blender_tools = ["mcp__blender__" + t["name"] for t in listed]
    if env("TURN_DROP_TOOL") == "1" and blender_tools:
        blender_tools = blender_tools[1:]
    plugin = arg("--plugin-dir")
    skills = sorted("quorrel-blender:" + s for s in os.listdir(os.path.join(plugin, "skills")))
    status = "failed" if env("TURN_SERVER_FAILED") == "1" else "connected"
    say({"type": "system", "subtype": "init", "tools": ["Skill"] + blender_tools, "skills": skills,
         "mcp_servers": [{"name": "blender", "status": status}]})
    print("   ")
    print("  indented")
    sys.stdout.flush()
    if env("TURN_HANG") == "1":
        while True:
            time.sleep(3600)
    message = json.loads(sys.stdin.readline())
    say({"type": "echo", "content": message["message"]["content"]})
    for i in range(int(env("TURN_FLOOD") or "0")):
        say({"type": "flood", "n": i})
    tool = env("TURN_TOOL") or "blender_scene_info"
    reply = rpc(server, "tools/call", {"name": tool, "arguments": {}}, 2)
    say({"type": "tool_result", "tool": tool, "result": reply["result"]})
    sys.stdin.read()  # the turn ends when standard input closes
    say({"type": "result", "subtype": "success"})
    if env("TURN_DESCENDANT") == "1":
        subprocess.Popen(["sleep", "3600"], stdout=sys.stdout)
    sys.exit(0)


main()
