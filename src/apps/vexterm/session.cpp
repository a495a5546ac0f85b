#include "session.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vexlink/vexlink.h>
#include <vexplat/comm.h>
#include <vexplat/display.h>
#include <vexplat/gdi.h>
#include <vexplat/kernel.h>
#include <vexplat/loop.h>
#include <vexplat/user.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "embedded_shell.h"
#include "port_list.h"

namespace vexterm {
namespace {

constexpr UINT TICK_MS = 100;
constexpr UINT TIMER_TICK = 1;
constexpr UINT TIMER_BREAK_OVER = 2;
constexpr UINT BREAK_MS = 250;
// Long enough to be read, short enough not to hide the next one for long.
constexpr std::uint32_t MESSAGE_MS = 6000;
constexpr int MIN_COLUMNS = 20;
constexpr int MIN_TEXT_ROWS = 2;
constexpr int DEFAULT_COLUMNS = 80;
constexpr int DEFAULT_ROWS = 25;
// Screen and scroll-back cells the control holds at most.
constexpr long MAX_SCREEN_CELLS = 65534;
constexpr long MAX_SCROLL_BACK_CELLS = 32767;
constexpr int ERROR_INVALID_VALUE = 380;
constexpr int ERROR_NO_SUCH_PROPERTY = 438;
constexpr int ERROR_PATH_ACCESS = 70;
constexpr const char* STATUS_CLASS = "VexTermStatus";
constexpr char BAR = '\xB3';  // │ in code page 437

constexpr COLORREF STATUS_TEXT = RGB(0, 0, 0);
constexpr COLORREF STATUS_BACK = RGB(192, 192, 192);
constexpr COLORREF ALERT_TEXT = RGB(255, 255, 255);
constexpr COLORREF ALERT_BACK = RGB(168, 0, 0);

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

enum class Mode { Normal, Menu, Prompt, Protocol };
enum class Prompt { Settings, Capture, SendFile, ReceiveInto, ReceiveAs };

// The control's XferProtocol values for the menu's protocols; 0 where this
// build has no engine for it. Batch protocols carry the files' names.
struct Protocol {
    char key;
    const char* name;
    int value;
    bool batch;
};
// clang-format off
constexpr Protocol PROTOCOLS[] = {
    // key  name          XferProtocol  batch
    {'x',   "XModem",     1,            false},
    {'1',   "XModem-1K",  2,            false},
    {'y',   "YModem",     3,            true},
    {'z',   "ZModem",     5,            true},
    {'k',   "Kermit",     0,            true},
    {'b',   "B+",         0,            false},
};
// clang-format on
constexpr int XFER_ABORT_TRANSFER = 6;
constexpr int XFER_PREPARING = 2;
constexpr int PROGRESS_BAR_CELLS = 20;

const Protocol* protocolNamed(const std::string& name) {
    for (const Protocol& protocol : PROTOCOLS) {
        std::string lower = protocol.name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) return &protocol;
    }
    return nullptr;
}

std::string sizeText(std::int64_t bytes) {
    if (bytes < 10 * 1024) return std::to_string(bytes) + " B";
    if (bytes < 10 * 1024 * 1024) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}
enum class Line { Open, Gone };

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

bool isKeyMessage(UINT message) {
    return message == WM_KEYDOWN || message == WM_KEYUP || message == WM_CHAR;
}

struct DeviceIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    dev_t represents = 0;
    bool operator==(const DeviceIdentity&) const = default;
};

std::optional<DeviceIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return DeviceIdentity{info.st_dev, info.st_ino, info.st_rdev};
}

class Session {
public:
    explicit Session(const Options& options) : options_(options) {}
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
    void commandKey(char c);
    void promptKey(char c);
    void quit(int status);

    void layout();
    void tick();
    void watchDevice();
    void pollLines();
    void onComm();
    void watchInput();

    void chooseProtocol(char c);
    void askForTransfer(bool sending);
    void startSending(const std::string& file);
    void startReceiving(const std::string& target, bool intoDirectory);
    void abortTransfer();
    void onTransferStatus();
    std::string progressText() const;

