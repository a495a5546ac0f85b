"""vexlink: serial ports as controls on a form, with line events.

The full API mirrors the C++ one::

    app = vexlink.Application()
    comm = app.add("Comm1")
    comm.set("CommPort", 1)
    comm.on_comm(lambda control, code: print(control.name, code))
    comm.set("PortOpen", True)
    app.run()

`Port` (also named `Serial`) is the short way for the common case, with the
names and meanings of pyserial's `serial.Serial`: open a target, write,
read with a time-out, watch the lines and the events::

    with vexlink.Port("/dev/ttyUSB0", 115200, timeout=1.0) as port:
        port.write(b"AT\\r")
        print(port.readline())
"""

import collections
import contextlib
import io
import os
import threading
import time

from ._vexlink import (Application, Control, Error, error_message, map_port, map_port_rate,
                       mapped_port_rate, port_hung_up, port_rate, port_ringing, resolve_port,
                       sending_time_ms, serial_ports, sim, unsent_bytes, why_not_open)

__all__ = ["Application", "Control", "Error", "Event", "Port", "Serial", "serial_for_url",
           "SerialException", "SerialTimeoutException", "PortNotOpenError", "ListPortInfo",
           "comports", "error_message", "map_port", "map_port_rate", "mapped_port_rate",
           "port_rate", "resolve_port", "sim", "EVENT_NAMES", "PARITY_NONE", "PARITY_EVEN",
           "PARITY_ODD", "PARITY_MARK", "PARITY_SPACE", "STOPBITS_ONE", "STOPBITS_ONE_POINT_FIVE",
           "STOPBITS_TWO", "FIVEBITS", "SIXBITS", "SEVENBITS", "EIGHTBITS", "XON", "XOFF", "CR",
           "LF"]

EVENT_NAMES = {
    1: "EventSend", 2: "EventReceive", 3: "EventCTS", 4: "EventDSR", 5: "EventCD",
    6: "EventRing", 7: "EventEOF", 100: "EventTransferStatus", 1001: "ErrorBreak",
    1002: "ErrorCTSTimeout", 1003: "ErrorDSRTimeout", 1004: "ErrorFrame",
    1005: "ErrorReceiveTimeout", 1006: "ErrorOverrun", 1007: "ErrorCDTimeout",
    1008: "ErrorReceiveOverflow", 1009: "ErrorParity", 1010: "ErrorTransmitFull",
}

Event = collections.namedtuple("Event", "code name")

PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, PARITY_SPACE = "N", "E", "O", "M", "S"
STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE, STOPBITS_TWO = 1, 1.5, 2
FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS = 5, 6, 7, 8
XON, XOFF, CR, LF = b"\x11", b"\x13", b"\r", b"\n"


class SerialException(Error, OSError):
    """An error of a port: an OSError, and a vexlink.Error whose `number` is
    the host's error number (None when the error is not the host's)."""

    def __init__(self, message, number=None):
        super().__init__(message)
        self.number = number


class SerialTimeoutException(SerialException):
    """A write that ran out of `write_timeout`; `written` is how many of its
    bytes the port took (they are sent: write the rest to go on)."""

    def __init__(self, message, written=0):
        super().__init__(message)
        self.written = written


class PortNotOpenError(SerialException):
    def __init__(self):
        super().__init__("Attempting to use a port that is not open")


_HANDSHAKING = {"none": 0, "xonxoff": 1, "rtscts": 2, "both": 3}
_PARITY_LETTERS = {PARITY_NONE: "n", PARITY_EVEN: "e", PARITY_ODD: "o", PARITY_MARK: "m",
                   PARITY_SPACE: "s"}
_STOPBITS_TEXT = {STOPBITS_ONE: "1", STOPBITS_ONE_POINT_FIVE: "1.5", STOPBITS_TWO: "2"}
_BYTESIZES = (4, 5, 6, 7, 8)
# The longest single wait of the loop, so that a time-out or another thread's
# turn is never far off.
_SLICE = 0.1

_shared_app = None
# One for the process, as the platform is.
_guard = None

# Beyond twice the line time of what is unsent, how long close() waits for
# the line to take it.
_UNSENT_SLACK = 3.0

