// The dialog manager: modal dialogs from templates in dialog units, with
// push buttons, owner-drawn buttons and static text.
//
// A dialog is a top-level window of its own class whose items are child
// windows. The template's font is mapped to our bitmap face at its point
// size, and dialog units go through that font's base units (a quarter of the
// character width across, an eighth of its height down). On the terminal the
// face is one cell, so a dialog is a box of cells with a frame drawn around
// it; on the other displays the window is the client area alone (the desktop
// gives it a title bar).
//
// Keys reach a dialog through its items' and its own procedures, so they
// work whatever loop dispatches them: Enter, Esc, Tab / Shift-Tab, Space.
#include "user/dialogs.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "user/window_table.h"
#include "vexplat/display.h"
#include "vexplat/fonts.h"
#include "vexplat/gdi.h"
#include "vexplat/loop.h"
#include "vexplat/module.h"
#include "vexplat/testing.h"
#include "vexplat/user.h"

namespace vexplat {
namespace {

constexpr const char* DIALOG_CLASS = "VexlinkDialog";
constexpr const char* BUTTON_CLASS = "button";
constexpr const char* STATIC_CLASS = "static";

constexpr COLORREF FACE = RGB(0xC0, 0xC0, 0xC0);
constexpr COLORREF INK = RGB(0, 0, 0);
constexpr COLORREF FOCUS_FACE = RGB(0, 0, 0x80);
constexpr COLORREF FOCUS_INK = RGB(0xFF, 0xFF, 0xFF);

// One control. The template's values are kept beside the pixel rectangle made from them, because
// the recording reports both. `window` is 0 until create() makes the windows in its second pass.
struct Item {
    std::int16_t id = 0;
    std::string kind;
    DWORD style = 0;
    int x = 0, y = 0, width = 0, height = 0;  // dialog units
    RECT place{};                             // pixels, in the dialog's client area
    HWND window = 0;
    // Id of the last bitmap loaded while the owner drew this item; -1 until a drawing loads one.
    int picture = -1;
};

// State of one running dialog. It lives on the stack of runDialog(), and dialogs() holds only a
// pointer to it, so that entry must be gone before runDialog() returns.
struct Dialog {
    HWND window = 0;
    DLGPROC procedure = nullptr;
    std::string caption;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<Item> items;
    HFONT font = 0;
    bool cells = false;  // drawn in character cells, with a frame
    int frame = 0;       // cells of frame around the items
    // Set once by EndDialog(); the modal loop looks at it between messages, so the code that ended
    // the dialog still runs to its own end.
    bool ended = false;
    std::int16_t result = 0;
    // SIZE_MAX while nothing is recorded; it fails the range check in runDialog(), so a dialog
    // that was never shown writes its result nowhere.
    std::size_t recordIndex = SIZE_MAX;
};

std::map<HWND, Dialog*>& dialogs() {
    static std::map<HWND, Dialog*> all;
    return all;
}

std::vector<RecordedDialog>& recorded() {
    static std::vector<RecordedDialog> all;
    return all;
}

std::deque<DialogAnswer>& answers() {
    static std::deque<DialogAnswer> all;
    return all;
}

Dialog* dialogOf(HWND window) {
    auto found = dialogs().find(window);
    return found == dialogs().end() ? nullptr : found->second;
}

// Goes through the parent's dialog, then matches the handle. While CreateWindow is still making an
// item its `window` is 0, so a message sent to it then finds no item and gets default handling.
Item* itemOf(HWND window) {
    Dialog* dialog = dialogOf(GetParent(window));
    if (dialog == nullptr) return nullptr;
    for (Item& item : dialog->items)
        if (item.window == window) return &item;
    return nullptr;
}

// A window that is gone has style 0, which callers read as not disabled.
DWORD styleOf(HWND window) {
    const user::Window* found = user::windowTable().peek(window);
    return found ? found->style : 0;
}

std::string textOf(HWND window) {
    const user::Window* found = user::windowTable().peek(window);
    return found ? found->title : std::string();
}

bool isPushButton(const Item& item) {
    return item.kind == "button" || item.kind == "default-button";
}

// Visibility and WS_DISABLED come from the live window, so changes made by the dialog procedure
// count at once; the tab stop comes from the template's style.
bool takesFocus(const Item& item) {
    const user::Window* window = user::windowTable().peek(item.window);
    return window && window->visible && (window->style & WS_DISABLED) == 0 &&
           (item.style & WS_TABSTOP) != 0;
}

// The low word of lParam is the control's handle, 0 when a key or WM_CLOSE caused the command, and
// the high word is the notification. SendMessage returns after the procedure has run, so the
// dialog may have ended by then.
void command(Dialog& dialog, std::int16_t id, HWND from) {
    SendMessage(dialog.window, WM_COMMAND, static_cast<WPARAM>(id),
                static_cast<LPARAM>(MAKELONG(from, BN_CLICKED)));
}

// To the next tab stop after the focus, in template order, round to the first.
void moveFocus(Dialog& dialog) {
    const int count = static_cast<int>(dialog.items.size());
    // With -1 for no focused item, the first step lands on item 0. With three items and the focus
    // on the last, (2 + 1 + 3) % 3 is 0 as well. A full round ends at the focused item itself, so
    // a lone tab stop keeps the focus.
    int at = -1;
    for (int i = 0; i < count; ++i)
        if (dialog.items[static_cast<std::size_t>(i)].window == GetFocus()) at = i;
    for (int step = 1; step <= count; ++step) {
        Item& item = dialog.items[static_cast<std::size_t>((at + step + count) % count)];
        if (takesFocus(item)) {
            SetFocus(item.window);
            return;
        }
    }
}

std::int16_t enterId(const Dialog& dialog) {
    // A focused push button wins over the default button. A focused owner-drawn button does not
    // count here, so Enter then goes to the default button, or gives IDOK when the template has
    // none.
    for (const Item& item : dialog.items)
        if (item.window == GetFocus() && isPushButton(item)) return item.id;
    for (const Item& item : dialog.items)
        if (item.kind == "default-button") return item.id;
    return IDOK;
}

// The dialog keys; true when `key` was one.
bool dialogKey(Dialog& dialog, WPARAM key) {
    switch (key) {
        case VK_RETURN:
            command(dialog, enterId(dialog), 0);
            return true;
        case VK_ESCAPE:
            command(dialog, IDCANCEL, 0);
            return true;
        case VK_TAB:
            moveFocus(dialog);
            return true;
        default:
            return false;
    }
}

// Base units of a font: its average character width and its height.
POINT baseUnits(HFONT font) {
    const HDC dc = CreateCompatibleDC(0);
    const HGDIOBJ old = SelectObject(dc, font);
    constexpr const char* LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Averages over all 52 letters; adding 26, half the divisor, rounds to the nearest pixel. An
    // extent of 420 gives 446 / 52 = 8. The lower bound of 1 keeps both units usable as factors
    // and divisors.
    const DWORD extent = GetTextExtent(dc, LETTERS, 52);
    if (old) SelectObject(dc, old);
    DeleteDC(dc);
    return POINT{static_cast<std::int16_t>(std::max(1, (LOWORD(extent) + 26) / 52)),
                 static_cast<std::int16_t>(std::max<int>(1, HIWORD(extent)))};
}

int toPixels(int units, int base, int per) {
    const int scaled = units * base;
    // Rounds to nearest, with halves away from zero, the same way for both signs. With a base of 7
    // across, 5 units are 35 / 4 = 8.75, so (35 + 2) / 4 gives 9, and -5 units give -9.
    return scaled >= 0 ? (scaled + per / 2) / per : -((-scaled + per / 2) / per);
}

void fillRect(HDC dc, const RECT& rect, COLORREF color) {
    SetBkColor(dc, color);
    // With ETO_OPAQUE and no text, this call paints just the rectangle in the background colour,
    // so no brush has to be made or freed.
    ExtTextOut(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
}

void textAt(HDC dc, int x, int y, const std::string& text, COLORREF ink, COLORREF back) {
    SetTextColor(dc, ink);
    SetBkColor(dc, back);
    ExtTextOut(dc, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0, nullptr,
               text.data(), static_cast<UINT>(text.size()), nullptr);
}

HFONT fontOf(HWND item) {
    const Dialog* dialog = dialogOf(GetParent(item));
    return dialog ? dialog->font : GetStockObject(OEM_FIXED_FONT);
}

bool cellsOf(HWND item) {
    const Dialog* dialog = dialogOf(GetParent(item));
    return dialog && dialog->cells;
}

// --- the dialog window ----------------------------------------------------

void paintDialog(HWND window, const Dialog& dialog) {
    PAINTSTRUCT ps{};
    const HDC dc = BeginPaint(window, &ps);
    SelectObject(dc, dialog.font);
    RECT client{};
    GetClientRect(window, &client);
    fillRect(dc, client, FACE);
    // The frame writes to both edges, so it needs at least two columns and two rows. On this
    // display one unit is one cell, which is why string lengths serve as widths here.
    if (dialog.cells && client.right >= 2 && client.bottom >= 2) {
        // A double frame with the caption in its top edge.
        const int width = client.right, height = client.bottom;
        std::string top(static_cast<std::size_t>(width), '\xCD');
        top.front() = '\xC9';
        top.back() = '\xBB';
        const std::string caption = " " + dialog.caption + " ";
        // The caption with its two spaces must leave two cells of edge on either side, else it is
        // left out. In 30 columns "Setup" takes 7 cells, at most 26 are allowed, and it starts at
        // column (30 - 7) / 2 = 11.
        if (static_cast<int>(caption.size()) <= width - 4)
            top.replace((top.size() - caption.size()) / 2, caption.size(), caption);
        std::string bottom(static_cast<std::size_t>(width), '\xCD');
        bottom.front() = '\xC8';
        bottom.back() = '\xBC';
        textAt(dc, 0, 0, top, INK, FACE);
        for (int y = 1; y < height - 1; ++y) {
            textAt(dc, 0, y, "\xBA", INK, FACE);
            textAt(dc, width - 1, y, "\xBA", INK, FACE);
        }
        textAt(dc, 0, height - 1, bottom, INK, FACE);
    }
    EndPaint(window, &ps);
}

LRESULT dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Dialog* dialog = dialogOf(window);
    // True before create() has entered the window in dialogs() and after runDialog() has taken it
    // out, so the messages of creation and destruction do not reach the dialog procedure.
    if (dialog == nullptr) return DefWindowProc(window, message, wParam, lParam);
    // WM_INITDIALOG is left out because runDialog() calls the procedure with it directly and needs
    // the answer. For other messages a nonzero answer means handled, and the sender gets 1, not
    // the procedure's own value.
    if (dialog->procedure && message != WM_INITDIALOG &&
        dialog->procedure(window, message, wParam, lParam) != 0) {
        return 1;
    }
    dialog = dialogOf(window);
    if (dialog == nullptr) return 0;
    switch (message) {
        case WM_PAINT:
            paintDialog(window, *dialog);
            return 0;
        case WM_ERASEBKGND:
            // Reports the background as done, since WM_PAINT fills the whole client area itself.
            return 1;
        case WM_CLOSE:
            // Closing is turned into the cancel command and the window stays; the dialog procedure
            // decides whether to call EndDialog().
            command(*dialog, IDCANCEL, 0);
            return 0;
        case WM_KEYDOWN:
            // Keys arrive here when the dialog window itself has the focus, as it does when no
            // item can take it.
            if (dialogKey(*dialog, wParam)) return 0;
            break;
        default:
            break;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

// --- items ------------------------------------------------------------------

void paintPushButton(HWND window, HDC dc, const Item& item) {
    RECT client{};
    GetClientRect(window, &client);
    const bool focused = GetFocus() == window;
    const bool isDefault = (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    const bool disabled = (styleOf(window) & WS_DISABLED) != 0;
    const std::string text = textOf(window);
    const COLORREF face = focused ? FOCUS_FACE : FACE;
    // Disabled grey wins over the focus colour, while the face still follows the focus.
    const COLORREF ink = disabled ? RGB(0x80, 0x80, 0x80) : focused ? FOCUS_INK : INK;
    const DWORD cell = GetTextExtent(dc, "M", 1);
    const int cellWidth = LOWORD(cell), cellHeight = HIWORD(cell);
    if (cellsOf(window)) {
        // [ OK ] in the row across the middle; the default button as < OK >.
        fillRect(dc, client, FACE);
        std::string label = (isDefault ? "< " : "[ ") + text + (isDefault ? " >" : " ]");
        // The label is centred but never starts left of or above the button. "[ OK ]" is 6 cells,
        // so in 14 columns it starts at 4; a button three rows high puts it in row 1.
        const int y = std::max(0, (client.bottom - 1) / 2);
        const int x = std::max(0, (client.right - static_cast<int>(label.size())) / 2);
        textAt(dc, x, y, label, ink, face);
        return;
    }
    // The border is what stays visible of this fill once the smaller inside rectangle is painted
    // over it: one pixel, or two for the default button.
    fillRect(dc, client, INK);
    const int border = isDefault ? 2 : 1;
    const RECT inside{static_cast<std::int16_t>(border), static_cast<std::int16_t>(border),
                      static_cast<std::int16_t>(client.right - border),
                      static_cast<std::int16_t>(client.bottom - border)};
    fillRect(dc, inside, face);
    const int width = static_cast<int>(text.size()) * cellWidth;
    textAt(dc, (client.right - width) / 2, (client.bottom - cellHeight) / 2, text, ink, face);
}

void paintOwnerDrawn(HWND window, HDC dc, Item& item) {
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_BUTTON;
    draw.CtlID = static_cast<UINT>(item.id);
    draw.itemAction = ODA_DRAWENTIRE;
    draw.itemState = ((styleOf(window) & WS_DISABLED) ? ODS_DISABLED : 0) |
                     (GetFocus() == window ? ODS_FOCUS : 0);
    draw.hwndItem = window;
    draw.hDC = dc;
    GetClientRect(window, &draw.rcItem);
    // The owner's handler runs arbitrary code, so nothing is read through `item` after the send;
    // the id is copied first and the item is looked up again.
    const std::int16_t id = item.id;
    const auto before = lastBitmapLoad();
    SendMessage(GetParent(window), WM_DRAWITEM, static_cast<WPARAM>(id),
                reinterpret_cast<LPARAM>(&draw));
    const auto after = lastBitmapLoad();
    // A changed load count shows that the handler loaded a bitmap during this drawing. When it
    // drew without loading one, the picture noted earlier stays.
    if (Item* still = itemOf(window); still && after.count != before.count)
        still->picture = after.id;
}

// Static text starts a new line where the next word would pass the right
// edge (a word with its trailing space; the space may hang over).
std::vector<std::string> wrapped(const std::string& text, int columns) {
    std::vector<std::string> lines(1);
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\n') {
            lines.emplace_back();
            ++at;
            continue;
        }
        std::size_t end = text.find_first_of(" \n", at);
        // A space is taken into the word before it, while a newline is left for the next round.
        // The word is never empty, because a newline at `at` was handled above, so back() is
        // valid.
        end = end == std::string::npos ? text.size() : end + (text[end] == ' ' ? 1 : 0);
        const std::string word = text.substr(at, end - at);
        std::size_t visible = word.size() - (word.back() == ' ' ? 1 : 0);
        // At 11 columns "hello " and "brave" make 6 + 5 = 11 and share a line, whose last space
        // hangs over; "world" then starts the next. A word wider than the line is not split, and
        // the empty() test keeps a blank line from appearing before it.
        if (!lines.back().empty() && static_cast<int>(lines.back().size() + visible) > columns)
            lines.emplace_back();
        lines.back() += word;
        at = end;
    }
    return lines;
}

// Without SS_NOPREFIX, "&x" shows x and "&&" one ampersand.
std::string withoutPrefixes(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skips the ampersand and takes the next character as it is, so "&Save && exit" becomes
        // "Save & exit". An ampersand at the very end has nothing to mark and is shown.
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown;
}

void paintStatic(HWND window, HDC dc, const Item& item) {
    RECT client{};
    GetClientRect(window, &client);
    fillRect(dc, client, FACE);
    const std::string text =
        (item.style & SS_NOPREFIX) ? textOf(window) : withoutPrefixes(textOf(window));
    const DWORD cell = GetTextExtent(dc, "M", 1);
    // At least 1 each: the width divides the client width below, and the height moves `y` on from
    // line to line.
    const int cellWidth = std::max<int>(1, LOWORD(cell)),
              cellHeight = std::max<int>(1, HIWORD(cell));
    int y = 0;
    for (const std::string& line : wrapped(text, client.right / cellWidth)) {
        // Lines that would start below the item are dropped; one that starts inside but reaches
        // past the bottom is drawn and clipped.
        if (y >= client.bottom) break;
        SetTextColor(dc, INK);
        SetBkColor(dc, FACE);
        ExtTextOut(dc, 0, static_cast<std::int16_t>(y), ETO_CLIPPED, &client, line.data(),
                   static_cast<UINT>(line.size()), nullptr);
        y += cellHeight;
    }
}

LRESULT itemWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Item* item = itemOf(window);
    if (item == nullptr) return DefWindowProc(window, message, wParam, lParam);
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps{};
            const HDC dc = BeginPaint(window, &ps);
            SelectObject(dc, fontOf(window));
            if (item->kind == "ownerdraw") {
                paintOwnerDrawn(window, dc, *item);
            } else if (item->kind == "static") {
                paintStatic(window, dc, *item);
            } else {
                paintPushButton(window, dc, *item);
            }
            EndPaint(window, &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_SETTEXT: {
            // Default handling goes first so that new text is stored before the repaint reads it.
            // The repaint itself is needed because a button's colours depend on the focus.
            const LRESULT result = DefWindowProc(window, message, wParam, lParam);
            InvalidateRect(window, nullptr, FALSE16);
            return result;
        }
        case WM_KEYDOWN:
            // Space presses push buttons only. On other items it falls through to the dialog keys,
            // which do not include it.
            if (wParam == ' ' && isPushButton(*item)) {
                if (Dialog* dialog = dialogOf(GetParent(window)))
                    command(*dialog, item->id, window);
                return 0;
            }
            if (Dialog* dialog = dialogOf(GetParent(window)); dialog && dialogKey(*dialog, wParam))
                return 0;
            break;
        case WM_LBUTTONDOWN:
            if (item->kind != "static" && !(styleOf(window) & WS_DISABLED)) {
                if (item->kind == "button") SetFocus(window);
                // With the capture the button-up comes to this item even when the pointer has left
                // it, and marks the press as begun here.
                SetCapture(window);
            }
            return 0;
        case WM_LBUTTONUP: {
            // Without the capture the press began elsewhere, or on an item that ignored it, so no
            // command is sent.
            if (GetCapture() != window) return 0;
            ReleaseCapture();
            RECT client{};
            GetClientRect(window, &client);
            // Read as signed, because a captured pointer can be left of or above the item: 0xFFFF
            // has to be -1, which is outside, not 65535.
            const auto x = static_cast<std::int16_t>(LOWORD(static_cast<DWORD>(lParam)));
            const auto y = static_cast<std::int16_t>(HIWORD(static_cast<DWORD>(lParam)));
            const bool inside = x >= 0 && y >= 0 && x < client.right && y < client.bottom;
            // Letting go outside the item cancels the click. The disabled state is read again,
            // since it may have changed while the button was down.
            if (inside && !(styleOf(window) & WS_DISABLED)) {
                if (Dialog* dialog = dialogOf(GetParent(window)))
                    command(*dialog, item->id, window);
            }
            return 0;
        }
        default:
            break;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

void registerClasses() {
    const std::pair<const char*, WNDPROC> classes[] = {{DIALOG_CLASS, dialogWindowProc},
                                                       {BUTTON_CLASS, itemWindowProc},
                                                       {STATIC_CLASS, itemWindowProc}};
    for (const auto& [name, procedure] : classes) {
        WNDCLASS windowClass{};
        windowClass.lpfnWndProc = procedure;
        windowClass.lpszClassName = name;
        RegisterClass(&windowClass);  // fails harmlessly once registered
    }
}

std::string kindOf(const DialogItemTemplate& item) {
    // Compares in lower case and treats a null name as empty. Whatever is not static counts as a
    // button, told apart by the type bits of its style; create() and the painting rely on the
    // strings returned here.
    std::string className = item.className ? item.className : "";
    std::transform(className.begin(), className.end(), className.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (className == STATIC_CLASS) return "static";
    switch (item.style & BS_TYPEMASK) {
        case BS_OWNERDRAW:
            return "ownerdraw";
        case BS_DEFPUSHBUTTON:
            return "default-button";
        default:
            return "button";
    }
}

void record(Dialog& dialog) {
    RecordedDialog shown;
    shown.caption = dialog.caption;
    shown.x = dialog.x;
    shown.y = dialog.y;
    shown.width = dialog.width;
    shown.height = dialog.height;
    for (const Item& item : dialog.items) {
        const user::Window* window = user::windowTable().peek(item.window);
        RecordedDialogItem line;
        line.id = item.id;
        line.kind = item.kind;
        line.x = item.x;
        line.y = item.y;
        line.width = item.width;
        line.height = item.height;
        line.text = window ? window->title : std::string();
        line.hidden = !window || !window->visible;
        line.disabled = !window || (window->style & WS_DISABLED) != 0;
        line.picture = item.picture;
        shown.items.push_back(std::move(line));
        shown.itemPlaces.push_back(item.place);
    }
    // Takes the pixels as they are now, so the caller must have painted the dialog first.
    const Picture picture = windowPicture(dialog.window);
    shown.pictureWidth = picture.width;
    shown.pictureHeight = picture.height;
    shown.pixels = picture.pixels;
    // Remembered before the push, when the size is the index of the new entry; runDialog() fills
    // in the result there after the dialog has ended.
    dialog.recordIndex = recorded().size();
    recorded().push_back(std::move(shown));
}

// Where the dialog goes: centred across the screen, in its upper third.
POINT placeOnScreen(int width, int height) {
    return POINT{
        static_cast<std::int16_t>(std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2)),
        static_cast<std::int16_t>(std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 3))};
}

bool create(Dialog& dialog, HINSTANCE module, const DialogTemplate& form, HWND owner) {
    FontRequest request;
    request.pointSize = form.pointSize > 0 ? form.pointSize : stockFontPointSize();
    // The template's font name only decides whether a font is made; the request carries just the
    // size. Without a name the font stays 0 and the stock font gives the base units.
    dialog.font = form.fontName ? createFont(request) : 0;
    dialog.cells = displayKind() == DisplayKind::Terminal;
    dialog.frame = dialog.cells ? 1 : 0;
    const POINT base = baseUnits(dialog.font ? dialog.font : GetStockObject(OEM_FIXED_FONT));
    // The frame adds a cell on either side. In one-cell units a form 160 units wide is 160 / 4 + 2
    // = 42 columns.
    const int width = toPixels(form.cx, base.x, 4) + 2 * dialog.frame;
    const int height = toPixels(form.cy, base.y, 8) + 2 * dialog.frame;
    const POINT at = placeOnScreen(width, height);
    dialog.caption = form.caption ? form.caption : "";
    dialog.x = form.x;
    dialog.y = form.y;
    dialog.width = form.cx;
    dialog.height = form.cy;
    dialog.window = CreateWindow(DIALOG_CLASS, dialog.caption.c_str(),
                                 WS_POPUP | (form.style & ~(WS_VISIBLE | WS_CHILD)), at.x, at.y,
                                 static_cast<std::int16_t>(width),
                                 static_cast<std::int16_t>(height), owner, 0, module, nullptr);
    if (dialog.window == 0) return false;
    // Entered before the items are made, because they reach their dialog through this table.
    dialogs()[dialog.window] = &dialog;
    for (std::int16_t i = 0; i < form.itemCount; ++i) {
        const DialogItemTemplate& line = form.items[i];
        Item item;
        item.id = line.id;
        item.kind = kindOf(line);
        item.style = line.style;
        item.x = line.x;
        item.y = line.y;
        item.width = line.cx;
        item.height = line.cy;
        const int left = dialog.frame + toPixels(line.x, base.x, 4);
        const int top = dialog.frame + toPixels(line.y, base.y, 8);
        // Left edge and width are rounded separately, so items of equal size in the template stay
        // equal in pixels wherever they stand.
        item.place = RECT{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                          static_cast<std::int16_t>(left + toPixels(line.cx, base.x, 4)),
                          static_cast<std::int16_t>(top + toPixels(line.cy, base.y, 8))};
        dialog.items.push_back(item);
    }
    // The windows after the list is whole: an item's procedure finds itself in it.
    for (std::size_t i = 0; i < dialog.items.size(); ++i) {
        Item& item = dialog.items[i];
        const bool isStatic = item.kind == "static";
        // Every item starts visible inside the still hidden dialog, whatever its template says, so
        // takesFocus() can already judge it. The id goes in as the menu handle, where
        // GetDlgCtrlID() reads it back.
        item.window = CreateWindow(
            isStatic ? STATIC_CLASS : BUTTON_CLASS, form.items[i].text ? form.items[i].text : "",
            WS_CHILD | WS_VISIBLE | (item.style & ~WS_VISIBLE), item.place.left, item.place.top,
            static_cast<std::int16_t>(item.place.right - item.place.left),
            static_cast<std::int16_t>(item.place.bottom - item.place.top), dialog.window,
            static_cast<HMENU>(item.id), module, nullptr);
        // The windows and the font made so far are left to runDialog(), which cleans up after
        // failure and success alike.
        if (item.window == 0) return false;
        SendMessage(item.window, WM_SETFONT, dialog.font, 0);
    }
    return true;
}

bool focusInside(const Dialog& dialog) {
    for (const Item& item : dialog.items)
        if (item.window == GetFocus()) return true;
    return GetFocus() == dialog.window;
}

// Paints the dialog and its items now, parent first.
void paintNow(const Dialog& dialog) {
    UpdateWindow(dialog.window);
    for (const Item& item : dialog.items) UpdateWindow(item.window);
}

void applyAnswer(Dialog& dialog, const DialogAnswer& answer) {
    switch (answer.kind) {
        case AnswerKind::Enter:
            // Goes through the same key handling as a real key, so the focused or default button
            // is chosen in the same way.
            dialogKey(dialog, VK_RETURN);
            break;
        case AnswerKind::Escape:
            dialogKey(dialog, VK_ESCAPE);
            break;
        case AnswerKind::Button:
            for (const Item& item : dialog.items) {
                // Static text may share the id, so it is passed over, as are hidden and disabled
                // buttons. If none is left the answer is used up without effect.
                if (item.id != answer.button || item.kind == "static") continue;
                if (!IsWindowVisible(item.window) || (styleOf(item.window) & WS_DISABLED)) continue;
                command(dialog, item.id, item.window);
                break;
            }
            break;
    }
}

bool isUserInput(UINT message) {
    return (message >= WM_KEYDOWN && message <= WM_CHAR) ||
           (message >= WM_MOUSEMOVE && message <= WM_LBUTTONDBLCLK);
}

bool belongsTo(const Dialog& dialog, HWND window) {
    if (window == dialog.window) return true;
    for (const Item& item : dialog.items)
        if (item.window == window) return true;
    return false;
}

// Until EndDialog. The headless display has no user: when nothing is left
// to do the next answer is taken, else Enter, and a dialog that outlives
// that ends with -1.
void runModal(Dialog& dialog) {
    const HWND window = dialog.window;
    // The window is checked too, since it can be destroyed without EndDialog() and the loop would
    // then wait for ever.
    auto ended = [&] { return dialog.ended || !IsWindow(window); };
    if (displayKind() == DisplayKind::Headless) {
        bool enterGiven = false;
        while (!ended()) {
            // Pending messages are worked off completely before each answer, so what the last
            // answer set going is finished before the next one is given.
            if (pumpPending() > 0) continue;
            if (ended()) break;
            if (!answers().empty()) {
                const DialogAnswer answer = answers().front();
                answers().pop_front();
                applyAnswer(dialog, answer);
            } else if (!enterGiven) {
                // Enter is offered only once; a dialog that ignores it would otherwise keep this
                // loop running without end.
                enterGiven = true;
                applyAnswer(dialog, DialogAnswer{});
            } else {
                EndDialog(window, -1);
            }
        }
        return;
    }
    // With a user present just one queued answer is applied, before the first message; after that
    // the dialog waits for real input.
    if (!answers().empty()) {
        const DialogAnswer answer = answers().front();
        answers().pop_front();
        applyAnswer(dialog, answer);
    }
    MSG message{};
    while (!ended()) {
        if (displayLost()) {
            EndDialog(window, -1);
            break;
        }
        if (!GetMessage(&message, 0, 0, 0)) {
            // GetMessage has consumed the quit message, so it is posted again with its exit code
            // for the loop outside this dialog to see.
            PostQuitMessage(static_cast<std::int16_t>(message.wParam));
            EndDialog(window, -1);
            break;
        }
        // Modal: the user's keys and clicks elsewhere are dropped.
        if (isUserInput(message.message) && !belongsTo(dialog, message.hwnd)) continue;
        TranslateMessage(&message);
        DispatchMessage(&message);
    }
}

std::int16_t runDialog(HINSTANCE module, const DialogTemplate& form, HWND owner, DLGPROC procedure,
                       LPARAM init) {
    registerClasses();
    Dialog dialog;
    dialog.procedure = procedure;
    const HWND previousFocus = GetFocus();
    if (create(dialog, module, form, owner)) {
        HWND first = 0;
        // Chosen before WM_INITDIALOG, which gets it as wParam; the procedure may still move the
        // focus elsewhere.
        for (const Item& item : dialog.items)
            if (first == 0 && takesFocus(item)) first = item.window;
        const BOOL wantsFocus =
            procedure ? procedure(dialog.window, WM_INITDIALOG, first, init) : TRUE16;
        // The procedure may end or destroy the dialog during WM_INITDIALOG. It is then neither
        // shown nor recorded, and the result given to EndDialog() is returned.
        if (IsWindow(dialog.window) && !dialog.ended) {
            // A zero answer means the procedure set the focus itself, which is respected only if
            // it lies inside the dialog. Without a tab stop the dialog window takes it, so the
            // keys still work.
            if (wantsFocus || !focusInside(dialog)) SetFocus(first ? first : dialog.window);
            ShowWindow(dialog.window, SW_SHOW);
            // Painting comes before recording, which copies the pixels and the picture ids that
            // owner-drawn items note while they are drawn.
            paintNow(dialog);
            record(dialog);
            runModal(dialog);
        }
    } else {
        dialog.result = -1;
    }
    if (dialog.recordIndex < recorded().size())
        recorded()[dialog.recordIndex].result = dialog.result;
    // Taken out before DestroyWindow, so messages sent during destruction no longer find the
    // dialog. After a failed creation the key is 0 and nothing is erased.
    dialogs().erase(dialog.window);
    if (dialog.window && IsWindow(dialog.window)) DestroyWindow(dialog.window);
    if (dialog.font) DeleteObject(dialog.font);
    // Given back only after the dialog is gone, and only if that window still exists, since the
    // dialog's code may have closed it.
    if (previousFocus != 0 && IsWindow(previousFocus)) SetFocus(previousFocus);
    return dialog.result;
}

}  // namespace

std::vector<RecordedDialog> takeDialogs() { return std::exchange(recorded(), {}); }

void queueDialogAnswer(DialogAnswer answer) { answers().push_back(answer); }

// Uses up the next answer without applying it to a dialog; false when none is queued.
bool takeDialogAnswer() {
    if (answers().empty()) return false;
    answers().pop_front();
    return true;
}

}  // namespace vexplat

using namespace vexplat;

extern "C" {

std::int16_t DialogBox(HINSTANCE module, const char* templateName, HWND owner, DLGPROC procedure) {
    return DialogBoxParam(module, templateName, owner, procedure, 0);
}

std::int16_t DialogBoxParam(HINSTANCE module, const char* templateName, HWND owner,
                            DLGPROC procedure, LPARAM init) {
    const ResourceEntry* entry = findResource(module, RESOURCE_DIALOG, templateName);
    // A missing template gives -1, the same result as a dialog whose windows could not be created.
    if (entry == nullptr || entry->data == nullptr) return -1;
    return runDialog(module, *static_cast<const DialogTemplate*>(entry->data), owner, procedure,
                     init);
}

std::int16_t DialogBoxIndirectParam(HINSTANCE module, const DialogTemplate* dialogTemplate,
                                    HWND owner, DLGPROC procedure, LPARAM init) {
    if (dialogTemplate == nullptr) return -1;
    return runDialog(module, *dialogTemplate, owner, procedure, init);
}

void EndDialog(HWND window, std::int16_t result) {
    Dialog* dialog = dialogOf(window);
    // The first result stands: later calls, and calls for a window that is no running dialog,
    // change nothing.
    if (dialog == nullptr || dialog->ended) return;
    dialog->ended = true;
    dialog->result = result;
    // Only hides the window. runDialog() destroys it once the modal loop has noticed the end, so
    // the caller can still read its items.
    ShowWindow(window, SW_HIDE);
}

HWND GetDlgItem(HWND window, std::int16_t id) {
    const Dialog* dialog = dialogOf(window);
    if (dialog == nullptr) return 0;
    // When several items share an id the first in template order is returned. It works only while
    // the dialog is in dialogs(), that is until runDialog() cleans up.
    for (const Item& item : dialog->items)
        if (item.id == id) return item.window;
    return 0;
}

std::int16_t GetDlgCtrlID(HWND window) {
    const user::Window* found = user::windowTable().peek(window);
    // Child windows carry their id in the menu field; for a top-level window that field is no id,
    // so the answer is 0.
    return found && found->isChild() ? static_cast<std::int16_t>(found->menu) : 0;
}

void SetDlgItemText(HWND window, std::int16_t id, const char* text) {
    if (const HWND item = GetDlgItem(window, id)) SetWindowText(item, text);
}

std::int16_t GetDlgItemText(HWND window, std::int16_t id, char* buffer, std::int16_t size) {
    const HWND item = GetDlgItem(window, id);
    if (item == 0) {
        // Leaves an empty string for a missing item, so a caller that ignores the length does not
        // read old buffer contents.
        if (buffer && size > 0) *buffer = '\0';
        return 0;
    }
    return GetWindowText(item, buffer, size);
}
}
