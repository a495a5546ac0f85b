#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "user_fixture.h"

namespace usertest {
namespace {

using vexplat::ClockKind;

class LoopTest : public UserTest {};

TEST_F(LoopTest, PostedComeBeforePaintBeforeTimerAndQuitComesLastOnce) {
    vexplat::useClock(ClockKind::Virtual, 1000);
    const HWND window = makeWindow();
    ASSERT_EQ(SetTimer(window, 1, 10, nullptr), 1);
    MSG msg{};
    ASSERT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));  // idles to the deadline: the timer is due
    PostQuitMessage(3);
    PostQuitMessage(3);
    ShowWindow(window, SW_SHOW);  // leaves a paint pending
    PostMessage(window, WM_USER, 1, 0);
    PostMessage(window, WM_USER + 1, 2, 0);

    EXPECT_EQ(peekAll(), (std::vector<UINT>{WM_USER, WM_USER + 1, WM_PAINT, WM_TIMER, WM_QUIT}));
}

TEST_F(LoopTest, QuitWaitsBehindMessagesPostedAfterIt) {
    const HWND window = makeWindow();
    PostQuitMessage(7);
    PostMessage(window, WM_USER, 0, 0);
    MSG msg{};
    ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, WM_USER);
    EXPECT_FALSE(GetMessage(&msg, 0, 0, 0));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7);
}

TEST_F(LoopTest, RunLoopAnswersTheQuitCode) {
    const HWND window = makeWindow();
    hook = [](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_USER) PostQuitMessage(-2);
        return std::nullopt;
    };
    PostMessage(window, WM_USER, 0, 0);
    EXPECT_EQ(vexplat::runLoop(), -2);
    EXPECT_EQ(messagesOf(window, {WM_USER}).size(), 1u);
}

TEST_F(LoopTest, NoRemoveReportsWithoutTakingRemoveTakes) {
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    MSG msg{};
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(GetTickCount(), 0u) << "only a removing peek is an idle wait";

    PostMessage(window, WM_USER, 5, 6);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(msg.message, WM_USER);
    }
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.wParam, 5);
    EXPECT_EQ(msg.lParam, 6);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));

    // A due timer counts as waiting, and a look does not use up its tick.
    SetTimer(window, 4, 20, nullptr);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetTickCount(), 20u);
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 4);
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
}

TEST_F(LoopTest, PeekFiltersByWindowAndRange) {
    const HWND a = makeWindow();
    const HWND b = makeWindow();
    PostMessage(a, WM_USER, 0, 0);
    PostMessage(b, WM_USER + 5, 0, 0);
    MSG msg{};
    ASSERT_TRUE(PeekMessage(&msg, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5);
    EXPECT_FALSE(PeekMessage(&msg, 0, WM_USER + 1, WM_USER + 9, PM_REMOVE));
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, a);
}

TEST_F(LoopTest, TimerTicksEveryPeriodUnderAdvance) {
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    ASSERT_EQ(SetTimer(window, 1, 55, nullptr), 1);
    vexplat::advance(275);
    std::vector<DWORD> ticks;
    for (const Seen& s : seenOf(WM_TIMER)) ticks.push_back(s.tick);
    EXPECT_EQ(ticks, (std::vector<DWORD>{55, 110, 165, 220, 275}));
    EXPECT_EQ(GetTickCount(), 275u);
}

