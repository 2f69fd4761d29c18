// The X11 input hook on the session's real X server: keys and buttons pressed
// through XTest come back with their binding names, releases included.

#include "platform/desktop.h"
#include "platform/linux/x11_input_hook.h"
#include "platform/linux/x11_key_names.h"
#include "support/temp_folder.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace tolvan::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Every event a hook reports, as "down right ctrl" / "up x2".
class EventLog
{
public:
    // The handler holds a pointer to this log and joins type and name with a space: type "down"
    // and name "f9" become "down f9".
    InputHook::KeyHandler keys()
    {
        return [this](const KeyEvent& e) { add(e.type + " " + e.name); };
    }
    InputHook::MouseHandler buttons()
    {
        return [this](const MouseEvent& e) { add(e.type + " " + e.button); };
    }
    void add(std::string line)
    {
        // wait_for blocks the test's thread without running any event loop, so the lines have to
        // come in from another thread. The mutex keeps that thread's push_back apart from the
        // copies taken here.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // The events so far once `count` have arrived (or after `timeout`).
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first sleep, so lines that came earlier count. On a
        // timeout the partial list is returned, and the caller's comparison then shows what was
        // missing.
        changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
        return lines_;
    }
    // A snapshot without waiting, for checking that nothing more came. The caller has to leave
    // time for a stray event first.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Each keysym is looked up by its X name and passed to key_name, with no display involved. Several
// keysyms may share one name: "a" and "A" both give "a", so Shift does not alter a binding, and
// ISO_Level3_Shift gives "right alt" just as Alt_R does.
TEST(X11KeyNames, NamesKeysAsTheBindingStoresThem)
{
    struct Case
    {
        const char* keysym;
        const char* name;
    };
    const Case cases[] = {
        {"Control_R", "right ctrl"},
        {"Control_L", "left ctrl"},
        {"Alt_R", "right alt"},
        {"Alt_L", "left alt"},
        {"ISO_Level3_Shift", "right alt"},
        {"Shift_R", "right shift"},
        {"Shift_L", "left shift"},
        {"Caps_Lock", "caps lock"},
        {"space", "space"},
        {"F9", "f9"},
        {"F24", "f24"},
        {"a", "a"},
        {"A", "a"},
        {"7", "7"},
        {"semicolon", ";"},
        {"eacute", "é"},
        {"Return", "enter"},
        {"BackSpace", "backspace"},
        {"Escape", "esc"},
        {"Prior", "page up"},
        {"Next", "page down"},
        {"Print", "print screen"},
        {"Super_L", "left windows"},
        {"KP_Enter", "keypad enter"},
        {"KP_Home", "keypad 7"},
        {"KP_5", "keypad 5"},
        {"XF86AudioMute", "xf86audiomute"},
        {"dead_acute", "dead acute"},
    };
    for (const auto& c : cases) {
        const KeySym sym = XStringToKeysym(c.keysym);
        // An unknown name yields NoSymbol, so a typing error in the table stops the test here
        // instead of looking like a naming failure.
        ASSERT_NE(sym, static_cast<KeySym>(NoSymbol)) << c.keysym;
        EXPECT_EQ(key_name(sym), c.name) << c.keysym;
    }
    // A character without a keysym of its own is 0x01000000 plus its code point, here 0x4f60, and
    // is named by the character itself.
    EXPECT_EQ(key_name(0x01004f60), "你");
    EXPECT_EQ(key_name(NoSymbol), "");
}

// X reports wheel movement as buttons 4 to 7. Their empty name marks them as nothing to report,
// while numbers past the named ones fall back to "button 10" and the like.
TEST(X11KeyNames, NamesButtonsAndLeavesTheWheelOut)
{
    const std::pair<int, const char*> cases[] = {{1, "left"}, {2, "middle"}, {3, "right"}, {4, ""},
                                                 {7, ""},     {8, "x"},      {9, "x2"},    {10, "button 10"}};
    for (const auto& [button, name] : cases) {
        EXPECT_EQ(button_name(button), name) << button;
    }
}

// Members are built in this order, so the lock is held before the driver and the hook exist and is
// released after both are gone. Each test starts the hook itself, since the handlers differ.
class X11InputHookTest : public ::testing::Test
{
protected:
    test::DesktopLock lock_;
    test::XTestDriver xtest_;
    X11InputHook hook_;
    EventLog log_;
};

TEST_F(X11InputHookTest, ReportsPressAndReleaseOfEveryKeyByName)
{
    ASSERT_TRUE(xtest_.ok());
    ASSERT_TRUE(hook_.start(log_.keys(), log_.buttons()).ok());
    const bool caps_was_on = xtest_.caps_lock_on();
    // Each Caps Lock tap toggles the real server's state, so the key is listed twice to leave it
    // as it was found. The eleven entries give 22 expected lines.
    const std::pair<const char*, const char*> keys[] = {
        {"Control_R", "right ctrl"}, {"Control_L", "left ctrl"},
        {"Alt_R", "right alt"},      {"Alt_L", "left alt"},
        {"Shift_R", "right shift"},  {"Shift_L", "left shift"},
        {"Caps_Lock", "caps lock"},  {"Caps_Lock", "caps lock"},
        {"space", "space"},          {"F9", "f9"},
        {"Next", "page down"},
    };
    std::vector<std::string> expected;
    for (const auto& [keysym, name] : keys) {
        xtest_.key(keysym, true);
        xtest_.key(keysym, false);
        expected.push_back(std::string("down ") + name);
        expected.push_back(std::string("up ") + name);
    }
    xtest_.sync();
    EXPECT_EQ(log_.wait_for(expected.size()), expected);
    EXPECT_EQ(xtest_.caps_lock_on(), caps_was_on); // Caps Lock went twice
}

// While a key is held the server repeats it, and the hook has to drop those repeats.
TEST_F(X11InputHookTest, AHeldKeyGivesOneDownAndOneUp)
{
    ASSERT_TRUE(xtest_.ok());
    ASSERT_TRUE(hook_.start(log_.keys(), log_.buttons()).ok());
    xtest_.key("Control_R", true);
    xtest_.sync();
    std::this_thread::sleep_for(700ms); // past the server's auto-repeat delay
    xtest_.key("Control_R", false);
    xtest_.sync();
    log_.wait_for(2);
    // wait_for(2) returns as soon as two lines exist, so a late extra one would go unseen. The
    // pause lets it arrive before the whole log is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"down right ctrl", "up right ctrl"}));
}

TEST_F(X11InputHookTest, ReportsMouseButtonsWithoutTheWheel)
{
    ASSERT_TRUE(xtest_.ok());
    Display* d = xtest_.display();
    // A window of ours under the pointer takes the clicks, so they open no
    // window-manager menu on the desktop.
    XSetWindowAttributes attributes{};
    // With override_redirect the window manager neither moves nor frames the window, so it stays
    // at 0,0 with a size of 200 by 200 and the pointer at 100,100 is inside it.
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    const Window catcher =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, CopyFromParent, InputOnly, CopyFromParent,
                      CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, catcher);
    // Waits until the server has mapped the window, so that it is in place before the pointer
    // moves and the clicks follow.
    XSync(d, False);
    XTestFakeMotionEvent(d, -1, 100, 100, CurrentTime);
    XSync(d, False);

