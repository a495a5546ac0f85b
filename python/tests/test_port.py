"""Port as a pyserial user meets it, on real pseudo-terminals."""
import array
import io
import os
import select
import socket
import subprocess
import sys
import textwrap
import termios
import threading
import time
import tty

import pytest
import serial

import vexlink


def read_exactly(fd, size, into, seconds=20.0, after=0.3):
    """Reads the far end until `size` bytes came (or the time ran out), then
    for `after` seconds more, so that a byte too many shows."""
    deadline = time.monotonic() + seconds
    while len(into) < size and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            into += os.read(fd, 65536)
    while select.select([fd], [], [], after)[0]:
        into += os.read(fd, 65536)


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.01)


class Modem:
    """A far end on the pty's master that answers commands ending in CR."""

    ANSWERS = {b"AT": b"AT\r\r\nOK\r\n", b"ATI": b"vexmodem 1.0\r\nOK\r\n",
               b"NOISE": b"garbage-garbage"}

    def __init__(self, fd):
        self.fd = fd
        self.heard = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        pending = b""
        while not self.stop.is_set():
            if not select.select([self.fd], [], [], 0.05)[0]:
                continue
            try:
                pending += os.read(self.fd, 4096)
            except OSError:  # no slave open yet, or again
                time.sleep(0.01)
                continue
            while b"\r" in pending:
                command, _, pending = pending.partition(b"\r")
                self.heard.append(command)
                os.write(self.fd, self.ANSWERS.get(command, b"ERROR\r\n"))

    def close(self):
        self.stop.set()
        self.thread.join()


def modem_script(serial, path):
    """A script as written for pyserial: only `serial` changes."""
    seen = []
    port = serial.Serial(path, 115200, timeout=10)
    seen.append(port.is_open)
    port.write(b"NOISE\r")
    seen.append(port.read(7))
    while port.in_waiting < 8:
        time.sleep(0.01)
    port.reset_input_buffer()
    port.write(b"AT\r")
    seen.append(port.read_until(b"OK\r\n"))
    port.write(b"ATI\r")
    seen.append(port.read_until(b"\n", 4))
    seen.append(port.readline())
    port.timeout = 0.3
    seen.append(port.readlines())
    seen.append(port.read(10))
    port.close()
    seen.append(port.is_open)
    try:
        port.write(b"AT\r")
    except serial.SerialException as error:
        seen.append(isinstance(error, OSError))
    return seen


@pytest.mark.parametrize("module", [vexlink, serial], ids=["vexlink", "pyserial"])
def test_a_pyserial_script_runs_unchanged(pty_pair, module):
    master, path = pty_pair
    modem = Modem(master)
    try:
        seen = modem_script(module, path)
    finally:
        modem.close()
    assert seen == [True, b"garbage", b"AT\r\r\nOK\r\n", b"vexm", b"odem 1.0\r\n",
                    [b"OK\r\n"], b"", False, True]
    assert modem.heard == [b"NOISE", b"AT", b"ATI"]


