// Windows, messages, timers, focus, caret, scroll bars and small helpers.
//
// Everything here runs on the one UI thread, except PostMessage, which any
// thread may call (it wakes the loop). The queue is Win16-like: posted
// messages first, then WM_PAINT for an invalid window, then WM_TIMER for a
// due timer; SendMessage is a direct call of the window procedure.
#pragma once

#include "vexplat/types.h"

// Window messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_COMMNOTIFY = 0x0044;
constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
// A typed character that code page 437 lacks, as UTF-32 in lParam (WM_CHAR
// carries the code page's); a window that does not take it leaves it alone.
constexpr UINT WM_UNICHAR = 0x0109;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
// The wheel, as later Windows has it but with a 16-bit wParam: wParam is
// the signed distance, WHEEL_DELTA a notch, positive away from the user
// (up); lParam is the point in the window's client area.
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr int WHEEL_DELTA = 120;
constexpr UINT WM_USER = 0x0400;

// Window styles and ShowWindow / SetWindowPos codes.
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr std::int16_t SW_HIDE = 0;
constexpr std::int16_t SW_SHOWNORMAL = 1;
constexpr std::int16_t SW_SHOW = 5;
constexpr std::int16_t SW_SHOWNA = 8;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;

// PeekMessage flags.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// Mouse key state.
constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;
constexpr WPARAM MK_MBUTTON = 0x0010;

// The modifiers held with a key, in WM_KEYDOWN's lParam above the 32 bits
// the message defines (the displays know them; WM_CHAR does not carry them).
constexpr LPARAM KEY_WITH_SHIFT = LPARAM{1} << 41;
constexpr LPARAM KEY_WITH_CONTROL = LPARAM{1} << 42;

// Virtual keys used by the control.
constexpr WPARAM VK_BACK = 0x08;
constexpr WPARAM VK_TAB = 0x09;
constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_SHIFT = 0x10;
constexpr WPARAM VK_ESCAPE = 0x1B;
constexpr WPARAM VK_SPACE = 0x20;
constexpr WPARAM VK_PRIOR = 0x21;
constexpr WPARAM VK_NEXT = 0x22;
constexpr WPARAM VK_END = 0x23;
constexpr WPARAM VK_HOME = 0x24;
constexpr WPARAM VK_LEFT = 0x25;
constexpr WPARAM VK_UP = 0x26;
constexpr WPARAM VK_RIGHT = 0x27;
constexpr WPARAM VK_DOWN = 0x28;
constexpr WPARAM VK_INSERT = 0x2D;
constexpr WPARAM VK_DELETE = 0x2E;
constexpr WPARAM VK_F1 = 0x70;
constexpr WPARAM VK_F2 = 0x71;
constexpr WPARAM VK_F3 = 0x72;
constexpr WPARAM VK_F4 = 0x73;

// Scroll bars.
constexpr std::int16_t SB_HORZ = 0;
constexpr std::int16_t SB_VERT = 1;
constexpr WPARAM SB_LINEUP = 0;
constexpr WPARAM SB_LINEDOWN = 1;
constexpr WPARAM SB_PAGEUP = 2;
constexpr WPARAM SB_PAGEDOWN = 3;
constexpr WPARAM SB_THUMBPOSITION = 4;
constexpr WPARAM SB_THUMBTRACK = 5;
constexpr WPARAM SB_TOP = 6;
constexpr WPARAM SB_BOTTOM = 7;
constexpr WPARAM SB_ENDSCROLL = 8;

// System metrics.
constexpr std::int16_t SM_CXSCREEN = 0;
constexpr std::int16_t SM_CYSCREEN = 1;
constexpr std::int16_t SM_CXVSCROLL = 2;
constexpr std::int16_t SM_CYHSCROLL = 3;
constexpr std::int16_t SM_CXICON = 11;
constexpr std::int16_t SM_CYICON = 12;
constexpr std::int16_t SM_CXFULLSCREEN = 16;
constexpr std::int16_t SM_CYFULLSCREEN = 17;

// Message boxes.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_ICONSTOP = 0x0010;
constexpr std::int16_t IDOK = 1;
constexpr std::int16_t IDCANCEL = 2;

// Dialog codes.
constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;

// Dialogs: template styles, the item classes' styles, owner drawing.
constexpr DWORD DS_MODALFRAME = 0x0080u;
constexpr DWORD BS_PUSHBUTTON = 0x0000u;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;
constexpr DWORD BS_OWNERDRAW = 0x000Bu;
constexpr DWORD BS_TYPEMASK = 0x000Fu;
constexpr DWORD SS_LEFT = 0x0000u;
constexpr DWORD SS_NOPREFIX = 0x0080u;
constexpr WORD BN_CLICKED = 0;
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 0x0001;
constexpr UINT ODS_FOCUS = 0x0010;
constexpr UINT ODS_DISABLED = 0x0004;

struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    DWORD itemData;
};

// A dialog template, the data of a RESOURCE_DIALOG entry (vexplat/kernel.h).
// Positions and sizes are in dialog units: a quarter of the average character
// width and an eighth of the character height of the template's font.
struct DialogItemTemplate {
    std::int16_t id;
    const char* className;  // "button" or "static"
    DWORD style;            // WS_* with the class's BS_* / SS_* style
    std::int16_t x;
    std::int16_t y;
    std::int16_t cx;
    std::int16_t cy;
    const char* text;
};

struct DialogTemplate {
    DWORD style;
    std::int16_t x;
    std::int16_t y;
    std::int16_t cx;
    std::int16_t cy;
    const char* caption;
    const char* fontName;  // null: the stock font
    std::int16_t pointSize;
    std::int16_t itemCount;
    const DialogItemTemplate* items;
};

