/*
 * Runs window calls against a live window manager and checks both their results and the messages
 * they cause. Windows come from the fixture's makeWindow, their messages gather in the shared list
 * seen, and a test may install hook to answer a message itself or return nullopt to leave it to
 * the usual handling. Many tests follow one path: set up windows, drain or clear earlier messages,
 * make the call, then compare the recorded messages, handles and rectangles. Since seen and the
 * window state carry over from step to step within a test, the order of the steps matters.
 */
#include <cstring>
#include <set>
#include <string>

#include "gdi/surface.h"
#include "user/input.h"
#include "user_fixture.h"

namespace usertest {
namespace {

class WindowTest : public UserTest {};

// Packs a size as WM_SIZE carries it, width in the low word and height in the high word: 200 by
// 100 gives 100 * 65536 + 200 = 6553800. Each value is cut to 16 bits first, so a negative size
// would not survive as a negative number.
LPARAM sizeParam(int width, int height) {
    return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(width), static_cast<WORD>(height)));
}

// Keeps the order of arrival and does not filter by window, so a test that wants the effect of one
// step must clear seen before it.
std::vector<LPARAM> sizesSeen() {
    std::vector<LPARAM> out;
    for (const Seen& s : seen)
        if (s.message == WM_SIZE) out.push_back(s.lParam);
    return out;
}

// The casts let tests write plain int values; without them the braces would reject the narrowing
// to 16 bits.
RECT rect(int l, int t, int r, int b) {
    return RECT{static_cast<std::int16_t>(l), static_cast<std::int16_t>(t),
                static_cast<std::int16_t>(r), static_cast<std::int16_t>(b)};
}