TEST_F(LoopTest, MissedTicksMergeIntoOne) {
    const HWND window = makeWindow();
    SetTimer(window, 1, 2, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    vexplat::pumpPending();
    EXPECT_EQ(seenOf(WM_TIMER).size(), 1u);
}

TEST_F(LoopTest, SettingAnExistingTimerReplacesItsPeriod) {
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    SetTimer(window, 1, 100, nullptr);
    vexplat::advance(50);
    EXPECT_EQ(SetTimer(window, 1, 30, nullptr), 1);
    vexplat::advance(29);
    EXPECT_TRUE(seenOf(WM_TIMER).empty());
    vexplat::advance(1);
    ASSERT_EQ(seenOf(WM_TIMER).size(), 1u);
    EXPECT_EQ(seenOf(WM_TIMER)[0].tick, 80u);
}

TEST_F(LoopTest, TimerLimitGivesZeroAndReplacingDoesNotCount) {
    vexplat::setTimerLimit(2);
    const HWND window = makeWindow();
    EXPECT_EQ(SetTimer(window, 1, 10, nullptr), 1);
    EXPECT_EQ(SetTimer(window, 2, 10, nullptr), 2);
    EXPECT_EQ(SetTimer(window, 3, 10, nullptr), 0);
    EXPECT_EQ(SetTimer(window, 1, 20, nullptr), 1);
    KillTimer(window, 2);
    EXPECT_EQ(SetTimer(window, 3, 10, nullptr), 3);
}

TEST_F(LoopTest, TimerNeedsALiveWindowAndAnId) {
    const HWND window = makeWindow();
    EXPECT_EQ(SetTimer(window, 0, 10, nullptr), 0);
    EXPECT_EQ(SetTimer(0, 1, 10, nullptr), 0);
    DestroyWindow(window);
    EXPECT_EQ(SetTimer(window, 1, 10, nullptr), 0);
    EXPECT_FALSE(KillTimer(window, 1));  // harmless
}

TEST_F(LoopTest, KilledTimerDeliversNothingEvenWhenDue) {
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    SetTimer(window, 1, 10, nullptr);
    MSG msg{};
    PeekMessage(&msg, 0, 0, 0, PM_REMOVE);  // to the deadline
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(KillTimer(window, 1));
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE));
    vexplat::advance(100);
    EXPECT_TRUE(seenOf(WM_TIMER).empty());
}

TEST_F(LoopTest, PeriodZeroIsOneMillisecondNotABusyLoop) {
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    ASSERT_EQ(SetTimer(window, 1, 0, nullptr), 1);
    EXPECT_EQ(vexplat::pumpPending(), 0);
    vexplat::advance(5);
    EXPECT_EQ(seenOf(WM_TIMER).size(), 5u);
    EXPECT_EQ(vexplat::pumpPending(), 0) << "a due tick is delivered once per pass";
}

TEST_F(LoopTest, TimersDieWithTheirWindow) {
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    SetTimer(window, 1, 10, nullptr);
    DestroyWindow(window);
    vexplat::advance(50);
    EXPECT_TRUE(seenOf(WM_TIMER).empty());
}

TEST_F(LoopTest, IdlePeekMovesVirtualTimeToTheNextDeadlineOrByOne) {
    vexplat::useClock(ClockKind::Virtual, 100);
    MSG msg{};
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetTickCount(), 101u);

    const HWND window = makeWindow();
    SetTimer(window, 1, 40, nullptr);  // due at 141
    EXPECT_EQ(vexplat::pumpPending(), 0);
    EXPECT_EQ(GetTickCount(), 101u) << "pumpPending never moves time";
    EXPECT_FALSE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetTickCount(), 141u);
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
}

TEST_F(LoopTest, PumpingWaitForATimeOutRunsInstantly) {
    // The shape of a read with a time-out: pump until the tick count has moved on enough.
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    SetTimer(window, 1, 55, nullptr);
    const auto startedAt = std::chrono::steady_clock::now();
    const DWORD start = GetTickCount();
    int passes = 0;
    while (start + 5000 >= GetTickCount()) {
        ++passes;
        MSG msg{};
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - startedAt, std::chrono::seconds(1));
    EXPECT_EQ(seenOf(WM_TIMER).size(), 5001u / 55);
    EXPECT_LT(passes, 200);
}

TEST_F(LoopTest, TickCountWrapsAndTimersKeepTheirPace) {
    vexplat::useClock(ClockKind::Virtual, 0xFFFFFFF0u);
    const HWND window = makeWindow();
    SetTimer(window, 1, 10, nullptr);
    vexplat::advance(20);
    std::vector<DWORD> ticks;
    for (const Seen& s : seenOf(WM_TIMER)) ticks.push_back(s.tick);
    EXPECT_EQ(ticks, (std::vector<DWORD>{0xFFFFFFFAu, 4u}));
    EXPECT_EQ(GetTickCount(), 4u);
}

