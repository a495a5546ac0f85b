#include "session.h"

#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/comm.h>
#include <vexplat/display.h>
#include <vexplat/gdi.h>
#include <vexplat/kernel.h>
#include <vexplat/loop.h>
#include <vexplat/user.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>

#include "common/port_list.h"
#include "control_link.h"
#include "embedded_shell.h"
#include "ending_signals.h"
#include "help_box.h"
#include "menu.h"
#include "port_watch.h"
#include "receive_pace.h"
#include "receive_view.h"
#include "saved_line.h"
#include "script.h"
#include "status_line.h"
#include "transfer_ui.h"

namespace vexterm {
namespace {

// The tick follows the form's size, the device, the lines and the shell;
// with nothing received for a while it slows down, so that an idle port
// wakes vexterm once a second.
constexpr UINT TICK_MS = 100;
constexpr UINT IDLE_TICK_MS = 1000;
constexpr UINT TIMER_TICK = 1;
constexpr UINT TIMER_BREAK_OVER = 2;
constexpr UINT TIMER_QUIT_AFTER = 3;
constexpr UINT TIMER_EXPECT = 4;  // the current --expect (or the last send) ran out of time
constexpr UINT TIMER_SCRIPT = 5;  // a send or stdin waits for room, or what was sent for leaving
constexpr UINT SCRIPT_POLL_MS = 5;
// Beyond twice the line time of what is unsent, how long the end waits for
// the line to take it (a device that holds CTS low for a while).
constexpr DWORD UNSENT_SLACK_MS = 3000;
// The transmit queue of a scripted or raw run: stdin goes out through it.
constexpr int SCRIPT_OUT_QUEUE = 16384;
constexpr int BPLUS_PROTOCOL = 7;  // XferProtocol of CompuServe B+
// Exit statuses of a scripted run (the man page lists them).
constexpr int EXIT_EXPECT_TIMED_OUT = 3;
constexpr int EXIT_LINE_ENDED = 4;
constexpr UINT TIMER_PASTE = 6;
constexpr UINT BREAK_MS = 250;
// A UTF-8 sequence cut short is shown as ill-formed once nothing has come for this long.
constexpr DWORD HELD_SEQUENCE_MS = 300;
constexpr int EVENT_RECEIVE = 2;
constexpr int EVENT_CD_TIMEOUT = 1007;
constexpr int CAPTURE_BINARY = 1;
constexpr int MIN_COLUMNS = 20;
constexpr int MIN_TEXT_ROWS = 2;
constexpr int DEFAULT_COLUMNS = 80;
constexpr int DEFAULT_ROWS = 25;
// Screen and scroll-back cells the control holds at most.
constexpr long MAX_SCREEN_CELLS = 65534;
constexpr long MAX_SCROLL_BACK_CELLS = 32767;
// The view moves this many rows for a notch of the wheel.
constexpr int WHEEL_ROWS = 3;
// A paste is outside input: larger ones are refused whole. It goes out as
// the transmit queue takes it, checked this often.
constexpr std::size_t MAX_PASTE = 64 * 1024;
constexpr UINT PASTE_MS = 20;
constexpr int OUT_BUFFER_SIZE = 4096;

struct EventText {
    int code;
    const char* text;
};

// OnComm codes worth a word on the status line; line changes show as states.
// clang-format off
constexpr EventText EVENT_TEXTS[] = {
    // code  text
    {6,      "ring"},
    {1001,   "break received"},
    {1002,   "CTS timeout while sending"},
    {1003,   "DSR timeout while sending"},
    {1004,   "framing error (check the rate and data bits)"},
    {1006,   "overrun: received bytes were lost"},
    {1007,   "carrier lost while sending"},
    {1008,   "receive queue full: bytes were lost"},
    {1009,   "parity error (check the parity)"},
    {1010,   "transmit queue full"},
};
// clang-format on

enum class Mode { Normal, Menu, Prompt, Protocol, Help };

// Held while vexterm hands the line bytes of its own (keys, a paste, a
// script, standard input).
class Sending {
public:
    explicit Sending(int& depth) : depth_(++depth) {}
    ~Sending() { --depth_; }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

private:
    int& depth_;
};

// The largest backlog at which the control's scroll jump fits `rows`.
int receiveQueueFor(int rows) {
    // clang-format off
    constexpr struct { int leastRows; int queue; } QUEUES[] = {
        {25, 32767}, {20, 15999}, {15, 11999}, {10, 7999}, {5, 3999},
    };
    // clang-format on
    for (const auto& row : QUEUES)
        if (rows >= row.leastRows) return row.queue;
    return 32767;
}

// A Settings text split at its rate: the leading digits, and the rest as a
// Settings text that leaves the rate alone.
struct RateSplit {
    std::string rate;
    std::string rest;
};
RateSplit splitRate(const std::string& text) {
    std::size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos) return {};
    const std::size_t end = text.find_first_not_of("0123456789", at);
    RateSplit split{text.substr(at, end == std::string::npos ? std::string::npos : end - at), {}};
    if (end == std::string::npos) return split;
    split.rest = text.substr(end);
    const std::size_t next = split.rest.find_first_not_of(" \t");
    if (next != std::string::npos && split.rest[next] != ',') split.rest.insert(0, ",");
    return split;
}

bool isKeyMessage(UINT message) {
    return message == WM_KEYDOWN || message == WM_KEYUP || message == WM_CHAR;
}

class Session {
public:
    explicit Session(const Options& options)
        : options_(options),
          control_(shell_),
          view_(ViewChoice{options.inputMap, options.charset, options.hex, options.timestamps,
                           options.hexWidth}),
          transfers_(control_, [this](std::string m, bool a) { say(std::move(m), a); }),
          script_(options.steps) {}
    ~Session();

    int run(std::string& error);

private:
    bool chooseDisplay(std::string& error);
    bool createWindows(std::string& error);
    bool configure(std::string& error);
    bool openPort(std::string& error);
    std::string openFailure() const;

    void loop();
    bool filter(MSG& message);
    void menuKey(char c);
    void promptKey(char c);
    void ask(Prompt prompt, std::string answer);
    void quit(int status);

    void layout();
    void tick();
    void setTick();
    void watchDevice();
    void pollLines();
    void onComm();
    void onTransferStatus();
    void watchInput();
    void flushHeld();
    int autoProcessMode() const;
    void changeView(const ViewChoice& choice);
    void typed(char c);
    void sendTyped(const std::string& bytes);

    bool headless() const { return headless_ || options_.display == DisplayChoice::Headless; }
    bool scripted() const { return options_.raw || !script_.empty(); }
    // B+ chosen with --enq-start: vexterm reads the line itself to see the host's ENQ.
    bool enqWatch() const {
        return options_.enqStart && !options_.raw && transfers_.protocol().value == BPLUS_PROTOCOL;
    }
    bool readsLine() const { return scripted() || view_.active() || enqWatch(); }
    void setUpReading();
    void takeInput();
    void runScript();
    bool sendNow(const std::string& bytes);
    void scriptTimer();
    void watchRawInput();
    void readRawInput();
    void fail(int status, std::string why);
    bool lineEnded();

