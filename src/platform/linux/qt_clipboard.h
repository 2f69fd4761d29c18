#pragma once
// The clipboard through Qt, for X11 (and any platform where Qt's clipboard
// belongs to the user-interface thread).
//
// On X11 the clipboard is not a store: its owner serves every read itself.
// Each read by another application reaches our QMimeData's retrieveData() on
// the user-interface thread, which is how the ReadNotice learns that the
// target has fetched the text. Our content lives as long as this process or
// until another application takes the clipboard.
//
// Threads: any thread. Calls from other threads are queued to the thread of
// the Qt application object and waited for (up to UI_WAIT); calls on that
// thread run directly. The user-interface thread never waits for another one.
// Without a running Qt application every call fails.

#include "platform/clipboard.h"

#include <chrono>
#include <memory>

namespace tolvan::platform::x11 {

class QtClipboard : public Clipboard
{
public:
    // The longest a call from another thread waits for the user-interface thread.
    static constexpr std::chrono::milliseconds UI_WAIT{5000};
    // The marker that tells clipboard managers and history tools to skip our content.
    static constexpr std::string_view SKIP_MIME = "x-kde-passwordManagerHint";

    QtClipboard();
    ~QtClipboard() override;

    std::optional<ClipboardContent> read(std::string* error = nullptr) override;
    Outcome set_text(std::string_view utf8, std::shared_ptr<ReadNotice> notice) override;
    bool reports_reads() const override { return true; }
    bool still_ours() override;
    Outcome restore(const ClipboardContent& content) override;

    struct State; // what the queued calls share, so a late one never outlives it

private:
    std::shared_ptr<State> state_;
};

} // namespace tolvan::platform::x11
