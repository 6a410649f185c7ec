"""The MCP client of the Quorrel node: one task, posted to the running Quorrel's
/mcp endpoint with the URL and token from connection.json beside this file."""

import http.client
import itertools
import json
import os
import re
import select
import socket
import threading
import time
import urllib.parse

try:
    import ssl

    _TLS_WANT_READ = ssl.SSLWantReadError
except ImportError:  # a Python without TLS reaches only plain http
    _TLS_WANT_READ = ()

_HERE = os.path.dirname(os.path.abspath(__file__))
_DROPPED_HEADERS = {"accept", "content-type", "mcp-protocol-version", "mcp-session-id", "origin"}
_PROTOCOL_VERSION = "2025-06-18"
# Twice the server's five-second progress and keep-alive interval.
_STREAM_READ_TIMEOUT_S = 10.0


class QuorrelError(Exception):
    """A failure of the Quorrel node, worded for the person running the workflow."""


NOT_SET_UP = "Quorrel is not set up for ComfyUI. Open Quorrel, Settings, MCP, and press Set up."
INVALID_SETTINGS = "Quorrel connection settings are invalid. Press Set up again."
NOT_ALLOWED = "Quorrel is not allowing connections. Open Quorrel, Settings, MCP."
NOT_OPEN = "Quorrel is not open on this computer."
INVALID_RESPONSE = "Quorrel returned an invalid response."
NO_SESSION = "Quorrel did not start an MCP session."
CANCELLED = "Cancelled in ComfyUI."


def _read_version():
    path = os.path.join(_HERE, "pyproject.toml")
    try:
        with open(path, "r", encoding="utf-8") as f:
            for line in f:
                found = re.match(r'^version\s*=\s*"([^"]*)"', line)
                if found:
                    return found.group(1)
    except OSError:
        pass
    raise QuorrelError("The ComfyUI node pack version is missing")


VERSION = _read_version()
CLIENT_INFO = {"name": "comfyui-quorrel", "version": VERSION}
_META = {"io.modelcontextprotocol/clientInfo": CLIENT_INFO}

_ids = itertools.count(1)
_ids_lock = threading.Lock()
_sessions = {}
_sessions_lock = threading.Lock()


def _next_id():
    with _ids_lock:
        return next(_ids)


def load_connection(folder=_HERE):
    """The (url, headers) of connection.json in `folder`."""
    path = os.path.join(folder, "connection.json")
    if not os.path.exists(path):
        raise QuorrelError(NOT_SET_UP)
    try:
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        raise QuorrelError(INVALID_SETTINGS) from None
    if not isinstance(data, dict):
        raise QuorrelError(INVALID_SETTINGS)
    url = data.get("url")
    headers = data.get("headers")
    if not isinstance(url, str) or not isinstance(headers, dict):
        raise QuorrelError(INVALID_SETTINGS)
    if not all(isinstance(k, str) and isinstance(v, str) for k, v in headers.items()):
        raise QuorrelError(INVALID_SETTINGS)
    return url, headers


def _request_headers(headers, session, accept="application/json"):
    out = {k: v for k, v in headers.items() if k.lower() not in _DROPPED_HEADERS}
    out["Content-Type"] = "application/json"
    out["Accept"] = accept
    if session is not None:
        out["Mcp-Session-Id"] = session
    return out


def _post(url, headers, body, timeout):
    parts = urllib.parse.urlsplit(url)
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    try:
        if parts.scheme == "https":
            conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout)
        else:
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
        conn.request("POST", path, body=json.dumps(body).encode("utf-8"), headers=headers)
        # A reply that closes the connection takes the socket from `conn`;
        # a stream is read from it.
        sock = conn.sock
        response = conn.getresponse()
        response.stream_socket = sock
    except (socket.timeout, TimeoutError):
        raise
    except (OSError, http.client.HTTPException):
        raise QuorrelError(NOT_OPEN) from None
    if response.status == 401:
        conn.close()
        raise QuorrelError(NOT_ALLOWED)
    if response.status >= 400:
        conn.close()
        raise QuorrelError("Quorrel request failed with HTTP %d." % response.status)
    return conn, response


