/*
 * Runs the control behind a real window, so that tests can set properties, send messages and
 * inspect the resulting cells and pixels. Window messages pass through ForwardToControl, which
 * hands them to the control's procedure only while forwarding is on and the window is the host's.
 * Strings cross between test and control as handles into one shared vector, served through host
 * table slots that SetUp fills. Properties go through the control, while Row, Attribute and Poke
 * reach straight into its memory blocks and so need an existing grid.
 */
#include "screen_fixture.h"

#include <cstring>

#include "vexplat/kernel.h"
#include "vexplat/testing.h"

namespace controltest {
namespace {

constexpr const char* SCREEN_CLASS = "ScreenTestWindow";
// Handles are this base plus a vector index, so the third string is 0x40000002 and a zero handle
// can never name a string.
constexpr HLSTR COUNTED_BASE = 0x40000000;

bool forwarding = false;
// Strings are only appended during a test, so a handle stays good until the next SetUp clears the
// vector.
std::vector<std::string> countedStrings;

LRESULT ForwardToControl(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!forwarding || window != host().window)
        return DefWindowProc(window, message, wParam, lParam);
    return module().procedure(CONTROL, window, message, wParam, lParam);
}

HLSTR CreateCounted(const void* bytes, DWORD count) {
    // Copies exactly count bytes, embedded zeros included. Appending may move the stored strings,
    // so a pointer from DerefCounted must not be kept across this call.
    countedStrings.emplace_back(static_cast<const char*>(bytes), count);
    return COUNTED_BASE + static_cast<HLSTR>(countedStrings.size() - 1);
}
const char* DerefCounted(HLSTR string) { return countedStrings.at(string - COUNTED_BASE).data(); }
DWORD CountedLength(HLSTR string) {
    return static_cast<DWORD>(countedStrings.at(string - COUNTED_BASE).size());
}
LONG PixelsToTwips(std::int16_t pixels) { return LONG{pixels} * TWIPS_PER_PIXEL; }
LRESULT FireEvent(HCTL, WORD, void*) {
    ++ScreenTest::firedEvents;
    return 0;
}

// The recording host leaves these slots empty; the screen needs them.
void ServeMissingSlots() {
    auto* table = const_cast<HostEntry*>(HostFunctionTable());
    auto serve = [table](WORD slot, auto function) {
        // Slots are byte offsets of four-byte entries, hence the division. Only empty entries are
        // filled, so functions already in the table stay and repeated SetUp calls change nothing.
        if (table[slot / 4] == nullptr) table[slot / 4] = reinterpret_cast<HostEntry>(function);
    };
    serve(SLOT_CREATE_TEMP_COUNTED_STRING, CreateCounted);
    serve(SLOT_DEREF_COUNTED_STRING, DerefCounted);
    serve(SLOT_GET_COUNTED_STRING_LENGTH, CountedLength);
    serve(SLOT_X_PIXELS_TO_TWIPS, PixelsToTwips);
    serve(SLOT_Y_PIXELS_TO_TWIPS, PixelsToTwips);
    serve(SLOT_FIRE_EVENT, FireEvent);
}

}  // namespace

int ScreenTest::firedEvents = 0;

void ScreenTest::SetUp() {
    ControlTest::SetUp();
    ServeMissingSlots();
    // The base fixture's window is replaced by one whose class procedure can forward to the
    // control.
    DestroyWindow(window_);
    WNDCLASS windowClass{};
    windowClass.lpfnWndProc = ForwardToControl;
    windowClass.lpszClassName = SCREEN_CLASS;
    RegisterClass(&windowClass);
    window_ = CreateWindow(SCREEN_CLASS, "", WS_VISIBLE, 0, 0, 640, 400, 0, 0, 0, nullptr);
    ASSERT_NE(window_, 0);
    host().window = window_;
    countedStrings.clear();
    firedEvents = 0;
    // Turned on last, once host().window is set; messages sent during window creation go to
    // DefWindowProc.
    forwarding = true;
}

