"""Where a fetch may connect. A name's every address is checked before any connection, and the
connection is made to a checked address, so a name that resolves again elsewhere (DNS
rebinding) gains nothing; a redirect opens a new connection, checked the same way."""

from __future__ import annotations

import ipaddress
import socket
from typing import Any

from .errors import DownloadError

PRIVATE = "the URL leads to a loopback, private or link-local address, which is not fetched here"


class PrivateTarget(DownloadError):
    """A URL (or a redirect) that leads to an address the fetch may not reach."""

    def __init__(self, message: str = PRIVATE) -> None:
        super().__init__(message)


def is_public_address(address: str) -> bool:
    ip = ipaddress.ip_address(address.split("%", 1)[0])
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip.is_global and not ip.is_multicast


def public_addresses(host: str, port: int) -> list:
    """``getaddrinfo``'s answer for a host, refused unless every address is public."""
    try:
        found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except (OSError, UnicodeError) as exc:
        raise DownloadError(f"cannot fetch the video: the host {host!r} cannot be found") from exc
    if not found or not all(is_public_address(info[4][0]) for info in found):
        raise PrivateTarget
    return found


def connect_public(address: tuple[str, int], timeout: Any = None, source: Any = None,
                   options: Any = ()) -> socket.socket:  # fmt: skip
    """A socket connected to one of the host's addresses, each of them public."""
    last: OSError | None = None
    for family, kind, proto, _, sockaddr in public_addresses(*address):
        sock = socket.socket(family, kind, proto)
        try:
            for opt in options or ():
                sock.setsockopt(*opt)
            if timeout is not None and timeout is not socket._GLOBAL_DEFAULT_TIMEOUT:  # type: ignore[attr-defined]
                sock.settimeout(timeout)
            if source:
                sock.bind(source)
            sock.connect(sockaddr)
        except OSError as exc:
            sock.close()
            last = exc
            continue
        return sock
    raise last or OSError("no address to connect to")


def public_session() -> Any:
    """A ``requests`` session whose every connection, redirects' included, goes only to public
    addresses; proxies from the environment are not used, since the check must see the real
    peer."""
    import requests
    from requests.adapters import HTTPAdapter
    from urllib3.connection import HTTPConnection, HTTPSConnection
    from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool

    class Plain(HTTPConnection):
        def _new_conn(self) -> socket.socket:
            return connect_public((self._dns_host, self.port), self.timeout, self.source_address,
                                  self.socket_options)  # fmt: skip

    class Secure(HTTPSConnection):
        def _new_conn(self) -> socket.socket:
            return connect_public((self._dns_host, self.port), self.timeout, self.source_address,
                                  self.socket_options)  # fmt: skip

    class PlainPool(HTTPConnectionPool):
        ConnectionCls = Plain

    class SecurePool(HTTPSConnectionPool):
        ConnectionCls = Secure

    class Adapter(HTTPAdapter):
        def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
            super().init_poolmanager(*args, **kwargs)
            self.poolmanager.pool_classes_by_scheme = {"http": PlainPool, "https": SecurePool}

    session = requests.Session()
    session.trust_env = False
    session.mount("http://", Adapter())
    session.mount("https://", Adapter())
    return session
