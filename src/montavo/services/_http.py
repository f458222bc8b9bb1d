"""What the stand-in services share: a Starlette application served by uvicorn in a background
thread, with the checks every request passes first.

Every request must name this service in its ``Host`` header (so a web page cannot reach it by
DNS rebinding) and, when the service has a secret, start its path with ``/<secret>``: the secret
is part of ``origin``, so a caller that joins its paths onto ``origin`` never sees it. A
connection gets ``request_timeout`` seconds to send a whole request; at most ``max_connections``
are open at once, and at most ``max_client_connections`` of them from one address. Every
refusal is a JSON answer.
"""

from __future__ import annotations

import contextlib
import copy
import ipaddress
import json
import re
import secrets
import signal
import socket
import sys
import threading
from collections.abc import Iterator, Sequence
from http import HTTPStatus
from typing import Any

import h11
import uvicorn
from starlette.applications import Starlette
from starlette.datastructures import Headers
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import BaseRoute
from uvicorn.protocols.http.h11_impl import H11Protocol

# How long stop() lets requests under way finish before they are cancelled.
GRACE = 2.0


def json_body(payload: Any) -> bytes:
    # ASCII escapes, so a lone surrogate in a message cannot break the answer.
    return json.dumps(payload).encode("ascii")


def json_response(status: int, payload: Any, headers: dict[str, str] | None = None) -> Response:
    return Response(json_body(payload), status, headers, media_type="application/json")