    void toggleLine(const char* property, const char* name);
    void sendBreak();
    void changeSettings(const std::string& text);
    void toggleCapture();
    void startCapture(const std::string& file);
    void clearScreen();
    void copySelection();
    void showInformation();

    int set(const char* property, const vexlink::Value& value);
    std::optional<std::int32_t> getInt(const char* property);
    std::string getText(const char* property);
    void say(std::string message, bool alert = false);
    std::string statusText() const;
    std::string portLabel() const;
    void paintStatus(HWND window);
    static LRESULT statusProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    const Options& options_;
    std::unique_ptr<vexlink::Application> app_;
    vexlink::Control* control_ = nullptr;
    HWND form_ = 0;
    HWND terminal_ = 0;
    HWND status_ = 0;
    EmbeddedShell shell_;
    std::string farEnd_;       // the peer path of a pty port, or the shell's tty
    std::string watchedPath_;  // a device whose coming and going is followed
    std::optional<DeviceIdentity> openedAs_;
    Line line_ = Line::Open;

    int cellWidth_ = 8;
    int cellHeight_ = 16;
    int statusHeight_ = 16;
    int columns_ = 0;
    int rows_ = 0;
    int scrollRows_ = 0;
    RECT laidOut_{};

    Mode mode_ = Mode::Normal;
    Prompt prompt_ = Prompt::Settings;
    std::string input_;
    std::string message_;
    bool alert_ = false;
    std::uint32_t messageUntil_ = 0;
    bool cd_ = false, cts_ = false, dsr_ = false;
    bool carrierSeen_ = false;
    std::string captureFile_;

    const Protocol* protocol_ = &PROTOCOLS[3];
    struct Transfer {
        bool running = false;
        bool sending = false;
        std::string directory;  // where received files go, for a batch protocol
        std::string file;       // the current file's name
        std::int32_t status = 0;
        int files = 0;
    } transfer_;
    std::string lastSent_;
    std::string lastReceivedAs_;

    int exitStatus_ = 0;
    std::string displayError_;
    std::uint32_t startedAt_ = 0;
    bool inputWatched_ = false;
};

Session::~Session() {
    if (inputWatched_) vexplat::unwatchDescriptor(STDIN_FILENO);
    // The port closes (and its pty goes) with the control, before the shell hears SIGHUP.
    app_.reset();
}

int Session::run(std::string& error) {
    if (!chooseDisplay(error)) return 1;
    try {
        app_ = std::make_unique<vexlink::Application>();
    } catch (const std::exception& failure) {
        error = std::string("cannot start the control: ") + failure.what();
        return 1;
    }
    if (!createWindows(error) || !configure(error) || !openPort(error)) return 1;
    if (options_.port.kind == PortKind::Embedded &&
        !shell_.start(termFor(options_.emulation), columns_, rows_, error))
        return 1;

    SetFocus(terminal_);
    SetTimer(status_, TIMER_TICK, TICK_MS, nullptr);
    startedAt_ = GetTickCount();
    if (options_.display == DisplayChoice::Headless) watchInput();
    say("vexterm: " + commandKeyName(options_.commandKey) + " then ? for the menu, " +
        commandKeyName(options_.commandKey) + " q to quit");
    if (!farEnd_.empty() && options_.port.kind == PortKind::Pty) {
        say("far end: " + farEnd_);
        if (options_.display == DisplayChoice::Headless) {
            std::printf("vexterm: far end %s\n", farEnd_.c_str());
            std::fflush(stdout);
        }
    }
    loop();
    if (!displayError_.empty()) {
        error = displayError_;
        return 1;
    }

    if (!options_.screenshot.empty() && !vexplat::writePng(form_, options_.screenshot))
        error = "cannot write the screenshot " + options_.screenshot;
    if (!options_.dumpText.empty()) {
        std::ofstream out(options_.dumpText, std::ios::binary);
        out << getText("Text");
        if (!out) error = "cannot write " + options_.dumpText;
    }
    return error.empty() ? exitStatus_ : 1;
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
    try {
        control_ = &app_->form().add("Term");
    } catch (const vexlink::Error& failure) {
        error = std::string("cannot create the terminal: ") + failure.what();
        return false;
    }
    terminal_ = control_->window();
    control_->onComm([this](vexlink::Control&) { onComm(); });

    WNDCLASS statusClass{};
    statusClass.lpfnWndProc = statusProc;
    statusClass.lpszClassName = STATUS_CLASS;
    RegisterClass(&statusClass);
    status_ = CreateWindow(STATUS_CLASS, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, form_, 0, 0, this);
    if (status_ == 0) {
        error = "cannot create the status line";
        return false;
    }
    HDC dc = GetDC(status_);
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    statusHeight_ = std::max<int>(1, HIWORD(GetTextExtent(dc, "x", 1)));
    ReleaseDC(status_, dc);
    return true;
}

