"""Every error the package raises derives from CorvoError; those of a
built-in kind (timeouts, bad types and values) are also the built-in ones.
A refusal made by the client before asking names the peer."""

import subprocess
import sys

import pytest

import corvo
from conftest import net_options

T = 30.0


@pytest.fixture
def pyd(children, site_args):
    return children.python("pydaemon.py", *net_options(site_args))


def test_a_node_that_cannot_start(site_args):
    with pytest.raises(corvo.CorvoError, match="nosuch0"):
        corvo.Site(**dict(site_args, interface="nosuch0"))


@pytest.mark.asyncio
async def test_an_asyncio_node_that_cannot_start(site_args):
    with pytest.raises(corvo.CorvoError, match="nosuch0"):
        async with corvo.aio.Site(**dict(site_args, interface="nosuch0")):
            pass


def test_calls_on_a_closed_site(site_args):
    s = corvo.Site(**site_args)
    node = s._core._node
    s.close()
    with pytest.raises(corvo.CorvoError):
        node.command("0" * 32, ["x"])
    with pytest.raises(corvo.CorvoError):
        s.get("pyd", "count")


def test_calls_after_the_library_thread_ended(site_args):
    # As from a handler that outlives the interpreter's shutdown.
    script = ("import corvo, corvo._corvo as c\n"
              "s = corvo.Site(site=%r, port=%d, interface='lo')\n"
              "c.shutdown()\n"
              "try:\n"
              "    s._core._node.command('0' * 32, ['x'])\n"
              "except corvo.CorvoError as e:\n"
              "    print('CorvoError', e)\n" % (site_args["site"], site_args["port"]))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("CorvoError"), (r.stdout, r.stderr)


def test_client_errors_are_corvo_errors(pyd, site_args):
    with corvo.Site(**site_args) as s:
        s.wait_for("pyd", timeout=T)
        with pytest.raises(corvo.NotFoundError):
            s.get("nobody", "count", timeout=0.5)
        with pytest.raises(corvo.CorvoError) as timeout:
            s.command("pyd", "add", 1, wait="ticks", timeout=0.3)
        assert isinstance(timeout.value, TimeoutError)
        with pytest.raises(corvo.CorvoError) as wrong_type:
            s.set("pyd", "count", "three")
        assert isinstance(wrong_type.value, TypeError)
        with pytest.raises(corvo.CorvoError) as wrong_value:
            s.set("pyd", "gain", float("nan"))
        assert isinstance(wrong_value.value, ValueError)
        with pytest.raises(corvo.CorvoError) as wrong_arg:
            s.command("pyd", "add", "x1")
        assert isinstance(wrong_arg.value, ValueError)
        with s.watch("pyd") as stream:
            with pytest.raises(corvo.CorvoError) as no_event:
                stream.get(0.01)
            assert isinstance(no_event.value, TimeoutError)


def test_a_client_side_refusal_names_the_peer(pyd, site_args):
    with corvo.Site(**site_args) as s:
        s.wait_for("pyd", timeout=T)
        with pytest.raises(corvo.RefusedError) as refused:
            s.set("pyd", "count", 101)
        assert "pyd" in str(refused.value) and "count" in str(refused.value)
        assert refused.value.reason == "outside the limits [0, 100]"
        with pytest.raises(corvo.RefusedError) as refused:
            s.set("pyd", "mode", "MAYBE")
        assert "pyd" in str(refused.value)
        with pytest.raises(corvo.RefusedError, match="pyd"):
            s.set("pyd", "names", ["x"])


def test_text_utf8_cannot_carry_is_refused_and_a_request_not_sent_leaves_no_waiter(pyd, site_args):
    with corvo.Site(**site_args) as s:
        s.wait_for("pyd", timeout=T)
        core = s._core
        # A lone surrogate (as in a name decoded with surrogateescape) cannot go out as UTF-8.
        with pytest.raises(corvo.WrongValueError, match="UTF-8"):
            s.set("pyd", "picky", "bad\ud800", timeout=T)
        with pytest.raises(corvo.WrongValueError, match="UTF-8"):
            s.command("pyd", "configure", 1.0, "bad\udc80", True)
        # A request the node fails to send takes its waiter with it.
        node = core._node

        class Failing:
            def __getattr__(self, name):
                return getattr(node, name)

            def change(self, *args):
                raise corvo.CorvoError("not sent")

            command = change

        core._node = Failing()
        try:
            with pytest.raises(corvo.CorvoError, match="not sent"):
                s.set("pyd", "picky", "yes", timeout=T)
            with pytest.raises(corvo.CorvoError, match="not sent"):
                s.command("pyd", "guarded", 7, linger=T)
        finally:
            core._node = node
        assert core.pending_requests() == 0
        # The daemon's answers go to the requests that were sent.
        with pytest.raises(corvo.RefusedError, match="no is not welcome"):
            s.set("pyd", "picky", "no", timeout=T)
        with pytest.raises(corvo.RefusedError, match="wrong code 7"):
            s.command("pyd", "guarded", 7, linger=T)
        assert core.pending_requests() == 0


def test_discovery_arguments_that_cannot_work(site_args):
    # Refused before any node starts: nothing could be found, or an endpoint
    # is not one.
    with pytest.raises(ValueError, match="gossip"):
        corvo.Site(**dict(site_args, beacon=False))
    with pytest.raises(ValueError, match="port"):
        corvo.Site(**dict(site_args, gossip="tcp://127.0.0.1"))
    with pytest.raises(ValueError, match="binds"):
        corvo.Site(**dict(site_args, gossip_bind="tcp://somehost:5671"))
    with pytest.raises(ValueError, match="at most 16"):
        corvo.Site(**dict(site_args, gossip=["tcp://127.0.0.1:%d" % (6000 + i) for i in range(17)]))
    # A secured rendezvous point named by an identity that is not trusted
    # (here: no key at all) would leave the client blind.
    with pytest.raises(ValueError, match="no trusted identity"):
        corvo.Site(**dict(site_args, gossip="tcp://127.0.0.1:5671@nobody"))
