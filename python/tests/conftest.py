import fcntl
import os
import struct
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


@pytest.fixture
def line_rate():
    """The (input, output) rates the kernel holds for a tty path (termios2)."""
    def rates(path):
        # struct termios2: four flags, c_line, 19 control characters, then the
        # input and output rates.
        TCGETS2 = 0x802C542A
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        try:
            raw = fcntl.ioctl(fd, TCGETS2, bytes(44))
        finally:
            os.close(fd)
        return struct.unpack_from("II", raw, 36)
    return rates