int Session::set(const char* property, const vexlink::Value& value) {
    // Line settings on a pty reach the shell's terminal modes; those are the shell's.
    KeepLineModes keep(shell_.running() ? &shell_ : nullptr);
    return control_->trySet(property, value);
}

std::optional<std::int32_t> Session::getInt(const char* property) {
    vexlink::Value value;
    if (control_->tryGet(property, value) != 0) return std::nullopt;
    if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
    return std::nullopt;
}

std::string Session::getText(const char* property) {
    vexlink::Value value;
    if (control_->tryGet(property, value) != 0) return {};
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return {};
}

bool Session::configure(std::string& error) {
    // Settings the control does not know (yet) leave the terminal as it is.
    auto optional = [&](const char* property, const vexlink::Value& value) {
        const int result = set(property, value);
        return result == 0 || result == ERROR_NO_SUCH_PROPERTY;
    };
    if (!options_.fontName.empty() && !optional("FontName", options_.fontName)) {
        error = "font '" + options_.fontName + "' is not available";
        return false;
    }
    if (options_.fontSize && !optional("FontSize", *options_.fontSize)) {
        error = "font size " + std::to_string(*options_.fontSize) + " is not available";
        return false;
    }
    if (set("Emulation", options_.emulation) != 0) {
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
                   static_cast<std::int16_t>(DEFAULT_ROWS * cellHeight_ + statusHeight_), TRUE16);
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
    optional("Echo", options_.echo ? -1 : 0);
    // Grey on black, the colours the emulations return to after a reset.
    optional("ForeColor", options_.foreColor.value_or(7));
    optional("BackColor", options_.backColor.value_or(0));
    // Cursor and function keys as a VT100 sends them, where the emulation is VT100.
    optional("KeyTranslation", 2);
    // A queue the driver fills while the screen is busy, and a short poll
    // to empty it: the pump stops at any waiting message, and the driver's
    // notifications are such messages, so polling moves more. With a
    // backlog the control scrolls in jumps, but only where the backlog's
    // range suits the rows shown: the queue is sized so that a full one
    // still gives the largest jump this screen allows.
    optional("FastScroll", -1);
    optional("InBufferSize", receiveQueueFor(rows_));
    optional("Interval", 1);
    optional("OutBufferSize", 4096);
    // The engine draws nothing: progress shows on the status line.
    optional("XferStatusDialog", 0);
    // A pty has no carrier: its far end closing (a peer program ending) reads
    // as carrier loss, which would end every transfer as unsuccessful.
    if (options_.port.kind == PortKind::Pty || options_.port.kind == PortKind::Embedded)
        optional("XferCarrierAbort", 0);
    if (!options_.protocol.empty()) {
        protocol_ = protocolNamed(options_.protocol);
        if (protocol_ == nullptr || protocol_->value == 0) {
            error = "the protocol '" + options_.protocol + "' is not available";
            return false;
        }
    }
    if (set("AutoProcess", 3) != 0) {
        error = "the control cannot pass bytes by itself (AutoProcess)";
        return false;
    }
    if (int result = set("Settings", options_.settings); result != 0) {
        error = "invalid settings '" + options_.settings +
                "' (rate,parity,data,stop as in 115200,n,8,1)";
        return false;
    }
    if (!options_.captureFile.empty()) {
        optional("CaptureMode", options_.captureMode);
        const int result = set("CaptureFilename", options_.captureFile);
        if (result == ERROR_PATH_ACCESS) {
            error = "cannot capture to " + options_.captureFile +
                    ": it can be neither opened nor created";
            return false;
        }
        if (result == 0) captureFile_ = options_.captureFile;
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
            watchedPath_ = port.target;
            break;
        case PortKind::ComNumber:
            if (const std::string target = vexplat::comm::resolvePort(port.comNumber);
                !target.empty() && target.front() == '/')
                watchedPath_ = target;
            break;
    }
    if (set("CommPort", port.comNumber) != 0) {
        error = "COM" + std::to_string(port.comNumber) + ": no such port number";
        return false;
    }
    openedAs_ = watchedPath_.empty() ? std::nullopt : identityOf(watchedPath_);
    if (set("PortOpen", -1) != 0) {
        error = portLabel() + ": " + openFailure();
        return false;
    }
    return true;
}

