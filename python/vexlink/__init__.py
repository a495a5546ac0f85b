"""vexlink: serial ports as controls on a form, with line events.

The full API mirrors the C++ one::

    app = vexlink.Application()
    comm = app.add("Comm1")
    comm.set("CommPort", 1)
    comm.on_comm(lambda control, code: print(control.name, code))
    comm.set("PortOpen", True)
    app.run()

`Port` is the short way for the common case, in the manner of a serial
library: open a target, write, read with a time-out, watch the lines and
the events::

    with vexlink.Port("/dev/ttyUSB0", "115200,n,8,1") as port:
        port.write(b"AT\\r")
        print(port.readline(timeout=1.0))
"""

import collections
import time

from ._vexlink import (Application, Control, Error, error_message, map_port, map_port_rate,
                       mapped_port_rate, port_rate, resolve_port, sending_time_ms, sim,
                       unsent_bytes)

__all__ = ["Application", "Control", "Error", "Event", "Port", "error_message", "map_port",
           "map_port_rate", "mapped_port_rate", "port_rate", "resolve_port", "sim", "EVENT_NAMES"]

EVENT_NAMES = {
    1: "EventSend", 2: "EventReceive", 3: "EventCTS", 4: "EventDSR", 5: "EventCD",
    6: "EventRing", 7: "EventEOF", 100: "EventTransferStatus", 1001: "ErrorBreak",
    1002: "ErrorCTSTimeout", 1003: "ErrorDSRTimeout", 1004: "ErrorFrame",
    1005: "ErrorReceiveTimeout", 1006: "ErrorOverrun", 1007: "ErrorCDTimeout",
    1008: "ErrorReceiveOverflow", 1009: "ErrorParity", 1010: "ErrorTransmitFull",
}

Event = collections.namedtuple("Event", "code name")

_HANDSHAKING = {"none": 0, "xonxoff": 1, "rtscts": 2, "both": 3}

_shared_app = None

# Beyond twice the line time of what is unsent, how long close() waits for
# the line to take it.
_UNSENT_SLACK = 3.0

# The host's "Invalid property value".
_INVALID_VALUE = 380


def _error(number, text):
    error = Error(text)
    error.number = number
    return error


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


def _application():
    global _shared_app
    if _shared_app is None:
        _shared_app = Application()
    return _shared_app