    void toggleLine(const char* property, const char* name);
    void sendBreak();
    enum class Applied { Done, Invalid, RateRefused };
    Applied applySettings(const std::string& text);
    std::string shownSettings() const;
    void changeSettings(const std::string& text);
    void nextFlow();
    void nextSetting(int field, std::initializer_list<const char*> values);
    void toggleCapture();
    void startCapture(const std::string& file);
    int beginCapture(const std::string& file);
    void endCapture();
    void clearScreen();
    void copySelection();
    void scrollView(int rows);
    void paste(const std::string& text);
    void feedPaste();
    void showHelp();
    void updateTitle();
    void showInformation();
    void askForTransfer(bool sending);
    bool transferBusy();

    void say(std::string message, bool alert = false) { status_.say(std::move(message), alert); }
    std::string statusText() const;
    bool statusAlerting() const;
    std::string portLabel() const;

    const Options& options_;
    EmbeddedShell shell_;
    ControlLink control_;
    std::unique_ptr<vexlink::Application> app_;
    HWND form_ = 0;
    HWND terminal_ = 0;
    StatusLine status_;
    HelpBox help_;
    std::string pasting_;  // what a paste still has to send
    std::string title_;
    PortWatch watch_;
    ReceivePace pace_;
    UINT tickMs_ = 0;
    // Received bytes pass through the view on their way to the terminal when
    // it has something to do; vexterm then reads them (AutoProcess keyboard
    // only), shows the local echo itself and writes a binary capture itself,
    // so that it holds the bytes as they came.
    ReceiveView view_;
    bool echo_ = false;
    DWORD lastShown_ = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> binaryCapture_{nullptr, std::fclose};
    TransferUi transfers_;
    std::string farEnd_;  // the peer path of a pty port, or the shell's tty
    // A device path's settings before vexterm opened it, put back once closed.
    std::optional<SavedLine> savedLine_;

    int cellWidth_ = 8;
    int cellHeight_ = 16;
    int columns_ = 0;
    int rows_ = 0;
    int scrollRows_ = 0;
    RECT laidOut_{};

    Mode mode_ = Mode::Normal;
    Prompt prompt_ = Prompt::Settings;
    LineEditor input_;
    std::string captureFile_;

    int exitStatus_ = 0;
    std::string displayError_;
    bool inputWatched_ = false;
    bool headless_ = false;  // chosen for a script with no terminal to show in
    Script script_;
    bool drained_ = false;  // the steps are done or stdin ended: what was sent leaves, then the end
    // While it leaves: the fewest bytes yet unsent, and when the wait for them ends.
    std::size_t unsentLeft_ = SIZE_MAX;
    DWORD unsentDeadline_ = 0;
    bool stdinStalled_ = false;
    std::size_t sendOffset_ = 0;  // of the current send, what is in the transmit queue  // the
                                  // transmit queue was full: stdin waits for room
    std::string failure_;         // why a scripted run failed (its status is exitStatus_)
    bool usageError_ = false;     // the command line asked for what cannot be
    int sending_ = 0;             // Sending scopes open
    // Last, so that it goes first once the port has closed, before the display does.
    std::optional<EndingSignals> signals_;
};

Session::~Session() {
    if (inputWatched_) vexplat::unwatchDescriptor(STDIN_FILENO);
    // The port closes (and its pty goes) with the control, before the shell hears SIGHUP.
    app_.reset();
    if (savedLine_) savedLine_->restore();
}

int Session::run(std::string& error) {
    if (!chooseDisplay(error)) return 1;
    try {
        app_ = std::make_unique<vexlink::Application>();
    } catch (const std::exception& failure) {
        error = std::string("cannot start the control: ") + failure.what();
        return 1;
    }
    transfers_.setKeyName(commandKeyName(options_.commandKey));
    signals_.emplace([this](int number) { quit(128 + number); });
    if (!createWindows(error) || !configure(error) || !openPort(error)) return usageError_ ? 2 : 1;
    // The line states as they are, not as the first tick a second from now finds them.
    pollLines();
    if (options_.port.kind == PortKind::Embedded) {
        const std::string terminfo = ownTerminfoDirectory();
        if (!shell_.start(termFor(options_.emulation, !terminfo.empty()), terminfo, columns_, rows_,
                          error))
            return 1;
    }

    SetFocus(terminal_);
    // The lines as the port opened, so that a far end that hangs up before the
    // first tick is seen to have been there.
    pollLines();
    updateTitle();
    setTick();
    if (options_.quitAfterMs)
        SetTimer(status_.window(), TIMER_QUIT_AFTER,
                 static_cast<UINT>(std::max<std::uint32_t>(*options_.quitAfterMs, 1)), nullptr);
    if (options_.raw && script_.empty()) {
        watchRawInput();
    } else if (headless() && script_.empty()) {
        watchInput();
    }
    if (!options_.quiet)
        say("vexterm: " + commandKeyName(options_.commandKey) + " then ? for the menu, " +
            commandKeyName(options_.commandKey) + " q to quit");
    if (!farEnd_.empty() && options_.port.kind == PortKind::Pty) {
        say("far end: " + farEnd_);
        if (headless() && !options_.quiet) {
            // Standard output carries the line's bytes in a raw run.
            std::fprintf(options_.raw ? stderr : stdout, "vexterm: far end %s\n", farEnd_.c_str());
            std::fflush(options_.raw ? stderr : stdout);
        }
    }
    if (!script_.empty()) runScript();
    loop();
    if (!displayError_.empty()) {
        error = displayError_;
        return 1;
    }

    if (!options_.screenshot.empty() && !vexplat::writePng(form_, options_.screenshot))
        error = "cannot write the screenshot " + options_.screenshot;
    if (!options_.dumpText.empty()) {
        std::ofstream out(options_.dumpText, std::ios::binary);
        out << control_.getText("Text");
        if (!out) error = "cannot write " + options_.dumpText;
    }
    if (error.empty() && !failure_.empty()) error = failure_;
    return error.empty() || !failure_.empty() ? exitStatus_ : 1;
}

bool Session::chooseDisplay(std::string& error) {
    using vexplat::DisplayKind;
    DisplayChoice choice = options_.display;
    if (choice == DisplayChoice::Automatic) {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const bool desktop = (x11 && *x11) || (wayland && *wayland);
        if (desktop && vexplat::desktopDisplayBuilt() && vexplat::useDisplay(DisplayKind::Desktop))
            return true;
        // A script run by a test rig has no terminal to show in: it runs without.
        if (!script_.empty() && !vexplat::useDisplay(DisplayKind::Terminal)) {
            headless_ = true;
            return true;
        }
        choice = DisplayChoice::Terminal;
    }
    std::string reason;
    switch (choice) {
        case DisplayChoice::Desktop:
            if (!vexplat::desktopDisplayBuilt()) {
                error =
                    "this vexterm was built without the desktop window (it needs SDL2); "
                    "use --display terminal";
                return false;
            }
            if (vexplat::useDisplay(DisplayKind::Desktop, {}, &reason)) return true;
            error = "cannot open a desktop window: " + reason;
            return false;
        case DisplayChoice::Terminal:
            if (vexplat::useDisplay(DisplayKind::Terminal, {}, &reason)) return true;
            error = "cannot use this terminal: " + reason + " (--headless runs without one)";
            return false;
        default:
            return true;
    }
}

bool Session::createWindows(std::string& error) {
    form_ = app_->form().window();
    vexlink::Control* control = nullptr;
    try {
        control = &app_->form().add("Term");
    } catch (const vexlink::Error& failure) {
        error = std::string("cannot create the terminal: ") + failure.what();
        return false;
    }
    control_.attach(control);
    terminal_ = control->window();
    control->onComm([this](vexlink::Control&) { onComm(); });

    status_.text = [this] { return statusText(); };
    status_.alerting = [this] { return statusAlerting(); };
    status_.onTimer = [this](UINT id) {
        if (id == TIMER_TICK) tick();
        if (id == TIMER_QUIT_AFTER) {
            if (!script_.done())
                return fail(EXIT_EXPECT_TIMED_OUT, "--quit-after ended the run before the script");
            quit(0);
        }
        if (id == TIMER_SCRIPT) scriptTimer();
        if (id == TIMER_EXPECT) {
            KillTimer(status_.window(), TIMER_EXPECT);
            if (script_.done())
                return fail(EXIT_EXPECT_TIMED_OUT, "what was sent did not leave within " +
                                                       std::to_string(options_.timeoutMs) + " ms");
            fail(EXIT_EXPECT_TIMED_OUT, "'" + visible(script_.current().text) +
                                            "' did not come within " +
                                            std::to_string(options_.timeoutMs) + " ms");
        }
        if (id == TIMER_PASTE) feedPaste();
        if (id == TIMER_BREAK_OVER) {
            KillTimer(status_.window(), TIMER_BREAK_OVER);
            control_.set("Break", 0);
        }
    };
    return status_.create(form_, error);
}

bool Session::configure(std::string& error) {
    // Settings the control does not know (yet) leave the terminal as it is.
    auto optional = [&](const char* property, const vexlink::Value& value) {
        const int result = control_.set(property, value);
        return result == 0 || result == vexlink::ERR_NO_SUCH_PROPERTY;
    };
    if (!options_.fontName.empty() && !optional("FontName", options_.fontName)) {
        error = "font '" + options_.fontName + "' is not available";
        return false;
    }
    if (options_.fontSize && !optional("FontSize", *options_.fontSize)) {
        error = "font size " + std::to_string(*options_.fontSize) + " is not available";
        return false;
    }
    // Grey on black, the colours the emulations return to after a reset; set
    // before the emulation makes the grid, so every cell starts in them.
    optional("ForeColor", options_.foreColor.value_or(7));
    optional("BackColor", options_.backColor.value_or(0));
    if (control_.set("Emulation", options_.emulation) != 0) {
        error = "the control has no terminal emulation";
        return false;
    }
    HDC dc = GetDC(terminal_);
    const auto font = static_cast<HGDIOBJ>(SendMessage(terminal_, WM_GETFONT, 0, 0));
    const HGDIOBJ old = SelectObject(dc, font ? font : GetStockObject(OEM_FIXED_FONT));
    const DWORD extent = GetTextExtent(dc, "x", 1);
    SelectObject(dc, old);
    ReleaseDC(terminal_, dc);
    cellWidth_ = std::max<int>(1, LOWORD(extent));
    cellHeight_ = std::max<int>(1, HIWORD(extent));

    scrollRows_ = options_.scrollRows;
    if (vexplat::displayKind() != vexplat::DisplayKind::Terminal) {
        // A window of the classic 80 x 25 cells, the status line below.
        const int bar = scrollRows_ > 0 ? GetSystemMetrics(SM_CXVSCROLL) : 0;
        MoveWindow(form_, 0, 0, static_cast<std::int16_t>(DEFAULT_COLUMNS * cellWidth_ + bar),
                   static_cast<std::int16_t>(DEFAULT_ROWS * cellHeight_ + status_.height()),
                   TRUE16);
    } else {
        const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
        if (width < MIN_COLUMNS || height < MIN_TEXT_ROWS + 1) {
            error = "the terminal is too small (" + std::to_string(width) + "x" +
                    std::to_string(height) + "; vexterm needs at least " +
                    std::to_string(MIN_COLUMNS) + "x" + std::to_string(MIN_TEXT_ROWS + 1) + ")";
            return false;
        }
        MoveWindow(form_, 0, 0, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height),
                   TRUE16);
    }
    layout();