    ASSERT_TRUE(hook_.start(log_.keys(), log_.buttons()).ok());
    std::vector<std::string> expected;
    // Seven buttons are pressed, but the empty names add no expectation, which leaves ten lines.
    // Buttons 8 and 9 come after the wheel, so a wrongly reported wheel event would land ahead of
    // them and break the comparison.
    for (const auto& [button, name] :
         {std::pair{1, "left"}, {3, "right"}, {2, "middle"}, {4, ""}, {5, ""}, {8, "x"}, {9, "x2"}}) {
        xtest_.button(button, true);
        xtest_.button(button, false);
        if (*name != '\0') {
            expected.push_back(std::string("down ") + name);
            expected.push_back(std::string("up ") + name);
        }
    }
    xtest_.sync();
    EXPECT_EQ(log_.wait_for(expected.size()), expected);
    XDestroyWindow(d, catcher);
    XSync(d, False);
}

TEST_F(X11InputHookTest, StopEndsTheReportsAndStartAgainResumesThem)
{
    ASSERT_TRUE(xtest_.ok());
    EventLog second;
    ASSERT_TRUE(hook_.start(log_.keys(), log_.buttons()).ok());
    // Starting while started swaps the handlers.
    ASSERT_TRUE(hook_.start(second.keys(), second.buttons()).ok());
    // Only `second` may see this tap; `log_` is checked further down to be still empty.
    xtest_.tap("F9");
    xtest_.sync();
    EXPECT_EQ(second.wait_for(2), (std::vector<std::string>{"down f9", "up f9"}));

    hook_.stop();
    hook_.stop(); // harmless twice
    xtest_.tap("F9");
    xtest_.sync();
    // No event is expected, so there is nothing to wait for; a fixed pause gives a wrong one time
    // to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.lines().size(), 2u);
    EXPECT_TRUE(log_.lines().empty());

    // An empty mouse handler is accepted when only keys matter. `log_` has stayed empty until now,
    // so it must hold exactly this tap.
    ASSERT_TRUE(hook_.start(log_.keys(), {}).ok());
    xtest_.tap("F9");
    xtest_.sync();
    EXPECT_EQ(log_.wait_for(2), (std::vector<std::string>{"down f9", "up f9"}));
}

TEST_F(X11InputHookTest, NamesFollowAChangedKeyboardMap)
{
    ASSERT_TRUE(xtest_.ok());
    ASSERT_TRUE(hook_.start(log_.keys(), log_.buttons()).ok());
    Display* d = xtest_.display();
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym("F12"));
    ASSERT_NE(code, 0);
    int per = 0;
    // Keeps the key's present keysyms, `per` of them, for putting back later. Xlib allocates the
    // array, so it is released with XFree.
    KeySym* original = XGetKeyboardMapping(d, code, 1, &per);
    ASSERT_NE(original, nullptr);
    // The user switches to a layout where that key is another one.
    KeySym other[2] = {XStringToKeysym("F13"), XStringToKeysym("F13")};
    // Two keysyms for the one key, plain and shifted, both F13.
    XChangeKeyboardMapping(d, code, 2, other, 1);
    XSync(d, False);
    // Gives the hook time to learn of the new map before the key is pressed.
    std::this_thread::sleep_for(100ms);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    // wait_for returns on a timeout too, so the session's keyboard map is restored whatever was
    // seen, and the result is compared afterwards.
    const auto seen = log_.wait_for(2);
    XChangeKeyboardMapping(d, code, per, original, 1);
    XSync(d, False);
    XFree(original);
    EXPECT_EQ(seen, (std::vector<std::string>{"down f13", "up f13"}));
}

// Leaves out the fixture, whose driver needs a display. A failed start must give a reason that
// names DISPLAY, and stop must still be callable after it.
TEST(X11InputHookNoDisplay, FailsWithAReasonWhenThereIsNoDisplay)
{
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    X11InputHook hook;
    const Outcome outcome = hook.start([](const KeyEvent&) {}, [](const MouseEvent&) {});
    EXPECT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error.find("DISPLAY"), std::string::npos) << outcome.error;
    hook.stop();
}

} // namespace
} // namespace tolvan::platform::x11