class Port:
    """One open port: a target (device path, 'pty', 'loop', 'sim', or any
    target the port map takes) with a Settings text such as '9600,n,8,1'.
    The rate may be any the target takes ('250000,n,8,1'), as `baudrate` may.

    Received bytes collect as they arrive; `read`, `readline` and `events`
    wait for them with the message loop running. Line errors, breaks and
    line changes arrive as events (see EVENT_NAMES)."""

    def __init__(self, target, settings="9600,n,8,1", *, timeout=None, write_timeout=None,
                 handshaking="none", in_buffer_size=16384, out_buffer_size=16384,
                 port_number=None, app=None):
        self.app = app if app is not None else _application()
        self.timeout = timeout
        self.write_timeout = write_timeout
        self._out_size = out_buffer_size
        self.port_number = port_number if port_number is not None else self._free_number()
        self.far_end = map_port(self.port_number, target) or None
        self._buffer = bytearray()
        self._events = collections.deque()
        self.control = self.app.add("vexlinkPort%d" % self.port_number)
        try:
            control = self.control
            control.set("CommPort", self.port_number)
            self._apply_settings(settings)
            if handshaking not in _HANDSHAKING:
                raise ValueError("handshaking is one of " + ", ".join(_HANDSHAKING))
            control.set("Handshaking", _HANDSHAKING[handshaking])
            control.set("InBufferSize", in_buffer_size)
            control.set("OutBufferSize", out_buffer_size)
            control.set("InputLen", 0)
            control.set("RThreshold", 1)
            control.set("Notification", 1)
            control.on_comm(self._on_comm)
            control.set("PortOpen", True)
        except BaseException:
            map_port_rate(self.port_number, 0)
            self.app.remove(self.control.name)
            raise

    @staticmethod
    def _free_number():
        app = _application()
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

    def _on_comm(self, control, code):
        if code == 2:
            self._take()
        else:
            self._events.append(Event(code, EVENT_NAMES.get(code, str(code))))

    def _take(self):
        # Input on an empty queue would raise ErrorReceiveTimeout.
        if self.control.get("InBufferCount") > 0:
            self._buffer += self.control.get("Input")

    def _wait(self, done, timeout):
        timeout = self.timeout if timeout is None else timeout
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._take()
            if done():
                return True
            if deadline is None:
                self.app.wait(100)
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.app.wait(max(1, min(100, int(left * 1000))))

    # Data.
    def write(self, data):
        """Send bytes (str is sent as UTF-8). Returns once the port has taken
        them all, or with how many it took when `write_timeout` ran out."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        data = memoryview(bytes(data))
        sent = 0
        deadline = None
        if self.write_timeout is not None:
            deadline = self._clock() + self.write_timeout
        while True:
            room = self._out_size - self.control.get("OutBufferCount")
            if room > 0 and sent < len(data):
                chunk = data[sent:sent + room]
                self.control.set("Output", chunk)
                sent += len(chunk)
                continue
            if sent == len(data) and self.control.get("OutBufferCount") == 0:
                return sent
            left = 100 if deadline is None else int((deadline - self._clock()) * 1000)
            if left <= 0:
                return sent - self.control.get("OutBufferCount")
            self.app.wait(max(1, min(100, left)))

    def flush(self):
        """Wait until everything written has left the transmit queue."""
        self.write(b"")

    _clock = staticmethod(time.monotonic)

    def read(self, size=1, timeout=None):
        """Up to `size` bytes: waits until that many arrived or the time-out
        (seconds; None waits for ever) ends, then answers what came."""
        self._wait(lambda: len(self._buffer) >= size, timeout)
        out = bytes(self._buffer[:size])
        del self._buffer[:size]
        return out

    def read_all(self):
        """What has arrived so far, without waiting."""
        self.app.pump()
        self._take()
        out = bytes(self._buffer)
        self._buffer.clear()
        return out

    def readline(self, timeout=None, eol=b"\n"):
        """One line up to and including `eol`, or what came before the time-out."""
        self._wait(lambda: eol in self._buffer, timeout)
        end = self._buffer.find(eol)
        end = len(self._buffer) if end < 0 else end + len(eol)
        out = bytes(self._buffer[:end])
        del self._buffer[:end]
        return out

    @property
    def in_waiting(self):
        self.app.pump()
        self._take()
        return len(self._buffer)

    @property
    def out_waiting(self):
        return self.control.get("OutBufferCount")

    def flush_input(self):
        self.control.set("InBufferCount", 0)
        self._buffer.clear()

    # Lines.
    @property
    def cts(self):
        return bool(self.control.get("CTSHolding"))

    @property
    def dsr(self):
        return bool(self.control.get("DSRHolding"))

    @property
    def cd(self):
        return bool(self.control.get("CDHolding"))

    @property
    def dtr(self):
        return bool(self.control.get("DTREnable"))

    @dtr.setter
    def dtr(self, on):
        self.control.set("DTREnable", bool(on))

    @property
    def rts(self):
        return bool(self.control.get("RTSEnable"))

    @rts.setter
    def rts(self, on):
        self.control.set("RTSEnable", bool(on))

    def send_break(self, duration=0.25):
        self.control.set("Break", True)
        end = time.monotonic() + duration
        while time.monotonic() < end:
            self.app.wait(max(1, int((end - time.monotonic()) * 1000)))
        self.control.set("Break", False)

    @property
    def settings(self):
        """The Settings text with the rate the line runs at."""
        text = self.control.get("Settings")
        mapped = mapped_port_rate(self.port_number)
        if not mapped:
            return text
        return "%d%s" % (port_rate(self.port_number) or mapped, _split_rate(text)[1])

    @settings.setter
    def settings(self, text):
        self._apply_settings(text)

    @property
    def baudrate(self):
        return port_rate(self.port_number) or int(_split_rate(self.settings)[0] or 0)

    @baudrate.setter
    def baudrate(self, rate):
        if int(rate) <= 0:
            raise ValueError("a rate is a positive number of bits/s")
        self._apply_settings("%d%s" % (int(rate), _split_rate(self.control.get("Settings"))[1]))

    # Events.
    def events(self, timeout=None):
        """Yields each event (Event(code, name)) as it comes; ends when none
        came within `timeout` seconds (None: waits for ever)."""
        while True:
            if not self._wait(lambda: bool(self._events), timeout):
                return
            yield self._events.popleft()

    # Life.
    def close(self):
        """Close once the line has sent what was written (a device's kernel
        queue too), while it keeps taking bytes."""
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
            if left == 0:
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        return "<vexlink.Port COM%d %s>" % (self.port_number, "open" if self.control else "closed")
