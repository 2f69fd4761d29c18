#pragma once
// Recording fakes of the desktop capabilities, for tests: they record every
// call, play input events on request, and stand in for the focused application
// that reads the clipboard after a paste chord (at once, late, or never).
//
// Threads: every member is safe from any thread. Played events run the
// handlers on the thread that plays them, so a test that wants a separate hook
// thread plays from one. A delayed clipboard read by the fake target runs on a
// thread of the fake's own, joined by the destructor.

#include "platform/services.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::platform::fake {

class FakeInputHook : public InputHook
{
public:
    Outcome start(KeyHandler on_key, MouseHandler on_mouse) override;
    void stop() override;

    // The next start() fails with this message (empty: succeeds).
    void fail_start(std::string error);
    bool started() const;
    int start_count() const;

    // Deliver one event to the installed handler on the calling thread.
    // Ignored while stopped, as a real hook reports nothing then.
    void key(const std::string& type, const std::string& name);
    void mouse(const std::string& type, const std::string& button);
    void key_down(const std::string& name) { key("down", name); }
    void key_up(const std::string& name) { key("up", name); }

private:
    mutable std::mutex mutex_;
    KeyHandler on_key_;
    MouseHandler on_mouse_;
    bool started_ = false;
    int start_count_ = 0;
    std::string start_error_;
};

class FakeKeyboard : public KeyboardOutput
{
public:
    Outcome type_text(std::string_view utf8, std::chrono::milliseconds gap) override;
    Outcome send_paste_chord() override;

    // Every action in order: "type:<text>" or "paste".
    std::vector<std::string> actions() const;
    // All text typed so far, joined.
    std::string typed() const;
    std::chrono::milliseconds last_gap() const;
    int paste_count() const;
    // Makes the next calls fail with this message (empty: succeed).
    void fail_with(std::string error);
    // Runs after each paste chord (the fake desktop's target reads here).
    void on_paste(std::function<void()> callback);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> actions_;
    std::string typed_;
    std::chrono::milliseconds gap_{0};
    int pastes_ = 0;
    std::string error_;
    std::function<void()> on_paste_;
};

class FakeClipboard : public Clipboard
{
public:
    std::optional<ClipboardContent> read(std::string* error = nullptr) override;
    Outcome set_text(std::string_view utf8, std::shared_ptr<ReadNotice> notice) override;
    bool reports_reads() const override;
    bool still_ours() override;
    Outcome restore(const ClipboardContent& content) override;

    // What another application sees now.
    ClipboardContent content() const;
    // Another application reads the text (marking our notice if the content is
    // ours); absent when the clipboard holds no text.
    std::optional<std::string> target_read();
    // Another application copies something: it becomes the owner.
    void user_copy(ClipboardContent content);
    // Whether the current content was put there marked for clipboard managers.
    bool marked() const;

    void fail_read(std::string error);
    void fail_set(std::string error);
    void fail_restore(std::string error);
    void set_reports_reads(bool reports);
    // Every set_text()/restore() call in order: "set:<text>" or "restore:<text>".
    std::vector<std::string> history() const;

private:
    mutable std::mutex mutex_;
    ClipboardContent content_;
    bool ours_ = false;
    bool marked_ = false;
    bool reports_reads_ = true;
    std::shared_ptr<ReadNotice> notice_;
    std::string read_error_, set_error_, restore_error_;
    std::vector<std::string> history_;
};

// The three fakes wired together with a fake focused application: after each
// paste chord the target reads the clipboard after `read_delay` (never, when
// absent) and records what it got.
class FakeDesktop
{
public:
    FakeDesktop();
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    Services services() const { return {input, keyboard, clipboard}; }

    void set_read_delay(std::optional<std::chrono::milliseconds> delay);
    // What the target received through pastes, in order.
    std::vector<std::string> pasted() const;
    // Waits until the target has received `count` pastes; false on time-out.
    bool wait_for_pastes(std::size_t count, std::chrono::milliseconds timeout) const;

    std::shared_ptr<FakeInputHook> input = std::make_shared<FakeInputHook>();
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();

private:
    void paste_happened();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::chrono::milliseconds> read_delay_ = std::chrono::milliseconds(0);
    std::vector<std::string> pasted_;
    std::vector<std::thread> readers_;
};

} // namespace tolvan::platform::fake