class BodyRefused(Exception):
    """A request body refused; ``status`` is the HTTP status to answer with."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


async def json_request_body(request: Request, limit: int, *, need_length: bool = False) -> bytes:
    """The body of a JSON request (which a web page's form cannot send), refused as soon as its
    Content-Length or the bytes that arrived pass ``limit``, so a large body is never held
    whole. ``need_length``: a body must say its length or be chunked."""
    ctype = request.headers.get("content-type", "")
    if ctype.split(";", 1)[0].strip().lower() != "application/json":
        raise BodyRefused(415, "the body must be sent as application/json")
    length = request.headers.get("content-length")
    if need_length and length is None and "transfer-encoding" not in request.headers:
        raise BodyRefused(411, "a Content-Length is required")
    if length is not None and (not length.isdigit() or int(length) > limit):
        raise BodyRefused(413, f"the body is larger than {limit} bytes")
    chunks, size = [], 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > limit:
            raise BodyRefused(413, f"the body is larger than {limit} bytes")
        chunks.append(chunk)
    return b"".join(chunks)


# Deeper than any body a client of ours sends, far shallower than a reader's recursion.
MAX_JSON_DEPTH = 32
_STRING = re.compile(r'"(?:[^"\\]|\\.)*"', re.S)
_BRACKET = re.compile(r"[\[\]{}]")


class NotJSON(ValueError):
    """A body refused before it is parsed, with a message meant for the client."""


def load_json(body: bytes, max_depth: int = MAX_JSON_DEPTH) -> Any:
    """A request body's JSON; ``ValueError`` when it is not JSON, ``NotJSON`` when it is not
    UTF-8 or nests deeper than ``max_depth``, found before any reader recurses into it."""
    # Scanned as the text the reader will see: in bytes of another encoding, a character's
    # second byte can pass for a backslash and hide the brackets after it.
    try:
        text = body.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise NotJSON("the body is not UTF-8 text") from None
    if "\0" in text:  # UTF-16 or UTF-32 of ASCII: valid UTF-8, but no JSON holds a NUL
        raise NotJSON("the body is not UTF-8 text")
    depth = 0
    for bracket in _BRACKET.findall(_STRING.sub("", text)):
        depth += 1 if bracket in "[{" else -1
        if depth > max_depth:
            raise NotJSON(f"the body nests deeper than {max_depth} levels")
    return json.loads(text)


def is_loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host.lower().rstrip(".") == "localhost"


def is_wildcard(host: str) -> bool:
    return host in ("", "0.0.0.0", "::")


def _raw_answer(status: int, body: bytes, server: str) -> bytes:
    """A whole HTTP answer that closes the connection, for the protocol's own refusals."""
    phrase = HTTPStatus(status).phrase
    head = (
        f"HTTP/1.1 {status} {phrase}\r\nserver: {server}\r\ncontent-type: application/json\r\n"
        f"content-length: {len(body)}\r\nconnection: close\r\n\r\n"
    )
    return head.encode("ascii") + body


class _Protocol(H11Protocol):
    """uvicorn's h11 protocol with a cap on connections, a deadline for each request and JSON
    refusals. ``service`` is set on a subclass made for each service."""

    service: Service

    def connection_made(self, transport: Any) -> None:  # type: ignore[override]
        self._deadline: Any = None
        peer = transport.get_extra_info("peername")
        self.peer = peer[0] if isinstance(peer, tuple) else None
        open_now = self.server_state.connections
        # One client (an address) may hold only a share, so it cannot turn everyone away.
        theirs = sum(1 for c in open_now if getattr(c, "peer", None) == self.peer)
        self._refused = (
            len(open_now) >= self.service.max_connections
            or theirs >= self.service.max_client_connections
        )
        if self._refused:
            self.transport = transport
            body = json_body(self.service.error_body("the service is busy, try again later"))
            transport.write(_raw_answer(503, body, self.service.server_name))
            transport.close()
            return
        super().connection_made(transport)
        self._watch()

    def data_received(self, data: bytes) -> None:
        if self._refused:
            return
        super().data_received(data)
        self._watch()

    def on_response_complete(self) -> None:
        super().on_response_complete()
        self._watch()

    def connection_lost(self, exc: Exception | None) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None
        super().connection_lost(exc)

    def send_400_response(self, msg: str) -> None:
        self.service._count_request()
        body = json_body(self.service.error_body("the request is not valid HTTP"))
        self.transport.write(_raw_answer(400, body, self.service.server_name))
        self.transport.close()

    def _watch(self) -> None:
        """Arms the deadline while the client owes us a request or the rest of one."""
        waiting = self.conn.their_state in (h11.IDLE, h11.SEND_BODY)
        if waiting and not self.transport.is_closing():
            if self._deadline is None:
                self._deadline = self.loop.call_later(self.service.request_timeout, self._late)
        elif self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _late(self) -> None:
        self._deadline = None
        if self.transport.is_closing():
            return
        cycle = self.cycle
        answering = cycle is not None and cycle.response_started and not cycle.response_complete
        answered = cycle is not None and cycle.response_complete
        if answering or (answered and self.conn.their_state is h11.SEND_BODY):
            self.transport.close()
            return
        if cycle is not None and not cycle.response_started:
            # The application stops waiting for the body and its answer is dropped.
            cycle.disconnected = True
            cycle.message_event.set()
        body = json_body(self.service.error_body("the request took too long to arrive"))
        self.transport.write(_raw_answer(408, body, self.service.server_name))
        self.transport.close()


class _Server(uvicorn.Server):
    """A uvicorn server for a background thread: signals stay with the program that owns them."""

    @contextlib.contextmanager
    def capture_signals(self) -> Iterator[None]:
        yield

    def install_signal_handlers(self) -> None:  # older uvicorn
        pass


class _Guard:
    """The checks before any route: counting, the Host header, framing, the secret prefix."""

    def __init__(self, service: Service, app: Any) -> None:
        self.service = service
        self.app = app

    async def __call__(self, scope: dict, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        service = self.service
        service._count_request()
        headers = Headers(scope=scope)
        hosts = headers.getlist("host")
        if len(hosts) > 1 or (hosts and not service.host_allowed(hosts[0])):
            await self._refuse(
                scope, receive, send, 400, "the Host header does not name this service"
            )
            return
        if "transfer-encoding" in headers and "content-length" in headers:
            await self._refuse(
                scope, receive, send, 400, "Content-Length and Transfer-Encoding together"
            )
            return
        if service.secret:
            path = scope["path"]
            first = path[1:].split("/", 1)[0] if path.startswith("/") else ""
            if not secrets.compare_digest(first.encode(), service.secret.encode()):
                await self._refuse(scope, receive, send, 404, "not found", close=False)
                return
            scope = dict(scope, root_path=scope.get("root_path", "") + "/" + service.secret)
        await self.app(scope, receive, send)

    async def _refuse(
        self, scope: dict, receive: Any, send: Any, status: int, message: str, close: bool = True
    ) -> None:
        headers = {"connection": "close"} if close else None
        response = json_response(status, self.service.error_body(message), headers)
        await response(scope, receive, send)


class Service:
    """Base of a stand-in service: ``start()``, ``stop()``, ``origin``, usable as a context.

    ``secret``: True (the default) makes a fresh random one, a string is used as given, False
    or None means none. ``requests_received`` counts the HTTP requests the service has read
    since it was made or since ``reset_requests()``, so a test can tell that no request reached
    it."""

    server_name = "montavo-standin"

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        verbose: bool = False,
        *,
        secret: bool | str | None = True,
        request_timeout: float = 30.0,
        max_connections: int = 256,
        max_client_connections: int | None = None,
    ) -> None:
        self.host = host
        self.port = port
        self.verbose = verbose
        if secret is True:
            secret = secrets.token_urlsafe(24)
        elif isinstance(secret, str) and (not secret or not secret.isascii() or "/" in secret):
            raise ValueError("the secret must be non-empty ASCII without '/'")
        self.secret: str | None = secret or None
        if request_timeout <= 0 or max_connections < 1:
            raise ValueError("request_timeout must be positive and max_connections at least 1")
        self.request_timeout = request_timeout
        self.max_connections = max_connections
        # A quarter of them by default: far more than a page or a script opens at once.
        self.max_client_connections = max_client_connections or max(1, max_connections // 4)
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        self._bound: tuple[str, int] | None = None
        self._names: frozenset[str] = frozenset()
        self._requests = 0
        self._requests_lock = threading.Lock()

    # What a subclass gives

    def routes(self) -> Sequence[BaseRoute]:
        raise NotImplementedError

    def error_body(self, message: str) -> dict:
        return {"error": message}

    # Requests received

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

    # Addresses

    @property
    def listens_on_loopback(self) -> bool:
        return is_loopback(self._bound[0] if self._bound else self.host)

    @property
    def public_host(self) -> str:
        """The host name links carry: the address listened on, or this machine's name when
        that is every address."""
        if self._bound is None:
            raise RuntimeError("the service is not running")
        address = self._bound[0]
        if is_wildcard(address):
            return socket.gethostname()
        return f"[{address}]" if ":" in address else address

    @property
    def origin(self) -> str:
        """The base URL the service's paths are joined onto, with the secret if it has one."""
        if self._bound is None:
            raise RuntimeError("the service is not running")
        base = f"http://{self.public_host}:{self._bound[1]}"
        return f"{base}/{self.secret}" if self.secret else base

    def host_allowed(self, value: str) -> bool:
        """Whether a Host header names this service: an address it listens on or a name of
        this machine, with its port."""
        assert self._bound is not None
        address, port = self._bound
        value = value.strip().lower()
        if value.startswith("["):
            name, closed, rest = value[1:].partition("]")
            if not closed or (rest and not rest.startswith(":")):
                return False
            given = rest[1:]
        elif value.count(":") > 1:
            return False
        else:
            name, _, given = value.partition(":")
        if given != str(port) and (given or port != 80):  # no port given means 80
            return False
        name = name.rstrip(".")
        try:
            literal = ipaddress.ip_address(name)
        except ValueError:
            return name in self._names
        # No page can make a browser send an address literal by DNS rebinding.
        return is_wildcard(address) or literal == ipaddress.ip_address(address)

    def _host_names(self, address: str) -> frozenset[str]:
        names = set()
        if not is_loopback(address):
            names.update({socket.gethostname().lower(), socket.getfqdn().lower()})
        if is_loopback(address) or is_wildcard(address):
            names.add("localhost")
        if self.host and not is_wildcard(self.host):
            try:
                ipaddress.ip_address(self.host)
            except ValueError:
                names.add(self.host.lower().rstrip("."))
        return frozenset(names)

    # Running

    def _app(self) -> Any:
        async def http_error(request: Request, exc: Exception) -> Response:
            assert isinstance(exc, HTTPException)
            message = {404: "not found", 405: "method not allowed"}.get(exc.status_code)
            return json_response(
                exc.status_code, self.error_body(message or str(exc.detail)), exc.headers
            )

        async def too_deep(request: Request, exc: Exception) -> Response:
            # Input nested past a reader's limit: refused as unreadable, no fault of the service.
            return json_response(400, self.error_body("the request nests too deeply to be read"))

        async def server_error(request: Request, exc: Exception) -> Response:
            # uvicorn logs the exception itself.
            return json_response(500, self.error_body("internal error"))

        app = Starlette(
            routes=list(self.routes()),
            exception_handlers={
                HTTPException: http_error,
                RecursionError: too_deep,
                Exception: server_error,
            },
        )
        return _Guard(self, app)

    def _listen(self) -> socket.socket:
        family, kind, proto, _, address = socket.getaddrinfo(
            self.host or None, self.port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
        )[0]
        sock = socket.socket(family, kind, proto)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(address)
            sock.listen(1024)
        except BaseException:
            sock.close()
            raise
        sock.setblocking(False)
        return sock

    def start(self) -> Service:
        if self._server is not None:
            return self
        sock = self._listen()
        bound = sock.getsockname()[:2]
        self._bound = (bound[0], bound[1])
        self._names = self._host_names(bound[0])
        protocol = type("Protocol", (_Protocol,), {"service": self})
        quiet = not self.verbose
        config = uvicorn.Config(
            self._app(),
            http=protocol,
            ws="none",
            lifespan="off",
            loop="asyncio",
            interface="asgi3",
            log_config=None if quiet else copy.deepcopy(uvicorn.config.LOGGING_CONFIG),
            log_level="error" if quiet else "info",
            access_log=not quiet,
            proxy_headers=False,
            server_header=False,
            headers=[("server", self.server_name)],
            timeout_keep_alive=5,
            timeout_graceful_shutdown=int(GRACE),
            backlog=1024,
        )
        server = _Server(config)
        thread = threading.Thread(
            target=server.run,
            kwargs={"sockets": [sock]},
            name=f"uvicorn {self.server_name}",
            daemon=True,
        )
        self._server, self._thread = server, thread
        thread.start()
        # The socket listens already; this only makes a failed start show here.
        for _ in range(200):
            if server.started or not thread.is_alive():
                break
            thread.join(0.05)
        if not server.started:
            self._stop_server()
            sock.close()
            raise RuntimeError(f"{self.server_name} did not start")
        return self

    def _stop_server(self) -> None:
        server, thread = self._server, self._thread
        self._server = self._thread = None
        if server is None or thread is None:
            return
        server.should_exit = True
        thread.join(GRACE + 3)
        if thread.is_alive():
            server.force_exit = True
            thread.join(5)
        self._bound = None  # so a stopped service gives no address that leads nowhere

    def stop(self) -> None:
        self._stop_server()

    def __enter__(self) -> Service:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def serve_until_interrupted(self, name: str) -> None:
        """Runs the service in the foreground until Ctrl-C or SIGTERM, for ``python -m``."""
        with until_terminated():
            self.start()
            try:
                warn_if_exposed(self)
                print(f"{name} service at {self.origin}", flush=True)
                threading.Event().wait()
            except KeyboardInterrupt:
                pass
            finally:
                self.stop()


def warn_if_exposed(service: Service, consequence: str = "") -> None:
    if not service.listens_on_loopback:
        print(
            f"warning: the {service.server_name} service listens on {service.host}, where other "
            f"machines can reach it; it has no login{consequence}",
            file=sys.stderr,
            flush=True,
        )


def _terminated(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


@contextlib.contextmanager
def until_terminated() -> Iterator[None]:
    """SIGTERM ends the program as Ctrl-C does, so its cleanup runs."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
