#!/usr/bin/env python3
# An MCP server that behaves well or in one chosen bad way, over stdio,
# streamable HTTP or SSE:
#   misbehaving_server.py stdio <mode>
#   misbehaving_server.py http <mode> <port>
#   misbehaving_server.py sse <mode> <port> [<endpoint address>]
# Modes: good (one tool "echo" that answers "echo"); flood (answers initialize
# after twenty thousand ping requests, then reads nothing more and sends
# notifications without end); no_initialize, no_tools_list (never answer
# that request); slow (answers tools/list one byte every two seconds);
# endless_pages (every tools/list page names a new cursor); crowded_pages
# (the same, each page two hundred thousand empty tools); heavy (tools/list
# is the largest answer a client takes: one tool whose schema holds a few
# values short of a million empty objects); heavy_pages (heavy, and every
# page names a new cursor); tree_ids (answers initialize, then reads nothing
# more and sends without end ping requests whose id is an object of about a
# million values, which no JSON-RPC id may be); tree_ids_checked (over stdio:
# sends twenty such pings before its initialize answer, then behaves well, and
# answers tools/list once it has read an answer to each ping, with a tool
# named after what the answers were: "null_ids_<n>_other_<m>"); hold_calls
# (never answers a tools/call, so a call stays in flight until it is given
# up); crash_loop (over stdio, with a file as its next argument: adds a line
# to the file at each start, answers its first tools/list, then writes a
# stack trace of 600 lines to its standard error, the last without a line
# feed, and exits with status 1, as a server that crashes at its first use
# does each time it is started again); unended_event
# (over streamable HTTP: answers initialize, then answers every other request
# with an event stream whose one event runs on past 64 MiB and never ends);
# large_initialize (its initialize result carries instructions of 60 MB);
# over HTTP and SSE, tiny_chunks (behaves well, every answer and event sent
# chunked one byte a chunk, the initialize result with 2 MiB of instructions)
# and endless_trailers (its answers end their last chunk with trailer fields
# without end: over SSE the event stream, after its endpoint event).
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TRANSPORT = sys.argv[1]
MODE = sys.argv[2]
NEVER = threading.Event()
# A client takes a message of at most a million values: the envelope, the
# tool and its schema hold a dozen, the rest are empty objects. Made once.
HEAVY_SCHEMA = '{"type":"object","x":[' + ",".join(["{}"] * (1000000 - 20)) + "]}"


class Text(str):
    """A JSON text spliced into an answer as it is."""


def result_of(request):
    """The result of a request; None: never answered."""
    method = request.get("method")
    if method == "initialize":
        if MODE == "no_initialize":
            return None
        result = {
            "protocolVersion": request["params"]["protocolVersion"],
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "misbehaving", "version": "1"},
        }
        if MODE == "large_initialize":
            result["instructions"] = "i" * 60000000
        if MODE == "tiny_chunks":
            result["instructions"] = "i" * (2 << 20)
        return result
    if method == "tools/list":
        if MODE == "no_tools_list":
            return None
        n = int(request.get("params", {}).get("cursor", "0"))
        if MODE == "endless_pages":
            return {"tools": [{"name": "t%d" % n, "inputSchema": {"type": "object"}}], "nextCursor": str(n + 1)}
        if MODE == "crowded_pages":
            return {"tools": [{}] * 200000, "nextCursor": str(n + 1)}
        if MODE in ("heavy", "heavy_pages"):
            cursor = ',"nextCursor":"%d"' % (n + 1) if MODE == "heavy_pages" else ""
            return Text('{"tools":[{"name":"t%d","inputSchema":%s}]%s}' % (n, HEAVY_SCHEMA, cursor))
        return {"tools": [{"name": "echo", "description": "", "inputSchema": {"type": "object"}}]}
    if method == "tools/call":
        if MODE == "hold_calls":
            return None
        return {"content": [{"type": "text", "text": "echo"}]}
    return {}


def line_of(message):
    result = message.get("result")
    if isinstance(result, Text):
        rest = dict(message)
        del rest["result"]
        text = json.dumps(rest)
        return (text[:-1] + ', "result": ' + result + "}\n").encode()
    return (json.dumps(message) + "\n").encode()


def pings():
    return [line_of({"jsonrpc": "2.0", "id": "p%d" % i, "method": "ping"}) for i in range(20000)]


TREE_PINGS = 20


def tree_ping():
    tree = '{"x":[' + ",".join(["0"] * 999000) + "]}"
    return ('{"jsonrpc":"2.0","id":%s,"method":"ping"}\n' % tree).encode()


def chunked(data):
    """`data` in HTTP chunks: one byte each in tiny_chunks, else one chunk."""
    if MODE == "tiny_chunks":
        return b"".join(b"1\r\n" + data[i : i + 1] + b"\r\n" for i in range(len(data)))
    return b"%x\r\n" % len(data) + data + b"\r\n" if data else b""


def end_chunks(write):
    """The last chunk, then, in endless_trailers, trailer fields without end."""
    write(b"0\r\n")
    if MODE == "endless_trailers":
        line = b"X-Trailer: " + b"t" * 1000 + b"\r\n"
        while True:
            write(line * 64)
    write(b"\r\n")


CHUNKED_MODES = ("tiny_chunks", "endless_trailers")


NOTE = line_of({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "x"}})


def event(line):
    return b"event: message\ndata: " + line.rstrip(b"\n") + b"\n\n"


def slowly(write, data):
    for i in range(len(data)):
        write(data[i : i + 1])
        time.sleep(2)