std::string Session::openFailure() const {
    std::string path = watchedPath_;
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
        if (filter(message)) continue;
        TranslateMessage(&message);
        DispatchMessage(&message);
        // The control has ended its mouse selection: what it holds goes to the clipboard.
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
    if (!isKeyMessage(message.message)) return false;
    // Keys always go to the terminal, wherever a click put the focus.
    if (message.hwnd != terminal_) {
        message.hwnd = terminal_;
        SetFocus(terminal_);
    }
    // What is typed during a transfer would go out in the middle of it.
    const bool typing = mode_ == Mode::Normal && line_ == Line::Open && !transfer_.running;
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
                InvalidateRect(status_, nullptr, FALSE16);
                return true;
            }
            if (line_ == Line::Gone) {
                say("the device is gone: nothing typed is sent", true);
                return true;
            }
            if (transfer_.running) {
                say("a transfer is running: " + commandKeyName(options_.commandKey) +
                    " a aborts it");
                return true;
            }
            return false;
        case Mode::Protocol:
            mode_ = Mode::Normal;
            chooseProtocol(c);
            InvalidateRect(status_, nullptr, FALSE16);
            return true;
        case Mode::Menu:
            mode_ = Mode::Normal;
            commandKey(c);
            InvalidateRect(status_, nullptr, FALSE16);
            return true;
        case Mode::Prompt:
            promptKey(c);
            InvalidateRect(status_, nullptr, FALSE16);
            return true;
    }
    return false;
}

void Session::commandKey(char c) {
    if (c == options_.commandKey || c == 'k' || c == 'K') {
        if (line_ == Line::Gone) return say("the device is gone: nothing typed is sent", true);
        if (transfer_.running) return say("a transfer is running: nothing typed is sent");
        // Straight to the control, past the filter that would take it again.
        SendMessage(terminal_, WM_CHAR, static_cast<unsigned char>(options_.commandKey), 0);
        return;
    }
    switch (c) {
        case 'q':
        case 'Q':
        case 0x11:
            return quit(0);
        case 'b':
        case 'B':
            return sendBreak();
        case 'd':
        case 'D':
            return toggleLine("DTREnable", "DTR");
        case 'r':
        case 'R':
            return toggleLine("RTSEnable", "RTS");
        case 'i':
        case 'I':
            return showInformation();
        case 's':
        case 'S':
            mode_ = Mode::Prompt;
            prompt_ = Prompt::Settings;
            input_ = getText("Settings");
            return;
        case 'c':
        case 'C':
            return toggleCapture();
        case 'x':
        case 'X':
            return clearScreen();
        case 'p':
        case 'P':
            if (transfer_.running)
                return say("a transfer is running: " + commandKeyName(options_.commandKey) +
                           " a aborts it");
            mode_ = Mode::Protocol;
            return;
        case 'f':
        case 'F':
            return askForTransfer(true);
        case 'g':
        case 'G':
            return askForTransfer(false);
        case 'a':
        case 'A':
            return abortTransfer();
        case '?':
        case 'h':
        case 'H':
            return say(
                "q quit  b break  d DTR  r RTS  i info  s settings  c capture  x clear  p protocol "
                " "
                "f send file  g receive  a abort  k send " +
                commandKeyName(options_.commandKey));
        case 0x1B:
            return;
        default:
            return say("no such command: " + commandKeyName(options_.commandKey) + " ? lists them");
    }
}