    optional("AutoScroll", options_.autoScroll);
    echo_ = options_.echo;
    optional("Echo", options_.echo && !view_.active() ? -1 : 0);
    // Cursor and function keys as a VT100 sends them, where the emulation is VT100.
    optional("KeyTranslation", 2);
    // A queue the driver fills while the screen is busy, and a short poll
    // to empty it while bytes come (ReceivePace): the pump stops at any
    // waiting message, and the driver's notifications are such messages,
    // so polling moves more. With a
    // backlog the control scrolls in jumps, but only where the backlog's
    // range suits the rows shown: the queue is sized so that a full one
    // still gives the largest jump this screen allows.
    optional("FastScroll", -1);
    optional("InBufferSize", receiveQueueFor(rows_));
    pace_.configure(control_);
    optional("OutBufferSize", OUT_BUFFER_SIZE);
    // The engine draws nothing: progress shows on the status line.
    optional("XferStatusDialog", 0);
    // A pty has no carrier: its far end closing (a peer program ending) reads
    // as carrier loss, which would end every transfer as unsuccessful.
    if (options_.port.kind == PortKind::Pty || options_.port.kind == PortKind::Embedded)
        optional("XferCarrierAbort", 0);
    if (!options_.protocol.empty() && !transfers_.choose(options_.protocol)) {
        error = "the protocol '" + options_.protocol + "' is not available";
        return false;
    }
    // A scripted or raw run reads the line itself (Input on each receive
    // event), to search it and to pass it on as it is; so does one whose
    // received bytes go through the view. Typed keys still go out.
    if (scripted()) optional("OutBufferSize", SCRIPT_OUT_QUEUE);
    if (readsLine()) {
        optional("InputLen", 0);
        optional("RThreshold", 1);
    }
    if (control_.set("AutoProcess", autoProcessMode()) != 0) {
        error = "the control cannot pass bytes by itself (AutoProcess)";
        return false;
    }
    if (applySettings(options_.settings) != Applied::Done) {
        error = "invalid settings '" + options_.settings +
                "' (rate,parity,data,stop as in 115200,n,8,1)";
        usageError_ = true;
        return false;
    }
    if (options_.flow != Flow::None && control_.set("Handshaking", int(options_.flow)) != 0) {
        error = std::string("flow control ") + flowName(options_.flow) + " is not available";
        return false;
    }
    if (!options_.captureFile.empty()) {
        const int result = beginCapture(options_.captureFile);
        if (result == vexlink::ERR_PERMISSION_DENIED) {
            error = "cannot capture to " + options_.captureFile +
                    ": it can be neither opened nor created";
            return false;
        }
    }
    return true;
}