@pytest.fixture
def far_port():
    """A Port on a pty of its own and the far end's descriptor, raw."""
    port = vexlink.Port("pty", 115200)
    far = os.open(port.far_end, os.O_RDWR | os.O_NOCTTY)
    attrs = termios.tcgetattr(far)
    attrs[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(far, termios.TCSANOW, attrs)
    yield port, far
    port.close()
    os.close(far)


# (port timeout, bytes there before the read, size, first read, least and most seconds)
READS = [
    (None, b"abcdefgh", 5, b"abcde", 0, 5),
    (0, b"abcdefgh", 5, b"abcde", 0, 5),
    (0, b"", 5, b"", 0, 2),
    (0.3, b"abc", 5, b"abc", 0.3, 5),
    (5.0, b"abcdefgh", 8, b"abcdefgh", 0, 4),
    (0.3, b"", 0, b"", 0, 2),
]


@pytest.mark.parametrize("timeout, there, size, first, least, most", READS)
def test_read_answers_what_came_never_more_and_keeps_the_rest(far_port, timeout, there, size,
                                                              first, least, most):
    port, far = far_port
    port.timeout = timeout
    os.write(far, there)
    if there:
        wait_for(lambda: port.in_waiting == len(there))
    start = time.monotonic()
    assert port.read(size) == first
    assert least <= time.monotonic() - start < most
    assert port.read(100, timeout=0) == there[len(first):]


def test_read_waits_for_the_bytes_still_to_come(far_port):
    port, far = far_port
    port.timeout = None
    threading.Timer(0.2, os.write, (far, b"lo")).start()
    os.write(far, b"hel")
    assert port.read(5) == b"hello"

    # A read that never waits still takes what the kernel holds.
    port.timeout = 0
    os.write(far, b"now")
    got = b""
    deadline = time.monotonic() + 10
    while len(got) < 3 and time.monotonic() < deadline:
        got += port.read(3 - len(got))
    assert got == b"now"

    # A gap after the first byte ends a read with inter_byte_timeout.
    port.timeout, port.inter_byte_timeout = 30, 0.2
    os.write(far, b"ab")
    start = time.monotonic()
    assert port.read(10) == b"ab"
    assert time.monotonic() - start < 20


def test_lines_iteration_and_readinto(far_port):
    port, far = far_port
    port.timeout = 0.3
    os.write(far, b"one\r\ntwo\r\nthree\r\nfour")
    wait_for(lambda: port.in_waiting == 21)
    assert port.readline() == b"one\r\n"
    assert port.readline(2) == b"tw"
    assert port.read_until(b"\r\n") == b"o\r\n"
    assert port.readline(eol=b"\r") == b"three\r"
    assert list(port) == [b"\n", b"four"]
    os.write(far, b"x\ny\n")
    wait_for(lambda: port.in_waiting == 4)
    assert port.readlines() == [b"x\n", b"y\n"]
    os.write(far, b"123456")
    wait_for(lambda: port.in_waiting == 6)
    buffer = bytearray(4)
    assert port.readinto(buffer) == 4 and buffer == b"1234"
    numbers = array.array("B", [0] * 4)
    assert port.readinto(numbers) == 2 and numbers.tobytes() == b"56\0\0"
    # As an io.RawIOBase, it buffers and decodes like a file.
    assert isinstance(port, io.RawIOBase) and port.readable() and port.writable()
    text = io.TextIOWrapper(io.BufferedRWPair(port, port), encoding="utf-8", newline="\n")
    os.write(far, "grüße\n".encode())
    assert text.readline() == "grüße\n"


@pytest.mark.parametrize("write_timeout", [0, 0.3])
def test_a_write_that_runs_out_of_time_says_what_the_port_took(far_port, write_timeout):
    port, far = far_port
    port.write_timeout = write_timeout
    payload = bytes(range(251)) * 1000  # far more than the pty and the queue hold
    if write_timeout == 0:
        written = port.write(payload)
    else:
        with pytest.raises(vexlink.SerialTimeoutException) as raised:
            port.write(payload)
        assert isinstance(raised.value, OSError)
        written = raised.value.written
        assert str(written) in str(raised.value)
    assert 0 < written < len(payload)
    # What the port took goes out, once and whole, and nothing else.
    got = bytearray()
    reader = threading.Thread(target=read_exactly, args=(far, written, got))
    reader.start()
    port.flush()
    assert port.out_waiting == 0
    reader.join()
    assert bytes(got) == payload[:written]

    port.write_timeout = None
    reader = threading.Thread(target=read_exactly, args=(far, len(payload), got))
    reader.start()
    assert port.write(payload[written:]) == len(payload) - written
    reader.join()
    assert bytes(got) == payload


def termios_of(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


# (attribute, value, the Settings text, what the far end's termios shows where
# a pty shows it: (flags index, mask, expected)); a pty keeps 8 data bits and no
# parity whatever it is told.
SETTINGS = [
    ("bytesize", vexlink.SEVENBITS, "9600,n,7,1", None),
    ("bytesize", vexlink.FIVEBITS, "9600,n,5,1", None),
    ("parity", vexlink.PARITY_EVEN, "9600,e,8,1", None),
    ("parity", vexlink.PARITY_MARK, "9600,m,8,1", None),
    ("stopbits", vexlink.STOPBITS_TWO, "9600,n,8,2", (2, termios.CSTOPB, termios.CSTOPB)),
    ("rtscts", True, "9600,n,8,1", (2, termios.CRTSCTS, termios.CRTSCTS)),
    ("xonxoff", True, "9600,n,8,1", (0, termios.IXON | termios.IXOFF,
                                     termios.IXON | termios.IXOFF)),
    ("baudrate", 19200, "19200,n,8,1", None),
    ("baudrate", 250000, "250000,n,8,1", None),
]


@pytest.mark.parametrize("name, value, text, shown", SETTINGS)
def test_settings_as_properties_reach_the_line_open_or_not(pty_pair, line_rate, name, value, text,
                                                            shown):
    master, path = pty_pair

    def check(port):
        assert getattr(port, name) == value and port.get_settings()[name] == value
        assert port.settings == text
        assert line_rate(path) == (port.baudrate, port.baudrate)
        if shown:
            index, mask, expected = shown
            assert termios_of(path)[index] & mask == expected

    with vexlink.Port(path, 9600) as port:
        setattr(port, name, value)
        check(port)
    # Set on a closed port, taken at open, as pyserial does.
    port = vexlink.Serial()
    port.port = path
    setattr(port, name, value)
    assert not port.is_open and getattr(port, name) == value
    port.open()
    try:
        check(port)
        with pytest.raises(vexlink.SerialException):
            port.open()
    finally:
        port.close()


def test_bad_values_are_refused_and_change_nothing():
    with vexlink.Port("sim", 9600, timeout=1) as port:
        for name, bad in [("bytesize", 9), ("parity", "X"), ("stopbits", 3),
                          ("baudrate", "fast"), ("baudrate", -1), ("timeout", -1),
                          ("write_timeout", "soon"), ("inter_byte_timeout", -0.5),
                          ("dsrdtr", True)]:
            with pytest.raises(ValueError):
                setattr(port, name, bad)
        with pytest.raises(vexlink.SerialException) as raised:
            port.baudrate = 250000  # the sim UART cannot make it
        assert raised.value.number == 380
        assert port.settings == "9600,n,8,1" and port.timeout == 1
    with pytest.raises(ValueError):
        vexlink.Port("sim", exclusive=False)


def test_lines_and_break_on_sim():
    with vexlink.Port("sim", timeout=0.5) as port:
        number = port.port_number
        for line, attribute in [("cts", "cts"), ("dsr", "dsr"), ("cd", "cd"), ("ring", "ri")]:
            vexlink.sim.set_line(number, line, True)
            wait_for(lambda: getattr(port, attribute))
            vexlink.sim.set_line(number, line, False)
            wait_for(lambda: not getattr(port, attribute))
        for setter, line in [("dtr", "dtr"), ("rts", "rts"), ("break_condition", "break")]:
            setattr(port, setter, True)
            assert vexlink.sim.lines(number)[line] is True
            setattr(port, setter, False)
            assert vexlink.sim.lines(number)[line] is False and getattr(port, setter) is False


def test_a_port_serves_several_threads(far_port):
    port, far = far_port
    port.timeout = 20
    got = []
    reader = threading.Thread(target=lambda: got.append(port.read(4)))
    reader.start()
    time.sleep(0.2)  # the reader is waiting on the line now, or soon
    # The write gets in while the read waits; the answer comes only after it.
    assert port.write(b"ping") == 4
    heard = bytearray()
    read_exactly(far, 4, heard)
    assert heard == b"ping"
    os.write(far, b"pong")
    reader.join()
    assert got == [b"pong"]

    # A write that waits for room lets in a read that comes meanwhile, and
    # gets back in, though the read would wait for 20 s.
    payload = bytes(range(256)) * 1024

    def far_end():
        time.sleep(1.0)  # the write fills the pty and the queue, and waits
        heard = bytearray()
        read_exactly(far, len(payload), heard, after=0)
        os.write(far, b"done" if heard == payload else b"lost")

    helper = threading.Thread(target=far_end)
    helper.start()
    reader = threading.Timer(0.3, lambda: got.append(port.read(4)))
    reader.start()
    assert port.write(payload) == len(payload)
    reader.join()
    helper.join()
    assert got[-1] == b"done"

    reader = threading.Thread(target=lambda: got.append(port.read(4)))
    reader.start()
    time.sleep(0.2)
    port.cancel_read()
    reader.join(10)
    assert not reader.is_alive() and got[-1] == b""


def test_open_errors_and_a_closed_port():
    with pytest.raises(vexlink.SerialException) as raised:
        vexlink.Serial("/dev/vexlink-no-such-device")
    assert isinstance(raised.value, OSError) and isinstance(raised.value, vexlink.Error)
    assert raised.value.number == 68 and "/dev/vexlink-no-such-device" in str(raised.value)
    port = vexlink.Port("loop", "19200,e,7,1", timeout=1)
    port.close()
    assert port.closed and not port.is_open and port.settings == "19200,e,7,1"
    for use in (lambda: port.read(), lambda: port.write(b"x"), lambda: port.in_waiting,
                lambda: port.cts, port.reset_input_buffer):
        with pytest.raises(vexlink.PortNotOpenError):
            use()
    port.open()  # again, with its settings
    try:
        assert port.write(b"back\n") == 5 and port.readline() == b"back\n"
        assert (port.baudrate, port.parity, port.bytesize) == (19200, "E", 7)
    finally:
        port.close()


def test_comports_lists_devices_as_pyserial_does():
    for info in vexlink.comports():
        device, description, hwid = info
        assert device == info.device and os.path.exists(device)
        assert info.name == os.path.basename(device) and description and hwid


def test_flush_waits_until_the_line_has_sent_it():
    # A paced sim port sends through a FIFO at the line's rate, as a device's
    # kernel does.
    data = bytes(range(256)) * 12
    with vexlink.Port("sim", 115200) as port:
        number = port.port_number
        vexlink.sim.pace(number, True)
        try:
            assert port.write(data) == len(data)
            assert vexlink.unsent_bytes(number) > 0
            port.flush()
            assert vexlink.unsent_bytes(number) == 0 and port.out_waiting == 0
            assert vexlink.sim.receive(number) == data
        finally:
            vexlink.sim.pace(number, False)


def test_input_left_unread_holds_the_far_end():
    # The far end of a sim port stops while RTS is down.
    data = bytes(range(256)) * 40
    with vexlink.Port("sim", 9600, rtscts=True, in_buffer_size=1024, timeout=2) as port:
        number = port.port_number
        vexlink.sim.set_line(number, "cts", True)
        vexlink.sim.send(number, data)
        for _ in range(10):  # the loop runs, nothing is read
            list(port.events(timeout=0.02))
            port.write(b"x")
        assert vexlink.sim.lines(number)["rts"] is False
        assert port.read(len(data)) == data
        assert vexlink.sim.lines(number)["rts"] is True


def test_serial_for_url_takes_pyserial_urls():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def echo():
        connection, _ = server.accept()
        with connection:
            while data := connection.recv(4096):
                connection.sendall(data)

    threading.Thread(target=echo, daemon=True).start()
    for url in ("loop://", "socket://127.0.0.1:%d" % server.getsockname()[1]):
        with vexlink.serial_for_url(url, 115200, timeout=10) as port:
            assert port.write(b"echo\n") == 5 and port.readline() == b"echo\n"
    server.close()
    port = vexlink.serial_for_url("loop://", do_not_open=True)
    assert not port.is_open and port.port == "loop"
    with pytest.raises(ValueError):
        vexlink.serial_for_url("spy:///dev/ttyUSB0")
    with vexlink.Port("loop", timeout=1) as port, pytest.raises(TypeError):
        port.readline(1.0)


@pytest.mark.parametrize("side", ["far end of a pty target", "master of a pty slave path"])
def test_a_line_that_hangs_up_fails_reads_and_writes(pty_pair, side):
    master, path = pty_pair
    start = time.monotonic()
    if side.startswith("far"):
        port = vexlink.Port("pty", timeout=20)
        far = os.open(port.far_end, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(far)
        os.write(far, b"bye")
        os.close(far)
        assert port.read(10) == b"bye"  # what came first, without waiting out the time
    else:
        port = vexlink.Port(path, timeout=20)
        null = os.open("/dev/null", os.O_RDONLY)
        os.dup2(null, master)  # the master's last close; the fixture closes /dev/null
        os.close(null)
    try:
        with pytest.raises(vexlink.SerialException, match="hung up"):
            port.read(10)
        with pytest.raises(vexlink.SerialException, match="hung up"):
            port.write(b"lost")
        assert time.monotonic() - start < 10
    finally:
        port.close()


def test_a_port_on_the_programs_own_application():
    # In a process of its own: the platform takes one Application per process.
    script = textwrap.dedent("""
        import vexlink
        app = vexlink.Application()
        with vexlink.Port("loop", timeout=10, app=app) as port:
            port.write(b"mine\\n")
            assert port.readline() == b"mine\\n"
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


def test_pyserial_reader_thread_runs_on_a_port(far_port):
    from serial.threaded import LineReader, ReaderThread

    port, far = far_port
    lines = []

    class Lines(LineReader):
        TERMINATOR = b"\n"

        def handle_line(self, line):
            lines.append(line)

    with ReaderThread(port, Lines) as protocol:
        protocol.write_line("hello")
        heard = bytearray()
        read_exactly(far, 6, heard)
        assert heard == b"hello\n"
        os.write(far, b"one\ntwo\n")
        wait_for(lambda: len(lines) == 2)
    # Leaving stops the thread (cancel_read ends its read) and closes the port.
    assert lines == ["one", "two"] and not port.is_open