void Session::promptKey(char c) {
    if (c == 0x1B) {
        mode_ = Mode::Normal;
        return;
    }
    if (c == '\b' || c == 0x7F) {
        if (!input_.empty()) input_.pop_back();
        return;
    }
    if (c == 0x15) {  // Ctrl-U, as in a shell
        input_.clear();
        return;
    }
    if (c == '\r' || c == '\n') {
        mode_ = Mode::Normal;
        switch (prompt_) {
            case Prompt::Settings:
                return changeSettings(input_);
            case Prompt::Capture:
                return startCapture(input_);
            case Prompt::SendFile:
                return startSending(input_);
            case Prompt::ReceiveInto:
                return startReceiving(input_, true);
            case Prompt::ReceiveAs:
                return startReceiving(input_, false);
        }
        return;
    }
    if (static_cast<unsigned char>(c) >= 0x20 && input_.size() < 200) input_ += c;
}

// --- menu actions ---------------------------------------------------------

void Session::chooseProtocol(char c) {
    if (c == 0x1B) return;
    for (const Protocol& protocol : PROTOCOLS) {
        if (std::tolower(static_cast<unsigned char>(c)) != protocol.key) continue;
        if (protocol.value == 0) return say(std::string(protocol.name) + " is not available", true);
        protocol_ = &protocol;
        return say(std::string("protocol ") + protocol.name);
    }
    say("no such protocol: x 1 y z");
}

void Session::askForTransfer(bool sending) {
    if (transfer_.running)
        return say("a transfer is running: " + commandKeyName(options_.commandKey) +
                   " a aborts it");
    if (line_ == Line::Gone) return say("the device is gone", true);
    mode_ = Mode::Prompt;
    const std::string directory = options_.downloadDir.empty() ? "." : options_.downloadDir;
    if (sending) {
        prompt_ = Prompt::SendFile;
        input_ = lastSent_;
    } else if (protocol_->batch) {
        prompt_ = Prompt::ReceiveInto;
        input_ = directory;
    } else {
        prompt_ = Prompt::ReceiveAs;
        input_ = lastReceivedAs_.empty()
                     ? (std::filesystem::path(directory) / "received.bin").string()
                     : lastReceivedAs_;
    }
}

void Session::startSending(const std::string& file) {
    if (file.empty()) return;
    std::error_code failure;
    const auto path = std::filesystem::absolute(file, failure);
    if (failure || !std::filesystem::is_regular_file(path, failure) ||
        access(path.c_str(), R_OK) != 0)
        return say("cannot send " + file + ": no readable file of that name", true);
    lastSent_ = file;
    set("XferProtocol", protocol_->value);
    transfer_ = Transfer{true, true, {}, path.filename().string(), 0, 0};
    if (set("Upload", path.string()) != 0) {
        transfer_.running = false;
        return say("cannot start the transfer engine", true);
    }
    say(std::string(protocol_->name) + ": sending " + transfer_.file);
}

void Session::startReceiving(const std::string& target, bool intoDirectory) {
    if (target.empty()) return;
    std::error_code failure;
    std::filesystem::path path = std::filesystem::absolute(target, failure);
    if (failure) return say("cannot receive into " + target, true);
    std::string directory;
    if (intoDirectory) {
        if (!std::filesystem::is_directory(path, failure))
            return say("cannot receive into " + target + ": no such directory", true);
        directory = path.string();
        // The first file's name until the sender gives one.
        path /= "received.bin";
    } else {
        if (!std::filesystem::is_directory(path.parent_path(), failure))
            return say("cannot receive as " + target + ": no such directory", true);
        lastReceivedAs_ = target;
    }
    set("XferProtocol", protocol_->value);
    transfer_ = Transfer{true, false, directory, path.filename().string(), 0, 0};
    if (set("Download", path.string()) != 0) {
        transfer_.running = false;
        return say("cannot start the transfer engine", true);
    }
    say(std::string(protocol_->name) + ": waiting for the sender");
}

void Session::abortTransfer() {
    if (!transfer_.running) return say("no transfer is running");
    set("XferStatus", XFER_ABORT_TRANSFER);
    say("aborting the transfer");
}

