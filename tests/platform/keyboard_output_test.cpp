// Synthetic typing and the paste chord into a real text field of another
// process on the session's X server, read back from the field.

#include "platform/desktop.h"
#include "platform/gui_session.h"
#include "platform/linux/qt_clipboard.h"
#include "platform/linux/x11_input_hook.h"
#include "platform/linux/x11_keyboard.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tolvan::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Runs a blocking platform call on a thread of its own, as the take thread
// does, while this (the user-interface) thread keeps its event loop going.
template <class Work>
auto off_ui_thread(Work work)
{
    auto result = std::async(std::launch::async, std::move(work));
    test::pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s);
    return result.get();
}

class KeyboardOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::ensure_gui_app();
        ASSERT_TRUE(xtest_.ok());
        xtest_.caps_lock_off();
        target_ = std::make_unique<test::TargetApp>(TOLVAN_TEST_TARGET);
        ASSERT_TRUE(target_->ready()) << "the target window did not get the focus";
    }

    // Records key events as "down left ctrl", for checking their order.
    std::vector<std::string> events()
    {
        std::lock_guard lock(events_mutex_);
        return events_;
    }
    void watch_keys()
    {
        ASSERT_TRUE(hook_
                        .start(
                            [this](const KeyEvent& e) {
                                std::lock_guard lock(events_mutex_);
                                events_.push_back(e.type + " " + e.name);
                            },
                            {})
                        .ok());
    }
    static std::ptrdiff_t position(const std::vector<std::string>& events, const std::string& event)
    {
        return std::find(events.begin(), events.end(), event) - events.begin();
    }

    test::DesktopLock lock_;
    test::XTestDriver xtest_;
    std::unique_ptr<test::TargetApp> target_;
    X11KeyboardOutput keyboard_;
    X11InputHook hook_;
    std::mutex events_mutex_;
    std::vector<std::string> events_;
};

TEST_F(KeyboardOutputTest, TypesCharactersWithAndWithoutAKeyOnTheLayout)
{
    const auto map_before = xtest_.keyboard_map();
    const char* cases[] = {
        "Hello, World! 0123 ~`{}|<>?",  "café", "5 € — 你好", "Zoë’s naïve «ok» ✓ ß 🎤 ",
        "Café €5 — 你好 naïve words. ",
    };
    for (const char* text : cases) {
        ASSERT_TRUE(target_->clear());
        const Outcome outcome = off_ui_thread([&] { return keyboard_.type_text(text, 5ms); });
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        EXPECT_EQ(target_->wait_for_text(text, 3s), text);
    }
    // The spare keys got their empty mapping back.
    EXPECT_EQ(xtest_.keyboard_map(), map_before);
}

TEST_F(KeyboardOutputTest, TypesMoreForeignCharactersThanThereAreSpareKeys)
{
    // Forty distinct characters without a key on the US layout: more than the
    // spare keys of the server, so they go out in several remapped batches.
    std::string text;
    for (char32_t cp = 0x4e00; cp < 0x4e00 + 40; ++cp) {
        text += QString::fromUcs4(&cp, 1).toStdString();
        if (cp % 7 == 0) {
            text += ' ';
        }
    }
    text += "x";
    const auto map_before = xtest_.keyboard_map();
    const Outcome outcome = off_ui_thread([&] { return keyboard_.type_text(text, 5ms); });
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(target_->wait_for_text(text, 5s), text);
    EXPECT_EQ(xtest_.keyboard_map(), map_before);
}

TEST_F(KeyboardOutputTest, CapsLockChangesNoLetterAndStaysOn)
{
    xtest_.tap("Caps_Lock");
    xtest_.sync();
    ASSERT_TRUE(xtest_.caps_lock_on());
    const std::string text = "Hello WORLD é É";
    const Outcome outcome = off_ui_thread([&] { return keyboard_.type_text(text, 5ms); });
    const bool still_on = xtest_.caps_lock_on();
    xtest_.caps_lock_off();
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(target_->wait_for_text(text, 3s), text);
    EXPECT_TRUE(still_on);
}

TEST_F(KeyboardOutputTest, RefusesTextThatIsNotUtf8AndTypesNothing)
{
    const Outcome outcome = off_ui_thread([&] { return keyboard_.type_text("ab\xff\xfe", 5ms); });
    EXPECT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error.find("UTF-8"), std::string::npos) << outcome.error;
    test::pump_until([] { return false; }, 200ms);
    EXPECT_EQ(target_->text(), std::optional<std::string>(""));
}

TEST_F(KeyboardOutputTest, WaitsForAHeldModifierBeforeTyping)
{
    watch_keys();
    xtest_.key("Control_L", true);
    xtest_.sync();
    auto typing = std::async(std::launch::async, [&] { return keyboard_.type_text("ab", 5ms); });
    test::pump_until([] { return false; }, 300ms);
    xtest_.key("Control_L", false);
    xtest_.sync();
    test::pump_until([&] { return typing.wait_for(0s) == std::future_status::ready; }, 10s);
    ASSERT_TRUE(typing.get().ok());
    // Typed with Ctrl held, "a" would have selected all and "b" typed nothing.
    EXPECT_EQ(target_->wait_for_text("ab", 3s), "ab");
    const auto seen = events();
    EXPECT_LT(position(seen, "up left ctrl"), position(seen, "down a"));
}

TEST_F(KeyboardOutputTest, PasteChordInsertsOurClipboardTextAndTheTargetReadIsNoticed)
{
    watch_keys();
    QtClipboard clipboard;
    auto notice = std::make_shared<ReadNotice>();
    const std::string text = "pasted ☃ text — ok";
    ASSERT_TRUE(off_ui_thread([&] { return clipboard.set_text(text, notice); }).ok());
    // Hold Shift as a user still releasing a chord would: the paste waits for it.
    xtest_.key("Shift_L", true);
    xtest_.sync();
    auto chord = std::async(std::launch::async, [&] { return keyboard_.send_paste_chord(); });
    test::pump_until([] { return false; }, 300ms);
    xtest_.key("Shift_L", false);
    xtest_.sync();
    test::pump_until([&] { return chord.wait_for(0s) == std::future_status::ready; }, 10s);
    ASSERT_TRUE(chord.get().ok());

    EXPECT_EQ(target_->wait_for_text(text, 3s), text);
    EXPECT_TRUE(notice->read());
    const auto seen = events();
    const auto ctrl_down = position(seen, "down left ctrl");
    EXPECT_LT(position(seen, "up left shift"), ctrl_down);
    EXPECT_LT(ctrl_down, position(seen, "down v"));
    EXPECT_LT(position(seen, "down v"), position(seen, "up v"));
    EXPECT_LT(position(seen, "up v"), position(seen, "up left ctrl"));
}

} // namespace
} // namespace tolvan::platform::x11
