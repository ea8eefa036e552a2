"""The blocking operator API: ``with corvo.Site(...) as s: s.get(...)``."""

from __future__ import annotations

import concurrent.futures
import functools
import time
from typing import Any, Callable, Iterable, List, Optional, Sequence, Tuple, Union

from . import _corvo, _fetch
from ._core import EventStream, SiteCore, _Peer
from ._errors import CorvoError, NotFoundError, TimeoutError, WrongTypeError
from ._events import Info, PeerInfo

__all__ = ["Site", "Device"]

# Blocking waits are taken in slices so that Ctrl-C reaches the main thread.
_SLICE = 0.25


def wait_future(future: concurrent.futures.Future, timeout: Optional[float], what: Callable[[], Exception]):
    """The result of `future` within `timeout` seconds; on expiry the future
    is cancelled (its waiter removed) and what() is raised."""
    if not future.done() and _corvo.on_loop_thread():
        future.cancel()
        raise CorvoError("a blocking call cannot wait on the library's own thread "
                         "(from a handler): use an async def handler or corvo.aio")
    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        while True:
            # An event count: whatever settles the future after this read
            # moves the generation, so the wait below cannot miss it.
            seen = _corvo.completion_generation()
            if future.done():
                return future.result()
            left = _SLICE if deadline is None else min(_SLICE, deadline - time.monotonic())
            if left <= 0:
                raise what()
            _corvo.wait_completion(seen, left)
    finally:
        future.cancel()


#: Seconds a command without ``wait`` waits for a refusal, as the operator
#: tool does.
LINGER = 0.25


class _NoRefusal(Exception):
    pass


def linger_for_refusal(future: concurrent.futures.Future, linger: float) -> None:
    """None after `linger` seconds, or the refusal that settles `future`
    before."""
    if linger <= 0 or _corvo.on_loop_thread():
        future.cancel()  # no waiting on the library's thread
        return None
    try:
        wait_future(future, linger, _NoRefusal)
    except _NoRefusal:
        pass
    return None


