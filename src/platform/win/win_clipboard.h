#pragma once
// The clipboard on Windows, with the "target has read it" notice.
//
// Our text goes onto the clipboard by delayed rendering: we announce
// CF_UNICODETEXT without data, and Windows asks our owner window for it
// (WM_RENDERFORMAT) the first time an application reads it. That request is
// the notice. The content also carries the formats that keep clipboard history
// and clipboard managers away from it. Before the owner window goes away it
// renders the text for good (WM_RENDERALLFORMATS), so a paste still pending
// is served.
//
// Threads: the owner window lives on a thread of the clipboard's own, which
// runs its message loop; every call is carried out there (a call from another
// thread waits for it). Any thread may call.

#include "platform/clipboard.h"

#include <memory>
#include <thread>

namespace tolvan::platform::win {

class WinClipboard : public Clipboard
{
public:
    WinClipboard();
    ~WinClipboard() override;
    WinClipboard(const WinClipboard&) = delete;
    WinClipboard& operator=(const WinClipboard&) = delete;

    std::optional<ClipboardContent> read(std::string* error = nullptr) override;
    Outcome set_text(std::string_view utf8, std::shared_ptr<ReadNotice> notice) override;
    bool reports_reads() const override { return true; }
    bool still_ours() override;
    Outcome restore(const ClipboardContent& content) override;

    struct Owner; // the window's state, touched on the clipboard thread only

private:
    std::unique_ptr<Owner> owner_;
    std::thread thread_;
};

} // namespace tolvan::platform::win
