#!/usr/bin/env python3
# A stdio MCP server with no tools that writes one line of terminal control
# bytes to standard error (an escape sequence, a carriage return over the
# line, a NUL), then serves the handshake and the tool listing.
import json
import sys

sys.stderr.buffer.write(b"\x1b[31mred\x1b[0m\r[2026-01-01][00:00:00][app_lib][INFO] forged\x00tail\n")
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
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}) + "\n")
    sys.stdout.flush()