TEST_F(LoopTest, AdvanceRunsMessagesAndTimersInTimeOrder) {
    vexplat::useClock(ClockKind::Virtual, 0);
    const HWND window = makeWindow();
    SetTimer(window, 1, 30, nullptr);
    SetTimer(window, 2, 20, nullptr);
    // A timer handler's post is dispatched before time moves on.
    hook = [](HWND w, UINT message, WPARAM id, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_TIMER) PostMessage(w, WM_USER, id, 0);
        return std::nullopt;
    };
    vexplat::advance(60);
    std::vector<std::pair<UINT, WPARAM>> order;
    std::vector<DWORD> ticks;
    for (const Seen& s : seen) {
        if (s.message != WM_TIMER && s.message != WM_USER) continue;
        order.emplace_back(s.message, s.wParam);
        ticks.push_back(s.tick);
    }
    using P = std::pair<UINT, WPARAM>;
    EXPECT_EQ(order, (std::vector<P>{P{WM_TIMER, 2}, P{WM_USER, 2}, P{WM_TIMER, 1}, P{WM_USER, 1},
                                     P{WM_TIMER, 2}, P{WM_USER, 2}, P{WM_TIMER, 1}, P{WM_USER, 1},
                                     P{WM_TIMER, 2}, P{WM_USER, 2}}));
    EXPECT_EQ(ticks, (std::vector<DWORD>{20, 20, 30, 30, 40, 40, 60, 60, 60, 60}));
}

TEST_F(LoopTest, PostFromAnotherThreadWakesABlockedGetMessage) {
    const HWND window = makeWindow();
    std::thread poster([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PostMessage(window, WM_USER, 9, 0);
    });
    MSG msg{};
    const auto startedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
    poster.join();
    EXPECT_EQ(msg.message, WM_USER);
    EXPECT_EQ(msg.wParam, 9);
    EXPECT_LT(std::chrono::steady_clock::now() - startedAt, std::chrono::seconds(5));
}

// A timer that comes due between the look for a message and the reckoning of
// the wait must make the wait short, not endless. Many windows make the look
// slow, so the clock often crosses a 1 ms deadline in between.
TEST_F(LoopTest, GetMessageNeverSleepsForeverWhileATimerRuns) {
    for (int i = 0; i < 3000; ++i) ASSERT_NE(makeWindow(), 0);
    const HWND window = makeWindow();
    ASSERT_EQ(SetTimer(window, 1, 1, nullptr), 1);
    std::atomic<int> ticks{0};
    std::atomic<bool> done{false};
    std::atomic<int> stalls{0};
    std::thread watchdog([&] {
        int last = -1;
        auto quietSince = std::chrono::steady_clock::now();
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int now = ticks.load();
            if (now != last) {
                last = now;
                quietSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1)) {
                ++stalls;  // GetMessage slept through the timer; wake it to go on
                PostMessage(window, WM_USER, 0, 0);
                quietSince = std::chrono::steady_clock::now();
            }
        }
    });
    MSG msg{};
    const auto startedAt = std::chrono::steady_clock::now();
    while (ticks.load() < 400 && stalls.load() == 0 &&
           std::chrono::steady_clock::now() - startedAt < std::chrono::seconds(20)) {
        ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
        if (msg.message == WM_TIMER) ++ticks;
    }
    done = true;
    watchdog.join();
    EXPECT_EQ(stalls.load(), 0) << "GetMessage waited with no timeout while a timer was set";
    EXPECT_EQ(ticks.load(), 400);
}

TEST_F(LoopTest, ManyThreadsPostingLoseNothing) {
    const HWND window = makeWindow();
    constexpr int THREADS = 4;
    constexpr int EACH = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t) {
        posters.emplace_back([window, t] {
            for (int i = 0; i < EACH; ++i) PostMessage(window, WM_USER, static_cast<WPARAM>(t), i);
        });
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(vexplat::pumpPending(), THREADS * EACH);
    // Each thread's posts arrive in the order it made them.
    std::vector<LPARAM> last(THREADS, -1);
    for (const Seen& s : seenOf(WM_USER)) {
        EXPECT_GT(s.lParam, last[s.wParam]);
        last[s.wParam] = s.lParam;
    }
}

TEST_F(LoopTest, MessagesToADestroyedWindowAreDiscarded) {
    const HWND window = makeWindow();
    const HWND other = makeWindow();
    PostMessage(window, WM_USER, 0, 0);
    PostMessage(other, WM_USER, 0, 0);
    DestroyWindow(window);
    EXPECT_FALSE(PostMessage(window, WM_USER, 1, 0));
    bool postedFromThread = true;
    std::thread([&] { postedFromThread = PostMessage(window, WM_USER, 2, 0) != 0; }).join();
    EXPECT_FALSE(postedFromThread);
    vexplat::pumpPending();
    EXPECT_TRUE(messagesOf(window, {WM_USER}).empty());
    EXPECT_EQ(messagesOf(other, {WM_USER}).size(), 1u);
}