void ScreenTest::TearDown() {
    // A test may end with allocations still set to fail, as TextProperties does.
    vexplat::failAllocationsAfter(-1);
    // A created control frees its grid on WM_DESTROY.
    forwarding = record().CaptureHandle == HFILE_ERROR;
    ControlTest::TearDown();
    window_ = 0;
    forwarding = false;
}

void ScreenTest::MakeTerminal(std::int16_t columns, std::int16_t rows, int width, int height,
                              std::int16_t emulation) {
    Create();
    record().Width = width * TWIPS_PER_PIXEL;
    record().Height = height * TWIPS_PER_PIXEL;
    ASSERT_EQ(Set(IndexColumns, columns), 0);
    ASSERT_EQ(Set(IndexRows, rows), 0);
    // Set last, when Columns and Rows already hold the wanted size. A failed ASSERT here leaves
    // only this helper, not the calling test.
    ASSERT_EQ(Set(IndexEmulation, emulation), 0);
    ASSERT_NE(record().ScreenText, 0u);
}

LRESULT ScreenTest::SetCounted(WORD index, const std::string& bytes) {
    return Set(index,
               static_cast<LPARAM>(CreateCounted(bytes.data(), static_cast<DWORD>(bytes.size()))));
}

void ScreenTest::Write(const std::string& bytes) { ASSERT_EQ(SetCounted(IndexDisp, bytes), 0); }

std::string ScreenTest::GetCounted(WORD index, LRESULT* error) {
    HLSTR string = 0;
    const LRESULT result = Send(HM_GETPROPERTY, index, reinterpret_cast<LPARAM>(&string));
    if (error) *error = result;
    if (result != 0 || string < COUNTED_BASE) return "(none)";
    return countedStrings.at(string - COUNTED_BASE);
}

std::string ScreenTest::Row(int row) const {
    const ControlInstance& r = host().record;
    const std::size_t columns = static_cast<std::size_t>(r.Columns);
    const auto* text =
        static_cast<const char*>(FarDeref(row >= 0 ? r.ScreenText : r.ScrollBackText));
    // Negative rows count back from the end of the scroll-back: with 4 scroll rows and 3 columns,
    // row -1 starts at (4 - 1) * 3 = 9. Nothing checks the range.
    const std::size_t start = row >= 0 ? row * columns : (r.ScrollRows + row) * columns;
    return std::string(text + start, columns);
}

BYTE ScreenTest::Attribute(int row, int column) const {
    const ControlInstance& r = host().record;
    const auto* attributes =
        static_cast<const BYTE*>(FarDeref(row >= 0 ? r.ScreenAttributes : r.ScrollBackAttributes));
    const std::size_t start = row >= 0 ? row * r.Columns : (r.ScrollRows + row) * r.Columns;
    return attributes[start + column];
}

void ScreenTest::Poke(int row, int column, BYTE character, BYTE attribute) {
    const ControlInstance& r = host().record;
    auto* text = static_cast<BYTE*>(FarDeref(row >= 0 ? r.ScreenText : r.ScrollBackText));
    auto* attributes =
        static_cast<BYTE*>(FarDeref(row >= 0 ? r.ScreenAttributes : r.ScrollBackAttributes));
    const std::size_t start = row >= 0 ? row * r.Columns : (r.ScrollRows + row) * r.Columns;
    // Writes behind the control's back, so no cursor movement, scrolling or repaint follows. Text
    // and attributes share the same cell index.
    text[start + column] = character;
    attributes[start + column] = attribute;
}

void ScreenTest::Paint() {
    // UpdateWindow paints only if some area is invalid, so the whole client area is invalidated
    // first.
    InvalidateRect(window_, nullptr, FALSE16);
    UpdateWindow(window_);
}

std::int64_t ScreenTest::Pixel(int x, int y) const { return vexplat::clientPixel(window_, x, y); }

std::pair<int, int> ScreenTest::WindowSize() const {
    RECT rect;
    GetWindowRect(window_, &rect);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace controltest
