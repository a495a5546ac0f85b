// The Python module `vexlink._vexlink`: the application API (Application,
// Form, Control), the port map and the far end of `sim` ports.
//
// Everything runs on the thread that made the Application. The loop calls
// (run, pump, wait, advance) release the GIL; event handlers take it back.
// An exception raised in a handler is kept and raised again when the call
// that dispatched the event returns, so it never unwinds through the control.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <vexlink/vexlink.h>

#include <memory>
#include <optional>
#include <string>

#include "common/port_list.h"
#include "vexplat/comm.h"
#include "vexplat/loop.h"
#include "vexplat/user.h"

namespace py = pybind11;

namespace {

// Text values travel as bytes; str is UTF-8 with surrogate escapes, so any
// byte the control holds comes back unchanged.
std::string bytesOf(const py::handle& value) {
    // Three routes lead to the same std::string: bytes are copied as they are, bytearray and
    // memoryview are first turned into bytes, and the rest must encode itself as text.
    if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
    if (py::isinstance<py::bytearray>(value) || py::isinstance<py::memoryview>(value)) {
        // PyBytes_FromObject returns a new reference, so it is stolen rather than borrowed;
        // borrowing would leak one bytes object per call. On failure it returns null with the
        // Python error already set, which the next line passes on.
        auto bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(value.ptr()));
        if (!bytes) throw py::error_already_set();
        return bytes.cast<std::string>();
    }
    // A str holding U+DCFF gives the single byte FF here, the reverse of what strOf does. An
    // object without an encode method, such as None or a float, raises AttributeError from this
    // line.
    py::object encoded = value.attr("encode")("utf-8", "surrogateescape");
    return encoded.cast<std::string>();
}

// Decodes without losing anything: the byte FF, which is never valid UTF-8, becomes U+DCFF, and
// bytesOf turns that back into FF. The length is passed explicitly, so zero bytes inside the text
// do not end it.
py::str strOf(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

vexlink::Value valueOf(const py::handle& value) {
    // The bool test has to come before the int test, because Python's bool is a subclass of int.
    // The other way round True would arrive as 1 instead of the host's -1.
    if (py::isinstance<py::bool_>(value)) return std::int32_t{value.cast<bool>() ? -1 : 0};
    // An int outside 32 bits is not wrapped: for 2147483648 the cast throws and no value is made.
    if (py::isinstance<py::int_>(value)) return value.cast<std::int32_t>();
    return bytesOf(value);
}

// Declared ahead because ControlRef holds a pointer to it. ControlRef::control() uses App's
// members, so its body has to follow App's definition.
struct App;

// A control by name: the Python object never holds a pointer the form may
// have freed.
struct ControlRef {
    // Shared ownership: a Control object still held by Python keeps the whole application alive,
    // even after the script has dropped its Application.
    std::shared_ptr<App> app;
    std::string name;
    // Looks the name up afresh at each use and throws when the form no longer has it. Use the
    // reference at once and do not store it, since a handler may remove the control.
    vexlink::Control& control() const;
};

// Owns the application and carries a handler's exception across the control's code: handle()
// stores it in `pending`, and raisePending() throws it once the dispatching call is back in the
// binding. Bindings that can dispatch events therefore call raisePending() afterwards, directly or
// through loop().
struct App : std::enable_shared_from_this<App> {
    std::unique_ptr<vexlink::Application> application;
    // Holds Python references, so it is to be filled, moved and cleared with the GIL held.
    std::optional<py::error_already_set> pending;  // raised in a handler
    bool running = false;                          // inside run()

    // Call with the GIL held and no C++ frames of the control left on the stack. Does nothing when
    // no handler has failed.
    void raisePending() {
        if (!pending) return;
        // Moved out and reset before the throw, so that one failure is raised once; left in place,
        // it would come up again from the next unrelated call.
        py::error_already_set error = std::move(*pending);
        pending.reset();
        // Puts the saved exception back as Python's current error; the error_already_set made on
        // the next line fetches it from there, with its type and traceback.
        error.restore();
        throw py::error_already_set();
    }

    // Runs a handler with the GIL; a Python exception is kept for later.
    template <typename Call>
    void handle(Call&& call) {
        // The loop calls reach this point with the GIL released. A handler fired from inside set()
        // or get() arrives with it already held, and the acquire simply nests.
        py::gil_scoped_acquire gil;
        try {
            call();
        } catch (py::error_already_set& error) {
            // The first failure wins: if a second handler raises before the first exception has
            // been delivered, the second one is dropped.
            if (!pending) pending.emplace(std::move(error));
            // Outside run() no quit is needed, because pump, wait and advance return by themselves
            // and loop() raises the exception then.
            if (running) application->quit(1);  // so run() returns and raises it
        }
    }

    // Runs `call` without the GIL, so other Python threads go on while the loop waits, then
    // delivers a handler's exception. `call` must return a value, as the result is declared first
    // and assigned; callers with nothing to answer return 0.
    template <typename Call>
    auto loop(Call&& call) {
        decltype(call()) result;
        {
            // The inner block ends before raisePending(), which touches Python objects and needs
            // the GIL back. If `call` throws, the destructor takes the GIL again before the
            // exception reaches pybind11.
            py::gil_scoped_release released;
            result = call();
        }
        raisePending();
        return result;
    }
};

vexlink::Control& ControlRef::control() const {
    vexlink::Control* found = app->application->form().find(name);
    // Surfaces in Python as ValueError, not as vexlink.Error, so it carries no host error number.
    if (found == nullptr) throw py::value_error("the control " + name + " is gone");
    return *found;
}

// Numbers become int, also for booleans: a property set to True reads back as -1 when the control
// answers it as a number. Received data under "Input" stays bytes, while other text is decoded by
// strOf.
py::object toPython(const std::string& property, const vexlink::Value& value) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) return py::int_(*number);
    const std::string& text = std::get<std::string>(value);
    if (property == "Input") return py::bytes(text);
    return strOf(text);
}

}  // namespace