# The host's "Invalid property value".
_INVALID_VALUE = 380


def _error(number, text):
    return SerialException(text, number)


def _split_rate(text):
    """'250000,n,8,1' -> ('250000', ',n,8,1'); no rate -> ('', text)."""
    stripped = text.lstrip(" \t")
    rest = stripped.lstrip("0123456789")
    rate = stripped[:len(stripped) - len(rest)]
    if not rate:
        return "", text
    if rest.strip(" \t") and not rest.lstrip(" \t").startswith(","):
        rest = "," + rest
    return rate, rest


def _fields(text):
    """The (rate, parity, bytesize, stopbits) of a Settings text, pyserial's way."""
    parts = [part.strip(" \t") for part in text.split(",")]
    parts += [""] * (4 - len(parts))
    rate = int(parts[0]) if parts[0].isdigit() else 0
    parity = parts[1].upper() or PARITY_NONE
    bytesize = int(parts[2]) if parts[2].isdigit() else EIGHTBITS
    stopbits = {"1": 1, "1.5": 1.5, "2": 2}.get(parts[3], STOPBITS_ONE)
    return rate, parity, bytesize, stopbits


def _compose(rate, parity, bytesize, stopbits):
    # A field the tables lack goes as it is, for the control to refuse.
    return "%d,%s,%d,%s" % (rate, _PARITY_LETTERS.get(parity, str(parity).lower()), bytesize,
                            _STOPBITS_TEXT.get(stopbits, stopbits))


def _check_timeout(value, what):
    if value is None:
        return None
    try:
        value + 1
    except TypeError:
        raise ValueError("Not a valid %s: %r" % (what, value)) from None
    if value < 0:
        raise ValueError("Not a valid %s: %r" % (what, value))
    return value


class _Guard:
    """The platform is one thread's: a lock makes a Port usable from any
    thread, one call at a time. A thread that wants in while another waits
    on the line wakes that wait, which lets it in between two slices."""

    def __init__(self):
        self._lock = threading.RLock()
        self._count = threading.Lock()
        self._depth = 0
        self._waiting = 0

    def _acquire(self, patience=0.0):
        if self._lock.acquire(blocking=False):
            return
        with self._count:
            self._waiting += 1
        try:
            if not (patience and self._lock.acquire(timeout=patience)):
                Application.wake()
                self._lock.acquire()
        finally:
            with self._count:
                self._waiting -= 1

    def __enter__(self):
        self._acquire()
        self._depth += 1
        return self

    def __exit__(self, *exc):
        self._depth -= 1
        self._lock.release()

    def let_others_in(self):
        """Between two slices of a wait: a thread that wants in goes first.
        Coming back wakes its wait only after a while, so that two waiting
        threads do not hand the lock to and fro without pause."""
        if self._waiting and self._depth == 1:
            self._depth = 0
            self._lock.release()
            time.sleep(0.001)  # the waiting thread takes the lock meanwhile
            self._acquire(patience=0.02)
            self._depth = 1


def _application():
    global _shared_app
    if _shared_app is None:
        _shared_app = Application()
    return _shared_app


def _the_guard():
    global _guard
    if _guard is None:
        _guard = _Guard()
    return _guard


class ListPortInfo:
    """One serial device of this machine, with pyserial's attribute names;
    also a (device, description, hwid) triple."""

    def __init__(self, entry):
        self.device = entry["device"]
        self.name = os.path.basename(self.device)
        self.driver = entry["driver"]
        self.manufacturer = entry["manufacturer"] or None
        self.product = entry["product"] or None
        self.serial_number = entry["serial"] or None
        self.by_id = list(entry["by_id"])
        self.by_path = list(entry["by_path"])
        self.location = None
        self.interface = None
        self.vid = self.pid = None
        self.description = entry["description"] or "n/a"
        self.hwid = "n/a"
        if entry["usb_id"]:
            vid, _, pid = entry["usb_id"].partition(":")
            self.vid, self.pid = int(vid, 16), int(pid, 16)
            self.hwid = "USB VID:PID=%04X:%04X" % (self.vid, self.pid)
            if self.serial_number:
                self.hwid += " SER=" + self.serial_number

    def usb_description(self):
        return self.description

    def usb_info(self):
        return self.hwid

    def __iter__(self):
        return iter((self.device, self.description, self.hwid))

    def __getitem__(self, index):
        return (self.device, self.description, self.hwid)[index]

    def __eq__(self, other):
        return isinstance(other, ListPortInfo) and self.device == other.device

    def __hash__(self):
        return hash(self.device)

    def __lt__(self, other):
        return self.device < other.device

    def __repr__(self):
        return "%s - %s" % (self.device, self.description)


