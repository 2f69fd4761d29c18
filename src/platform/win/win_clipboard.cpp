/*
 * Serves the clipboard from a message-only window on a thread of its own, where reads, writes and
 * render requests all run. The public methods pass a lambda to run(), which blocks until it has
 * been executed, so the lambdas may refer to the caller's locals. Text being set is only kept in
 * the owner state and handed over when Windows asks for it. read() and restore() work as a pair:
 * the format names produced by the one are turned back into format numbers by the other.
 */
#include "platform/win/win_clipboard.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <windows.h>

namespace tolvan::platform::win {
namespace {

constexpr UINT WM_RUN = WM_APP + 1; // lparam: std::function<void()>*

// Measures first, then converts into a buffer of that size. The explicit byte count keeps a
// terminator out of the result. Empty input returns early because the API rejects a length of
// zero.
std::wstring widen(std::string_view utf8)
{
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    }
    return out;
}

std::string narrow(const wchar_t* text, std::size_t length)
{
    if (length == 0) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    }
    return out;
}

// Copies the bytes into movable global memory, the kind SetClipboardData takes; once that call
// succeeds the block belongs to the system. Empty input still gets one byte, since a movable block
// of size zero cannot be locked.
HGLOBAL global_of(const void* bytes, std::size_t size)
{
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
    if (memory == nullptr) {
        return nullptr;
    }
    if (void* target = GlobalLock(memory)) {
        if (size > 0) {
            std::memcpy(target, bytes, size);
        }
        GlobalUnlock(memory);
    }
    return memory;
}

