"""Runs the Quorrel node's MCP client against a small stand-in of /mcp and
prints one JSON object with what each case gave.

    python3 client_cases.py <package folder>
"""

import importlib.util
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SEEN = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None):
        data = body.encode("utf-8")
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        SEEN.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        mode = self.path.strip("/")
        method = body.get("method")
        if mode == "denied":
            return self.reply(401, "")
        if mode == "broken":
            return self.reply(502, "")
        if method == "initialize":
            headers = {"Content-Type": "application/json"}
            if mode != "nosession":
                headers["Mcp-Session-Id"] = "s-" + mode
            return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": body["id"], "result": {}}), headers)
        if method == "notifications/initialized":
            return self.reply(202, "")
        request_id = body["id"]
        if mode.startswith("chunked"):
            return self.chunked_stream(mode, request_id)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        frames = [": keep-alive\n\n"] * 3
        frames.append('data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n\n')
        frames.append('data: {"jsonrpc":"2.0","id":999,"result":{"content":[{"type":"text","text":"not yours"}]}}\n\n')
        if mode == "ok":
            frames.append('data: {"jsonrpc":"2.0","id":%d,\ndata: "result":{"content":[{"type":"text","text":"Done."}]}}\n\n' % request_id)
        elif mode == "error":
            frames.append('data: {"jsonrpc":"2.0","id":%d,"error":{"code":-32000,"message":"Blender is busy"}}\n\n' % request_id)
        for f in frames:
            self.wfile.write(f.encode("utf-8"))
        self.wfile.flush()
        self.close_connection = True


    def chunked_stream(self, mode, request_id):
        # The events cut into chunks of a few bytes, so that chunk ends fall
        # inside "data:", inside the JSON and between an event's two line
        # feeds; the connection stays open after the last chunk.
        stream = (": keep-alive\r\n\r\n"
                  'data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\n\n')
        if mode == "chunked":
            stream += ('data: {"jsonrpc":"2.0","id":%d,\r\ndata: "result":{"content":[{"type":"text",'
                       '"text":"Done in chunks."}]}}\r\n\r\n' % request_id)
        data = stream.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for at in range(0, len(data), 7):
            piece = data[at:at + 7]
            extension = ";piece=%d" % at if at % 2 else ""
            size = "%X" % len(piece) if mode != "chunkedbadsize" else "z%x" % len(piece)
            self.wfile.write(("%s%s\r\n" % (size, extension)).encode("ascii") + piece + b"\r\n")
            self.wfile.flush()
        self.wfile.write(b"0\r\nX-Trailer: t\r\n\r\n")
        self.wfile.flush()


def load(package):
    name = os.path.basename(package)
    spec = importlib.util.spec_from_file_location(
        name + "_client", os.path.join(package, "client.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    client = load(sys.argv[1])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d/" % server.server_address[1]
    headers = {"Authorization": "Bearer T", "Origin": "http://evil", "accept": "x", "X-Extra": "1"}
    out = {}

    def attempt(name, mode, task="t"):
        try:
            out[name] = {"answer": client.run_task(base + mode, headers, task, 60)}
        except client.QuorrelError as e:
            out[name] = {"error": str(e)}

    attempt("ok", "ok")
    attempt("ok again", "ok")
    attempt("error", "error")
    attempt("no answer", "noanswer")
    attempt("no session", "nosession")
    attempt("denied", "denied")
    attempt("broken", "broken")
    attempt("chunked", "chunked")
    attempt("chunked without an answer", "chunkednoanswer")
    attempt("chunk size not hexadecimal", "chunkedbadsize")
    server.shutdown()
    server.server_close()
    attempt("closed", "ok")
    out["requests"] = [
        {"mode": s["path"].strip("/"), "method": s["body"].get("method"), "id": s["body"].get("id"),
         "session": s["headers"].get("mcp-session-id"), "accept": s["headers"].get("accept"),
         "origin": s["headers"].get("origin"), "authorization": s["headers"].get("authorization"),
         "extra": s["headers"].get("x-extra")}
        for s in SEEN
    ]
    out["version"] = client.VERSION
    print(json.dumps(out))


if __name__ == "__main__":
    main()