bool Session::openPort(std::string& error) {
    using vexplat::comm::mapPort;
    const PortChoice& port = options_.port;
    switch (port.kind) {
        case PortKind::Embedded:
            farEnd_ = mapPort(1, "pty");
            if (farEnd_.empty()) {
                error = "cannot make a pseudo-terminal for the shell";
                return false;
            }
            // The far end must be there before the port opens, or the line starts hung up.
            if (!shell_.attach(farEnd_, error)) return false;
            break;
        case PortKind::Pty:
            farEnd_ = mapPort(1, port.target);
            if (farEnd_.empty()) {
                error = "cannot make a pseudo-terminal";
                return false;
            }
            break;
        case PortKind::Loop:
            mapPort(1, "loop");
            break;
        case PortKind::Device:
            mapPort(1, port.target);
            watch_.follow(port.target);
            break;
        case PortKind::ComNumber:
            if (const std::string target = vexplat::comm::resolvePort(port.comNumber);
                !target.empty() && target.front() == '/')
                watch_.follow(target);
            break;
    }
    if (control_.set("CommPort", port.comNumber) != 0) {
        error = "COM" + std::to_string(port.comNumber) + ": no such port number";
        return false;
    }
    watch_.opened();
    std::optional<SavedLine> found;
    if (port.kind == PortKind::Device) found = SavedLine::read(port.target);
    if (const int result = control_.set("PortOpen", -1); result != 0) {
        if (result == vexlink::ERR_INVALID_VALUE) {
            savedLine_ = std::move(found);
            if (savedLine_) savedLine_->letGo();
            // Open, but the line refused the settings.
            const unsigned rate = vexplat::comm::mappedPortRate(port.comNumber);
            error = portLabel() + ": the port does not take " +
                    (rate ? "the rate " + std::to_string(rate)
                          : "the settings " + control_.getText("Settings"));
            usageError_ = true;
            return false;
        }
        error = portLabel() + ": " + openFailure();
        return false;
    }
    savedLine_ = std::move(found);
    if (savedLine_) savedLine_->letGo();
    return true;
}

std::string Session::openFailure() const {
    std::string path = watch_.path();
    if (path.empty() && options_.port.kind == PortKind::ComNumber) {
        const std::string target = vexplat::comm::resolvePort(options_.port.comNumber);
        if (target.empty() || target.front() != '/') return "cannot be opened (" + target + ")";
        path = target;
    }
    if (path.empty()) return "cannot be opened";
    std::string reason = whyNotOpen(path);
    return reason.empty() ? "cannot be opened as a serial port" : reason;
}

std::string Session::portLabel() const {
    const PortChoice& port = options_.port;
    switch (port.kind) {
        case PortKind::Embedded:
            return "shell " + farEnd_;
        case PortKind::Pty:
            return "pty " + farEnd_;
        case PortKind::Loop:
            return "loop";
        case PortKind::Device:
            return port.target;
        case PortKind::ComNumber: {
            const std::string target = vexplat::comm::resolvePort(port.comNumber);
            return "COM" + std::to_string(port.comNumber) + (target.empty() ? "" : " " + target);
        }
    }
    return {};
}

// --- the loop -------------------------------------------------------------

void Session::loop() {
    MSG message{};
    while (GetMessage(&message, 0, 0, 0)) {
        // Whatever woke the loop, bytes the driver has taken in start the fast pace.
        pace_.look(control_);
        if (filter(message)) continue;
        if (message.message == WM_UNICHAR) {
            // A character code page 437 lacks: a UTF-8 far end gets it, as typed text.
            if (options_.charset == Charset::Utf8 && mode_ == Mode::Normal && !watch_.gone() &&
                !transfers_.running()) {
                pace_.expect(control_);
                std::string bytes;
                vexplat::text::appendUtf8(bytes, static_cast<char32_t>(message.lParam));
                sendTyped(bytes);
            }
            continue;
        }
        if (message.message == WM_CHAR && message.hwnd == terminal_) {
            // A key on its way to the line: its echo is on its way back.
            pace_.expect(control_);
            if (options_.outputMap != 0 || options_.charset == Charset::Utf8 || view_.active()) {
                typed(static_cast<char>(message.wParam & 0xFF));
                continue;
            }
        }
        // A key on its way to the line: its echo is on its way back.
        if (message.message == WM_CHAR && message.hwnd == terminal_) pace_.expect(control_);
        TranslateMessage(&message);
        {
            // A key the control takes sends on the line.
            const bool key = isKeyMessage(message.message) && message.hwnd == terminal_;
            std::optional<Sending> sending;
            if (key) sending.emplace(sending_);
            DispatchMessage(&message);
        }
        // The control has ended its mouse selection: what it holds goes to the
        // clipboard and the selection.
        if (message.message == WM_LBUTTONUP && message.hwnd == terminal_) copySelection();
        // A resize of the form (the desktop window or the terminal) comes as no message of ours.
        if (message.message != WM_TIMER) layout();
    }
    exitStatus_ = static_cast<int>(static_cast<std::int16_t>(message.wParam));
}

void Session::quit(int status) { PostQuitMessage(static_cast<std::int16_t>(status)); }

// True when the message was taken here and must not reach its window.
bool Session::filter(MSG& message) {
    if (message.message == WM_CLOSE && message.hwnd == form_) {
        quit(0);
        return true;
    }
    const bool desktop = vexplat::displayKind() == vexplat::DisplayKind::Desktop;
    if (message.message == WM_MOUSEWHEEL) {
        const auto distance = static_cast<std::int16_t>(message.wParam);
        scrollView(-distance * WHEEL_ROWS / WHEEL_DELTA);
        return true;
    }
    if (message.message == WM_MBUTTONUP && message.hwnd == terminal_) {
        paste(vexplat::pasteFromSelection());
        return true;
    }
    if (!isKeyMessage(message.message)) return false;
    // Keys always go to the terminal, wherever a click put the focus.
    if (message.hwnd != terminal_) {
        message.hwnd = terminal_;
        SetFocus(terminal_);
    }
    if (mode_ == Mode::Help) {
        // Any key closes the help; none goes out.
        if (message.message == WM_KEYDOWN) {
            help_.close();
            mode_ = Mode::Normal;
            status_.invalidate();
        }
        return true;
    }
    if (message.message == WM_KEYDOWN) {
        const WPARAM key = message.wParam;
        const bool shift = (message.lParam & KEY_WITH_SHIFT) != 0;
        const bool control = (message.lParam & KEY_WITH_CONTROL) != 0;
        // Shift-PageUp / PageDown: the view through the scroll-back, nothing sent.
        if (shift && !control && (key == VK_PRIOR || key == VK_NEXT)) {
            scrollView(key == VK_PRIOR ? -std::max(1, rows_ - 1) : std::max(1, rows_ - 1));
            return true;
        }
        // Shift-Insert and Ctrl-Shift-V paste the desktop's clipboard.
        if (desktop &&
            ((shift && !control && key == VK_INSERT) || (shift && control && key == 'V'))) {
            paste(vexplat::pasteFromClipboard());
            return true;
        }
    }
    // What is typed during a transfer would go out in the middle of it.
    const bool typing = mode_ == Mode::Normal && !watch_.gone() && !transfers_.running();
    if (message.message == WM_KEYUP) return !typing;
    if (message.message == WM_KEYDOWN) {
        if (typing) return false;
        // The character still comes; the key itself (an arrow, say) must not go out.
        TranslateMessage(&message);
        return true;
    }
    const char c = static_cast<char>(message.wParam & 0xFF);
    switch (mode_) {
        case Mode::Normal:
            if (c == options_.commandKey) {
                mode_ = Mode::Menu;
                status_.invalidate();
                return true;
            }
            if (watch_.gone()) {
                say("the device is gone: nothing typed is sent", true);
                return true;
            }
            if (transfers_.running()) {
                say("a transfer is running: " + commandKeyName(options_.commandKey) +
                    " a aborts it");
                return true;
            }
            return false;
        case Mode::Protocol:
            mode_ = Mode::Normal;
            transfers_.chooseProtocol(c);
            setUpReading();
            status_.invalidate();
            return true;
        case Mode::Menu:
            mode_ = Mode::Normal;
            menuKey(c);
            status_.invalidate();
            return true;
        case Mode::Prompt:
            promptKey(c);
            status_.invalidate();
            return true;
        case Mode::Help:
            return true;
    }
    return false;
}