class Site:
    """A client on a site: discovers the programs of the site, reads and
    writes their properties, runs their commands and follows their events.

    Joins at once; ``close()`` (or leaving the ``with`` block) leaves, and
    so does a Site dropped without it once it is garbage. Every method may
    be called from any thread. ``timeout`` is in seconds: waiting
    for the peer's description takes at most that long, and so does waiting
    for the confirmation that follows.

    On a secured site, ``key`` is this client's identity: a key name in the
    key directory or the path of a secret key file, as a program's ``--key``
    takes it; ``keys`` is the directory of trusted identities (``--keys``;
    by default $CORVO_KEY_DIR, else ~/.config/corvo/keys). Without ``name``
    the client then announces its identity's name, which every identity may
    announce. A key that cannot be used raises CorvoError with the reason.

    Across subnets, ``gossip`` names the gossip endpoints (rendezvous points)
    to connect to: a list, or one comma-separated text, of "tcp://HOST:PORT"
    or, for a secured one, "tcp://HOST:PORT@IDENTITY" (``--gossip``);
    ``gossip_bind`` is an endpoint this client binds
    (``--gossip-bind``); ``beacon=False`` sends no UDP beacons
    (``--no-beacon``). Each left at None takes the configuration entry of
    the same name ("gossip", "gossip-bind", "no-beacon") from network.conf
    (and from NAME.conf with a ``name``), else beacons alone. A bad endpoint
    raises ValueError.
    """

    def __init__(self, site: str = "corvo", port: int = 5670, interface: Optional[str] = None,
                 name: Optional[str] = None, key: Optional[str] = None, keys: Optional[str] = None,
                 gossip: Union[str, Sequence[str], None] = None, gossip_bind: Optional[str] = None,
                 beacon: Optional[bool] = None):
        self._core = SiteCore(site, port, interface, name, key, keys, gossip, gossip_bind, beacon)

    @property
    def site(self) -> str:
        """The site's name."""
        return self._core.site

    @property
    def uuid(self) -> str:
        """This node's UUID on the site."""
        return self._core.uuid

    def close(self) -> None:
        """Leaves the site; pending requests fail with CorvoError."""
        self._core.close()

    def __enter__(self) -> "Site":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def peers(self, wait: float = 0.0) -> List[PeerInfo]:
        """The members of the site seen so far, sorted by name, after waiting
        `wait` seconds for discovery."""
        if wait > 0:
            time.sleep(wait)
        return self._core.peers()

    def _described(self, peer: str, timeout: float) -> _Peer:
        known = self._core.described_now(peer)
        if known is not None:
            return known
        future = self._core.described(peer)
        return wait_future(future, timeout, lambda: self._core.not_described_error(peer, timeout))

    def wait_for(self, peer: str, timeout: float = 5.0) -> PeerInfo:
        """Waits until `peer` (name or UUID) has described itself: the newest
        live peer of that name; NotFoundError when two live peers share it."""
        return self._described(peer, timeout).peer_info()

    def info(self, peer: str, timeout: float = 5.0) -> Info:
        """The description of `peer`: properties with current values,
        commands, status names, status."""
        return self._core.snapshot(self._described(peer, timeout))

    def get(self, peer: str, prop: str, timeout: float = 5.0) -> Any:
        """The current value of `peer`'s property `prop` (int, float, str or a
        list of those). NotFoundError for an unknown peer or property."""
        return self._core.value(self._described(peer, timeout), prop)

    def set(self, peer: str, prop: str, value: Any, timeout: float = 5.0) -> Any:
        """Asks `peer` to change `prop` to `value` and waits for the broadcast
        that confirms it; returns the value the peer applied (a daemon's
        handler may apply another one). RefusedError when the property is
        read-only, the value outside its limits or choices, or the peer
        refuses; WrongTypeError / WrongValueError (a TypeError / ValueError)
        for a value that does not fit the type; TimeoutError when no
        confirmation comes within `timeout`."""
        target = self._described(peer, timeout)
        future = self._core.request_change(target, prop, value)
        return wait_future(future, timeout, lambda: TimeoutError(
            "%s did not confirm %s within %g s" % (target.name, prop, timeout)))

    def command(self, peer: str, name: str, *args: Any, wait: Optional[str] = None, timeout: float = 5.0,
                linger: float = LINGER) -> Any:
        """Runs command `name` of `peer` with `args`, checked against the
        declared arguments. With ``wait="prop"`` waits for the next broadcast
        of that property and returns its value. Else nothing confirms a
        command: it returns None after `linger` seconds (0.25 by default, 0
        not to wait) unless the peer refuses it first. A refusal raises
        RefusedError with the peer's reason."""
        target = self._described(peer, timeout)
        future = self._core.send_command(target, name, args, wait)
        if wait is None:
            return linger_for_refusal(future, linger)
        return wait_future(future, timeout, lambda: TimeoutError(
            "no broadcast of %s from %s within %g s after %s" % (wait, target.name, timeout, name)))

    def watch(self, peer: Optional[str] = None, *props: str, peers: Iterable[str] = (),
              callback: Optional[Callable[[Any], Any]] = None, queue_size: Optional[int] = None,
              max_bytes: Optional[int] = None) -> EventStream:
        """Events as they come: an iterable stream, or with `callback` each
        event is handed to it (on the library's thread: it must not block;
        an ``async def`` callback runs on the package's asyncio thread).
        Close the stream to stop.

        ``watch()``: property, status and peer events of every peer;
        ``watch("camera")``: those of one peer (``peers=[...]`` for several);
        ``watch("camera", "expotime", ...)``: only the broadcasts
        (PropertyEvent) of those properties of that peer."""
        return self._core.stream(_peer_names(peer, peers), False, callback, queue_size, props, max_bytes=max_bytes)

    def device(self, peer: str, timeout: float = 5.0) -> "Device":
        """A proxy of `peer` with attribute access: ``cam.expotime`` reads a
        property, ``cam.expotime = 2.0`` sets it (waiting for the
        confirmation), ``cam.expose(wait="filename")`` runs a command.
        `timeout` applies to each of its calls."""
        return Device(self, peer, timeout)

    def alarms(self, timeout: float = 5.0) -> list:
        """The alarms of corvo-alarmd that are not normal (see corvo.alarms)."""
        from .alarms import alarms
        return alarms(self, timeout)

    def alarm_events(self, queue_size: Optional[int] = None):
        """Each change of an alarm's state, as corvo.alarms.Alarm objects."""
        from .alarms import AlarmEvents
        return AlarmEvents(self, queue_size=queue_size)

    def logs(self, *peers: str, callback: Optional[Callable[[Any], Any]] = None,
             queue_size: Optional[int] = None, max_bytes: Optional[int] = None) -> EventStream:
        """Log records of `peers` (all when none given), as ``watch``."""
        return self._core.stream(peers, True, callback, queue_size, max_bytes=max_bytes)

    def images(self, *cameras: str, callback: Optional[Callable[[Any], Any]] = None,
               queue_size: Optional[int] = None, max_bytes: Optional[int] = None) -> EventStream:
        """The cameras' announcements of each saved image (ImageReady: name,
        size, shape, pixel type, SHA-1, exposure start and length), of
        `cameras` (all when none given), as ``watch``: iterate, or give a
        callback. To keep each one: ``for ready in s.images("camera"):
        s.fetch_image(ready.peer, ready.name, "frames/")``."""
        return self._core.stream(_peer_names(None, cameras), False, callback, queue_size,
                                 images=True, max_bytes=max_bytes)

    def fetch_image(self, camera: str, name: str = "latest", path=None, *, as_array: bool = False,
                    timeout: float = 30.0, max_bytes: int = _fetch.DEFAULT_MAX_BYTES, compress: bool = False):
        """Fetches the image `name` (below the camera's image root, or
        "latest") from `camera` over the site; the bytes are checked against
        the camera's SHA-1.

        Without `path` it returns the FITS file's bytes. With `path` (a
        file, or a directory, where the file is named as ``corvo fetch``
        names it: the base name of the name asked for, or of the camera's for
        "latest", leading dots as '_', and the first free ``NAME_N.EXT`` instead of
        replacing a file there) the image goes to a hidden ``.NAME.part`` file
        there, which becomes the file only once the checksum matched; the
        written path is returned. A fetch of a named image that broke off
        resumes from its part file. With ``as_array=True`` it returns
        ``(data, header)``: the image as a numpy array and its header as an
        astropy.io.fits.Header (needs python3-astropy). An image larger than
        `max_bytes` (1 GiB by default; None: no bound, with a path only) fails
        before a byte of it is kept. ``compress=True`` asks the camera for
        zstd-compressed chunks (lossless; it sends a chunk raw when that is
        not smaller): less to carry over a slow link, more work at both ends.

        RefusedError when the camera refuses (no such image, a name outside
        its root, a link, not a regular file, too many fetches);
        NotFoundError when there is no such camera; TimeoutError when no
        bytes come for `timeout` seconds (the part file stays for a resume);
        ImageError on a checksum mismatch (the part file is removed), a
        broken transfer, an image above `max_bytes` or a file that cannot be
        written."""
        _fetch.check_request(name, timeout)
        target = self._described(camera, timeout)
        mode, where = (_fetch.MODE_MEMORY, "") if path is None else (_fetch.MODE_FILE, _fetch.target_path(path))
        transfer, future = self._core.fetch(target, name, mode, where, timeout,
                                            _fetch.size_bound(max_bytes, path is None), compress)
        try:
            event = wait_future(future, None, lambda: CorvoError("unreachable"))
        except BaseException:
            self._core.cancel_fetch(transfer)
            raise
        return _fetch.result_of(event, target.name, name, as_array)

    def image_stream(self, camera: str, name: str = "latest", timeout: float = 30.0,
                     compress: bool = False) -> _fetch.ImageStream:
        """The bytes of image `name` of `camera` as they come, for a reader
        that handles them on the way (see ImageStream): ``for chunk in
        s.image_stream("camera"): ...``. The iteration raises at its end if
        the checksum does not match; errors and `compress` as fetch_image."""
        _fetch.check_request(name, timeout)
        target = self._described(camera, timeout)
        stream = _fetch.ImageStream(self._core, target.name, name)
        stream._start(target, timeout, compress)
        return stream


