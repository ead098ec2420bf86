"""Stand-in for the framework's authentication service.

A real HTTP server on 127.0.0.1 (a free port), run in a daemon thread, for
the tests and the demo:

    with AuthService() as service:
        requests.post(service.api_root + "role/_/get_api_acl",
                      json={"api_key": "demo-key-records", "app_name": "demo"})
        service.requests[-1].json()      # what the server received

By default it answers the access-control-list request from a small table of
demo keys (`keys`). `respond()` replaces that with a fixed reply or with a
function of the received request, so a test can provoke any answer.
"""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

__all__ = ["AuthService", "Request", "ACL_PATH", "DEMO_KEYS"]

ACL_PATH = "/api/role/_/get_api_acl"

# Demo data only: these keys unlock nothing anywhere else.
DEMO_KEYS = {
    "demo-key-records": {"id": "api-records", "api": "records", "acl": ["read", "write"]},
    "demo-key-reports": {"id": "api-reports", "api": "reports", "acl": ["read"]},
}

# A request body larger than this is refused, so a bad client cannot make the
# server buffer without end.
MAX_BODY = 64 * 1024 * 1024

# Seconds a handler waits on a silent client before it gives up.
SOCKET_TIMEOUT = 10.0


class Request:
    """One request as the server received it."""

    __slots__ = ("method", "path", "headers", "body")

    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Request({self.method!r}, {self.path!r}, {len(self.body)} bytes)"


def _encode(body):
    # Bytes go out as they are (invalid UTF-8 included); anything else is a
    # JSON value.
    if isinstance(body, (bytes, bytearray, memoryview)):
        return bytes(body)
    return json.dumps(body).encode("utf-8")


def _reply(status, body=b"", content_type="application/json", headers=None):
    return int(status), _encode(body), content_type, dict(headers or {})


class AuthService:
    """The service; a context manager that starts it on enter and stops it on
    exit. `keys` maps an API key to the object answered for it."""

    host = "127.0.0.1"

    def __init__(self, keys=None):
        self.keys = dict(DEMO_KEYS if keys is None else keys)
        self.requests = []
        # Exceptions raised by a reply function, each answered with a 500.
        self.errors = []
        self._lock = threading.Lock()
        self._reply = None
        self._server = None
        self._thread = None

    # -- life cycle ---------------------------------------------------------

    def start(self):
        if self._server is not None:
            raise RuntimeError("AuthService is already running")
        server = ThreadingHTTPServer((self.host, 0), _make_handler(self))
        server.daemon_threads = True
        self._server = server
        self._thread = threading.Thread(
            target=server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"AuthService:{self.port}",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self):
        server, thread = self._server, self._thread
        if server is None:
            return
        self._server = self._thread = None
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- addresses ----------------------------------------------------------

    @property
    def port(self):
        if self._server is None:
            raise RuntimeError("AuthService is not running")
        return self._server.server_address[1]

    @property
    def base_url(self):
        return f"http://{self.host}:{self.port}"

    @property
    def api_root(self):
        return f"{self.base_url}/api/"

    @property
    def acl_url(self):
        return self.base_url + ACL_PATH

    # -- replies ------------------------------------------------------------

    def respond(self, status, body=b"", content_type="application/json", headers=None):
        """Answer every following request with this reply, until changed.

        `status` may instead be a function taking the Request and returning
        (status, body), (status, body, content_type) or (status, body,
        content_type, headers). A body that is not bytes is sent as JSON; a
        content_type of None sends no Content-Type; `headers` (a dict) are
        sent besides, e.g. a redirect's Location.
        """
        if callable(status):
            reply = status
        else:
            fixed = _reply(status, body, content_type, headers)
            reply = lambda request: fixed  # noqa: E731
        with self._lock:
            self._reply = reply

    def reset(self):
        """Back to the default behaviour; forget the received requests."""
        with self._lock:
            self._reply = None
            self.requests.clear()
            self.errors.clear()

    def default_reply(self, request):
        """The service's own answer: the access-control list of a known key."""
        not_found = (404, {"detail": "Not Found"})
        if request.method != "POST" or request.path != ACL_PATH:
            return not_found
        try:
            query = request.json()
        except ValueError:
            return not_found
        if not isinstance(query, dict) or not isinstance(query.get("api_key"), str):
            return not_found
        entry = self.keys.get(query["api_key"])
        if entry is None:
            return 404, {"message": "API key not found"}
        return 200, entry

    def _answer(self, request):
        with self._lock:
            self.requests.append(request)
            reply = self._reply or self.default_reply
        try:
            return _reply(*reply(request))
        except Exception as exc:  # shown to the test through .errors
            with self._lock:
                self.errors.append(exc)
            return 500, repr(exc).encode("utf-8", "replace"), "text/plain", {}


def _make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        # HTTP/1.0: one request per connection, so no body is ever misread
        # as the start of the next request.
        protocol_version = "HTTP/1.0"
        timeout = SOCKET_TIMEOUT

        def _handle(self):
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                self.send_error(400)
                return
            if length < 0 or length > MAX_BODY:
                self.send_error(413)
                return
            body = self.rfile.read(length) if length else b""
            request = Request(self.command, self.path, dict(self.headers.items()), body)
            status, payload, content_type, headers = service._answer(request)
            try:
                self.send_response(status)
                if content_type is not None:
                    self.send_header("Content-Type", content_type)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
            except ConnectionError:
                # The client stopped waiting before the reply: nobody to tell.
                pass

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle

        def log_message(self, format, *args):
            # Quiet: request lines would clutter test output.
            pass

    return Handler


def main(argv=None):
    """Run the service for a bounded time and print its API root."""
    import argparse
    import time

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="how long to serve (default 60)")
    args = parser.parse_args(argv)
    with AuthService() as service:
        print(service.api_root, flush=True)
        time.sleep(max(args.seconds, 0.0))


if __name__ == "__main__":
    main()