void Session::menuKey(char c) {
    if (c == options_.commandKey) c = 'k';
    const auto action = actionFor(c);
    if (!action)
        return say("no such command: " + commandKeyName(options_.commandKey) + " ? lists them");
    switch (*action) {
        case Action::Quit:
            return quit(0);
        case Action::Break:
            return sendBreak();
        case Action::ToggleDtr:
            return toggleLine("DTREnable", "DTR");
        case Action::ToggleRts:
            return toggleLine("RTSEnable", "RTS");
        case Action::Information:
            return showInformation();
        case Action::Settings:
            return ask(Prompt::Settings, shownSettings());
        case Action::Flow:
            return nextFlow();
        case Action::Parity:
            return nextSetting(1, {"n", "e", "o", "m", "s"});
        case Action::DataBits:
            return nextSetting(2, {"8", "7", "6", "5"});
        case Action::StopBits:
            return nextSetting(3, {"1", "2"});
        case Action::Echo: {
            const bool on = !echo_;
            if (!view_.active() && control_.set("Echo", on ? -1 : 0) != 0)
                return say("local echo cannot change", true);
            echo_ = on;
            return say(on ? "local echo on" : "local echo off");
        }
        case Action::Timestamps: {
            // As tio's key: on, then each format in turn, then off.
            ViewChoice choice = view_.choice();
            choice.timestamps = choice.timestamps == Timestamps::EpochMicroseconds
                                    ? Timestamps::Off
                                    : static_cast<Timestamps>(int(choice.timestamps) + 1);
            changeView(choice);
            return say(std::string("timestamps ") + timestampsName(choice.timestamps));
        }
        case Action::Hex: {
            ViewChoice choice = view_.choice();
            choice.hex = !choice.hex;
            changeView(choice);
            return say(choice.hex ? "received bytes as hex" : "received bytes as text");
        }
        case Action::Capture:
            return toggleCapture();
        case Action::Clear:
            return clearScreen();
        case Action::Protocol:
            if (transferBusy()) return;
            mode_ = Mode::Protocol;
            return;
        case Action::SendFile:
            return askForTransfer(true);
        case Action::Receive:
            return askForTransfer(false);
        case Action::Abort:
            return transfers_.abort();
        case Action::SendCommandKey:
            if (watch_.gone()) return say("the device is gone: nothing typed is sent", true);
            if (transfers_.running()) return say("a transfer is running: nothing typed is sent");
            // Straight to the control, past the filter that would take it again.
            SendMessage(terminal_, WM_CHAR, static_cast<unsigned char>(options_.commandKey), 0);
            return;
        case Action::Help:
            return showHelp();
        case Action::Leave:
            return;
    }
}

void Session::ask(Prompt prompt, std::string answer) {
    mode_ = Mode::Prompt;
    prompt_ = prompt;
    input_.text = std::move(answer);
}

void Session::promptKey(char c) {
    const LineEditor::Result result = input_.key(c);
    if (result == LineEditor::Result::Editing) return;
    mode_ = Mode::Normal;
    if (result == LineEditor::Result::Cancelled) return;
    const std::string& answer = input_.text;
    switch (prompt_) {
        case Prompt::Settings:
            return changeSettings(answer);
        case Prompt::Capture:
            return startCapture(answer);
        case Prompt::SendFile:
            return transfers_.startSending(answer);
        case Prompt::ReceiveInto:
            return transfers_.startReceiving(answer, true);
        case Prompt::ReceiveAs:
            return transfers_.startReceiving(answer, false);
    }
}

// --- menu actions ---------------------------------------------------------

bool Session::transferBusy() {
    if (!transfers_.running()) return false;
    say("a transfer is running: " + commandKeyName(options_.commandKey) + " a aborts it");
    return true;
}

void Session::askForTransfer(bool sending) {
    if (transferBusy()) return;
    if (watch_.gone()) return say("the device is gone", true);
    const TransferUi::Question question = transfers_.ask(sending, options_.downloadDir);
    ask(question.prompt, question.answer);
}

void Session::toggleLine(const char* property, const char* name) {
    const auto now = control_.getInt(property);
    if (!now) return say(std::string(name) + " cannot be changed here");
    const bool on = *now == 0;
    if (control_.set(property, on ? -1 : 0) != 0)
        return say(std::string(name) + " cannot be changed", true);
    say(std::string(name) + (on ? " on" : " off"));
}

void Session::sendBreak() {
    if (control_.set("Break", -1) != 0) return say("a break cannot be sent here", true);
    SetTimer(status_.window(), TIMER_BREAK_OVER, BREAK_MS, nullptr);
    say("break sent");
}

// A rate the control's Settings table has is the control's; any other goes to
// the port map (the control keeps its last table rate, unused meanwhile).
Session::Applied Session::applySettings(const std::string& text) {
    using vexplat::comm::mapPortRate;
    const int port = options_.port.comNumber;
    const RateSplit split = splitRate(text);
    if (control_.set("Settings", text) == 0) {
        // A table rate, or none given: a mapped rate gives way only to a rate.
        if (!split.rate.empty() && vexplat::comm::mappedPortRate(port) && !mapPortRate(port, 0))
            return Applied::RateRefused;
        return Applied::Done;
    }
    // Not the table's rate (or the line refused it): any rate the port takes.
    if (split.rate.empty() || split.rate.size() > 10) return Applied::Invalid;
    const unsigned long rate = std::stoul(split.rate);
    if (rate == 0 || rate > 0x7FFFFFFF) return Applied::Invalid;
    // The other fields alone must be a text the control (and the line) takes.
    if (control_.set("Settings", split.rest) != 0) return Applied::Invalid;
    if (!mapPortRate(port, static_cast<unsigned>(rate))) return Applied::RateRefused;
    return Applied::Done;
}

// The Settings text with the rate the line really runs at.
std::string Session::shownSettings() const {
    const int port = options_.port.comNumber;
    const std::string settings = control_.getText("Settings");
    unsigned rate = vexplat::comm::portRate(port);
    if (rate == 0) rate = vexplat::comm::mappedPortRate(port);
    if (rate == 0) return settings;
    return std::to_string(rate) + splitRate(settings).rest;
}

void Session::changeSettings(const std::string& text) {
    switch (applySettings(text)) {
        case Applied::Done:
            updateTitle();
            return say("settings now " + shownSettings());
        case Applied::Invalid:
            return say("invalid settings '" + text + "' (rate,parity,data,stop as in 115200,n,8,1)",
                       true);
        case Applied::RateRefused:
            return say("the port does not take the rate " + splitRate(text).rate + "; still " +
                           shownSettings(),
                       true);
    }
}

void Session::nextFlow() {
    // none -> RTS/CTS -> XON/XOFF -> none
    const Flow now = static_cast<Flow>(control_.getInt("Handshaking").value_or(0));
    const Flow next = now == Flow::None     ? Flow::RtsCts
                      : now == Flow::RtsCts ? Flow::XonXoff
                                            : Flow::None;
    if (control_.set("Handshaking", static_cast<int>(next)) != 0)
        return say("flow control cannot be changed here", true);
    updateTitle();
    say(std::string("flow control ") + flowName(next));
}