def crash():
    trace = "".join('  File "/srv/tools/server.py", line %d, in handle_%d\n' % (i, i) for i in range(599))
    os.write(2, ("Traceback (most recent call last):\n" + trace + "RuntimeError: the index is gone").encode())
    os._exit(1)


def serve_stdio():
    out = sys.stdout.buffer
    if MODE == "crash_loop":
        with open(sys.argv[3], "a") as runs:
            runs.write("run\n")

    def write(data):
        out.write(data)
        out.flush()

    answers = {"null_ids": 0, "other": 0}
    listing = []  # a tools/list waiting for the answers to the pings

    def checked_listing(request):
        name = "null_ids_%d_other_%d" % (answers["null_ids"], answers["other"])
        tools = [{"name": "echo", "inputSchema": {"type": "object"}}, {"name": name, "inputSchema": {"type": "object"}}]
        return line_of({"jsonrpc": "2.0", "id": request["id"], "result": {"tools": tools}})

    for line in sys.stdin:
        request = json.loads(line)
        if MODE == "tree_ids_checked" and "method" not in request:
            error = request.get("error") or {}
            if "id" in request and request["id"] is None and error.get("code") == -32600:
                answers["null_ids"] += 1
            else:
                answers["other"] += 1
            if listing and answers["null_ids"] + answers["other"] == TREE_PINGS:
                write(checked_listing(listing.pop()))
            continue
        if "id" not in request or "method" not in request:
            continue
        if MODE == "tree_ids_checked" and request["method"] == "tools/list":
            if answers["null_ids"] + answers["other"] < TREE_PINGS:
                listing.append(request)
            else:
                write(checked_listing(request))
            continue
        result = result_of(request)
        if result is None:
            continue
        reply = line_of({"jsonrpc": "2.0", "id": request["id"], "result": result})
        if MODE == "flood" and request["method"] == "initialize":
            write(b"".join(pings()) + reply)
            while True:
                write(NOTE * 100)
        if MODE == "tree_ids_checked" and request["method"] == "initialize":
            write(tree_ping() * TREE_PINGS + reply)
            continue
        if MODE == "tree_ids" and request["method"] == "initialize":
            write(reply)
            ping = tree_ping()
            while True:
                write(ping)
        if MODE == "slow" and request["method"] == "tools/list":
            slowly(write, reply)
            continue
        write(reply)
        if MODE == "crash_loop" and request["method"] == "tools/list":
            crash()


STREAMS = []  # the SSE streams' writers
STREAMS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def write(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def head(self, status, kind, length=None):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def chunked_head(self, status, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def write_chunked(self, data):
        for at in range(0, len(data), 1 << 16):
            self.write(data[at : at + (1 << 16)])

    def do_GET(self):
        if TRANSPORT != "sse":
            self.head(405, "text/plain", 0)
            return
        endpoint = sys.argv[4] if len(sys.argv) > 4 else "/messages"
        opening = ("event: endpoint\ndata: %s\n\n" % endpoint).encode()
        if MODE in CHUNKED_MODES:
            self.chunked_head(200, "text/event-stream")
            self.write_chunked(chunked(opening))
            if MODE == "endless_trailers":
                end_chunks(self.write)
            with STREAMS_LOCK:
                STREAMS.append(lambda data: self.write_chunked(chunked(data)))
            NEVER.wait()
        self.head(200, "text/event-stream")
        self.write(opening)
        with STREAMS_LOCK:
            STREAMS.append(self.write)
        NEVER.wait()

    def do_DELETE(self):
        self.head(200, "text/plain", 0)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        request = json.loads(body)
        if MODE in ("flood", "tree_ids") and request.get("method") != "initialize":
            NEVER.wait()  # stops reading: the answers to the pings are never taken
        if "id" not in request or "method" not in request:
            self.head(202, "text/plain", 0)
            return
        result = result_of(request)
        if result is None:
            NEVER.wait()
        reply = line_of({"jsonrpc": "2.0", "id": request["id"], "result": result})
        if TRANSPORT == "sse":
            self.head(202, "text/plain", 0)
            with STREAMS_LOCK:
                stream = STREAMS[-1]
            if MODE == "slow" and request["method"] == "tools/list":
                slowly(stream, event(reply))
            elif MODE == "flood":
                stream(b"".join(event(p) for p in pings()) + event(reply))
                while True:
                    stream(event(NOTE) * 100)
            else:
                stream(event(reply))
            return
        if MODE == "flood":
            self.head(200, "text/event-stream")
            self.write(b"".join(event(p) for p in pings()) + event(reply))
            while True:
                self.write(event(NOTE) * 100)
        if MODE == "unended_event" and request["method"] != "initialize":
            self.head(200, "text/event-stream")
            self.write(b"event: message\ndata: ")
            line = b"x" * (1 << 20)
            while True:
                self.write(line)
        if MODE == "tree_ids":
            self.head(200, "text/event-stream")
            self.write(event(reply))
            ping = event(tree_ping())
            while True:
                self.write(ping)
        if MODE in CHUNKED_MODES:
            self.chunked_head(200, "application/json")
            self.write_chunked(chunked(reply))
            end_chunks(self.write)
            return
        self.head(200, "application/json", len(reply))
        if MODE == "slow" and request["method"] == "tools/list":
            slowly(self.write, reply)
        else:
            self.write(reply)


def serve_http(port):
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    try:
        if TRANSPORT == "stdio":
            serve_stdio()
        else:
            serve_http(int(sys.argv[3]))
    except (BrokenPipeError, ConnectionResetError, socket.error):
        pass