void Session::onTransferStatus() {
    if (!transfer_.running) return;
    const std::int32_t status = getInt("XferStatus").value_or(0);
    transfer_.status = status;
    if (status == XFER_PREPARING) {
        if (transfer_.sending) {
            const std::string source = getText("XferSourceFilename");
            if (!source.empty()) transfer_.file = std::filesystem::path(source).filename().string();
        } else if (!transfer_.directory.empty()) {
            // The sender's name, without its folders, in the chosen directory.
            const std::string offered =
                std::filesystem::path(getText("XferSourceFilename")).filename().string();
            if (!offered.empty() && offered != "." && offered != "..") {
                transfer_.file = offered;
                set("XferDestFilename",
                    (std::filesystem::path(transfer_.directory) / offered).string());
            }
        }
    }
    if (status == 7) ++transfer_.files;  // a file transferred
    if (status == 0 || status == -1) {
        transfer_.running = false;
        const std::string what =
            std::string(protocol_->name) + (transfer_.sending ? " send" : " receive");
        std::string text;
        if (status == 0) {
            text = what + " done: " + std::to_string(transfer_.files) +
                   (transfer_.files == 1 ? " file (" + transfer_.file + ")" : " files");
        } else {
            text = what + " failed";
        }
        say(text, status != 0);
        if (options_.display == DisplayChoice::Headless) {
            std::printf("vexterm: %s\n", text.c_str());
            std::fflush(stdout);
        }
    }
    InvalidateRect(status_, nullptr, FALSE16);
}

std::string Session::progressText() const {
    auto* self = const_cast<Session*>(this);
    const std::int64_t done = self->getInt("XferTransferred").value_or(0);
    const std::int64_t size = self->getInt("XferFileSize").value_or(0);
    std::string text = std::string(" ") + protocol_->name +
                       (transfer_.sending ? " send " : " receive ") + transfer_.file + " [";
    const int filled =
        size > 0 ? static_cast<int>(std::min<std::int64_t>(done, size) * PROGRESS_BAR_CELLS / size)
                 : 0;
    text += std::string(static_cast<std::size_t>(filled), '\xDB') +
            std::string(static_cast<std::size_t>(PROGRESS_BAR_CELLS - filled), '\xB0') + "] ";
    if (size > 0) text += std::to_string(std::min<std::int64_t>(done, size) * 100 / size) + "% ";
    text += sizeText(done);
    if (size > 0) text += " of " + sizeText(size);
    text += std::string(" ") + BAR + " " + self->getText("XferMessage") + " " + BAR + " ";
    text += message_.empty() ? commandKeyName(options_.commandKey) + " a aborts" : message_;
    return text;
}

void Session::toggleLine(const char* property, const char* name) {
    const auto now = getInt(property);
    if (!now) return say(std::string(name) + " cannot be changed here");
    const bool on = *now == 0;
    if (set(property, on ? -1 : 0) != 0) return say(std::string(name) + " cannot be changed", true);
    say(std::string(name) + (on ? " on" : " off"));
}

void Session::sendBreak() {
    if (set("Break", -1) != 0) return say("a break cannot be sent here", true);
    SetTimer(status_, TIMER_BREAK_OVER, BREAK_MS, nullptr);
    say("break sent");
}

void Session::changeSettings(const std::string& text) {
    const int result = set("Settings", text);
    if (result == ERROR_INVALID_VALUE)
        return say("invalid settings '" + text + "' (rate,parity,data,stop as in 115200,n,8,1)",
                   true);
    if (result != 0) return say("settings refused: " + vexlink::errorMessage(result), true);
    say("settings now " + getText("Settings"));
}

void Session::toggleCapture() {
    if (!captureFile_.empty()) {
        set("CaptureFilename", std::string());
        say("capture to " + captureFile_ + " ended");
        captureFile_.clear();
        return;
    }
    mode_ = Mode::Prompt;
    prompt_ = Prompt::Capture;
    input_ = options_.captureFile.empty() ? "vexterm.cap" : options_.captureFile;
}