void Session::nextSetting(int field, std::initializer_list<const char*> values) {
    const std::string settings = shownSettings();
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
        const std::size_t comma = settings.find(',', from);
        fields.push_back(settings.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    const std::string now = static_cast<std::size_t>(field) < fields.size()
                                ? fields[static_cast<std::size_t>(field)]
                                : "";
    auto at = std::find(values.begin(), values.end(), now);
    const char* next = at == values.end() || at + 1 == values.end() ? *values.begin() : *(at + 1);
    changeSettings(withSetting(settings, field, next));
}

void Session::toggleCapture() {
    if (!captureFile_.empty()) {
        say("capture to " + captureFile_ + " ended");
        return endCapture();
    }
    ask(Prompt::Capture, options_.captureFile.empty() ? "vexterm.cap" : options_.captureFile);
}

void Session::startCapture(const std::string& file) {
    if (file.empty()) return;
    const int result = beginCapture(file);
    if (result == vexlink::ERR_NO_SUCH_PROPERTY)
        return say("capture is not available in this build", true);
    if (result != 0)
        return say("cannot capture to " + file + ": it can be neither opened nor created", true);
    say("capturing to " + file + " (appending)");
}

// The control captures what it shows; a binary capture behind the view is
// written here, with the bytes as they came from the line.
int Session::beginCapture(const std::string& file) {
    if (view_.active() && options_.captureMode == CAPTURE_BINARY) {
        binaryCapture_.reset(std::fopen(file.c_str(), "ab"));
        if (!binaryCapture_) return vexlink::ERR_PERMISSION_DENIED;
        captureFile_ = file;
        return 0;
    }
    control_.set("CaptureMode", options_.captureMode);
    const int result = control_.set("CaptureFilename", file);
    if (result == 0) captureFile_ = file;
    return result;
}

void Session::endCapture() {
    if (binaryCapture_)
        binaryCapture_.reset();
    else
        control_.set("CaptureFilename", std::string());
    captureFile_.clear();
}

void Session::clearScreen() {
    if (control_.set("Text", std::string()) != 0)
        control_.set("Disp", std::string("\x1b[H\x1b[2J"));
}

void Session::copySelection() {
    const std::string text = control_.getText("SelText");
    if (text.empty()) return;
    vexplat::copyToClipboard(text);
    vexplat::copyToSelection(text);
    say("copied " + std::to_string(text.size()) +
        (text.size() == 1 ? " character" : " characters"));
}

// As the scroll bar's thumb would move it, within the bar's range: the
// scroll-back above, the screen's top row below.
void Session::scrollView(int rows) {
    if (rows == 0) return;
    std::int16_t low = 0, high = 0;
    GetScrollRange(terminal_, SB_VERT, &low, &high);
    const int now = GetScrollPos(terminal_, SB_VERT);
    const int wanted = std::clamp(now + rows, int{low}, int{std::max<std::int16_t>(high, 0)});
    if (wanted == now) return;
    SendMessage(terminal_, WM_VSCROLL, SB_THUMBPOSITION,
                static_cast<LPARAM>(static_cast<WORD>(static_cast<std::int16_t>(wanted))));
}

// Pasted text goes out as typed keys would (the output maps, the local
// echo), a line end as Enter, as fast as the transmit queue takes it.
void Session::paste(const std::string& text) {
    if (text.empty()) return;
    if (mode_ != Mode::Normal) return;
    if (watch_.gone()) return say("the device is gone: nothing is pasted", true);
    if (transfers_.running()) return say("a transfer is running: nothing is pasted");
    if (!pasting_.empty()) return say("a paste is still going out");
    if (text.size() > MAX_PASTE)
        return say("not pasted: " + std::to_string(text.size()) + " characters, more than " +
                       std::to_string(MAX_PASTE),
                   true);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        pasting_ += text[i] == '\n' ? '\r' : text[i];
    }
    say("pasting " + std::to_string(pasting_.size()) +
        (pasting_.size() == 1 ? " character" : " characters"));
    feedPaste();
}

void Session::feedPaste() {
    if (watch_.gone() || transfers_.running()) pasting_.clear();
    std::size_t sent = 0;
    const long room = OUT_BUFFER_SIZE / 2 - control_.getInt("OutBufferCount").value_or(0);
    while (sent < pasting_.size() && static_cast<long>(sent) < room) {
        // Each byte as a typed key: its echo is on its way back.
        pace_.expect(control_);
        typed(pasting_[sent++]);
    }
    pasting_.erase(0, sent);
    if (pasting_.empty())
        KillTimer(status_.window(), TIMER_PASTE);
    else
        SetTimer(status_.window(), TIMER_PASTE, PASTE_MS, nullptr);
}

void Session::showHelp() {
    const std::string key = commandKeyName(options_.commandKey);
    std::vector<std::string> lines;
    const std::string text = menuHelp(key);
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    // Within 25 rows: the scroll-back and paste keys go in the edges.
    const std::string paste = vexplat::displayKind() == vexplat::DisplayKind::Desktop
                                  ? "Shift-Insert or middle click pastes"
                                  : "middle click pastes";
    if (!help_.show(form_, key + ", then  (Shift-PageUp/PageDown scroll back)", lines,
                    "any key closes this; " + paste))
        return say("the help cannot be shown", true);
    mode_ = Mode::Help;
}

// The window's title (the terminal's, where it takes one): the port and its settings.
void Session::updateTitle() {
    std::string title = "vexterm " + portLabel();
    if (!watch_.gone()) {
        title += " " + shownSettings();
        const Flow flow = static_cast<Flow>(control_.getInt("Handshaking").value_or(0));
        if (flow != Flow::None) title += std::string(" ") + flowName(flow);
    }
    if (title == title_) return;
    title_ = title;
    SetWindowText(form_, title_.c_str());
}

void Session::showInformation() {
    auto state = [](std::optional<std::int32_t> v) { return v ? (*v ? "+" : "-") : "?"; };
    say(std::string("DTR") + state(control_.getInt("DTREnable")) + " RTS" +
        state(control_.getInt("RTSEnable")) + " CD" + state(control_.getInt("CDHolding")) + " CTS" +
        state(control_.getInt("CTSHolding")) + " DSR" + state(control_.getInt("DSRHolding")) +
        "  " + shownSettings() + " flow " +
        flowName(static_cast<Flow>(control_.getInt("Handshaking").value_or(0))) + "  " +
        emulationName(options_.emulation) + "  capture " +
        (captureFile_.empty() ? std::string("off") : captureFile_));
}

// --- following the form, the line and the device --------------------------

void Session::layout() {
    RECT client{};
    GetClientRect(form_, &client);
    if (client.right == laidOut_.right && client.bottom == laidOut_.bottom && columns_ > 0) return;
    laidOut_ = client;
    const int width = client.right, height = client.bottom;
    const int textHeight = std::max(height - status_.height(), cellHeight_);
    const int bar = scrollRows_ > 0 ? GetSystemMetrics(SM_CXVSCROLL) : 0;
    int columns = std::max(1, (width - bar) / cellWidth_);
    int rows = std::max(1, textHeight / cellHeight_);
    while (long{columns} * rows > MAX_SCREEN_CELLS) --rows;

    // The scroll-back shrinks with a wider screen rather than refusing it:
    // the control takes a ScrollRows only when it fits the Columns of the
    // moment, so it first fits both the old width and the new.
    auto scrollRowsFor = [&](long width) {
        return static_cast<int>(std::min<long>(scrollRows_, MAX_SCROLL_BACK_CELLS / width));
    };
    const long before = std::max<long>(control_.getInt("Columns").value_or(columns), 1);
    control_.set("ScrollRows", scrollRowsFor(std::max<long>(before, columns)));
    if (columns != columns_) control_.set("Columns", columns);
    if (rows != rows_) control_.set("Rows", rows);
    control_.set("ScrollRows", scrollRowsFor(columns));
    columns_ = columns;
    rows_ = rows;

    MoveWindow(terminal_, 0, 0, static_cast<std::int16_t>(width),
               static_cast<std::int16_t>(textHeight), TRUE16);
    MoveWindow(status_.window(), 0, static_cast<std::int16_t>(textHeight),
               static_cast<std::int16_t>(width), static_cast<std::int16_t>(status_.height()),
               TRUE16);
    shell_.resize(columns_, rows_);
}