def _peer_names(peer: Optional[str], peers: Iterable[str]) -> Tuple[str, ...]:
    names = tuple(peers)
    if peer is not None:
        names = (peer,) + names
    for name in names:
        if not isinstance(name, str):
            raise WrongTypeError("a peer's name or UUID, not %r" % (name,))
    return names


class Device:
    """A peer seen as an object (see Site.device). Its own attributes
    (``peer``, ``info()``, ``get()``, ``set()``, ``command()``, ``watch()``)
    come first; any other name is the peer's property, else its command.
    ``dev["name"]`` always reads a property, ``dev["name"] = v`` sets it."""

    def __init__(self, site: Site, peer: str, timeout: float):
        object.__setattr__(self, "_site", site)
        object.__setattr__(self, "peer", peer)
        object.__setattr__(self, "_timeout", timeout)

    def info(self) -> Info:
        """The peer's description, with current values."""
        return self._site.info(self.peer, self._timeout)

    def get(self, prop: str) -> Any:
        """The current value of property `prop`."""
        return self._site.get(self.peer, prop, self._timeout)

    def set(self, prop: str, value: Any) -> Any:
        """Sets property `prop`; returns the value the peer applied."""
        return self._site.set(self.peer, prop, value, self._timeout)

    def command(self, name: str, *args: Any, wait: Optional[str] = None, linger: float = LINGER) -> Any:
        """Runs command `name`, as Site.command."""
        return self._site.command(self.peer, name, *args, wait=wait, timeout=self._timeout, linger=linger)

    def watch(self, *props: str, callback: Optional[Callable[[Any], Any]] = None,
              queue_size: Optional[int] = None, max_bytes: Optional[int] = None) -> EventStream:
        """The peer's events, or only the broadcasts of `props`, as Site.watch."""
        return self._site.watch(self.peer, *props, callback=callback, queue_size=queue_size, max_bytes=max_bytes)

    def fetch_image(self, name: str = "latest", path=None, *, as_array: bool = False):
        """An image of this camera, as Site.fetch_image."""
        return self._site.fetch_image(self.peer, name, path, as_array=as_array, timeout=self._timeout)

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        described = self._site._described(self.peer, self._timeout)
        if name in described.properties:
            return self._site._core.value(described, name)
        if name in described.commands:
            return functools.partial(self.command, name)
        raise AttributeError("%s has no property or command '%s'" % (self.peer, name))

    def __setattr__(self, name: str, value: Any) -> None:
        if name.startswith("_") or name == "peer" or name in type(self).__dict__:
            raise AttributeError("%s is the proxy's own attribute: use dev[%r] = value" % (name, name))
        self.set(name, value)

    def __getitem__(self, prop: str) -> Any:
        return self.get(prop)

    def __setitem__(self, prop: str, value: Any) -> None:
        self.set(prop, value)

    def __dir__(self):
        names = set(type(self).__dict__) | {"peer"}
        try:
            described = self._site._core.described_now(self.peer)
        except NotFoundError:  # a name two peers share
            described = None
        if described is not None:
            names |= set(described.properties) | set(described.commands)
        return sorted(n for n in names if not n.startswith("_"))

    def __repr__(self) -> str:
        return "<corvo device %s>" % self.peer