TEST_F(LoopTest, DispatchOfAThreadMessageCallsNothing) {
    EXPECT_TRUE(PostMessage(0, WM_USER, 0, 0));
    MSG msg{};
    ASSERT_TRUE(PeekMessage(&msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, 0);
    EXPECT_EQ(DispatchMessage(&msg), 0);
    EXPECT_TRUE(seen.empty());
}

struct KeyCase {
    const char* why;
    WPARAM key;
    bool viaPostKey;
    char given;
    int expectedChar;  // -1: no WM_CHAR
};

const KeyCase KEY_CASES[] = {
    {"a key with the character it types", 'A', true, 'A', 'A'},
    {"any key may type what the backend says", VK_F2, true, 'x', 'x'},
    {"postKey with no character", 'A', true, 0, -1},
    {"plain letter key, unshifted", 'Q', false, 0, 'q'},
    {"plain digit key", '7', false, 0, '7'},
    {"space", ' ', false, 0, ' '},
    {"Esc", VK_ESCAPE, false, 0, 27},
    {"Enter", VK_RETURN, false, 0, 13},
    {"Backspace", VK_BACK, false, 0, 8},
    {"Tab", VK_TAB, false, 0, 9},
    {"arrows stay key-downs", VK_LEFT, false, 0, -1},
    {"", VK_UP, false, 0, -1},
    {"", VK_RIGHT, false, 0, -1},
    {"", VK_DOWN, false, 0, -1},
    {"Delete must not also send 0x7F", VK_DELETE, false, 0, -1},
    {"function keys", VK_F1, false, 0, -1},
    {"", VK_F4, false, 0, -1},
    {"Shift alone", VK_SHIFT, false, 0, -1},
};

TEST_F(LoopTest, TranslateMessageMakesCharactersOnlyForCharacterKeys) {
    const HWND window = makeWindow();
    for (const KeyCase& c : KEY_CASES) {
        seen.clear();
        if (c.viaPostKey) {
            vexplat::postKey(window, c.key, c.given);
        } else {
            PostMessage(window, WM_KEYDOWN, c.key, 1);
        }
        vexplat::pumpPending();
        const auto chars = seenOf(WM_CHAR);
        ASSERT_EQ(seenOf(WM_KEYDOWN).size(), 1u) << c.why;
        EXPECT_EQ(seenOf(WM_KEYDOWN)[0].wParam, c.key) << c.why;
        EXPECT_EQ(seenOf(WM_KEYDOWN)[0].lParam, 1) << c.why << ": repeat count 1, nothing else";
        if (c.expectedChar < 0) {
            EXPECT_TRUE(chars.empty()) << c.why << " key " << c.key;
        } else {
            ASSERT_EQ(chars.size(), 1u) << c.why;
            EXPECT_EQ(chars[0].wParam, c.expectedChar) << c.why;
            EXPECT_EQ(chars[0].lParam & ~LPARAM{0xFFFFFFFF}, 0) << "only the key's own 32 bits";
        }
    }
}

TEST_F(LoopTest, TypedAheadKeysEachGetTheirCharacterFirst) {
    const HWND window = makeWindow();
    vexplat::postKey(window, 'A', 'a');
    vexplat::postKey(window, 'B', 'b');
    vexplat::pumpPending();
    EXPECT_EQ(messagesOf(window, {WM_KEYDOWN, WM_CHAR}),
              (std::vector<UINT>{WM_KEYDOWN, WM_CHAR, WM_KEYDOWN, WM_CHAR}));
    EXPECT_EQ(seenOf(WM_CHAR)[0].wParam, 'a');
    EXPECT_EQ(seenOf(WM_CHAR)[1].wParam, 'b');
}

class DescriptorTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    }
    void TearDown() override {
        vexplat::unwatchDescriptor(fds_[0]);
        for (int fd : fds_)
            if (fd >= 0) close(fd);
        LoopTest::TearDown();
    }
    void closeWriteEnd() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(DescriptorTest, ReadableDescriptorRunsItsCallbackOnTheLoop) {
    const HWND window = makeWindow();
    std::string got;
    vexplat::watchDescriptor(fds_[0], [&] {
        char buffer[16];
        const ssize_t n = read(fds_[0], buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        PostMessage(window, WM_COMMNOTIFY, 0, 1);
    });
    EXPECT_EQ(vexplat::pumpPending(), 0);
    ASSERT_EQ(write(fds_[1], "hi", 2), 2);
    EXPECT_EQ(vexplat::pumpPending(), 1);
    EXPECT_EQ(got, "hi");
    EXPECT_EQ(messagesOf(window, {WM_COMMNOTIFY}).size(), 1u);
}

TEST_F(DescriptorTest, ReadableDescriptorWakesABlockedGetMessage) {
    const HWND window = makeWindow();
    vexplat::watchDescriptor(fds_[0], [&] {
        char buffer[4];
        while (read(fds_[0], buffer, sizeof buffer) > 0) {
        }
        PostMessage(window, WM_USER, 1, 0);
    });
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        [[maybe_unused]] ssize_t n = write(fds_[1], "x", 1);
    });
    MSG msg{};
    ASSERT_TRUE(GetMessage(&msg, 0, 0, 0));
    writer.join();
    EXPECT_EQ(msg.message, WM_USER);
}