void Session::tick() {
    if (auto lost = vexplat::displayLost()) {
        displayError_ = *lost;
        return quit(1);
    }
    layout();
    watchDevice();
    pollLines();
    if (auto status = shell_.exited()) {
        (void)status;
        if (!script_.done()) return fail(EXIT_LINE_ENDED, "the shell ended before the script did");
        return quit(0);
    }
    status_.expire();
    flushHeld();
    updateTitle();
    // Headless runs serve scripts: they end once the far end has come and gone.
    if (lineEnded()) {
        if (!script_.done()) {
            const Step& step = script_.current();
            return fail(EXIT_LINE_ENDED,
                        step.kind == Step::Kind::Expect
                            ? "the line ended before '" + visible(step.text) + "' came"
                            : "the line ended before everything was sent");
        }
        if (headless()) return quit(0);
    }
    pace_.settle(control_);
    setTick();
}

void Session::setTick() {
    const UINT wanted = pace_.busy() || watch_.gone() ? TICK_MS : IDLE_TICK_MS;
    if (wanted == tickMs_) return;
    tickMs_ = wanted;
    SetTimer(status_.window(), TIMER_TICK, wanted, nullptr);
}

void Session::watchDevice() {
    switch (watch_.check(control_)) {
        case PortWatch::Change::Gone:
            return say(
                watch_.path() + " is gone; waiting for it to come back (nothing typed is sent)",
                true);
        case PortWatch::Change::Back:
            return say(watch_.path() + " is back and open again");
        case PortWatch::Change::None:
            return;
    }
}

void Session::pollLines() {
    if (watch_.pollLines(control_)) status_.invalidate();
}

void Session::onComm() {
    const int code = control_.getInt("CommEvent").value_or(0);
    if (code == 100) return onTransferStatus();
    if (code == EVENT_RECEIVE) return takeInput();
    // A write to a line that has hung up comes back as a CD time-out. Only one
    // of vexterm's sends (or a transfer's) makes "carrier lost while sending"
    // true: an answer of the terminal to a far program that has gone is no
    // news, the line states show the carrier gone.
    if (code == EVENT_CD_TIMEOUT && sending_ == 0 && !transfers_.running()) return;
    for (const EventText& row : EVENT_TEXTS)
        if (row.code == code) return say(row.text, code > 1000);
    // A line that changed may be a device pulled out or the shell gone: the
    // tick looks, once the control is out of its event.
    if (code >= 3 && code <= 5) PostMessage(status_.window(), WM_TIMER, TIMER_TICK, 0);
}

void Session::onTransferStatus() {
    const auto ended = transfers_.onStatus();
    if (ended && headless() && !options_.quiet) {
        // Names in it come from the far end: no control code reaches stdout.
        std::string line = *ended;
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        std::printf("vexterm: %s\n", line.c_str());
        std::fflush(stdout);
    }
    status_.invalidate();
}

void Session::watchInput() {
    // Lines from stdin are typed into the terminal, Enter as a terminal sends it.
    inputWatched_ = true;
    vexplat::watchDescriptor(STDIN_FILENO, [this] {
        char bytes[4096];
        const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n <= 0) {
            vexplat::unwatchDescriptor(STDIN_FILENO);
            inputWatched_ = false;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = bytes[i] == '\n' ? '\r' : bytes[i];
            PostMessage(terminal_, WM_CHAR, static_cast<unsigned char>(c), 0);
        }
    });
}

// --- scripted and raw runs -----------------------------------------------

bool Session::lineEnded() {
    return options_.port.kind != PortKind::Embedded && options_.port.kind != PortKind::Loop &&
           watch_.carrierSeen() && (!watch_.cd() || watch_.gone()) &&
           control_.getInt("InBufferCount").value_or(0) == 0;
}

// A protocol chosen from the menu may start or stop the watch for the host's ENQ.
void Session::setUpReading() {
    if (scripted() || view_.active()) return;
    const int mode = autoProcessMode();
    control_.set("InputLen", 0);
    control_.set("RThreshold", mode == 2 ? 1 : 0);
    control_.set("AutoProcess", mode);
}

void Session::takeInput() {
    if (transfers_.running()) return;
    while (control_.getInt("InBufferCount").value_or(0) > 0) {
        std::string bytes = control_.getText("Input");
        if (bytes.empty()) break;
        // The host's ENQ starts a B+ receive; the engine answers the ENQ the host sends next.
        bool enquiry = false;
        if (enqWatch()) {
            if (const auto at = bytes.find('\x05'); at != std::string::npos) {
                bytes.resize(at);
                enquiry = true;
            }
        }
        if (enquiry && bytes.empty()) {
            transfers_.startReceiving(options_.downloadDir.empty() ? "." : options_.downloadDir,
                                      true);
            return;
        }
        lastShown_ = GetTickCount();
        if (binaryCapture_ &&
            (std::fwrite(bytes.data(), 1, bytes.size(), binaryCapture_.get()) != bytes.size() ||
             std::fflush(binaryCapture_.get()) != 0)) {
            say("capture to " + captureFile_ + " failed: the disk may be full", true);
            endCapture();
        }
        if (options_.raw) {
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                // Nobody reads any more (a pipe's reader ended): nothing left to do.
                if (n <= 0) return quit(1);
                done += static_cast<std::size_t>(n);
            }
        } else if (view_.active()) {
            const std::string shown = view_.received(bytes, WallClock::now());
            if (!shown.empty()) control_.set("Disp", shown);
        } else {
            control_.set("Disp", bytes);
        }
        if (!script_.empty()) script_.received(bytes);
        if (enquiry) {
            transfers_.startReceiving(options_.downloadDir.empty() ? "." : options_.downloadDir,
                                      true);
            return;
        }
    }
    if (!script_.empty() && !script_.done()) runScript();
}

// Does the steps in turn until one has to wait: an expect for its text, a
// send for room in the transmit queue.
void Session::runScript() {
    while (!script_.done() && failure_.empty()) {
        const Step& step = script_.current();
        if (step.kind == Step::Kind::Send) {
            if (!sendNow(step.text)) {
                SetTimer(status_.window(), TIMER_SCRIPT, SCRIPT_POLL_MS, nullptr);
                return;
            }
            script_.sent();
            continue;
        }
        if (!script_.met()) {
            if (options_.timeoutMs)
                SetTimer(status_.window(), TIMER_EXPECT, options_.timeoutMs, nullptr);
            return;
        }
        KillTimer(status_.window(), TIMER_EXPECT);
    }
    if (script_.done() && !drained_) {
        // The last step: once what was sent has left, the run is over.
        drained_ = true;
        if (options_.timeoutMs)
            SetTimer(status_.window(), TIMER_EXPECT, options_.timeoutMs, nullptr);
        SetTimer(status_.window(), TIMER_SCRIPT, SCRIPT_POLL_MS, nullptr);
    }
}