def _json_object(raw):
    if not raw:
        return None
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise QuorrelError(INVALID_RESPONSE) from None
    if not isinstance(value, dict):
        raise QuorrelError(INVALID_RESPONSE)
    return value


def _raise_rpc_error(reply):
    if reply is not None and "error" in reply:
        error = reply["error"]
        message = error.get("message") if isinstance(error, dict) else None
        raise QuorrelError(message if isinstance(message, str) else INVALID_RESPONSE)


def _timeout_text(timeout_s):
    return "Quorrel did not finish in %s s." % timeout_s


def _session(url, headers, timeout_s):
    with _sessions_lock:
        if url in _sessions:
            return _sessions[url]
        try:
            conn, response = _post(
                url,
                _request_headers(headers, None),
                {
                    "jsonrpc": "2.0",
                    "id": _next_id(),
                    "method": "initialize",
                    "params": {"protocolVersion": _PROTOCOL_VERSION, "capabilities": {}, "clientInfo": CLIENT_INFO},
                },
                timeout_s,
            )
            session = response.getheader("Mcp-Session-Id")
            reply = _json_object(response.read())
            conn.close()
            _raise_rpc_error(reply)
            if not session:
                raise QuorrelError(NO_SESSION)
            conn, response = _post(
                url,
                _request_headers(headers, session),
                {"jsonrpc": "2.0", "method": "notifications/initialized", "params": {"_meta": _META}},
                timeout_s,
            )
            reply = _json_object(response.read())
            conn.close()
            _raise_rpc_error(reply)
        except (socket.timeout, TimeoutError):
            raise QuorrelError(_timeout_text(timeout_s)) from None
        _sessions[url] = session
        return session


def _answer_of(event, request_id):
    if not isinstance(event, dict) or event.get("id") != request_id:
        return None
    if "result" in event or "error" in event:
        return event
    return None


def _parse_event(data_lines):
    if not data_lines:
        return None
    try:
        value = json.loads("\n".join(data_lines))
    except ValueError:
        raise QuorrelError(INVALID_RESPONSE) from None
    if not isinstance(value, dict):
        raise QuorrelError(INVALID_RESPONSE)
    return value


class _Body:
    """The body of a reply as lines, with its chunked framing (or its length)
    taken off. A read that waits in vain raises socket.timeout and loses
    nothing: what came so far stays here for the next read."""

    _MAX_SIZE_LINE = 4096

    def __init__(self, response):
        self._sock = response.stream_socket
        self._fp = response.fp
        self._chunked = bool(response.chunked)
        self._length = None if self._chunked else response.length
        self._state = "size"  # chunked: "size", "data", "end of data" or "done"
        self._left = 0  # bytes left of the current chunk
        self._raw = b""  # received, its framing not yet taken off
        self._data = b""  # body bytes not yet read as lines
        self._ended = False

    def _read_now(self):
        try:
            return self._fp.read1(65536)
        except _TLS_WANT_READ:  # TLS: no whole record yet
            return None

    def _receive(self, wait):
        # What the response's reader holds already comes first; then the
        # socket, waited on here so that its reader never sees a time-out
        # (after one it would refuse every later read).
        self._sock.settimeout(0)
        got = self._read_now()
        if got:
            return got
        # A TLS socket may hold decrypted bytes that select cannot see.
        pending = getattr(self._sock, "pending", None)
        if pending is None or not pending():
            ready, _, _ = select.select([self._sock], [], [], wait)
            if not ready:
                raise socket.timeout("no data within %s s" % wait)
        got = self._read_now()
        if got is None:
            raise socket.timeout("no whole TLS record within %s s" % wait)
        return got

    def _unframe(self):
        while self._raw and self._state != "done":
            if self._state == "size":
                end = self._raw.find(b"\r\n")
                if end < 0:
                    if len(self._raw) > self._MAX_SIZE_LINE:
                        raise QuorrelError(INVALID_RESPONSE)
                    return
                size = self._raw[:end].split(b";", 1)[0].strip(b" \t")
                self._raw = self._raw[end + 2:]
                if not size or any(c not in b"0123456789abcdefABCDEF" for c in size):
                    raise QuorrelError(INVALID_RESPONSE)
                self._left = int(size, 16)
                # The last chunk: what follows (trailers) is not the body's.
                self._state = "data" if self._left else "done"
            elif self._state == "data":
                taken = self._raw[: self._left]
                self._data += taken
                self._raw = self._raw[len(taken):]
                self._left -= len(taken)
                if self._left == 0:
                    self._state = "end of data"
            else:
                if len(self._raw) < 2:
                    return
                if self._raw[:2] != b"\r\n":
                    raise QuorrelError(INVALID_RESPONSE)
                self._raw = self._raw[2:]
                self._state = "size"

    def _complete(self):
        if self._chunked:
            return self._state == "done"
        return self._length is not None and self._length <= 0

    def readline(self, wait):
        """The next line with its line end, or b"" at the end of the body."""
        while True:
            end = self._data.find(b"\n")
            if end >= 0:
                line, self._data = self._data[: end + 1], self._data[end + 1:]
                return line
            if self._ended or self._complete():
                line, self._data = self._data, b""
                return line
            got = self._receive(wait)
            if not got:
                self._ended = True
                continue
            if self._chunked:
                self._raw += got
                self._unframe()
            else:
                if self._length is not None:
                    got = got[: self._length]
                    self._length -= len(got)
                self._data += got


