"""What the stand-in services share: a threaded HTTP server that can be started and stopped."""

from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


class JSONHandler(BaseHTTPRequestHandler):
    """Request handler with JSON answers; the owning service is ``self.server.service``."""

    protocol_version = "HTTP/1.1"
    server_version = "montavo-standin"
    # A client that stops talking must not hold a thread forever.
    timeout = 30

    def parse_request(self) -> bool:
        # Called once for each request line read, so malformed requests count too.
        self.server.service._count_request()
        return super().parse_request()

    def send_json(self, status: int, payload: Any) -> None:
        self.send_body(status, "application/json", json.dumps(payload).encode("utf-8"))

    def send_body(self, status: int, content_type: str, body: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        if self.server.service.verbose:
            super().log_message(format, *args)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Room for a burst of connections while the handler threads start.
    request_queue_size = 256


class Service:
    """Base of a stand-in service: ``start()``, ``stop()``, ``origin``, usable as a context.

    ``requests_received`` counts the HTTP requests the service has read since it was made or
    since ``reset_requests()``, so a test can tell that no request reached it."""

    handler: type[JSONHandler] = JSONHandler

    def __init__(self, host: str = "127.0.0.1", port: int = 0, verbose: bool = False) -> None:
        self.host = host
        self.port = port
        self.verbose = verbose
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        self._requests = 0
        self._requests_lock = threading.Lock()

    def _count_request(self) -> None:
        with self._requests_lock:
            self._requests += 1

    @property
    def requests_received(self) -> int:
        with self._requests_lock:
            return self._requests

    def reset_requests(self) -> int:
        """Sets the count back to zero; returns what it was."""
        with self._requests_lock:
            count, self._requests = self._requests, 0
            return count

    @property
    def origin(self) -> str:
        if self._server is None:
            raise RuntimeError("the service is not running")
        host, port = self._server.server_address[:2]
        if ":" in host:
            host = f"[{host}]"
        return f"http://{host}:{port}"

    def start(self) -> Service:
        if self._server is not None:
            return self
        server = _Server((self.host, self.port), self.handler)
        server.service = self  # type: ignore[attr-defined]
        self._server = server
        self._thread = threading.Thread(
            target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        server, self._server = self._server, None
        if server is None:
            return
        server.shutdown()
        server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> Service:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def serve_until_interrupted(self, name: str) -> None:
        """Runs the service in the foreground until Ctrl-C, for ``python -m``."""
        self.start()
        print(f"{name} service at {self.origin}", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
        finally:
            self.stop()