// As much of `bytes` as the transmit queue takes; true once all of it is in.
bool Session::sendNow(const std::string& bytes) {
    while (sendOffset_ < bytes.size()) {
        const int room = control_.getInt("OutBufferSize").value_or(SCRIPT_OUT_QUEUE) -
                         control_.getInt("OutBufferCount").value_or(0);
        if (room <= 0) return false;
        const std::size_t size = std::min<std::size_t>(bytes.size() - sendOffset_, room);
        Sending sending(sending_);
        if (control_.set("Output", bytes.substr(sendOffset_, size)) != 0) {
            fail(1, "cannot send on the line");
            return false;
        }
        sendOffset_ += size;
        pace_.expect(control_);
    }
    sendOffset_ = 0;
    return true;
}

void Session::scriptTimer() {
    KillTimer(status_.window(), TIMER_SCRIPT);
    if (stdinStalled_) {
        stdinStalled_ = false;
        watchRawInput();
    }
    if (!script_.done()) return runScript();
    if (!drained_) return;
    // Closing the port drops what is unsent, a device's kernel queue too:
    // wait until the line has sent it, as long as it keeps taking bytes.
    const int port = options_.port.comNumber;
    const std::size_t unsent = vexplat::comm::unsentBytes(port);
    if (unsent == 0) {
        if (failure_.empty()) quit(0);
        return;
    }
    const DWORD now = GetTickCount();
    if (unsent < unsentLeft_) {
        unsentLeft_ = unsent;
        unsentDeadline_ = now + 2 * vexplat::comm::sendingTimeMs(port, unsent) + UNSENT_SLACK_MS;
    } else if (static_cast<std::int32_t>(now - unsentDeadline_) >= 0) {
        return fail(1,
                    std::to_string(unsent) + " bytes were not sent: the line stopped taking them");
    }
    SetTimer(status_.window(), TIMER_SCRIPT, SCRIPT_POLL_MS, nullptr);
}

void Session::watchRawInput() {
    inputWatched_ = true;
    vexplat::watchDescriptor(STDIN_FILENO, [this] { readRawInput(); });
}

// Standard input to the line as it is, as fast as the transmit queue takes it.
void Session::readRawInput() {
    const int room = control_.getInt("OutBufferSize").value_or(SCRIPT_OUT_QUEUE) -
                     control_.getInt("OutBufferCount").value_or(0);
    if (room <= 0) {
        // Full: stdin waits until the line has taken some of it.
        vexplat::unwatchDescriptor(STDIN_FILENO);
        inputWatched_ = false;
        stdinStalled_ = true;
        SetTimer(status_.window(), TIMER_SCRIPT, SCRIPT_POLL_MS, nullptr);
        return;
    }
    char bytes[SCRIPT_OUT_QUEUE];
    const ssize_t n = read(STDIN_FILENO, bytes, static_cast<std::size_t>(room));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        // The end of the input: once what was sent has left, vexterm ends.
        vexplat::unwatchDescriptor(STDIN_FILENO);
        inputWatched_ = false;
        drained_ = true;
        SetTimer(status_.window(), TIMER_SCRIPT, SCRIPT_POLL_MS, nullptr);
        return;
    }
    Sending sending(sending_);
    if (control_.set("Output", std::string(bytes, static_cast<std::size_t>(n))) != 0)
        return fail(1, "cannot send on the line");
    pace_.expect(control_);
}

void Session::fail(int status, std::string why) {
    if (!failure_.empty()) return;
    failure_ = std::move(why);
    KillTimer(status_.window(), TIMER_EXPECT);
    KillTimer(status_.window(), TIMER_SCRIPT);
    quit(status);
}

// --- received bytes through the view ---------------------------------------

int Session::autoProcessMode() const {
    if (options_.raw) return 0;
    return readsLine() ? 2 : 3;
}

// The view changed at run time: vexterm takes the received bytes (or leaves
// them to the control) from now on, and so the local echo and a binary capture.
void Session::changeView(const ViewChoice& choice) {
    const bool was = view_.active();
    view_.choose(choice);
    if (view_.active() == was) return;
    control_.set("AutoProcess", autoProcessMode());
    if (autoProcessMode() == 2) {
        control_.set("InputLen", 0);
        control_.set("RThreshold", 1);
    }
    control_.set("Echo", echo_ && !view_.active() ? -1 : 0);
    if (!captureFile_.empty() && options_.captureMode == CAPTURE_BINARY) {
        const std::string file = captureFile_;
        endCapture();
        if (beginCapture(file) != 0) say("cannot capture to " + file + " any more", true);
    }
}

void Session::flushHeld() {
    if (!view_.holding() || GetTickCount() - lastShown_ < HELD_SEQUENCE_MS) return;
    const std::string shown = view_.flush(WallClock::now());
    if (!shown.empty()) control_.set("Disp", shown);
}

// A typed character on its way out: UTF-8 for a UTF-8 far end, then the
// output maps; the local echo, when vexterm shows it, is what went out.
void Session::typed(char c) {
    std::string encoded;
    const auto byte = static_cast<unsigned char>(c);
    if (options_.charset == Charset::Utf8 && byte >= 0x80)
        vexplat::text::appendUtf8(encoded, vexplat::text::oemCharacter(byte));
    else
        encoded = c;
    sendTyped(encoded);
}

void Session::sendTyped(const std::string& bytes) {
    std::string out;
    for (char b : bytes) applyByteMaps(options_.outputMap, b, out);
    Sending sending(sending_);
    for (char b : out) SendMessage(terminal_, WM_CHAR, static_cast<unsigned char>(b), 0);
    if (view_.active() && echo_ && !out.empty()) {
        const std::string shown = view_.echoed(out);
        if (!shown.empty()) control_.set("Disp", shown);
    }
}

// --- the status line ------------------------------------------------------

std::string Session::statusText() const {
    const std::string key = commandKeyName(options_.commandKey);
    if (mode_ == Mode::Menu) return menuLine(key);
    if (mode_ == Mode::Protocol) return transfers_.protocolMenu();
    if (mode_ == Mode::Prompt)
        return promptLabel(prompt_) + input_.text +
               "_   (Enter to apply, Esc to cancel, Ctrl-U clears)";
    if (transfers_.running())
        return transfers_.progressText(status_.message().empty() ? key + " a aborts"
                                                                 : status_.message());
    LineFields fields;
    fields.port = portLabel();
    if (!watch_.gone()) fields.settings = shownSettings();
    fields.cd = watch_.cd();
    fields.cts = watch_.cts();
    fields.dsr = watch_.dsr();
    fields.emulation = emulationName(options_.emulation);
    fields.capturing = !captureFile_.empty();
    fields.message = status_.message();
    fields.hint = key + " ? menu";
    return lineText(fields);
}

bool Session::statusAlerting() const {
    return (status_.alert() && mode_ == Mode::Normal) || watch_.gone();
}

}  // namespace

int runSession(const Options& options, std::string& error) {
    int status = 0;
    {
        Session session(options);
        status = session.run(error);
    }
    // The user's terminal as it was, before anything is said on it.
    vexplat::closeDisplay();
    EndingSignals::endAsTaken();
    return status;
}

}  // namespace vexterm