struct CREATESTRUCT {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    std::int16_t cy;
    std::int16_t cx;
    std::int16_t y;
    std::int16_t x;
    DWORD style;
    const char* lpszName;
    const char* lpszClass;
};

struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    std::int16_t cbClsExtra;
    std::int16_t cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
};

extern "C" {

// Window classes and windows.
ATOM RegisterClass(const WNDCLASS* wc);
BOOL UnregisterClass(const char* className, HINSTANCE instance);
// lpParam is also kept as the window's user data before WM_CREATE is sent.
HWND CreateWindow(const char* className, const char* title, DWORD style, std::int16_t x,
                  std::int16_t y, std::int16_t width, std::int16_t height, HWND parent, HMENU menu,
                  HINSTANCE instance, void* lpParam);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL ShowWindow(HWND window, std::int16_t command);
BOOL IsWindowVisible(HWND window);
BOOL SetWindowPos(HWND window, HWND insertAfter, std::int16_t x, std::int16_t y, std::int16_t cx,
                  std::int16_t cy, UINT flags);
BOOL MoveWindow(HWND window, std::int16_t x, std::int16_t y, std::int16_t cx, std::int16_t cy,
                BOOL repaint);
void GetWindowRect(HWND window, RECT* rect);
void GetClientRect(HWND window, RECT* rect);
HWND GetParent(HWND window);
HWND GetActiveWindow();
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
std::intptr_t GetWindowUserData(HWND window);
void SetWindowUserData(HWND window, std::intptr_t data);

// Messages.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PeekMessage(MSG* msg, HWND window, UINT first, UINT last, UINT flags);
BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
void PostQuitMessage(std::int16_t exitCode);
UINT RegisterWindowMessage(const char* name);

// Timers. The callback is not supported (always null); WM_TIMER is delivered.
UINT SetTimer(HWND window, UINT id, UINT periodMs, void* callback);
BOOL KillTimer(HWND window, UINT id);

// Focus, capture, caret.
HWND GetFocus();
HWND SetFocus(HWND window);
HWND SetCapture(HWND window);
HWND GetCapture();
void ReleaseCapture();
void CreateCaret(HWND window, HBITMAP bitmap, std::int16_t width, std::int16_t height);
void DestroyCaret();
void SetCaretPos(std::int16_t x, std::int16_t y);
void ShowCaret(HWND window);
void HideCaret(HWND window);

// Scroll bars.
void SetScrollRange(HWND window, std::int16_t bar, std::int16_t minPos, std::int16_t maxPos,
                    BOOL redraw);
std::int16_t SetScrollPos(HWND window, std::int16_t bar, std::int16_t pos, BOOL redraw);
std::int16_t GetScrollPos(HWND window, std::int16_t bar);
void GetScrollRange(HWND window, std::int16_t bar, std::int16_t* minPos, std::int16_t* maxPos);

// Painting.
void InvalidateRect(HWND window, const RECT* rect, BOOL erase);
void ValidateRect(HWND window, const RECT* rect);
void UpdateWindow(HWND window);
HDC BeginPaint(HWND window, PAINTSTRUCT* ps);
void EndPaint(HWND window, const PAINTSTRUCT* ps);
void ScrollWindow(HWND window, std::int16_t dx, std::int16_t dy, const RECT* scroll,
                  const RECT* clip);
HDC GetDC(HWND window);
std::int16_t ReleaseDC(HWND window, HDC dc);

// Enabling and window texts.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
void SetWindowText(HWND window, const char* text);
std::int16_t GetWindowText(HWND window, char* buffer, std::int16_t size);

// Modal dialogs. The dialog runs its own message loop until EndDialog; other
// windows keep their posted messages, paints and timers meanwhile, but the
// user's keys and clicks go to the dialog only. Enter gives the focused push
// button's id, else the default button's, else IDOK; Esc gives IDCANCEL; Tab
// and Shift-Tab move between tab stops. -1 when the template is missing.
std::int16_t DialogBox(HINSTANCE module, const char* templateName, HWND owner, DLGPROC procedure);
std::int16_t DialogBoxParam(HINSTANCE module, const char* templateName, HWND owner,
                            DLGPROC procedure, LPARAM init);
std::int16_t DialogBoxIndirectParam(HINSTANCE module, const DialogTemplate* dialogTemplate,
                                    HWND owner, DLGPROC procedure, LPARAM init);
void EndDialog(HWND dialog, std::int16_t result);
HWND GetDlgItem(HWND dialog, std::int16_t id);
std::int16_t GetDlgCtrlID(HWND window);
void SetDlgItemText(HWND dialog, std::int16_t id, const char* text);
std::int16_t GetDlgItemText(HWND dialog, std::int16_t id, char* buffer, std::int16_t size);

// Misc.
std::int16_t GetSystemMetrics(std::int16_t index);
BOOL MessageBeep(UINT type);
// Headless runs record the box (see vexplat/loop.h) and answer IDOK at once.
std::int16_t MessageBox(HWND owner, const char* text, const char* caption, UINT type);
// Win16 formatting: %d %i %u %x %X %s %c %ld %lu %lx with flags, width and
// precision (a precision on integers is a minimum digit count). Writes at most
// 1024 bytes including the NUL and returns the length without it.
std::int16_t wsprintf(char* buffer, const char* format, ...);
char* AnsiLower(char* text);
char* AnsiUpper(char* text);
std::int16_t lstrlen(const char* text);
}