// Comparing raw bytes is enough because a RECT is four integers of equal size with no padding
// between them.
bool sameRect(const RECT& a, const RECT& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(WindowTest, ClassesRegisterOnceWhateverTheCase) {
    WNDCLASS wc{};
    wc.lpfnWndProc = recordingProc;
    // The fixture has this class under a different spelling of upper and lower case, so a refusal
    // here shows that names match regardless of case.
    wc.lpszClassName = "usertestwindow";
    EXPECT_EQ(RegisterClass(&wc), 0) << "the fixture's class exists already";
    wc.lpszClassName = "AboutPopupTest";
    EXPECT_NE(RegisterClass(&wc), 0);
    EXPECT_EQ(RegisterClass(&wc), 0);
    EXPECT_TRUE(UnregisterClass("AboutPopupTest", 0));
    EXPECT_FALSE(UnregisterClass("AboutPopupTest", 0));
    // Succeeds again because unregistering freed the name; the pair of calls also leaves no class
    // behind for later tests.
    EXPECT_NE(RegisterClass(&wc), 0);
    EXPECT_TRUE(UnregisterClass("AboutPopupTest", 0));
    EXPECT_EQ(CreateWindow("NoSuchClass", "", 0, 0, 0, 1, 1, 0, 0, 0, nullptr), 0);
}

TEST_F(WindowTest, CreateSendsWmCreateWithUserDataAlreadyStored) {
    int marker = 0;
    std::intptr_t dataDuringCreate = 0;
    const void* paramsInCreate = nullptr;
    // Runs inside makeWindow, before the handle has been returned, so what it sees must be copied
    // out to the locals and checked afterwards.
    hook = [&](HWND w, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        if (message == WM_CREATE) {
            dataDuringCreate = GetWindowUserData(w);
            paramsInCreate = reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams;
            EXPECT_TRUE(IsWindow(w));
        }
        return std::nullopt;
    };
    const HWND window = makeWindow(0, 0, 3, 4, 30, 40, &marker);
    ASSERT_NE(window, 0);
    EXPECT_EQ(seen.front().message, WM_CREATE);
    EXPECT_EQ(dataDuringCreate, reinterpret_cast<std::intptr_t>(&marker));
    EXPECT_EQ(paramsInCreate, &marker);
    EXPECT_FALSE(IsWindowVisible(window)) << "hidden unless WS_VISIBLE";
    RECT r{};
    GetWindowRect(window, &r);
    // Right and bottom are position plus size: 3 + 30 = 33 and 4 + 40 = 44.
    EXPECT_TRUE(sameRect(r, rect(3, 4, 33, 44)));
}

// makeWindow returns 0 here, so the handle has to be caught inside WM_CREATE to check that the
// window is gone. The handler still gets WM_DESTROY after its refusal, which lets it release what
// it had set up by then.
TEST_F(WindowTest, CreateRefusedByMinusOneDestroysTheWindow) {
    HWND created = 0;
    hook = [&](HWND w, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_CREATE) {
            created = w;
            return -1;
        }
        return std::nullopt;
    };
    EXPECT_EQ(makeWindow(), 0);
    EXPECT_FALSE(IsWindow(created));
    EXPECT_EQ(messagesOf(created), (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
}

// Creates and destroys 50 windows in turn, a pattern that would soon bring back an old value if
// handles were plain slot numbers. The set holds 50 entries only if no two handles were equal, and
// calls on the first, dead handle must fail quietly.
TEST_F(WindowTest, StaleHandlesNeverReachANewerWindow) {
    const HWND first = makeWindow();
    DestroyWindow(first);
    std::set<HWND> handles;
    for (int i = 0; i < 50; ++i) {
        const HWND w = makeWindow();
        EXPECT_NE(w, first);
        handles.insert(w);
        DestroyWindow(w);
    }
    EXPECT_EQ(handles.size(), 50u);
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(SendMessage(first, WM_USER, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(first));
    EXPECT_EQ(GetParent(first), 0);
}

TEST_F(WindowTest, ShowWindowTellsOnlyOfChanges) {
    const HWND window = makeWindow();
    // The result is the visibility before the call, not success: hidden, then shown, then still
    // shown. Three calls therefore yield two WM_SHOWWINDOW messages, since the second one changes
    // nothing.
    EXPECT_FALSE(ShowWindow(window, SW_SHOW));
    EXPECT_TRUE(ShowWindow(window, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(ShowWindow(window, SW_HIDE));
    const auto shows = seenOf(WM_SHOWWINDOW);
    ASSERT_EQ(shows.size(), 2u);
    EXPECT_EQ(shows[0].wParam, 1);
    EXPECT_EQ(shows[1].wParam, 0);

    const HWND visible = makeWindow(WS_VISIBLE);
    EXPECT_TRUE(IsWindowVisible(visible));
    EXPECT_EQ(GetActiveWindow(), visible);
}

// One step of the resize table; why is printed when the step fails, and sends tells whether a
// WM_SIZE must arrive.
struct SizeCase {
    const char* why;
    int width;
    int height;
    bool sends;
};

TEST_F(WindowTest, SetWindowPosSendsWmSizeOnlyWhenTheSizeChanges) {
    const HWND window = makeWindow(0, 0, 7, 8, 100, 50);
    constexpr UINT FLAGS = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
    // The rows share one window, so each is judged against the size the row before it left. The
    // last row sends nothing because -5 by -5 becomes 0 by 0, which the window already has; moved
    // elsewhere in the table it would send.
    const SizeCase cases[] = {
        {"same size", 100, 50, false},      {"wider", 120, 50, true},
        {"again the same", 120, 50, false}, {"taller", 120, 60, true},
        {"to nothing", 0, 0, true},         {"negative sizes count as nothing", -5, -5, false},
    };
    for (const SizeCase& c : cases) {
        seen.clear();
        SetWindowPos(window, 0, 0, 0, static_cast<std::int16_t>(c.width),
                     static_cast<std::int16_t>(c.height), FLAGS);
        if (c.sends) {
            EXPECT_EQ(sizesSeen(), std::vector<LPARAM>{sizeParam(c.width, c.height)}) << c.why;
        } else {
            EXPECT_TRUE(sizesSeen().empty()) << c.why;
        }
    }
    RECT r{};
    GetWindowRect(window, &r);
    // Width and height ended at 0, so right and bottom fall together with left and top at 7, 8.
    EXPECT_TRUE(sameRect(r, rect(7, 8, 7, 8))) << "SWP_NOMOVE kept the place";
    seen.clear();
    MoveWindow(window, 1, 2, 30, 40, TRUE16);
    EXPECT_EQ(sizesSeen(), std::vector<LPARAM>{sizeParam(30, 40)});
}

TEST_F(WindowTest, ResizeFromInsideWmSizeEndsWhenTheSizeStops) {
    // An invisible control snaps back to its icon size from its WM_SIZE.
    const HWND window = makeWindow();
    hook = [](HWND w, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
        // The size test ends the recursion: 60 by 60 triggers a nested SetWindowPos, whose own
        // WM_SIZE carries 28 by 28 and passes through. The 60 by 60 entry comes first in seen
        // because a message is recorded before hook runs.
        if (message == WM_SIZE && lParam != sizeParam(28, 28)) {
            SetWindowPos(w, 0, 0, 0, 28, 28, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        return std::nullopt;
    };
    SetWindowPos(window, 0, 0, 0, 60, 60, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(sizesSeen(), (std::vector<LPARAM>{sizeParam(60, 60), sizeParam(28, 28)}));
}

TEST_F(WindowTest, ScrollBarsTakeTheirRoomFromTheClientArea) {
    const HWND window = makeWindow(0, 0, 0, 0, 200, 100);
    // Asking for the bar's width keeps the expected sizes right whatever the metric is; the same
    // number serves below as the height of the horizontal bar.
    const int bar = GetSystemMetrics(SM_CXVSCROLL);
    RECT client{};

    // Setting a range that is not empty is what shows the bar, and the narrower client area is
    // reported through WM_SIZE.
    SetScrollRange(window, SB_VERT, 0, 10, TRUE16);
    EXPECT_EQ(sizesSeen(), std::vector<LPARAM>{sizeParam(200 - bar, 100)});
    GetClientRect(window, &client);
    EXPECT_TRUE(sameRect(client, rect(0, 0, 200 - bar, 100)));

    seen.clear();
    SetScrollRange(window, SB_VERT, 0, 10, TRUE16);
    SetScrollRange(window, SB_VERT, 0, 30, TRUE16);
    EXPECT_TRUE(sizesSeen().empty()) << "a shown bar with a new range takes no more room";

    SetScrollRange(window, SB_HORZ, -100, 0, TRUE16);
    EXPECT_EQ(sizesSeen(), std::vector<LPARAM>{sizeParam(200 - bar, 100 - bar)});
    EXPECT_TRUE(vexplat::scrollBarState(window, SB_HORZ).shown);
    EXPECT_EQ(vexplat::scrollBarState(window, SB_HORZ).minPos, -100);

    seen.clear();
    // Equal ends mean there is nothing to scroll, so the vertical bar goes and the full width of
    // 200 returns while the horizontal bar keeps its share of the height.
    SetScrollRange(window, SB_VERT, 5, 5, TRUE16);
    EXPECT_EQ(sizesSeen(), std::vector<LPARAM>{sizeParam(200, 100 - bar)});
    EXPECT_FALSE(vexplat::scrollBarState(window, SB_VERT).shown);

    RECT outer{};
    GetWindowRect(window, &outer);
    EXPECT_TRUE(sameRect(outer, rect(0, 0, 200, 100))) << "bars never change the outer size";
}

TEST_F(WindowTest, ScrollPositionsClampToTheRange) {
    const HWND window = makeWindow();
    SetScrollRange(window, SB_VERT, -20, 10, FALSE16);
    struct {
        int set;
        int kept;
    } const cases[] = {{5, 5}, {11, 10}, {-21, -20}, {0, 0}, {32767, 10}};
    // SetScrollPos returns the position it replaces, as it was kept and not as it was asked for:
    // after 11 is clamped to 10, the next call returns 10. The first return is 0, the starting
    // position, which lies within -20 to 10.
    int previous = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(SetScrollPos(window, SB_VERT, static_cast<std::int16_t>(c.set), TRUE16),
                  previous);
        EXPECT_EQ(GetScrollPos(window, SB_VERT), c.kept);
        previous = c.kept;
    }
    SetScrollRange(window, SB_VERT, 0, 4, FALSE16);
    EXPECT_EQ(GetScrollPos(window, SB_VERT), 4) << "a narrower range pulls the thumb in";
    // Starting both at 1 makes sure the 0 and 4 read below were really written by the call.
    std::int16_t lo = 1, hi = 1;
    GetScrollRange(window, SB_VERT, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 4);
}

TEST_F(WindowTest, ChildSitsInItsParentsClientArea) {
    const HWND parent = makeWindow(WS_VISIBLE, 0, 10, 20, 300, 200);
    const HWND child = makeWindow(WS_CHILD | WS_VISIBLE, parent, 5, 6, 50, 40);
    ASSERT_NE(child, 0);
    EXPECT_EQ(GetParent(child), parent);
    RECT r{};
    GetWindowRect(child, &r);
    // The child's 5, 6 counts from the parent's client corner at 10, 20, giving 15, 26 on screen
    // and 15 + 50 = 65, 26 + 40 = 66 for the far corner.
    EXPECT_TRUE(sameRect(r, rect(15, 26, 65, 66)));

    // A child has no surface of its own: it draws on its parent's, shifted by its origin and
    // clipped to its box, here 5 to 55 across and 6 to 46 down. The width of 300 is the parent's.
    const vexplat::DrawTarget target = vexplat::clientDrawTarget(child);
    EXPECT_EQ(target.surface, vexplat::clientDrawTarget(parent).surface);
    ASSERT_NE(target.surface, nullptr);
    EXPECT_EQ(target.surface->width(), 300);
    EXPECT_EQ(target.originX, 5);
    EXPECT_EQ(target.originY, 6);
    EXPECT_TRUE(sameRect(target.clip, rect(5, 6, 55, 46)));

    // Only the parent is hidden, yet the child counts as invisible too and loses its draw target.
    ShowWindow(parent, SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(child));
    EXPECT_EQ(vexplat::clientDrawTarget(child).surface, nullptr) << "hidden: nothing is drawn";
    EXPECT_EQ(makeWindow(WS_CHILD, 0), 0) << "a child needs a parent";
}

TEST_F(WindowTest, FocusChangeSendsKillThenSetBeforeReturning) {
    const HWND a = makeWindow(WS_VISIBLE);
    const HWND b = makeWindow(WS_VISIBLE);
    std::vector<std::string> log;
    hook = [&](HWND w, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        const std::string who = w == a ? "a" : "b";
        // wParam names the other side of the change: the window losing focus for WM_SETFOCUS, the
        // one gaining it for WM_KILLFOCUS, and 0 when there is none.
        const std::string other = wParam == a ? "a" : wParam == b ? "b" : "0";
        if (message == WM_SETFOCUS) log.push_back("set " + who + " from " + other);
        if (message == WM_KILLFOCUS) log.push_back("kill " + who + " to " + other);
        return std::nullopt;
    };
    // Returns 0 because showing the two windows made them active without giving either the
    // keyboard focus. Later calls return the previous holder, and setting focus to the window that
    // has it logs nothing.
    EXPECT_EQ(SetFocus(a), 0);
    EXPECT_EQ(SetFocus(b), a);
    EXPECT_EQ(SetFocus(b), b);
    EXPECT_EQ(GetFocus(), b);
    EXPECT_EQ(log, (std::vector<std::string>{"set a from 0", "kill a to b", "set b from a"}));
    EXPECT_EQ(GetActiveWindow(), b);

    DestroyWindow(b);
    EXPECT_EQ(GetFocus(), 0) << "a destroyed window gives the focus up";
    EXPECT_EQ(SetFocus(b), 0) << "a dead window cannot take it";
}

TEST_F(WindowTest, ActiveWindowIsTheTopLevelOfTheFocus) {
    const HWND form = makeWindow(WS_VISIBLE);
    const HWND control = makeWindow(WS_CHILD | WS_VISIBLE, form);
    const HWND other = makeWindow(WS_VISIBLE);
    EXPECT_EQ(GetActiveWindow(), other) << "the last shown top-level window";
    // Focus on a child activates the top-level window above it, taking activation from the window
    // shown last.
    SetFocus(control);
    EXPECT_EQ(GetActiveWindow(), form);
}

TEST_F(WindowTest, CaretIsCreatedHiddenAndShowHideNest) {
    const HWND window = makeWindow(WS_VISIBLE);
    const HWND other = makeWindow(WS_VISIBLE);
    HideCaret(0);
    DestroyCaret();  // both harmless without a caret
    ReleaseCapture();

    CreateCaret(window, 0, 8, 16);
    vexplat::CaretState caret = vexplat::caretState();
    EXPECT_EQ(caret.owner, window);
    EXPECT_EQ(caret.width, 8);
    EXPECT_EQ(caret.height, 16);
    EXPECT_EQ(caret.hideCount, 1);

    // Each row starts from the count the previous one left, beginning at 1; the caret shows at 0
    // and the count never drops below that. Handle 0 stands for whichever window owns the caret,
    // so it takes 1 to 2 and later 2 to 1, while calls naming a window that is not the owner leave
    // the count alone.
    struct {
        void (*call)(HWND);
        HWND target;
        int hideCount;
    } const steps[] = {
        {ShowCaret, window, 0}, {ShowCaret, window, 0}, {HideCaret, window, 1},
        {HideCaret, 0, 2},      {ShowCaret, other, 2},  {ShowCaret, 0, 1},
        {HideCaret, other, 1},  {ShowCaret, window, 0},
    };
    for (const auto& step : steps) {
        step.call(step.target);
        EXPECT_EQ(vexplat::caretState().hideCount, step.hideCount);
    }
    SetCaretPos(-10, -3);
    EXPECT_EQ(vexplat::caretState().x, -10);
    EXPECT_EQ(vexplat::caretState().y, -3);

    // Creating a caret for another window replaces the first one, so there is no need to destroy
    // it beforehand.
    CreateCaret(other, 0, 0, 16);
    EXPECT_EQ(vexplat::caretState().owner, other) << "one caret per thread";
    EXPECT_EQ(vexplat::caretState().width, 1) << "width 0 is the thin system caret";
    DestroyWindow(other);
    EXPECT_EQ(vexplat::caretState().owner, 0);
}

TEST_F(WindowTest, WindowDestroyedInsideItsOwnHandler) {
    const HWND window = makeWindow();
    hook = [](HWND w, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_USER) {
            // The posted message and the timer both exist when the window dies. The message must
            // be dropped with it, which the pump count of 1 and the recorded list confirm.
            PostMessage(w, WM_USER + 1, 0, 0);
            SetTimer(w, 1, 1, nullptr);
            DestroyWindow(w);
            EXPECT_FALSE(IsWindow(w));
            return 5;
        }
        if (message == WM_DESTROY) {
            EXPECT_TRUE(IsWindow(w)) << "still valid during WM_DESTROY";
            // Success shows that the window's timers outlast the start of destruction, so a
            // handler can still stop its own timers in WM_DESTROY.
            EXPECT_TRUE(KillTimer(w, 1));
            DestroyWindow(w);  // again, from inside: no second WM_DESTROY
        }
        return std::nullopt;
    };
    PostMessage(window, WM_USER, 0, 0);
    EXPECT_EQ(vexplat::pumpPending(), 1);
    EXPECT_EQ(messagesOf(window), (std::vector<UINT>{WM_CREATE, WM_USER, WM_DESTROY}));
    // The hook would answer 5, so 0 means the dead window's handler was not called.
    EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
}

TEST_F(WindowTest, DestroyingAParentDestroysItsChildrenAfterIt) {
    const HWND parent = makeWindow(WS_VISIBLE);
    const HWND child = makeWindow(WS_CHILD | WS_VISIBLE, parent);
    const HWND grandchild = makeWindow(WS_CHILD, child);
    const HWND ownedPopup = makeWindow(WS_POPUP | WS_VISIBLE, parent);
    EXPECT_EQ(GetParent(ownedPopup), parent) << "the owner";
    // Capture sits on the deepest window and a message waits for its parent, so the checks at the
    // end show that destroying the top of the tree also clears what belonged to its descendants.
    SetCapture(grandchild);
    PostMessage(child, WM_USER, 0, 0);
    seen.clear();
    DestroyWindow(parent);
    std::vector<HWND> destroyed;
    for (const Seen& s : seenOf(WM_DESTROY)) destroyed.push_back(s.window);
    // The parent hears of its end first, then the branch below it going down, and the owned popup
    // last. Handlers can rely on their children still existing during their own WM_DESTROY.
    EXPECT_EQ(destroyed, (std::vector<HWND>{parent, child, grandchild, ownedPopup}));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(grandchild));
    EXPECT_EQ(GetCapture(), 0);
    EXPECT_EQ(vexplat::pumpPending(), 0);
}

TEST_F(WindowTest, InvalidationWaitsForThePaintThatValidatesIt) {
    const HWND window = makeWindow(WS_VISIBLE);
    // Without draining this first paint the update box would cover the whole window and hide the
    // box built from the two rectangles below.
    vexplat::pumpPending();  // the paint of being shown
    seen.clear();

    RECT a = rect(10, 5, 20, 15);
    RECT b = rect(30, 0, 40, 8);
    InvalidateRect(window, &a, FALSE16);
    // One request asking for erasing is enough: the background is erased during the joint paint
    // even though the first request did not ask for it.
    InvalidateRect(window, &b, TRUE16);
    EXPECT_TRUE(seen.empty()) << "InvalidateRect paints nothing itself";

    RECT painted{};
    bool eraseFirst = false;
    hook = [&](HWND w, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_ERASEBKGND) return 1;
        if (message != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps{};
        const HDC dc = BeginPaint(w, &ps);
        // BeginPaint sends WM_ERASEBKGND before it returns, so that message is the newest one at
        // this point, and it carries the same DC the painter receives.
        eraseFirst = messagesOf(w).back() == WM_ERASEBKGND;
        EXPECT_EQ(seenOf(WM_ERASEBKGND).at(0).wParam, dc);
        EXPECT_FALSE(ps.fErase) << "the handler said it erased";
        painted = ps.rcPaint;
        EndPaint(w, &ps);
        return 0;
    };
    UpdateWindow(window);
    EXPECT_EQ(messagesOf(window), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
    EXPECT_TRUE(eraseFirst);
    // The update area is kept as one bounding box: 10, 5, 20, 15 joined with 30, 0, 40, 8 gives
    // 10, 0, 40, 15, including the gap between them.
    EXPECT_TRUE(sameRect(painted, rect(10, 0, 40, 15)));

    seen.clear();
    UpdateWindow(window);
    EXPECT_EQ(vexplat::pumpPending(), 0);
    EXPECT_TRUE(seen.empty()) << "validated: no paint from UpdateWindow or the queue";
}

TEST_F(WindowTest, DrawingThroughGetDcValidatesNothing) {
    const HWND window = makeWindow(WS_VISIBLE);
    const HDC dc = GetDC(window);
    EXPECT_NE(dc, 0);
    EXPECT_EQ(ReleaseDC(window, dc), 1);
    // The paint owed since the window was shown is still delivered; only BeginPaint or
    // ValidateRect settles it in these tests, not drawing through a plain DC.
    EXPECT_EQ(vexplat::pumpPending(), 1);
    EXPECT_EQ(messagesOf(window, {WM_PAINT}).size(), 1u);
}

TEST_F(WindowTest, HiddenWindowsGetNoPaintUntilShown) {
    const HWND window = makeWindow();
    InvalidateRect(window, nullptr, TRUE16);
    UpdateWindow(window);
    EXPECT_EQ(vexplat::pumpPending(), 0);
    ShowWindow(window, SW_SHOW);
    // One pumped message but two recorded ones, because the erase is sent from within the paint
    // and does not come from the queue.
    EXPECT_EQ(vexplat::pumpPending(), 1);
    EXPECT_EQ(messagesOf(window, {WM_PAINT, WM_ERASEBKGND}),
              (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
}

TEST_F(WindowTest, ValidateRectTrimsTheUpdateBox) {
    const HWND window = makeWindow(WS_VISIBLE, 0, 0, 0, 100, 50);
    vexplat::pumpPending();
    RECT painted{};
    hook = [&](HWND w, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps{};
        BeginPaint(w, &ps);
        painted = ps.rcPaint;
        EndPaint(w, &ps);
        return 0;
    };
    InvalidateRect(window, nullptr, FALSE16);
    // This strip spans the full width, so removing it leaves a rectangle: rows 20 to 50 of the
    // original 0 to 50.
    RECT top = rect(0, 0, 100, 20);
    ValidateRect(window, &top);
    UpdateWindow(window);
    EXPECT_TRUE(sameRect(painted, rect(0, 20, 100, 50)));
    InvalidateRect(window, nullptr, FALSE16);
    // A null rectangle validates the whole client area, so the update that follows has nothing to
    // paint.
    ValidateRect(window, nullptr);
    seen.clear();
    UpdateWindow(window);
    EXPECT_TRUE(seen.empty());
}

TEST_F(WindowTest, ScrollWindowMovesPixelsUpdateRegionAndCaret) {
    const HWND window = makeWindow(WS_VISIBLE, 0, 0, 0, 100, 50);
    // Clears the first paint so that the box checked at the end comes from the pending rectangle
    // and the scroll alone.
    vexplat::pumpPending();
    vexplat::Surface* surface = vexplat::clientDrawTarget(window).surface;
    ASSERT_NE(surface, nullptr);
    surface->setPixel(4, 30, 0x123456);

    RECT pending = rect(0, 40, 10, 45);
    InvalidateRect(window, &pending, FALSE16);
    CreateCaret(window, 0, 8, 16);
    SetCaretPos(8, 32);
    // Null rectangles scroll the whole client area. Moving up by 16 takes the pixel from row 30 to
    // 14 and the caret from 32 to 16.
    ScrollWindow(window, 0, -16, nullptr, nullptr);

    EXPECT_EQ(surface->at(4, 14), 0x123456u);
    EXPECT_EQ(vexplat::caretState().y, 16);
    EXPECT_EQ(vexplat::caretState().x, 8);
    RECT painted{};
    hook = [&](HWND w, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message != WM_PAINT) return std::nullopt;
        PAINTSTRUCT ps{};
        BeginPaint(w, &ps);
        painted = ps.rcPaint;
        // The caret was created with a count of 1; BeginPaint adds one and EndPaint takes it back,
        // so nesting leaves the handler's own hides and shows undisturbed.
        EXPECT_EQ(vexplat::caretState().hideCount, 2) << "the caret is kept out of the paint";
        EndPaint(w, &ps);
        return 0;
    };
    UpdateWindow(window);
    // The old box moved up with the picture; the strip below came uncovered.
    EXPECT_TRUE(sameRect(painted, rect(0, 24, 100, 50)));
    EXPECT_EQ(vexplat::caretState().hideCount, 1);
}

TEST_F(WindowTest, CapturedMouseGoesToTheCaptureWindowInItsCoordinates) {
    const HWND form = makeWindow(WS_VISIBLE, 0, 0, 0, 300, 200);
    const HWND control = makeWindow(WS_CHILD | WS_VISIBLE, form, 100, 50, 80, 40);
    const HWND other = makeWindow(WS_CHILD | WS_VISIBLE, form, 0, 0, 50, 50);
    vexplat::pumpPending();
    EXPECT_EQ(SetCapture(control), 0);
    EXPECT_EQ(GetCapture(), control);
    // The point 10, 20 lies in a window at the form's corner, so it is the same in form
    // coordinates; less the control's origin of 100, 50 it becomes -90, -30.
    vexplat::user::postMouseMessage(other, WM_MOUSEMOVE, MK_LBUTTON, 10, 20);
    vexplat::pumpPending();
    const auto moves = seenOf(WM_MOUSEMOVE);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].window, control);
    // LOWORD and HIWORD give unsigned values, so without the cast to a signed 16-bit type -90
    // would read as 65446.
    EXPECT_EQ(static_cast<std::int16_t>(LOWORD(static_cast<DWORD>(moves[0].lParam))), -90);
    EXPECT_EQ(static_cast<std::int16_t>(HIWORD(static_cast<DWORD>(moves[0].lParam))), -30);
    ReleaseCapture();
    vexplat::user::postMouseMessage(other, WM_LBUTTONDOWN, 0, 1, 2);
    vexplat::pumpPending();
    EXPECT_EQ(seenOf(WM_LBUTTONDOWN).at(0).window, other);
}

TEST_F(WindowTest, ResetForTestsLeavesAFreshState) {
    // Each step up to the reset leaves one kind of state behind: a virtual clock, a window, focus,
    // a caret, a timer, a posted message and a pending quit.
    vexplat::useClock(vexplat::ClockKind::Virtual, 500);
    const HWND window = makeWindow(WS_VISIBLE);
    SetFocus(window);
    CreateCaret(window, 0, 1, 1);
    SetTimer(window, 1, 10, nullptr);
    PostMessage(window, WM_USER, 0, 0);
    PostQuitMessage(0);
    vexplat::resetForTests();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(GetFocus(), 0);
    EXPECT_EQ(vexplat::caretState().owner, 0);
    EXPECT_EQ(vexplat::clockKind(), vexplat::ClockKind::Real);
    MSG msg{};
    // An empty queue shows that the posted message, the quit request and the window's messages
    // have gone, so they cannot leak into the next test.
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
}

}  // namespace
}  // namespace usertest