TEST_F(DescriptorTest, HungUpDescriptorThatStaysWatchedDoesNotSpinTheLoop) {
    int calls = 0;
    vexplat::watchDescriptor(fds_[0], [&] { ++calls; });  // never reads, never unwatches
    closeWriteEnd();
    const auto startedAt = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - startedAt < std::chrono::milliseconds(200)) {
        vexplat::pumpOnce(20);
    }
    EXPECT_GE(calls, 1);
    EXPECT_LT(calls, 40);
}

TEST_F(DescriptorTest, UnwatchingFromItsOwnCallbackEndsTheCalls) {
    int calls = 0;
    vexplat::watchDescriptor(fds_[0], [&] {
        ++calls;
        vexplat::unwatchDescriptor(fds_[0]);
    });
    closeWriteEnd();
    for (int i = 0; i < 5; ++i) vexplat::pumpOnce(10);
    EXPECT_EQ(calls, 1);
}

TEST_F(DescriptorTest, CallbackThatPumpsIsNotReenteredForTheSameDescriptor) {
    int depth = 0;
    int deepest = 0;
    vexplat::watchDescriptor(fds_[0], [&] {
        ++depth;
        deepest = std::max(deepest, depth);
        vexplat::pumpPending();  // the byte is still unread here
        char c;
        [[maybe_unused]] ssize_t n = read(fds_[0], &c, 1);
        --depth;
    });
    ASSERT_EQ(write(fds_[1], "x", 1), 1);
    vexplat::pumpPending();
    EXPECT_EQ(deepest, 1);
}

// An edge watch is reported for input that arrives, not again for input its
// callback left unread; watching anew reports what waits.
TEST_F(DescriptorTest, EdgeWatchIsReportedOnlyForNewInput) {
    int calls = 0;
    const auto readOne = [&] {
        ++calls;
        char c;
        [[maybe_unused]] ssize_t n = read(fds_[0], &c, 1);
    };
    vexplat::watchDescriptor(fds_[0], readOne, vexplat::Trigger::Edge);
    ASSERT_EQ(write(fds_[1], "ab", 2), 2);
    vexplat::pumpPending();
    vexplat::pumpPending();
    EXPECT_EQ(calls, 1) << "the unread byte is no new input";
    ASSERT_EQ(write(fds_[1], "c", 1), 1);
    vexplat::pumpPending();
    EXPECT_EQ(calls, 2);
    vexplat::watchDescriptor(fds_[0], readOne, vexplat::Trigger::Edge);
    vexplat::pumpPending();
    EXPECT_EQ(calls, 3) << "a new watch reports what waits";
    // Level: reported while anything is unread.
    ASSERT_EQ(write(fds_[1], "de", 2), 2);
    vexplat::watchDescriptor(fds_[0], readOne);
    vexplat::pumpPending();
    vexplat::pumpPending();
    EXPECT_EQ(calls, 5);
    vexplat::pumpPending();
    EXPECT_EQ(calls, 5) << "nothing left";
}

// A descriptor without readiness of its own (a regular file, /dev/null) is
// always ready, as poll reports it, until it is unwatched.
TEST_F(DescriptorTest, DescriptorWithoutReadinessIsAlwaysReady) {
    for (const char* path : {"/dev/null", "/proc/self/stat"}) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        int calls = 0;
        vexplat::watchDescriptor(fd, [&] { ++calls; });
        vexplat::pumpPending();
        vexplat::pumpPending();
        EXPECT_GE(calls, 2) << path;
        vexplat::unwatchDescriptor(fd);
        const int seen = calls;
        vexplat::pumpPending();
        EXPECT_EQ(calls, seen) << path;
        close(fd);
    }
}

}  // namespace
}  // namespace usertest
