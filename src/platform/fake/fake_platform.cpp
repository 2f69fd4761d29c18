#include "platform/fake/fake_platform.h"

namespace tolvan::platform::fake {

// ---- input ----

Outcome FakeInputHook::start(KeyHandler on_key, MouseHandler on_mouse)
{
    std::lock_guard lock(mutex_);
    // Counted before the error check, so failed attempts are included. A failure leaves earlier
    // handlers in place, and the error stays set until fail_start() is given an empty string.
    ++start_count_;
    if (!start_error_.empty()) {
        return Outcome::failure(start_error_);
    }
    on_key_ = std::move(on_key);
    on_mouse_ = std::move(on_mouse);
    started_ = true;
    return Outcome::success();
}

void FakeInputHook::stop()
{
    std::lock_guard lock(mutex_);
    started_ = false;
    on_key_ = nullptr;
    on_mouse_ = nullptr;
}

void FakeInputHook::fail_start(std::string error)
{
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
}

bool FakeInputHook::started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

int FakeInputHook::start_count() const
{
    std::lock_guard lock(mutex_);
    return start_count_;
}

void FakeInputHook::key(const std::string& type, const std::string& name)
{
    // The handler is copied under the lock and run outside it, so it may call stop() or other
    // members without deadlocking on the non-recursive mutex. After stop() the copy is empty and
    // the event is dropped.
    KeyHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = on_key_;
    }
    if (handler) {
        handler(KeyEvent{type, name});
    }
}

void FakeInputHook::mouse(const std::string& type, const std::string& button)
{
    MouseHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = on_mouse_;
    }
    if (handler) {
        handler(MouseEvent{type, button});
    }
}

// ---- keyboard ----

Outcome FakeKeyboard::type_text(std::string_view utf8, std::chrono::milliseconds gap)
{
    std::lock_guard lock(mutex_);
    // A failing call records nothing: actions, typed text and gap stay as they were.
    if (!error_.empty()) {
        return Outcome::failure(error_);
    }
    actions_.push_back("type:" + std::string(utf8));
    typed_ += utf8;
    gap_ = gap;
    return Outcome::success();
}

Outcome FakeKeyboard::send_paste_chord()
{
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (!error_.empty()) {
            return Outcome::failure(error_);
        }
        actions_.push_back("paste");
        ++pastes_;
        callback = on_paste_;
    }
    // Runs unlocked so the callback may query this keyboard; the chord is already in actions() and
    // paste_count() by then.
    if (callback) {
        callback();
    }
    return Outcome::success();
}

std::vector<std::string> FakeKeyboard::actions() const
{
    std::lock_guard lock(mutex_);
    return actions_;
}

std::string FakeKeyboard::typed() const
{
    std::lock_guard lock(mutex_);
    return typed_;
}

std::chrono::milliseconds FakeKeyboard::last_gap() const
{
    std::lock_guard lock(mutex_);
    return gap_;
}

int FakeKeyboard::paste_count() const
{
    std::lock_guard lock(mutex_);
    return pastes_;
}

void FakeKeyboard::fail_with(std::string error)
{
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

void FakeKeyboard::on_paste(std::function<void()> callback)
{
    std::lock_guard lock(mutex_);
    on_paste_ = std::move(callback);
}

// ---- clipboard ----

std::optional<ClipboardContent> FakeClipboard::read(std::string* error)
{
    std::lock_guard lock(mutex_);
    if (!read_error_.empty()) {
        if (error) {
            *error = read_error_;
        }
        return std::nullopt;
    }
    return content_;
}

Outcome FakeClipboard::set_text(std::string_view utf8, std::shared_ptr<ReadNotice> notice)
{
    std::lock_guard lock(mutex_);
    // Logged before the error check, so unlike the keyboard's actions, the history also shows
    // calls that failed. A failed set leaves content, ownership and notice unchanged.
    history_.push_back("set:" + std::string(utf8));
    if (!set_error_.empty()) {
        return Outcome::failure(set_error_);
    }
    content_ = ClipboardContent::from_text(std::string(utf8));
    ours_ = true;
    marked_ = true;
    notice_ = std::move(notice);
    return Outcome::success();
}

bool FakeClipboard::reports_reads() const
{
    std::lock_guard lock(mutex_);
    return reports_reads_;
}

bool FakeClipboard::still_ours()
{
    std::lock_guard lock(mutex_);
    return ours_;
}

Outcome FakeClipboard::restore(const ClipboardContent& content)
{
    std::lock_guard lock(mutex_);
    // Content without a text format, such as an image alone, is logged as just "restore:".
    history_.push_back("restore:" + content.text().value_or(""));
    if (!restore_error_.empty()) {
        return Outcome::failure(restore_error_);
    }
    content_ = content;
    ours_ = false;
    marked_ = false;
    notice_.reset();
    return Outcome::success();
}

ClipboardContent FakeClipboard::content() const
{
    std::lock_guard lock(mutex_);
    return content_;
}

std::optional<std::string> FakeClipboard::target_read()
{
    // Text and notice are taken under one lock so that they belong to the same content. With read
    // reporting off, the text is still returned but the notice stays unmarked.
    std::shared_ptr<ReadNotice> notice;
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        text = content_.text();
        if (ours_ && reports_reads_) {
            notice = notice_;
        }
    }
    if (notice) {
        notice->mark_read();
    }
    return text;
}

void FakeClipboard::user_copy(ClipboardContent content)
{
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    ours_ = false;
    marked_ = false;
    // Dropping the notice means that reads of the other application's content can't be taken for
    // reads of ours.
    notice_.reset();
}

bool FakeClipboard::marked() const
{
    std::lock_guard lock(mutex_);
    return marked_;
}

void FakeClipboard::fail_read(std::string error)
{
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
}

void FakeClipboard::fail_set(std::string error)
{
    std::lock_guard lock(mutex_);
    set_error_ = std::move(error);
}

void FakeClipboard::fail_restore(std::string error)
{
    std::lock_guard lock(mutex_);
    restore_error_ = std::move(error);
}

void FakeClipboard::set_reports_reads(bool reports)
{
    std::lock_guard lock(mutex_);
    reports_reads_ = reports;
}

std::vector<std::string> FakeClipboard::history() const
{
    std::lock_guard lock(mutex_);
    return history_;
}

// ---- desktop ----

FakeDesktop::FakeDesktop()
{
    // The callback holds a bare this pointer, which is why the destructor has to remove it:
    // services() shares the keyboard, so it can outlive the desktop.
    keyboard->on_paste([this] { paste_happened(); });
}

FakeDesktop::~FakeDesktop()
{
    keyboard->on_paste(nullptr);
    std::vector<std::thread> readers;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out under the lock but joined without it, since each reader needs
        // mutex_ to record its result and would otherwise deadlock with the join.
        readers.swap(readers_);
    }
    for (auto& reader : readers) {
        reader.join();
    }
}

void FakeDesktop::set_read_delay(std::optional<std::chrono::milliseconds> delay)
{
    std::lock_guard lock(mutex_);
    read_delay_ = delay;
}

std::vector<std::string> FakeDesktop::pasted() const
{
    std::lock_guard lock(mutex_);
    return pasted_;
}

bool FakeDesktop::wait_for_pastes(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // count is the total since construction, not the number of new pastes: with two already
    // received, waiting for 2 returns true at once.
    return changed_.wait_for(lock, timeout, [&] { return pasted_.size() >= count; });
}

void FakeDesktop::paste_happened()
{
    std::lock_guard lock(mutex_);
    if (!read_delay_) {
        return;
    }
    // Copied so that a later set_read_delay() affects only later pastes. With differing delays,
    // pasted() follows the order in which reads finish, not the order of the chords.
    auto delay = *read_delay_;
    // The target handles the key event and asks for the data a little later,
    // as a real application does from its own event loop.
    readers_.emplace_back([this, delay] {
        std::this_thread::sleep_for(delay);
        // Reads what the clipboard holds after the delay: with a delay of 50 ms and a restore() at
        // 20 ms, the restored text is recorded. This comes before taking mutex_, so the desktop's
        // lock is not held during the clipboard call.
        auto text = clipboard->target_read();
        std::lock_guard inner(mutex_);
        // A clipboard without text still adds an empty entry, so wait_for_pastes() counts that
        // paste too.
        pasted_.push_back(text.value_or(""));
        changed_.notify_all();
    });
}

} // namespace tolvan::platform::fake
