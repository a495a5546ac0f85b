// The text terminal as the display. Its cells are the surfaces' pixels: the
// oldest shown top-level window fills the terminal (it is sized to it when
// it first shows and whenever the terminal is resized) and the other shown
// top-level windows lie over it at their places. Each frame the screen is
// composed from the surfaces and only the cells that differ from what the
// terminal shows are written. A frame is made only after something may have
// changed (a drawing, a window's place or visibility, scroll bars, the caret,
// input, a signal), so an idle terminal costs no wake-ups of its own.
#include <unistd.h>

#include <cstdlib>

#include "display/backend.h"
#include "display/display_state.h"
#include "display/input_router.h"
#include "display/keys.h"
#include "display/terminal_output.h"
#include "display/terminal_session.h"
#include "gdi/surface.h"
#include "user/clock.h"
#include "user/window_table.h"
#include "vexplat/loop.h"
#include "vexplat/text.h"
#include "vexplat/user.h"

namespace vexplat::display {
namespace {

constexpr int FRAME_MS = 16;
// How long an Esc waits for the rest of a key sequence.
constexpr user::Millis ESC_WAIT_MS = 50;

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64[(group >> 18) & 63];
        out += BASE64[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? BASE64[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? BASE64[group & 63] : '=';
    }
    return out;
}

class TerminalBackend;
TerminalBackend* active = nullptr;
void frameWanted();

HWND mainWindow() {
    for (HWND handle : user::windowTable().inCreationOrder()) {
        auto window = user::windowTable().find(handle);
        if (window && !window->isChild() && window->visible && !window->destroying) return handle;
    }
    return 0;
}

class TerminalBackend : public Backend {
public:
    TerminalBackend(std::unique_ptr<TerminalSession> session)
        : session_(std::move(session)),
          depth_(colorDepthFor(std::getenv("COLORTERM"), std::getenv("TERM"))),
          ascii_(!text::localeIsUtf8()) {
        session_->size(columns_, rows_);
        resizeGrids();
        watchDescriptor(session_->fd(), [this] { readInput(); });
        watchDescriptor(session_->signalDescriptor(), [this] { takeSignals(); });
        clock_ = std::make_unique<FrameClock>(
            FRAME_MS, [this] { present(); }, FrameClock::Pace::OnRequest);
        active = this;
        user::onPictureChange(frameWanted);
        Surface::onFirstChange(frameWanted);
        clock_->request();
    }

    ~TerminalBackend() override {
        user::onPictureChange(nullptr);
        Surface::onFirstChange(nullptr);
        active = nullptr;
        clock_.reset();
        if (inputWatched_) unwatchDescriptor(session_->fd());
        unwatchDescriptor(session_->signalDescriptor());
    }

    DisplayKind kind() const override { return DisplayKind::Terminal; }

    // Something may have changed the picture: a frame follows, unless this is
    // the frame itself at work.
    void wantFrame() {
        if (!presenting_) clock_->request();
    }

    void present() override {
        presenting_ = true;
        draw();
        presenting_ = false;
        // An Esc alone is a key only once the rest of a sequence has had its time.
        if (keys_.holding()) clock_->request();
    }

    void draw() {
        if (keys_.holding() && user::realNow() - heldSince_ >= ESC_WAIT_MS) route(keys_.flush());
        fitMainWindow();
        showTitle();
        prepareFrame();
        compose();
        std::string out = renderChanges(shown_, wanted_, depth_);
        const Cursor cursor = wantedCursor();
        if (!out.empty() || !(cursor == cursor_)) {
            if (cursor.shown) {
                out += "\x1b[" + std::to_string(cursor.y + 1) + ';' + std::to_string(cursor.x + 1) +
                       "H\x1b[?25h";
            } else if (cursor_.shown || out.empty()) {
                out += "\x1b[?25l";
            }
            cursor_ = cursor;
        }
        if (out.empty()) return;
        // Hidden while the cells are written, so it never flickers along them.
        session_->write(cursor_.shown ? "\x1b[?25l" + out : out);
        countFrame();
    }

    bool copyToClipboard(const std::string& text) override {
        // The terminal's own clipboard, where it allows programs to set it.
        session_->write("\x1b]52;c;" + base64(oemToUtf8(text)) + "\x07");
        return true;
    }

    std::optional<int> metric(int index) const override {
        switch (index) {
            case SM_CXVSCROLL:
            case SM_CYHSCROLL:
                return 1;
            case SM_CXSCREEN:
            case SM_CXFULLSCREEN:
                return columns_;
            case SM_CYSCREEN:
            case SM_CYFULLSCREEN:
                return rows_;
            default:
                return std::nullopt;
        }
    }

private:
    struct Cursor {
        bool shown = false;
        int x = 0;
        int y = 0;
        bool operator==(const Cursor&) const = default;
    };

    void resizeGrids() {
        wanted_.resize(columns_, rows_);
        // Nothing known of what the terminal shows: every cell is written.
        shown_.resize(columns_, rows_, Cell{U'\0', 0xFFFFFFFF, 0xFFFFFFFF});
        cursor_ = Cursor{true, -1, -1};
    }