void Session::startCapture(const std::string& file) {
    if (file.empty()) return;
    set("CaptureMode", options_.captureMode);
    const int result = set("CaptureFilename", file);
    if (result == ERROR_NO_SUCH_PROPERTY)
        return say("capture is not available in this build", true);
    if (result != 0)
        return say("cannot capture to " + file + ": it can be neither opened nor created", true);
    captureFile_ = file;
    say("capturing to " + file + " (appending)");
}

void Session::clearScreen() {
    if (set("Text", std::string()) != 0) set("Disp", std::string("\x1b[H\x1b[2J"));
}

void Session::copySelection() {
    const std::string text = getText("SelText");
    if (text.empty()) return;
    vexplat::copyToClipboard(text);
    say("copied " + std::to_string(text.size()) +
        (text.size() == 1 ? " character" : " characters"));
}

void Session::showInformation() {
    auto state = [](std::optional<std::int32_t> v) { return v ? (*v ? "+" : "-") : "?"; };
    say(std::string("DTR") + state(getInt("DTREnable")) + " RTS" + state(getInt("RTSEnable")) +
        " CD" + state(getInt("CDHolding")) + " CTS" + state(getInt("CTSHolding")) + " DSR" +
        state(getInt("DSRHolding")) + "  " + getText("Settings") + "  " +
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
    const int textHeight = std::max(height - statusHeight_, cellHeight_);
    const int bar = scrollRows_ > 0 ? GetSystemMetrics(SM_CXVSCROLL) : 0;
    int columns = std::max(1, (width - bar) / cellWidth_);
    int rows = std::max(1, textHeight / cellHeight_);
    while (long{columns} * rows > MAX_SCREEN_CELLS) --rows;

    // The scroll-back shrinks with a wider screen rather than refusing it.
    const int scrollRows =
        static_cast<int>(std::min<long>(scrollRows_, MAX_SCROLL_BACK_CELLS / columns));
    const bool wider = columns > columns_;
    if (wider) set("ScrollRows", scrollRows);
    if (columns != columns_) set("Columns", columns);
    if (rows != rows_) set("Rows", rows);
    if (!wider) set("ScrollRows", scrollRows);
    columns_ = columns;
    rows_ = rows;

    MoveWindow(terminal_, 0, 0, static_cast<std::int16_t>(width),
               static_cast<std::int16_t>(textHeight), TRUE16);
    MoveWindow(status_, 0, static_cast<std::int16_t>(textHeight), static_cast<std::int16_t>(width),
               static_cast<std::int16_t>(statusHeight_), TRUE16);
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
        return quit(0);
    }
    if (options_.quitAfterMs && GetTickCount() - startedAt_ >= *options_.quitAfterMs)
        return quit(0);
    if (messageUntil_ != 0 && GetTickCount() >= messageUntil_) {
        messageUntil_ = 0;
        message_.clear();
        InvalidateRect(status_, nullptr, FALSE16);
    }
    // Headless runs serve scripts: they end once the far end has come and gone.
    if (options_.display == DisplayChoice::Headless && options_.port.kind != PortKind::Embedded &&
        options_.port.kind != PortKind::Loop && carrierSeen_ && (!cd_ || line_ == Line::Gone) &&
        getInt("InBufferCount").value_or(0) == 0)
        quit(0);
}

void Session::watchDevice() {
    if (watchedPath_.empty()) return;
    const auto now = identityOf(watchedPath_);
    if (line_ == Line::Open) {
        if (now && now == openedAs_) return;
        // Pulled out (or replaced under the same name): the old descriptor leads nowhere.
        set("PortOpen", 0);
        line_ = Line::Gone;
        say(watchedPath_ + " is gone; waiting for it to come back (nothing typed is sent)", true);
        return;
    }
    if (!now) return;
    openedAs_ = now;
    if (set("PortOpen", -1) != 0) return;  // not ready yet (udev still setting it up)
    line_ = Line::Open;
    say(watchedPath_ + " is back and open again");
}

void Session::pollLines() {
    const bool open = getInt("PortOpen").value_or(0) != 0;
    const bool cd = open && getInt("CDHolding").value_or(0) != 0;
    const bool cts = open && getInt("CTSHolding").value_or(0) != 0;
    const bool dsr = open && getInt("DSRHolding").value_or(0) != 0;
    if (cd) carrierSeen_ = true;
    if (cd == cd_ && cts == cts_ && dsr == dsr_) return;
    cd_ = cd;
    cts_ = cts;
    dsr_ = dsr;
    InvalidateRect(status_, nullptr, FALSE16);
}

