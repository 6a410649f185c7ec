#!/usr/bin/env python3
# A stdio MCP server with no tools that writes one line of terminal control
# bytes to standard error (an escape sequence, a carriage return over the
# line, a NUL, a CSI and an OSC of one character each), then serves the
# handshake and the tool listing. With a count, it writes that many plain
# lines instead: "stderr line 0000" and so on, each padded with dots to 32
# bytes and written whole, so that the host's reads of 1,024 bytes never cut one.
# With "french" it writes 200 lines of French text in one write, with
# "split-c1" a C1 control split over two writes: text the reads do cut.
# With "unended" it writes one line of 256 MiB, then "after the long line":
# a line no record may hold whole, and the line that shows it was read past.
# With "unended-tail" it writes "before the end" and then "the last words"
# without a line feed, and goes on serving: a last line only its end ends.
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


def french():
    # Two hundred lines in one write: the host's reads of 1,024 bytes cut
    # lines, and letters of two bytes, anywhere.
    text = "".join(f"ligne {i:03} : d\u00e9j\u00e0 vu, o\u00f9 \u00eates-vous ? \u00e7a va tr\u00e8s bien\n"
                   for i in range(200))
    os.write(2, text.encode())


def split_c1():
    # A C1 control whose two bytes come in two writes, then a line after it.
    os.write(2, b"before \xc2")
    os.write(2, b"\x9b" b"2J after\nlast line\n")


def unended():
    block = b"u" * (1 << 20)
    for _ in range(256):
        written = 0
        while written < len(block):
            written += os.write(2, block[written:])
    os.write(2, b"\nafter the long line\n")


def unended_tail():
    os.write(2, b"before the end\n")
    os.write(2, b"the last words")


MODES = {"french": french, "split-c1": split_c1, "unended": unended, "unended-tail": unended_tail}
MODE = MODES.get(sys.argv[1]) if len(sys.argv) > 1 else None
FLOOD = int(sys.argv[1]) if len(sys.argv) > 1 and MODE is None else None
if FLOOD is None and MODE is None:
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
        if MODE is not None:
            threading.Thread(target=MODE, daemon=True).start()
            MODE = None
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}) + "\n")
    sys.stdout.flush()