    void fitMainWindow() {
        const HWND main = mainWindow();
        if (main == 0 || (main == sized_ && !resized_)) return;
        sized_ = main;
        resized_ = false;
        SetWindowPos(main, 0, 0, 0, static_cast<std::int16_t>(columns_),
                     static_cast<std::int16_t>(rows_), SWP_NOZORDER | SWP_NOACTIVATE);
    }

    void compose() {
        std::fill(wanted_.cells.begin(), wanted_.cells.end(), Cell{});
        for (HWND handle : user::windowTable().inCreationOrder()) {
            auto window = user::windowTable().find(handle);
            if (!window || window->isChild() || !window->visible || !window->surface) continue;
            const Surface& surface = *window->surface;
            for (int y = 0; y < surface.height(); ++y) {
                const int row = window->y + y;
                if (row < 0 || row >= rows_) continue;
                for (int x = 0; x < surface.width(); ++x) {
                    const int column = window->x + x;
                    if (column < 0 || column >= columns_) continue;
                    const Surface::Cell shown = surface.cellAt(x, y);
                    Cell& cell = wanted_.at(column, row);
                    cell.back = shown.pixel;
                    // A terminal whose locale is not UTF-8 gets the nearest ASCII.
                    cell.character = !surface.hasCells() ? U' '
                                     : ascii_
                                         ? static_cast<char32_t>(text::oemAscii(shown.character))
                                         : shownCharacter(shown.character);
                    cell.text = shown.text;
                }
            }
            window->surface->takeDirty();
        }
    }

    Cursor wantedCursor() const {
        const auto caret = shownCaret();
        if (!caret) return Cursor{};
        auto top = user::windowTable().find(caret->topLevel);
        if (!top) return Cursor{};
        const int x = top->x + caret->onSurface.left, y = top->y + caret->onSurface.top;
        if (x < 0 || y < 0 || x >= columns_ || y >= rows_) return Cursor{};
        return Cursor{true, x, y};
    }

    void readInput() {
        char bytes[4096];
        const ssize_t n = ::read(session_->fd(), bytes, sizeof bytes);
        if (n <= 0) {
            // Hung up: nothing more will come, and a hung-up descriptor stays readable.
            unwatchDescriptor(session_->fd());
            inputWatched_ = false;
            return;
        }
        const bool heldBefore = keys_.holding();
        route(keys_.feed(std::string_view(bytes, static_cast<std::size_t>(n))));
        if (keys_.holding() && !heldBefore) heldSince_ = user::realNow();
        wantFrame();
    }

    void route(const std::vector<Key>& keys) {
        const HWND target = mainWindow();
        if (target == 0) return;
        // A terminal reports presses only; each key goes down and comes up at once.
        for (const Key& key : keys) {
            if (key.mouse) {
                routeReport(target, *key.mouse);
                continue;
            }
            if (key.unicode != 0) {
                routeUnicodeCharacter(target, key.unicode);
                continue;
            }
            routeKeyDown(target, key.virtualKey, key.character, key.modifiers);
            routeKeyUp(target, key.virtualKey);
        }
    }

    // Cells are the surface's pixels: a report's cell is the point.
    void routeReport(HWND target, const MouseReport& report) {
        const int x = report.x, y = report.y;
        switch (report.button) {
            case 0:
                routeMouse(target,
                           report.released ? MouseAction::Up
                           : report.motion ? MouseAction::Move
                                           : MouseAction::Down,
                           x, y, report.shift, !report.released);
                break;
            case 1:
                if (!report.motion) routeMiddleButton(target, !report.released, x, y);
                break;
            case 64:
            case 65:
                if (!report.released)
                    routeWheel(target, x, y, report.button == 64 ? WHEEL_DELTA : -WHEEL_DELTA);
                break;
            default:
                break;
        }
    }

    // The main window's title, as the terminal's (where it takes OSC 2).
    void showTitle() {
        auto window = user::windowTable().find(mainWindow());
        if (!window || window->title == title_) return;
        title_ = window->title;
        std::string shown;
        for (char c : oemToUtf8(title_))
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) shown += c;
        session_->write("\x1b]2;" + shown + "\x07");
    }

    void takeSignals() {
        const TerminalSession::Signals signals = session_->takeSignals();
        if (signals.resized) {
            session_->size(columns_, rows_);
            resized_ = true;
        }
        if (signals.resized || signals.resumed) {
            session_->write("\x1b[0m\x1b[2J");
            resizeGrids();
        }
        wantFrame();
    }

    std::unique_ptr<TerminalSession> session_;
    ColorDepth depth_;
    bool ascii_;
    int columns_ = 80;
    int rows_ = 24;
    CellGrid shown_;
    CellGrid wanted_;
    Cursor cursor_;
    TerminalKeyDecoder keys_;
    user::Millis heldSince_ = 0;
    HWND sized_ = 0;
    std::string title_;
    bool resized_ = false;
    bool inputWatched_ = true;
    bool presenting_ = false;
    std::unique_ptr<FrameClock> clock_;
};

void frameWanted() {
    if (active) active->wantFrame();
}

}  // namespace

std::unique_ptr<Backend> startTerminal(const DisplayOptions& options, std::string& error) {
    auto session = TerminalSession::open(options.terminalFd, error);
    if (!session) return nullptr;
    return std::make_unique<TerminalBackend>(std::move(session));
}

}  // namespace vexplat::display