void Session::onComm() {
    const int code = getInt("CommEvent").value_or(0);
    if (code == 100) return onTransferStatus();
    for (const EventText& row : EVENT_TEXTS)
        if (row.code == code) return say(row.text, code > 1000);
    if (code >= 3 && code <= 5) pollLines();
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

// --- the status line ------------------------------------------------------

void Session::say(std::string message, bool alert) {
    message_ = std::move(message);
    alert_ = alert;
    messageUntil_ = GetTickCount() + MESSAGE_MS;
    if (messageUntil_ == 0) messageUntil_ = 1;
    if (status_) InvalidateRect(status_, nullptr, FALSE16);
}

std::string Session::statusText() const {
    const std::string key = commandKeyName(options_.commandKey);
    if (mode_ == Mode::Menu)
        return " " + key +
               ": q quit b break d DTR r RTS i info s settings c capture x clear p protocol f send "
               "g receive a abort k send " +
               key + " Esc back";
    if (mode_ == Mode::Protocol) {
        std::string text = " Protocol:";
        for (const Protocol& protocol : PROTOCOLS)
            text += std::string("  ") + protocol.key + " " + protocol.name +
                    (protocol.value ? "" : " (n/a)");
        return text + "  (now " + protocol_->name + ", Esc back)";
    }
    if (mode_ == Mode::Prompt) {
        const char* label = "";
        switch (prompt_) {
            case Prompt::Settings:
                label = " Settings: ";
                break;
            case Prompt::Capture:
                label = " Capture to: ";
                break;
            case Prompt::SendFile:
                label = " Send file: ";
                break;
            case Prompt::ReceiveInto:
                label = " Receive into directory: ";
                break;
            case Prompt::ReceiveAs:
                label = " Receive as file: ";
                break;
        }
        return label + input_ + "_   (Enter to apply, Esc to cancel, Ctrl-U clears)";
    }
    if (transfer_.running) return progressText();
    std::string text = " " + portLabel() + " " + BAR + " ";
    if (line_ == Line::Gone) {
        text += "GONE";
    } else {
        text += const_cast<Session*>(this)->getText("Settings");
    }
    text += std::string(" ") + BAR + " CD" + (cd_ ? '+' : '-') + " CTS" + (cts_ ? '+' : '-') +
            " DSR" + (dsr_ ? '+' : '-') + " " + BAR + " " + emulationName(options_.emulation);
    if (!captureFile_.empty()) text += std::string(" ") + BAR + " capture";
    text += std::string(" ") + BAR + " ";
    text += message_.empty() ? key + " ? menu" : message_;
    return text;
}

void Session::paintStatus(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT area{};
    GetClientRect(window, &area);
    const bool alert =
        (alert_ && !message_.empty() && mode_ == Mode::Normal) || line_ == Line::Gone;
    SelectObject(dc, GetStockObject(OEM_FIXED_FONT));
    SetTextColor(dc, alert ? ALERT_TEXT : STATUS_TEXT);
    SetBkColor(dc, alert ? ALERT_BACK : STATUS_BACK);
    const std::string text = statusText();
    ExtTextOut(dc, 0, 0, ETO_OPAQUE | ETO_CLIPPED, &area, text.data(),
               static_cast<UINT>(text.size()), nullptr);
    EndPaint(window, &paint);
}

LRESULT Session::statusProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* session = reinterpret_cast<Session*>(GetWindowUserData(window));
    if (session == nullptr) return DefWindowProc(window, message, wParam, lParam);
    switch (message) {
        case WM_PAINT:
            session->paintStatus(window);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_TIMER:
            if (wParam == TIMER_TICK) session->tick();
            if (wParam == TIMER_BREAK_OVER) {
                KillTimer(window, TIMER_BREAK_OVER);
                session->set("Break", 0);
            }
            return 0;
        default:
            return DefWindowProc(window, message, wParam, lParam);
    }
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
    return status;
}

}  // namespace vexterm
