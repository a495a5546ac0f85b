import os
import tty

import pytest

import vexlink


@pytest.fixture(scope="session")
def app():
    # One application per process, as the platform is one per process.
    return vexlink._application()


@pytest.fixture
def pty_pair():
    """A raw pseudo-terminal made here: (the master's descriptor, the slave's
    path), the slave closed so that a port opens it as a device."""
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    path = os.ttyname(slave)
    os.close(slave)
    yield master, path
    os.close(master)
