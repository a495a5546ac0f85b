"""The Python module through its two layers: the control API and Port."""
import os
import select
import threading
import tty

import pytest

import vexlink


def test_properties_errors_and_events_on_a_sim_port(app):
    comm = app.add("Api1")
    try:
        assert comm.get("Settings") == "9600,n,8,1"
        with pytest.raises(vexlink.Error) as raised:
            comm.set("CommPort", 0)
        assert raised.value.number == 380
        assert "Invalid property value" in str(raised.value)
        with pytest.raises(vexlink.Error) as raised:
            comm.get("NoSuchProperty")
        assert raised.value.number == 438

        vexlink.map_port(41, "sim")
        seen = []
        comm.on_comm(lambda control, code: seen.append((control.name, code)))
        comm["CommPort"] = 41
        comm["RThreshold"] = 1
        comm["InputLen"] = 0
        comm["PortOpen"] = True
        vexlink.sim.send(41, b"\x00\xff\r\n")
        vexlink.sim.set_line(41, "cts", True)
        vexlink.sim.inject_error(41, "frame")
        app.advance(100)
        assert ("Api1", 2) in seen and ("Api1", 3) in seen and ("Api1", 1004) in seen
        assert comm.get("Input") == b"\x00\xff\r\n"
        comm.set("Output", b"\x01\x80")
        comm.set("Output", "é")
        app.advance(50)
        assert vexlink.sim.receive(41) == b"\x01\x80" + "é".encode()
        comm["DTREnable"] = False
        assert vexlink.sim.lines(41)["dtr"] is False
        comm["PortOpen"] = False
    finally:
        app.remove("Api1")
    assert app.find("Api1") is None


def test_an_exception_in_a_handler_reaches_the_caller_and_run_returns(app):
    comm = app.add("Api2")
    try:
        vexlink.map_port(42, "sim")
        comm["CommPort"] = 42
        comm["RThreshold"] = 1
        comm["PortOpen"] = True

        def handler(control, code):
            raise KeyError("from the handler")

        comm.on_comm(handler)
        vexlink.sim.send(42, b"x")
        with pytest.raises(KeyError):
            app.run()  # would wait for ever if the handler's error were lost
        comm.on_comm(None)
        comm["PortOpen"] = False
    finally:
        app.remove("Api2")


def test_a_removed_control_is_refused_not_touched(app):
    comm = app.add("Api3")
    app.remove("Api3")
    with pytest.raises(ValueError):
        comm.get("Settings")


def read_far_end(fd, size, into):
    while len(into) < size:
        ready, _, _ = select.select([fd], [], [], 5.0)
        if not ready:
            return
        into += os.read(fd, 65536)


@pytest.mark.parametrize("target", ["loop", "pty"])
def test_port_round_trip_and_lines(target):
    payload = bytes(range(256)) * 256
    with vexlink.Port(target, "115200,n,8,1", timeout=2.0) as port:
        if target == "pty":
            assert port.far_end and port.far_end.startswith("/dev/pts/")
            far = os.open(port.far_end, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(far)
            got = bytearray()
            reader = threading.Thread(target=read_far_end, args=(far, len(payload), got))
            reader.start()
            assert port.write(payload) == len(payload)
            reader.join()
            assert bytes(got) == payload
            os.write(far, b"first line\r\nsecond")
        else:
            # The loop plug sends every byte back.
            port.write(payload[:8192])
            assert port.read(8192) == payload[:8192]
            port.write(b"first line\r\nsecond")
        assert port.readline() == b"first line\r\n"
        assert port.read(100, timeout=0.3) == b"second"
        if target == "loop":
            # The null-modem plug: DTR drives DSR and CD, RTS drives CTS.
            port.dtr = True
            port.rts = False
            assert port.dsr and port.cd and not port.cts
        else:
            os.close(far)


def test_close_waits_until_the_line_has_sent_what_was_written():
    # A paced sim port sends through a FIFO at the line's rate, as a device's
    # kernel does: write() returns once the FIFO took the bytes.
    data = bytes(range(256)) * 12
    port = vexlink.Port("sim", "115200,n,8,1")
    number = port.port_number
    vexlink.sim.pace(number, True)
    assert port.write(data) == len(data)
    assert vexlink.unsent_bytes(number) > 2000
    port.close()
    assert vexlink.sim.receive(number) == data
    vexlink.sim.pace(number, False)


def test_port_events_and_break_on_sim():
    with vexlink.Port("sim", timeout=0.5) as port:
        vexlink.sim.inject_error(port.port_number, "parity")
        vexlink.sim.set_line(port.port_number, "cd", True)
        vexlink.sim.inject_error(port.port_number, "break")
        names = [event.name for event in port.events(timeout=0.3)]
        assert "EventCD" in names and "ErrorBreak" in names
        port.send_break(0.01)
        assert port.read(1, timeout=0.05) == b""  # a time-out answers what came
    assert not port.is_open


def test_a_bad_target_raises_the_open_error():
    with pytest.raises(vexlink.Error) as raised:
        vexlink.Port("/dev/vexlink-no-such-device")
    assert raised.value.number == 68  # "Device unavailable"


def test_any_rate_the_target_takes(line_rate):
    with vexlink.Port("pty", "250000,n,8,1") as port:
        assert port.baudrate == 250000 and port.settings == "250000,n,8,1"
        assert line_rate(port.far_end) == (250000, 250000)
        port.baudrate = 115200  # a rate of the control's own table
        assert vexlink.mapped_port_rate(port.port_number) == 0
        assert line_rate(port.far_end) == (115200, 115200)
        port.settings = "3000000,e,7,1"
        assert port.settings == "3000000,e,7,1" and line_rate(port.far_end) == (3000000, 3000000)
        number = port.port_number
    assert vexlink.mapped_port_rate(number) == 0  # closing forgets it

    # The sim port's UART takes 921600 divided by a whole number only.
    with vexlink.Port("sim", "460800,n,8,1") as port:
        assert port.baudrate == 460800
        for bad in (250000, "fast"):
            with pytest.raises((vexlink.Error, ValueError)):
                port.baudrate = bad
        with pytest.raises(vexlink.Error) as raised:
            port.settings = "250000,n,8,1"
        assert raised.value.number == 380
        with pytest.raises(vexlink.Error):
            port.settings = "9600,q,8,1"
        assert port.settings == "460800,n,8,1"