def _read_stream(conn, response, request_id, deadline, timeout_s, is_interrupted, interrupted_error):
    data_lines = []
    body = _Body(response)
    while True:
        if is_interrupted is not None and is_interrupted():
            conn.close()
            raise interrupted_error() if interrupted_error is not None else QuorrelError(CANCELLED)
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            conn.close()
            raise QuorrelError(_timeout_text(timeout_s))
        try:
            raw = body.readline(min(_STREAM_READ_TIMEOUT_S, remaining))
        except (socket.timeout, TimeoutError):
            continue
        except QuorrelError:
            conn.close()
            raise
        except (OSError, ValueError):
            raise QuorrelError(NOT_OPEN) from None
        if not raw:
            break
        try:
            line = raw.decode("utf-8").rstrip("\r\n")
        except UnicodeDecodeError:
            raise QuorrelError(INVALID_RESPONSE) from None
        if line.startswith("data:"):
            text = line[5:]
            data_lines.append(text[1:] if text.startswith(" ") else text)
        elif line == "":
            answer = _answer_of(_parse_event(data_lines), request_id)
            data_lines = []
            if answer is not None:
                conn.close()
                return answer
    conn.close()
    answer = _answer_of(_parse_event(data_lines), request_id)
    if answer is None:
        raise QuorrelError(INVALID_RESPONSE)
    return answer


def run_task(url, headers, task, timeout_s, is_interrupted=None, interrupted_error=None):
    """The text of Quorrel's answer to `task`, or QuorrelError."""
    session = _session(url, headers, timeout_s)
    request_id = _next_id()
    deadline = time.monotonic() + timeout_s
    try:
        conn, response = _post(
            url,
            _request_headers(headers, session, accept="text/event-stream, application/json"),
            {
                "jsonrpc": "2.0",
                "id": request_id,
                "method": "tools/call",
                "params": {"name": "quorrel", "arguments": {"task": task}, "_meta": _META},
            },
            timeout_s,
        )
        content_type = response.getheader("Content-Type") or ""
        if "text/event-stream" in content_type:
            reply = _read_stream(conn, response, request_id, deadline, timeout_s, is_interrupted, interrupted_error)
        else:
            reply = _json_object(response.read())
            conn.close()
            if reply is None:
                raise QuorrelError(INVALID_RESPONSE)
    except (socket.timeout, TimeoutError):
        raise QuorrelError(_timeout_text(timeout_s)) from None
    _raise_rpc_error(reply)
    result = reply.get("result")
    try:
        text = result["content"][0]["text"]
    except (TypeError, KeyError, IndexError):
        raise QuorrelError(INVALID_RESPONSE) from None
    if not isinstance(text, str):
        raise QuorrelError(INVALID_RESPONSE)
    return text