def comports(include_links=False):
    """The serial devices of this machine (USB adapters, on-board UARTs), as
    ListPortInfo; with include_links, their /dev/serial/by-id names too."""
    ports = [ListPortInfo(entry) for entry in serial_ports()]
    if include_links:
        for port in list(ports):
            for link in port.by_id:
                linked = ListPortInfo(
                    dict(device=link, driver=port.driver, description=port.description,
                         usb_id="", manufacturer=port.manufacturer or "",
                         product=port.product or "", serial=port.serial_number or "",
                         by_id=[], by_path=[]))
                linked.vid, linked.pid, linked.hwid = port.vid, port.pid, port.hwid
                ports.append(linked)
    return ports


_UNSET = object()


class Port(io.RawIOBase):
    """One port: a target (device path, 'pty', 'loop', 'sim', or any target
    the port map takes) with pyserial's parameters, or a Settings text such
    as '9600,n,8,1' in place of the rate. The rate may be any the target
    takes ('250000,n,8,1'), as `baudrate` may. Without a target the port
    stays closed until `port` is set and `open()` called.

    Received bytes collect as they arrive and are kept until read; `read`,
    `read_until`, `readline` and `events` wait for them with the message
    loop running. `timeout` is None (wait for ever), 0 (never wait) or
    seconds. Line errors, breaks and line changes arrive as events (see
    EVENT_NAMES). A port may be used from any thread, one call at a time."""

    def __init__(self, port=None, baudrate=9600, bytesize=None, parity=None, stopbits=None,
                 timeout=None, xonxoff=False, rtscts=False, write_timeout=None, dsrdtr=False,
                 inter_byte_timeout=None, exclusive=None, *, settings=None, handshaking=None,
                 in_buffer_size=16384, out_buffer_size=16384, port_number=None, app=None,
                 target=None):
        super().__init__()
        self.app = app if app is not None else _application()
        self._guard = _the_guard()
        self.control = None
        self._port = target if port is None else port
        if self._port is not None and not isinstance(self._port, str):
            raise ValueError('"port" must be None or a string, not %s' % type(self._port))
        # A Settings text in place of the rate ("115200,n,8,1"), as before.
        if isinstance(baudrate, str) and settings is None and not baudrate.strip().isdigit():
            settings, baudrate = baudrate, None
        text = settings if settings is not None else _compose(9600, PARITY_NONE, 8, 1)
        rate, text_parity, text_bytesize, text_stopbits = _fields(text)
        if settings is None or baudrate not in (None, 9600):
            self._check_rate(baudrate)
            rate = int(baudrate)
        if bytesize is not None or parity is not None or stopbits is not None:
            for value, choices, what in ((bytesize, _BYTESIZES, "byte size"),
                                         (parity, _PARITY_LETTERS, "parity"),
                                         (stopbits, _STOPBITS_TEXT, "stop bit size")):
                if value is not None and value not in choices:
                    raise ValueError("Not a valid %s: %r" % (what, value))
            text = _compose(rate, parity or text_parity, bytesize or text_bytesize,
                            stopbits or text_stopbits)
        elif settings is None or rate != _fields(text)[0]:
            text = _compose(rate, text_parity, text_bytesize, text_stopbits)
        self._settings = text
        if handshaking is not None:
            if handshaking not in _HANDSHAKING:
                raise ValueError("handshaking is one of " + ", ".join(_HANDSHAKING))
            self._handshaking = _HANDSHAKING[handshaking]
        else:
            self._handshaking = (1 if xonxoff else 0) | (2 if rtscts else 0)
        self.dsrdtr = dsrdtr
        if exclusive is False:
            raise ValueError("a port is always opened for this program alone")
        self.exclusive = exclusive
        self._timeout = _check_timeout(timeout, "timeout")
        self._write_timeout = _check_timeout(write_timeout, "write timeout")
        self._inter_byte_timeout = _check_timeout(inter_byte_timeout, "inter-byte timeout")
        self._in_size = in_buffer_size
        self._out_size = out_buffer_size
        self._fixed_number = port_number
        self.port_number = port_number
        self.far_end = None
        self._dtr = self._rts = None  # the control's own (on) until set
        self._break = False
        self._buffer = bytearray()
        self._events = collections.deque()
        self._cancel_read = False
        if self._port is not None:
            self.open()

    # Life.
    def open(self):
        """Open the port with the settings given so far."""
        with self._guard, self._errors():
            if self._port is None:
                raise SerialException("Port must be configured before it can be used.")
            if self.control is not None:
                raise SerialException("Port is already open.")
            self._open()

    def _open(self):
        number = self._fixed_number if self._fixed_number is not None else self._free_number()
        self.port_number = number
        self.far_end = map_port(number, self._port) or None
        self._buffer.clear()
        self._events.clear()
        self.control = self.app.add("vexlinkPort%d" % number)
        try:
            control = self.control
            control.set("CommPort", number)
            self._apply_settings(self._settings)
            control.set("Handshaking", self._handshaking)
            control.set("InBufferSize", self._in_size)
            control.set("OutBufferSize", self._out_size)
            control.set("InputLen", 0)
            control.set("RThreshold", 1)
            control.set("Notification", 1)
            if self._dtr is not None:
                control.set("DTREnable", self._dtr)
            if self._rts is not None:
                control.set("RTSEnable", self._rts)
            control.on_comm(self._on_comm)
            try:
                control.set("PortOpen", True)
            except Error as error:
                reason = why_not_open(self._port) if self._port.startswith("/") else ""
                raise SerialException("could not open port %s: %s%s" % (
                    self._port, error, " (%s)" % reason if reason else ""),
                    getattr(error, "number", None)) from None
            if self._break:
                control.set("Break", True)
        except BaseException:
            map_port_rate(number, 0)
            self.app.remove(self.control.name)
            self.control = None
            raise

    def close(self):
        """Close once the line has sent what was written (a device's kernel
        queue too), while it keeps taking bytes; a closed port may be opened
        again."""
        with self._guard:
            if self.control is None:
                return
            try:
                self._drain()
                self.control.set("PortOpen", False)
            finally:
                map_port_rate(self.port_number, 0)
                self.app.remove(self.control.name)
                self.control = None

    def _drain(self):
        # Closing the port drops what is unsent.
        least, deadline = None, 0.0
        while True:
            left = unsent_bytes(self.port_number)
            if left == 0 or port_hung_up(self.port_number):  # a hung-up line sends nothing
                return
            now = time.monotonic()
            if least is None or left < least:
                least = left
                deadline = now + 2 * sending_time_ms(self.port_number, left) / 1000 + _UNSENT_SLACK
            elif now >= deadline:
                return
            self.app.wait(5)

    @property
    def is_open(self):
        return self.control is not None

    @property
    def closed(self):
        return self.control is None

    @property
    def port(self):
        """The target; setting it on an open port opens the new one."""
        return self._port

    @port.setter
    def port(self, target):
        if target is not None and not isinstance(target, str):
            raise ValueError('"port" must be None or a string, not %s' % type(target))
        was_open = self.is_open
        if was_open:
            self.close()
        self._port = target
        if was_open:
            self.open()

    @property
    def name(self):
        return self._port

    def __enter__(self):
        if self._port is not None and not self.is_open:
            self.open()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        return "<vexlink.Port %r COM%s %s>" % (self._port, self.port_number,
                                               "open" if self.control else "closed")

    def readable(self):
        return True

    def writable(self):
        return True

    def seekable(self):
        return False

    @contextlib.contextmanager
    def _use(self, need_open=True):
        """The guard and the port's errors as SerialException."""
        with self._guard, self._errors():
            if need_open and self.control is None:
                raise PortNotOpenError()
            yield self.control

    @staticmethod
    @contextlib.contextmanager
    def _errors():
        try:
            yield
        except SerialException:
            raise
        except Error as error:
            raise SerialException(str(error), getattr(error, "number", None)) from None

    def _free_number(self):
        app = self.app
        used = {c.get("CommPort") for c in app.controls()}
        for number in range(99, 0, -1):
            if number not in used and app.find("vexlinkPort%d" % number) is None:
                return number
        raise _error(68, "no free port number")

    def _apply_settings(self, text):
        # A rate the control's Settings table has is the control's; any other
        # goes to the port map, the control keeping the other fields.
        number = self.port_number
        rate, rest = _split_rate(text)
        try:
            self.control.set("Settings", text)
        except Error:
            if not rate or len(rate) > 10 or not 0 < int(rate) <= 0x7FFFFFFF:
                raise
            self.control.set("Settings", rest)
            if not map_port_rate(number, int(rate)):
                raise _error(_INVALID_VALUE, "the port does not take %s bits/s" % rate) from None
            return
        if rate and mapped_port_rate(number) and not map_port_rate(number, 0):
            raise _error(_INVALID_VALUE, "the port does not take %s bits/s" % rate)

    def _set_settings(self, text):
        with self._use(need_open=False) as control:
            if control is not None:
                self._apply_settings(text)
                text = self.settings
            self._settings = text

    def _on_comm(self, control, code):
        # Beyond a queue's worth unread, bytes wait in the control's queue,
        # whose fill holds the far end (RTS, XOFF) while the program only
        # writes; a read takes them.
        if code == 2:
            self._take(self._in_size)
        else:
            self._events.append(Event(code, EVENT_NAMES.get(code, str(code))))

    def _take(self, room=None):
        """Moves what the control's queue holds into the buffer, unless the
        buffer holds `room` bytes already."""
        if room is not None and len(self._buffer) >= room:
            return
        # Input on an empty queue would raise ErrorReceiveTimeout.
        if self.control.get("InBufferCount") > 0:
            self._buffer += self.control.get("Input")

    def _wait(self, done, timeout, gap=None, room=None, reading=True):
        """Runs the loop until done() or the time-out (None: the port's; 0:
        only what has come already); with `gap`, also once that long passed
        without a byte after the first. Takes bytes into the buffer up to
        `room` (None: all). True when done() holds. A read ends when the
        line hangs up, as nothing more can come."""
        timeout = self._timeout if timeout is None else timeout
        start = time.monotonic()
        deadline = None if timeout is None else start + timeout
        self.app.pump()  # which may have taken bytes already
        had = len(self._buffer)
        last = start if had else None
        while True:
            self._take(room)
            if done():
                return True
            now = time.monotonic()
            if len(self._buffer) != had:
                had, last = len(self._buffer), now
            ends = [] if deadline is None else [deadline]
            if gap is not None and last is not None:
                ends.append(last + gap)
            end = min(ends) if ends else now + _SLICE
            if self._cancel_read:
                self._cancel_read = False
                return False
            if now >= end or self.control is None:
                return False
            if reading and port_hung_up(self.port_number):
                self._take()
                return done()
            self.app.wait(max(1, int(min(_SLICE, end - now) * 1000 + 0.999)))
            self._guard.let_others_in()
            if self.control is None:  # closed by another thread meanwhile
                return False

    # Data.
    def write(self, data):
        """Send bytes (str is sent as UTF-8); answers how many. Blocks until
        the port has taken them all and sent its queue on; with
        `write_timeout`, raises SerialTimeoutException (saying how many the
        port took) when it could not take them all in time, and with a
        `write_timeout` of 0 answers how many it took at once."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        elif isinstance(data, int):
            raise TypeError("write takes bytes, not an int")
        data = memoryview(bytes(data))
        with self._use() as control:
            timeout = self._write_timeout
            deadline = None if timeout is None else time.monotonic() + timeout
            sent = 0
            self.app.pump()  # the line's state as it is now
            while True:
                self._check_sending()
                room = self._out_size - control.get("OutBufferCount")
                if room > 0 and sent < len(data):
                    chunk = data[sent:sent + room]
                    control.set("Output", chunk)
                    sent += len(chunk)
                    continue
                if sent == len(data) and (timeout == 0 or control.get("OutBufferCount") == 0):
                    self._check_sending()
                    return sent
                if timeout == 0:
                    return sent
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    if sent == len(data):
                        return sent
                    raise SerialTimeoutException(
                        "Write timeout: the port took %d of %d bytes" % (sent, len(data)), sent)
                self.app.wait(max(1, int(min(_SLICE, _SLICE if left is None else left) * 1000)))
                self._guard.let_others_in()
                if self.control is None:
                    raise PortNotOpenError()

    def _check_sending(self):
        # The driver drops what it holds for a line that is gone.
        if port_hung_up(self.port_number):
            raise SerialException("write failed: the line hung up (the device is gone or the "
                                  "far end closed)")

    def flush(self):
        """Wait until the line has sent everything written (a device's
        kernel queue too)."""
        with self._use():
            while unsent_bytes(self.port_number) > 0:
                self.app.wait(5)
                self._guard.let_others_in()
                if self.control is None:
                    return

    def read(self, size=1, timeout=None):
        """Up to `size` bytes: waits until that many came or the time-out
        (`timeout`, else the port's) ends, then answers what came; what is
        beyond `size` waits for the next read. A size of None or below 0
        answers what has come, without waiting."""
        with self._use():
            if size is None or size < 0:
                self.app.pump()
                self._take()
                size = len(self._buffer)
            elif size > 0:
                self._wait(lambda: len(self._buffer) >= size, timeout,
                           gap=self._inter_byte_timeout, room=max(size, self._in_size))
                self._check_line()
            out = bytes(self._buffer[:size])
            del self._buffer[:size]
            return out

    def _check_line(self, what="read"):
        # What came before a hang-up is read first; then reads fail, as on a tty.
        if not self._buffer and self.control is not None and port_hung_up(self.port_number):
            raise SerialException("%s failed: the line hung up (the device is gone or the far "
                                  "end closed)" % what)

    def readinto(self, buffer):
        data = self.read(len(memoryview(buffer).cast("B")))
        memoryview(buffer).cast("B")[:len(data)] = data
        return len(data)

    def read_all(self):
        """What has arrived so far, without waiting."""
        return self.read(None)

    def read_until(self, expected=LF, size=None, timeout=None):
        """Bytes up to and including `expected`, at most `size` of them;
        what came when the time-out ended first."""
        expected = bytes(expected)
        limit = None if size is None or size < 0 else size
        with self._use():
            def done():
                if limit is not None and len(self._buffer) >= limit:
                    return True
                return self._buffer.find(expected) >= 0
            self._wait(done, timeout, room=None if limit is None else max(limit, self._in_size))
            self._check_line()
            end = self._buffer.find(expected)
            end = len(self._buffer) if end < 0 else end + len(expected)
            if limit is not None:
                end = min(end, limit)
            out = bytes(self._buffer[:end])
            del self._buffer[:end]
            return out

    def readline(self, size=-1, timeout=None, eol=LF):
        """One line up to and including `eol` (at most `size` bytes), or
        what came before the time-out."""
        if not isinstance(size, int) and size is not None:
            # readline(1.0) once meant a time-out of a second.
            raise TypeError("readline(size): give a time-out as timeout=")
        return self.read_until(eol, size, timeout)

    def readlines(self, hint=-1):
        """Lines until a read_until comes back empty (the time-out)."""
        lines, total = [], 0
        for line in self:
            lines.append(line)
            total += len(line)
            if 0 < hint <= total:
                break
        return lines

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def cancel_read(self):
        """End the read that waits in another thread (or else the next read):
        it answers what came."""
        self._cancel_read = True
        Application.wake()

    @property
    def in_waiting(self):
        with self._use():
            self.app.pump()
            self._take()
            return len(self._buffer)

    @property
    def out_waiting(self):
        with self._use() as control:
            return control.get("OutBufferCount")

    def reset_input_buffer(self):
        """Drop everything received and not yet read."""
        with self._use() as control:
            control.set("InBufferCount", 0)
            self._buffer.clear()

    flush_input = reset_input_buffer

    def reset_output_buffer(self):
        """Drop everything written and not yet sent."""
        with self._use() as control:
            control.set("OutBufferCount", 0)

    # Lines.
    def _holding(self, name):
        with self._use() as control:
            self.app.pump()
            return bool(control.get(name))

    @property
    def cts(self):
        return self._holding("CTSHolding")

    @property
    def dsr(self):
        return self._holding("DSRHolding")

    @property
    def cd(self):
        return self._holding("CDHolding")

    @property
    def ri(self):
        with self._use():
            self.app.pump()
            return port_ringing(self.port_number)

    @property
    def dtr(self):
        with self._use(need_open=False) as control:
            if control is None:
                return self._dtr is not False
            return bool(control.get("DTREnable"))

    @dtr.setter
    def dtr(self, on):
        with self._use(need_open=False) as control:
            self._dtr = bool(on)
            if control is not None:
                control.set("DTREnable", self._dtr)

    @property
    def rts(self):
        with self._use(need_open=False) as control:
            if control is None:
                return self._rts is not False
            return bool(control.get("RTSEnable"))

    @rts.setter
    def rts(self, on):
        with self._use(need_open=False) as control:
            self._rts = bool(on)
            if control is not None:
                control.set("RTSEnable", self._rts)

    @property
    def break_condition(self):
        return self._break

    @break_condition.setter
    def break_condition(self, on):
        with self._use(need_open=False) as control:
            self._break = bool(on)
            if control is not None:
                control.set("Break", self._break)

    def send_break(self, duration=0.25):
        with self._use() as control:
            control.set("Break", True)
            try:
                end = time.monotonic() + duration
                while time.monotonic() < end:
                    self.app.wait(max(1, int((end - time.monotonic()) * 1000)))
            finally:
                control.set("Break", self._break)

    # Settings.
    @property
    def settings(self):
        """The Settings text with the rate the line runs at."""
        with self._use(need_open=False) as control:
            if control is None:
                return self._settings
            text = control.get("Settings")
            mapped = mapped_port_rate(self.port_number)
            if not mapped:
                return text
            return "%d%s" % (port_rate(self.port_number) or mapped, _split_rate(text)[1])

    @settings.setter
    def settings(self, text):
        self._set_settings(text)

    @staticmethod
    def _check_rate(rate):
        try:
            value = int(rate)
        except (TypeError, ValueError):
            raise ValueError("Not a valid baudrate: %r" % (rate,)) from None
        if value <= 0:
            raise ValueError("a rate is a positive number of bits/s")
        return value

    @property
    def baudrate(self):
        with self._use(need_open=False) as control:
            if control is not None and port_rate(self.port_number):
                return port_rate(self.port_number)
            return _fields(self.settings)[0]

    @baudrate.setter
    def baudrate(self, rate):
        rate = self._check_rate(rate)
        self._set_settings("%d%s" % (rate, _split_rate(self.settings)[1]))

    def _set_field(self, index, value):
        fields = list(_fields(self.settings))
        fields[0] = self.baudrate
        fields[index] = value
        self._set_settings(_compose(*fields))

    @property
    def parity(self):
        return _fields(self.settings)[1]

    @parity.setter
    def parity(self, parity):
        if parity not in _PARITY_LETTERS:
            raise ValueError("Not a valid parity: %r" % (parity,))
        self._set_field(1, parity)

    @property
    def bytesize(self):
        return _fields(self.settings)[2]

    @bytesize.setter
    def bytesize(self, bytesize):
        if bytesize not in _BYTESIZES:
            raise ValueError("Not a valid byte size: %r" % (bytesize,))
        self._set_field(2, bytesize)

    @property
    def stopbits(self):
        return _fields(self.settings)[3]

    @stopbits.setter
    def stopbits(self, stopbits):
        if stopbits not in _STOPBITS_TEXT:
            raise ValueError("Not a valid stop bit size: %r" % (stopbits,))
        self._set_field(3, stopbits)

    def _set_handshaking(self, value):
        with self._use(need_open=False) as control:
            if control is not None:
                control.set("Handshaking", value)
            self._handshaking = value

    @property
    def xonxoff(self):
        return bool(self._handshaking & 1)

    @xonxoff.setter
    def xonxoff(self, on):
        self._set_handshaking((self._handshaking & ~1) | (1 if on else 0))

    @property
    def rtscts(self):
        return bool(self._handshaking & 2)

    @rtscts.setter
    def rtscts(self, on):
        self._set_handshaking((self._handshaking & ~2) | (2 if on else 0))

    @property
    def handshaking(self):
        return {v: k for k, v in _HANDSHAKING.items()}[self._handshaking]

    @handshaking.setter
    def handshaking(self, name):
        if name not in _HANDSHAKING:
            raise ValueError("handshaking is one of " + ", ".join(_HANDSHAKING))
        self._set_handshaking(_HANDSHAKING[name])

    @property
    def dsrdtr(self):
        return False

    @dsrdtr.setter
    def dsrdtr(self, on):
        if on:
            raise ValueError("DSR/DTR flow control is not supported (rtscts or xonxoff are)")

    @property
    def timeout(self):
        return self._timeout

    @timeout.setter
    def timeout(self, value):
        self._timeout = _check_timeout(value, "timeout")

    @property
    def write_timeout(self):
        return self._write_timeout

    @write_timeout.setter
    def write_timeout(self, value):
        self._write_timeout = _check_timeout(value, "write timeout")

    @property
    def inter_byte_timeout(self):
        return self._inter_byte_timeout

    @inter_byte_timeout.setter
    def inter_byte_timeout(self, value):
        self._inter_byte_timeout = _check_timeout(value, "inter-byte timeout")

    _SAVED_SETTINGS = ("baudrate", "bytesize", "parity", "stopbits", "xonxoff", "dsrdtr",
                       "rtscts", "timeout", "write_timeout", "inter_byte_timeout")

    def get_settings(self):
        return {key: getattr(self, key) for key in self._SAVED_SETTINGS}

    def apply_settings(self, settings):
        for key in self._SAVED_SETTINGS:
            if key in settings and settings[key] != getattr(self, key):
                setattr(self, key, settings[key])

    # Events.
    def events(self, timeout=None):
        """Yields each event (Event(code, name)) as it comes; ends when none
        came within `timeout` seconds (None: the port's timeout)."""
        while True:
            with self._use():
                if not self._wait(lambda: bool(self._events), timeout, room=self._in_size,
                                  reading=False):
                    return
                event = self._events.popleft()
            yield event


    # pyserial's older names.
    def flushInput(self):
        self.reset_input_buffer()

    def flushOutput(self):
        self.reset_output_buffer()

    def inWaiting(self):
        return self.in_waiting

    def sendBreak(self, duration=0.25):
        self.send_break(duration)

    def setRTS(self, value=1):
        self.rts = value

    def setDTR(self, value=1):
        self.dtr = value

    def getCTS(self):
        return self.cts

    def getDSR(self):
        return self.dsr

    def getRI(self):
        return self.ri

    def getCD(self):
        return self.cd

    def setPort(self, port):
        self.port = port

    def isOpen(self):
        return self.is_open

    writeTimeout = property(lambda self: self.write_timeout,
                            lambda self, value: setattr(self, "write_timeout", value))
    interCharTimeout = property(lambda self: self.inter_byte_timeout,
                                lambda self, value: setattr(self, "inter_byte_timeout", value))


Serial = Port

# pyserial's URL schemes as port-map targets.
_URL_TARGETS = (("loop://", lambda rest: "loop"), ("socket://", lambda rest: "tcp:" + rest),
                ("rfc2217://", lambda rest: "rfc2217://" + rest))


def serial_for_url(url, *args, do_not_open=False, **kwargs):
    """A Port for a device path or one of pyserial's URLs: loop://,
    socket://HOST:PORT (raw bytes over TCP), rfc2217://HOST:PORT."""
    target = url
    for scheme, to_target in _URL_TARGETS:
        if url.startswith(scheme):
            target = to_target(url[len(scheme):].split("?", 1)[0])
            break
    else:
        if "://" in url:
            raise ValueError("unsupported URL scheme: %r" % url)
    port = Port(None, *args, **kwargs)
    port.port = target
    if not do_not_open:
        port.open()
    return port