// The terminator is part of the format, so "hi" takes 3 * 2 = 6 bytes.
HGLOBAL global_text(const std::wstring& text)
{
    return global_of(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// The formats that keep clipboard history and monitors away from our text.
struct SkipFormats
{
    UINT exclude = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
    UINT history = RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
    UINT cloud = RegisterClipboardFormatW(L"CanUploadToCloudClipboard");
    bool contains(UINT format) const { return format == exclude || format == history || format == cloud; }
};
const SkipFormats& skip_formats()
{
    static const SkipFormats formats;
    return formats;
}

// Formats whose handle is not global memory, or that Windows makes up from
// CF_UNICODETEXT by itself.
bool unreadable(UINT format, bool has_unicode)
{
    switch (format) {
    case CF_BITMAP:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_ENHMETAFILE:
    case CF_OWNERDISPLAY:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
        return true;
    case CF_TEXT:
    case CF_OEMTEXT:
    case CF_LOCALE:
        return has_unicode;
    default:
        return format >= CF_PRIVATEFIRST && format <= CF_GDIOBJLAST;
    }
}

// Gives names that mime_format() can turn back. Registered formats, numbered from 0xC000 up, go by
// name because their number is assigned at run time; predefined ones keep theirs, so CF_DIB, which
// is 8, becomes "CF_8".
std::string format_mime(UINT format)
{
    if (format == CF_UNICODETEXT) {
        return std::string(TEXT_MIME);
    }
    if (format >= 0xC000) {
        wchar_t name[256] = {};
        const int length = GetClipboardFormatNameW(format, name, 256);
        if (length > 0) {
            return narrow(name, static_cast<std::size_t>(length));
        }
    }
    return "CF_" + std::to_string(format);
}

// Returns 0 when there is no usable number, and restore() then skips the format. "CF_8" gives 8,
// while a prefix without digits after it makes stoul throw. Registering a name that is already
// known yields its existing number.
UINT mime_format(const std::string& mime)
{
    if (mime == TEXT_MIME || mime == "text/plain" || mime == "UTF8_STRING") {
        return CF_UNICODETEXT;
    }
    if (mime.rfind("CF_", 0) == 0) {
        try {
            return static_cast<UINT>(std::stoul(mime.substr(3)));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return RegisterClipboardFormatW(widen(mime).c_str());
}

// Another program may hold the clipboard open for a moment.
bool open_clipboard(HWND owner)
{
    // Up to 20 tries with 10 ms after each, about 200 ms of sleep at worst. The clipboard thread
    // does nothing else meanwhile, so other calls wait too.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(owner)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

struct WinClipboard::Owner
{
    HWND window = nullptr;
    DWORD thread_id = 0;
    std::wstring text;                  // what we announced
    std::shared_ptr<ReadNotice> notice; // marked at the first render
    bool ours = false;
    // Above zero while read() runs: its GetClipboardData call can come back to this window as
    // WM_RENDERFORMAT, which must not count as a read by the target.
    int reading_ourselves = 0;

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        // Null for messages sent while CreateWindowExW is still running, before the pointer is
        // stored.
        auto* self = reinterpret_cast<Owner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr) {
            return DefWindowProcW(window, message, wparam, lparam);
        }
        switch (message) {
        case WM_RENDERFORMAT:
            // The clipboard is already open for the reader: only hand over the data.
            if (static_cast<UINT>(wparam) == CF_UNICODETEXT) {
                if (self->notice && self->reading_ourselves == 0) {
                    self->notice->mark_read();
                }
                SetClipboardData(CF_UNICODETEXT, global_text(self->text));
            }
            return 0;
        case WM_RENDERALLFORMATS:
            // Here the clipboard has to be opened first, unlike for WM_RENDERFORMAT. Another
            // program may have become the owner by then, and its content must not be overwritten.
            if (OpenClipboard(window)) {
                if (GetClipboardOwner() == window) {
                    SetClipboardData(CF_UNICODETEXT, global_text(self->text));
                }
                CloseClipboard();
            }
            return 0;
        case WM_DESTROYCLIPBOARD:
            self->ours = false;
            return 0;
        case WM_RUN:
            (*reinterpret_cast<std::function<void()>*>(lparam))();
            return 0;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    // Runs `work` on the clipboard thread and waits for it.
    void run(std::function<void()> work)
    {
        // Without a window the work is dropped, and callers return the failure value they set
        // beforehand.
        if (window == nullptr) {
            return;
        }
        if (GetCurrentThreadId() == thread_id) {
            work();
            return;
        }
        // Returns only after the procedure has handled the message, so the address of the local
        // work object stays valid.
        SendMessageW(window, WM_RUN, 0, reinterpret_cast<LPARAM>(&work));
    }
};

WinClipboard::WinClipboard()
    : owner_(std::make_unique<Owner>())
{
    std::promise<void> ready;
    auto created = ready.get_future();
    thread_ = std::thread([this, &ready] {
        Owner* owner = owner_.get();
        owner->thread_id = GetCurrentThreadId();
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW type{};
        type.cbSize = sizeof(type);
        type.lpfnWndProc = &Owner::procedure;
        type.hInstance = instance;
        type.lpszClassName = L"TolvanClipboardOwner";
        RegisterClassExW(&type); // fails harmlessly when already registered
        owner->window = CreateWindowExW(0, type.lpszClassName, L"Tolvan clipboard", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, instance, nullptr);
        if (owner->window != nullptr) {
            SetWindowLongPtrW(owner->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
        }
        // Signalled after window and thread_id are stored, so run() on other threads sees both. It
        // is also signalled when no window could be created, or the constructor would wait
        // forever.
        ready.set_value();
        if (owner->window == nullptr) {
            return;
        }
        MSG message;
        // WM_RUN is sent, not posted, so it is handled inside GetMessageW. The loop ends once
        // WM_DESTROY has posted the quit message.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
    });
    created.wait();
}

WinClipboard::~WinClipboard()
{
    // Posted to the clipboard thread because DestroyWindow works only on the thread that created
    // the window.
    if (owner_->window != nullptr) {
        // Destroying the owner while it owns the clipboard renders the text first.
        PostMessageW(owner_->window, WM_CLOSE, 0, 0);
    }
    thread_.join();
}

// An empty clipboard gives a result with no formats; the result is absent only when there is no
// window or the clipboard cannot be opened. Formats that cannot be fetched or locked are left out
// without an error.
std::optional<ClipboardContent> WinClipboard::read(std::string* error)
{
    std::optional<ClipboardContent> result;
    std::string failure = "the clipboard is not available";
    owner_->run([&] {
        Owner& owner = *owner_;
        ++owner.reading_ourselves;
        if (!open_clipboard(owner.window)) {
            failure = "another program keeps the clipboard open";
            --owner.reading_ourselves;
            return;
        }
        ClipboardContent content;
        const bool has_unicode = IsClipboardFormatAvailable(CF_UNICODETEXT) != 0;
        for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
            if (unreadable(format, has_unicode) || skip_formats().contains(format)) {
                continue;
            }
            // The handle stays the clipboard's property, so the bytes are copied before the
            // clipboard is closed.
            HANDLE handle = GetClipboardData(format);
            if (handle == nullptr) {
                continue;
            }
            const SIZE_T size = GlobalSize(handle);
            const void* bytes = GlobalLock(handle);
            if (bytes == nullptr) {
                continue;
            }
            std::string data;
            if (format == CF_UNICODETEXT) {
                const auto* text = static_cast<const wchar_t*>(bytes);
                // Bounded by the block size in case the terminator is missing: 10 bytes allow at
                // most 5 characters.
                data = narrow(text, wcsnlen(text, size / sizeof(wchar_t)));
            } else {
                data.assign(static_cast<const char*>(bytes), size);
            }
            GlobalUnlock(handle);
            content.formats.push_back(ClipboardFormat{format_mime(format), std::move(data)});
        }
        CloseClipboard();
        --owner.reading_ourselves;
        result = std::move(content);
    });
    if (!result && error != nullptr) {
        *error = failure;
    }
    return result;
}

Outcome WinClipboard::set_text(std::string_view utf8, std::shared_ptr<ReadNotice> notice)
{
    std::string failure = "the clipboard is not available";
    bool done = false;
    std::wstring text = widen(utf8);
    owner_->run([&] {
        Owner& owner = *owner_;
        if (!open_clipboard(owner.window)) {
            failure = "another program keeps the clipboard open";
            return;
        }
        // Clears the old content and makes our window the owner, which is what directs later
        // render requests to it.
        EmptyClipboard();
        owner.text = std::move(text);
        owner.notice = std::move(notice);
        SetClipboardData(CF_UNICODETEXT, nullptr); // rendered when asked for
        // Zero answers no for history and cloud upload; for the exclude format its presence is
        // enough.
        const DWORD no = 0;
        const auto& skip = skip_formats();
        SetClipboardData(skip.exclude, global_of(&no, sizeof(no)));
        SetClipboardData(skip.history, global_of(&no, sizeof(no)));
        SetClipboardData(skip.cloud, global_of(&no, sizeof(no)));
        CloseClipboard();
        owner.ours = true; // after EmptyClipboard's WM_DESTROYCLIPBOARD
        done = true;
    });
    return done ? Outcome::success() : Outcome::failure(failure);
}

bool WinClipboard::still_ours()
{
    bool ours = false;
    // Window ownership alone does not prove it: after restore() our window still owns the
    // clipboard, but the content is no longer the announced text.
    owner_->run([&] { ours = owner_->ours && GetClipboardOwner() == owner_->window; });
    return ours;
}

// Puts back what read() collected, with real data instead of delayed rendering, so the notice can
// be dropped. Empty content leaves the clipboard empty.
Outcome WinClipboard::restore(const ClipboardContent& content)
{
    std::string failure = "the clipboard is not available";
    bool done = false;
    owner_->run([&] {
        Owner& owner = *owner_;
        if (!open_clipboard(owner.window)) {
            failure = "another program keeps the clipboard open";
            return;
        }
        EmptyClipboard();
        owner.ours = false;
        owner.notice.reset();
        bool text_set = false;
        for (const auto& format : content.formats) {
            const UINT id = mime_format(format.mime);
            if (id == 0) {
                continue;
            }
            if (id == CF_UNICODETEXT) {
                // Several names map to CF_UNICODETEXT and a second SetClipboardData would replace
                // the first, so the earliest entry wins.
                if (!text_set) {
                    SetClipboardData(CF_UNICODETEXT, global_text(widen(format.data)));
                    text_set = true;
                }
                continue;
            }
            SetClipboardData(id, global_of(format.data.data(), format.data.size()));
        }
        CloseClipboard();
        done = true;
    });
    return done ? Outcome::success() : Outcome::failure(failure);
}

} // namespace tolvan::platform::win
