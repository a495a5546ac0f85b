// The vexlink application API.
//
//   vexlink::Application app;                 // loads the control module
//   vexlink::Control& comm = app.form().add("Comm1");
//   comm.set("Settings", "19200,n,8,1");
//   comm.onComm([](vexlink::Control& c) { ... c.getInt("CommEvent") ... });
//   app.run();
//
// Property errors are thrown as vexlink::Error carrying the host's run-time
// error number (380 "Invalid property value", ...). Everything runs on the
// thread that made the Application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexlink/errors.h"

namespace vexlink {

// Integers (booleans as -1 / 0) or text (any bytes).
using Value = std::variant<std::int32_t, std::string>;

class Error : public std::runtime_error {
public:
    Error(int number, const std::string& message);
    int number() const noexcept { return number_; }

private:
    int number_;
};

// The host's usual message for a run-time error number (errorText of
// vexlink/errors.h).
std::string errorMessage(int number);

enum class Mode { Design, Run };

enum class PropertyType {
    Text,
    Integer16,
    Integer32,
    Boolean,
    Enumeration,
    XTwips,
    YTwips,
    CountedText,
    Standard
};

struct PropertyDescription {
    int index;
    std::string name;
    PropertyType type;
    std::uint32_t flags;  // 0 for host standard properties
    bool saved;
    std::vector<std::string> enumTexts;
};

class Form;

class Control {
public:
    virtual ~Control() = default;

    virtual const std::string& name() const = 0;
    virtual std::uint16_t window() const = 0;
    virtual std::uint32_t handle() const = 0;
    virtual Form& form() = 0;

    // By property name. Throws Error (438 for an unknown name, 383/394 for a
    // run-time read-only / write-only property, 13 for a value of the wrong
    // kind, or the control's own error number).
    virtual void set(std::string_view property, const Value& value) = 0;
    virtual Value get(std::string_view property) = 0;

    // Same as set/get, answering the host error number instead of throwing.
    virtual int trySet(std::string_view property, const Value& value) = 0;
    virtual int tryGet(std::string_view property, Value& out) = 0;

    std::int32_t getInt(std::string_view property);
    std::string getText(std::string_view property);

    // The OnComm event (event index 0); replaces an earlier handler.
    virtual void onComm(std::function<void(Control&)> handler) = 0;
    // Any event by index, including host standard events (1..12).
    virtual void onEvent(std::function<void(Control&, int eventIndex)> handler) = 0;

    // A raw message to the control's window procedure.
    virtual std::int32_t send(std::uint16_t message, std::uint16_t wParam,
                              std::intptr_t lParam) = 0;
    // What the design environment does when the user presses "..." on a
    // property: the popup message, then the window it answers is shown, what
    // that brings about (a modal dialog) runs, and the window is closed.
    // False when the control answered no window. Throws for an unknown name.
    virtual bool popup(std::string_view property) = 0;
};

class Form {
public:
    virtual ~Form() = default;

    // Creates a control of the loaded model, named `name` (throws Error 13
    // for an empty or clashing name).
    virtual Control& add(std::string_view name) = 0;
    virtual void remove(std::string_view name) = 0;
    virtual Control* find(std::string_view name) = 0;
    virtual std::vector<Control*> controls() = 0;

    // Forms as text. load() creates the saved controls; a malformed file
    // throws Error and leaves the form unchanged.
    virtual std::string save() = 0;
    virtual void load(std::string_view text) = 0;
    void saveFile(const std::string& path);
    void loadFile(const std::string& path);

    virtual std::uint16_t window() const = 0;
};

struct ApplicationOptions {
    std::string modulePath;  // empty: the installed or built control module
    bool virtualClock = false;
};

class Application {
public:
    explicit Application(ApplicationOptions options = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Form& form();

    // Host version (0x0100 or 0x0300) and mode for controls created from now on.
    void setHostVersion(std::uint16_t version);
    void setMode(Mode mode);

    std::vector<PropertyDescription> properties() const;

    // The message loop.
    void run();
    void quit(int code = 0);
    int pumpPending();
    void advance(std::uint32_t ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlink
