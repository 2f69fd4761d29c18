#pragma once
// The system clipboard as the paste output needs it: read everything it holds,
// put our text on it with a notice when another application reads that text,
// tell whether it is still ours, and put the earlier content back.
//
// Threads: every member may be called from any thread, the user-interface
// thread included. Where the system clipboard belongs to one thread (X11
// through Qt: the user-interface thread), the implementation queues the work
// there and waits for it, or runs it directly when called on that thread; it
// never makes the user-interface thread wait for another thread. The
// implementation keeps serving the content it owns until another application
// takes the clipboard over.
//
// Ownership: the caller owns the Clipboard object. A ReadNotice handed to
// set_text() is shared: the implementation keeps it until its content is
// replaced, and marks it from whatever thread serves the request.

#include "platform/outcome.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::platform {

// The MIME type under which our own text goes onto the clipboard.
inline constexpr std::string_view TEXT_MIME = "text/plain;charset=utf-8";

// One format of clipboard content, as the owner offered it.
struct ClipboardFormat
{
    std::string mime; // "text/plain;charset=utf-8", "text/html", "image/png", ...
    std::string data; // the bytes of that format
};

// Everything the clipboard held at one moment, in the order its owner offered
// the formats. An empty list is an empty clipboard.
struct ClipboardContent
{
    std::vector<ClipboardFormat> formats;

    bool empty() const { return formats.empty(); }

    // The text of the content: the first of "text/plain;charset=utf-8",
    // "text/plain" and "UTF8_STRING" that is present; absent when none is.
    std::optional<std::string> text() const
    {
        for (std::string_view mime :
             {TEXT_MIME, std::string_view("text/plain"), std::string_view("UTF8_STRING")}) {
            for (const auto& format : formats) {
                if (format.mime == mime) {
                    return format.data;
                }
            }
        }
        return std::nullopt;
    }

    static ClipboardContent from_text(std::string text)
    {
        return ClipboardContent{{ClipboardFormat{std::string(TEXT_MIME), std::move(text)}}};
    }
};

// Set once another application has asked for the data we put on the clipboard.
// A request for the list of formats alone does not count; a request for the
// text itself does.
class ReadNotice
{
public:
    // Called by the clipboard implementation, from any thread.
    void mark_read()
    {
        {
            std::lock_guard lock(mutex_);
            read_ = true;
        }
        changed_.notify_all();
    }

    bool read() const
    {
        std::lock_guard lock(mutex_);
        return read_;
    }

    // Waits until the data was read or the deadline passed; true when read.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return read_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool read_ = false;
};

class Clipboard
{
public:
    virtual ~Clipboard() = default;

    // Every format the clipboard holds now (those the platform can read: on
    // Windows the registered and standard formats with a global-memory handle,
    // on X11 every target the owner offers except the meta targets). An empty
    // clipboard gives an empty content. Absent, with `error` set when given,
    // when the clipboard cannot be read.
    virtual std::optional<ClipboardContent> read(std::string* error = nullptr) = 0;

    // Puts `utf8` on the clipboard as text. The content is marked so clipboard
    // managers and history tools leave it out (X11: "x-kde-passwordManagerHint"
    // = "secret"; Windows: "ExcludeClipboardContentFromMonitorProcessing", and
    // "CanIncludeInClipboardHistory" and "CanUploadToCloudClipboard" = 0).
    // `notice`, when given, is marked the first time another application asks
    // for the text.
    virtual Outcome set_text(std::string_view utf8, std::shared_ptr<ReadNotice> notice) = 0;

    // Whether this platform reports reads through ReadNotice at all. When it
    // does not, notices are never marked and the caller falls back on waiting.
    virtual bool reports_reads() const = 0;

    // True while the clipboard still holds what the last set_text() put there:
    // neither another application nor restore() has replaced it since.
    virtual bool still_ours() = 0;

    // Puts earlier content back, with every format of it the platform can set.
    // Restored content is not marked: it is the user's own.
    virtual Outcome restore(const ClipboardContent& content) = 0;
};

} // namespace tolvan::platform
