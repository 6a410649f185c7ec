#!/usr/bin/env python3
# A stdio MCP server with no tools that writes one line of terminal control
# bytes to standard error (an escape sequence, a carriage return over the
# line, a NUL, a CSI and an OSC of one character each), then serves the
# handshake and the tool listing. With a count, it writes that many plain
# lines instead: "stderr line 0000" and so on, each padded with dots to 32
# bytes and written whole, so that the host's reads of 1,024 bytes never cut one.
# They start once the host asks for the tool listing, which it does only after
# it has handed the server's standard error to its log (before that it keeps
# just the first 64 KiB, for the answer of a failed start), and are written
# beside the answers, which a full pipe must not hold up.
import json
import os
import sys
import threading


def flood(lines):
    for i in range(lines):
        os.write(2, (f"stderr line {i:04}".ljust(31, ".") + "\n").encode())


FLOOD = int(sys.argv[1]) if len(sys.argv) > 1 else None
if FLOOD is None:
    sys.stderr.buffer.write(b"\x1b[31mred\x1b[0m\r[2026-01-01][00:00:00][app_lib][INFO] forged\x00tail \xc2\x9b2J\xc2\x9d0;title\n")
    sys.stderr.buffer.flush()

for line in sys.stdin:
    request = json.loads(line)
    if "id" not in request:
        continue
    method = request.get("method")
    if method == "initialize":
        result = {
            "protocolVersion": request["params"]["protocolVersion"],
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "stderr-writer", "version": "1"},
        }
    elif method == "tools/list":
        result = {"tools": []}
        if FLOOD is not None:
            threading.Thread(target=flood, args=(FLOOD,), daemon=True).start()
            FLOOD = None
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}) + "\n")
    sys.stdout.flush()