PYBIND11_MODULE(_vexlink, module) {
    module.doc() = "vexlink: serial ports as controls, with OnComm events";

    // Static because the translator below is a lambda without captures and can reach the exception
    // type only through static storage.
    static py::exception<vexlink::Error> error(module, "Error", PyExc_RuntimeError);
    // pybind11 hands over the C++ exception in flight. Types other than vexlink::Error leave the
    // lambda through the rethrow, and pybind11 then tries its other translators.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const vexlink::Error& e) {
            py::object type = py::reinterpret_borrow<py::object>(error.ptr());
            // The instance is built by hand so that the number can be attached to it: a failed set
            // with error 380 reaches Python as an Error whose `number` is 380 and whose text is
            // the message.
            py::object instance = type(py::str(e.what()));
            instance.attr("number") = e.number();
            PyErr_SetObject(error.ptr(), instance.ptr());
        }
    });
    module.def("error_message", &vexlink::errorMessage, py::arg("number"),
               "The host's usual message for a run-time error number.");

    // No constructor is bound, so Python code gets these objects from add, find and controls, or
    // as a handler's first argument.
    py::class_<ControlRef>(module, "Control")
        .def_property_readonly("name", [](const ControlRef& c) { return c.name; })
        .def(
            "get",
            [](const ControlRef& c, const std::string& property) {
                vexlink::Value value = c.control().get(property);
                // If a handler failed while the property was being read, its exception takes the
                // place of the value.
                c.app->raisePending();
                return toPython(property, value);
            },
            py::arg("property"), "A property's value: int, str, or bytes for Input.")
        .def(
            "get_bytes",
            [](const ControlRef& c, const std::string& property) {
                vexlink::Value value = c.control().get(property);
                c.app->raisePending();
                // A number comes back as its decimal digits, so 19200 gives b"19200" and the
                // result is bytes in either case.
                if (const auto* number = std::get_if<std::int32_t>(&value))
                    return py::bytes(std::to_string(*number));
                return py::bytes(std::get<std::string>(value));
            },
            py::arg("property"), "A text property's bytes as they are.")
        .def(
            "set",
            [](const ControlRef& c, const std::string& property, const py::object& value) {
                c.control().set(property, valueOf(value));
                c.app->raisePending();
            },
            py::arg("property"), py::arg("value"),
            "Set a property (bool, int, str or bytes); raises vexlink.Error.")
        .def("__getitem__",
             [](const ControlRef& c, const std::string& property) {
                 vexlink::Value value = c.control().get(property);
                 c.app->raisePending();
                 return toPython(property, value);
             })
        .def("__setitem__",
             [](const ControlRef& c, const std::string& property, const py::object& value) {
                 c.control().set(property, valueOf(value));
                 c.app->raisePending();
             })
        .def(
            "on_comm",
            [](const ControlRef& c, std::optional<py::function> handler) {
                if (!handler) {
                    // An empty std::function replaces the earlier handler.
                    c.control().onComm({});
                    return;
                }
                // Weak, because the control stores this callback and App owns the control through
                // its application. A shared pointer here would form a cycle and App would never be
                // freed. For the same reason the name is copied instead of capturing `c`, which
                // holds a shared pointer.
                std::weak_ptr<App> weak = c.app;
                const std::string name = c.name;
                c.control().onComm([weak, name, handler = *handler](vexlink::Control& fired) {
                    std::shared_ptr<App> app = weak.lock();
                    // Events fired while App is being destroyed end here, since the weak pointer
                    // no longer locks.
                    if (!app) return;
                    // Read before the handler runs, so the code passed belongs to this event even
                    // if the handler goes on to cause others.
                    const int code = fired.getInt("CommEvent");
                    app->handle([&] { handler(ControlRef{app, name}, code); });
                });
            },
            py::arg("handler"),
            "Call handler(control, code) for each OnComm event; None removes it.")
        .def(
            "send",
            [](const ControlRef& c, int message, int wParam, std::intptr_t lParam) {
                // The message and wParam keep their low 16 bits, so -1 is sent as 0xFFFF and
                // 0x10001 as 1. lParam goes through at full pointer width.
                const std::int32_t result =
                    c.control().send(static_cast<std::uint16_t>(message),
                                     static_cast<std::uint16_t>(wParam), lParam);
                c.app->raisePending();
                return result;
            },
            py::arg("message"), py::arg("wparam") = 0, py::arg("lparam") = 0)
        .def("__repr__", [](const ControlRef& c) { return "<vexlink.Control " + c.name + ">"; });

    // Held by shared_ptr so that the Python object, the ControlRefs and a running handler can
    // share one App.
    py::class_<App, std::shared_ptr<App>>(module, "Application")
        .def(py::init([](bool virtualClock, const std::string& modulePath) {
                 auto app = std::make_shared<App>();
                 vexlink::ApplicationOptions options;
                 options.virtualClock = virtualClock;
                 options.modulePath = modulePath;
                 app->application = std::make_unique<vexlink::Application>(options);
                 return app;
             }),
             py::kw_only(), py::arg("virtual_clock") = false, py::arg("module_path") = "")
        .def(
            "add",
            [](const std::shared_ptr<App>& app, const std::string& name) {
                app->application->form().add(name);
                return ControlRef{app, name};
            },
            py::arg("name"), "Create a control on the form.")
        .def(
            "remove",
            [](const std::shared_ptr<App>& app, const std::string& name) {
                // Control objects for this name stay valid in Python, but their next use raises
                // ValueError from ControlRef::control().
                app->application->form().remove(name);
                app->raisePending();
            },
            py::arg("name"))
        .def(
            "find",
            [](const std::shared_ptr<App>& app, const std::string& name) -> py::object {
                if (app->application->form().find(name) == nullptr) return py::none();
                return py::cast(ControlRef{app, name});
            },
            py::arg("name"))
        .def("controls",
             [](const std::shared_ptr<App>& app) {
                 // A snapshot: controls added or removed later do not change the returned list.
                 std::vector<ControlRef> out;
                 for (vexlink::Control* c : app->application->form().controls())
                     out.push_back(ControlRef{app, c->name()});
                 return out;
             })
        .def("save_form",
             [](const std::shared_ptr<App>& app) {
                 // Returned undecoded; load_form takes these bytes back unchanged through bytesOf,
                 // and accepts str as well.
                 return py::bytes(app->application->form().save());
             })
        .def(
            "load_form",
            [](const std::shared_ptr<App>& app, const py::object& text) {
                app->application->form().load(bytesOf(text));
            },
            py::arg("text"))
        .def(
            "set_mode",
            [](const std::shared_ptr<App>& app, const std::string& mode) {
                // Checked first because the choice below would take any word other than "design"
                // as run mode.
                if (mode != "design" && mode != "run")
                    throw py::value_error("mode is 'design' or 'run'");
                app->application->setMode(mode == "design" ? vexlink::Mode::Design
                                                           : vexlink::Mode::Run);
            },
            py::arg("mode"))
        .def(
            "set_host_version",
            [](const std::shared_ptr<App>& app, int version) {
                app->application->setHostVersion(static_cast<std::uint16_t>(version));
            },
            py::arg("version"))
        .def(
            "run",
            [](const std::shared_ptr<App>& app) {
                // Set before the loop starts, so that a handler failing on the very first message
                // already sees it and calls quit.
                app->running = true;
                app->loop([&] {
                    app->application->run();
                    // Cleared before loop() raises. A failing handler thus goes: exception kept,
                    // quit(1), run() returns, flag cleared, GIL retaken, exception raised to the
                    // caller of run().
                    app->running = false;
                    return 0;
                });
            },
            "Run the message loop until quit().")
        .def(
            "quit", [](const std::shared_ptr<App>& app, int code) { app->application->quit(code); },
            py::arg("code") = 0)
        .def(
            "pump",
            [](const std::shared_ptr<App>& app) {
                return app->loop([&] { return app->application->pumpPending(); });
            },
            "Dispatch what waits now; the number of messages dispatched.")
        .def(
            "wait",
            [](const std::shared_ptr<App>& app, int timeoutMs) {
                // Waits in the platform's loop directly, with App used just to release the GIL and
                // raise what a handler left behind.
                return app->loop([&] { return vexplat::pumpOnce(timeoutMs); });
            },
            py::arg("timeout_ms"),
            "Wait up to timeout_ms for something to happen and dispatch it; False after quit().")
        .def(
            "advance",
            [](const std::shared_ptr<App>& app, std::uint32_t ms) {
                app->loop([&] {
                    app->application->advance(ms);
                    return 0;
                });
            },
            py::arg("ms"), "Move the (virtual) clock on, or pump for ms (real clock).")
        .def_static(
            "wake", [] { PostMessage(0, WM_NULL, 0, 0); },
            "End a wait of the loop now; the one call any thread may make.");

    // The port functions are keyed by the COM number, the one a control is given as CommPort, and
    // not by a Control object.
    module.def("map_port", &vexplat::comm::mapPort, py::arg("port"), py::arg("target"),
               "Map COMn to a target; for 'pty' the far end's path.");
    module.def("resolve_port", &vexplat::comm::resolvePort, py::arg("port"));
    module.def("map_port_rate", &vexplat::comm::mapPortRate, py::arg("port"), py::arg("rate"),
               "Run COMn's line at any rate its target takes, whatever Settings names (0: the "
               "Settings rate again); False when the target refuses it.");
    module.def("mapped_port_rate", &vexplat::comm::mappedPortRate, py::arg("port"),
               "The rate mapped for COMn, 0 when none.");
    module.def("port_rate", &vexplat::comm::portRate, py::arg("port"),
               "The rate COMn's line runs at now, 0 when the port is not open.");
    module.def("unsent_bytes", &vexplat::comm::unsentBytes, py::arg("port"),
               "What COMn has yet to put on the line, its target's queue included.");
    module.def("sending_time_ms", &vexplat::comm::sendingTimeMs, py::arg("port"), py::arg("bytes"),
               "How long that many characters take on COMn's line.");
    module.def("port_ringing", &vexplat::comm::portRinging, py::arg("port"),
               "Whether COMn's ring indicator is on now.");
    module.def("port_hung_up", &vexplat::comm::portHungUp, py::arg("port"),
               "Whether COMn's line has hung up (a pty's far end closed, a device gone).");
    module.def(
        "serial_ports",
        [] {
            py::list out;
            for (const vexterm::SerialPort& port : vexterm::listSerialPorts()) {
                py::dict entry;
                entry["device"] = port.device;
                entry["driver"] = port.driver;
                // strOf rather than the default conversion: a descriptive string that is not valid
                // UTF-8 then comes through with surrogates instead of making the whole listing
                // raise.
                entry["description"] = strOf(port.description);
                entry["usb_id"] = port.usbId;
                entry["manufacturer"] = strOf(port.manufacturer);
                entry["product"] = strOf(port.product);
                entry["serial"] = strOf(port.serial);
                entry["by_id"] = port.byId;
                entry["by_path"] = port.byPath;
                out.append(entry);
            }
            return out;
        },
        "The serial devices of this machine, as vexterm --list shows them.");
    module.def("why_not_open", &vexterm::whyNotOpen, py::arg("path"),
               "Why a device path will not open as a serial port; empty when nothing shows.");

    py::module_ sim = module.def_submodule("sim", "The far end of a 'sim' port.");
    sim.def(
        "send",
        [](int port, const py::object& data) { vexplat::comm::simSend(port, bytesOf(data)); },
        py::arg("port"), py::arg("data"));
    sim.def(
        "receive", [](int port) { return py::bytes(vexplat::comm::simReceive(port)); },
        py::arg("port"));
    sim.def(
        "set_line",
        [](int port, const std::string& line, bool on) {
            using vexplat::comm::SimLine;
            // Left without a value here: each branch below either assigns it or throws, so an
            // unknown name never reaches simSetLine.
            SimLine which;
            if (line == "cts")
                which = SimLine::Cts;
            else if (line == "dsr")
                which = SimLine::Dsr;
            else if (line == "cd")
                which = SimLine::Cd;
            else if (line == "ring")
                which = SimLine::Ring;
            else
                throw py::value_error("line is cts, dsr, cd or ring");
            vexplat::comm::simSetLine(port, which, on);
        },
        py::arg("port"), py::arg("line"), py::arg("on"));
    sim.def(
        "lines",
        [](int port) {
            const vexplat::comm::SimLines lines = vexplat::comm::simLines(port);
            py::dict out;
            out["dtr"] = lines.dtr;
            out["rts"] = lines.rts;
            // The key can be "break", while the C++ field is `brk` because break is a keyword.
            out["break"] = lines.brk;
            return out;
        },
        py::arg("port"));
    sim.def(
        "inject_error",
        [](int port, const std::string& kind) {
            using vexplat::comm::SimError;
            // As in set_line, the chain either assigns this or throws. "overrun" and "rxover" are
            // separate errors: the first maps to Overrun, the second to ReceiveOverflow.
            SimError which;
            if (kind == "frame")
                which = SimError::Frame;
            else if (kind == "parity")
                which = SimError::Parity;
            else if (kind == "overrun")
                which = SimError::Overrun;
            else if (kind == "break")
                which = SimError::Break;
            else if (kind == "rxover")
                which = SimError::ReceiveOverflow;
            else
                throw py::value_error("error is frame, parity, overrun, break or rxover");
            vexplat::comm::simInjectError(port, which);
        },
        py::arg("port"), py::arg("error"));
    sim.def(
        "hold", [](int port, bool hold) { vexplat::comm::simHold(port, hold); }, py::arg("port"),
        py::arg("hold"));
    sim.def(
        "pace", [](int port, bool paced) { vexplat::comm::simPace(port, paced); }, py::arg("port"),
        py::arg("paced"));
}
