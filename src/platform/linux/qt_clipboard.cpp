/*
 * Runs each clipboard operation as a closure on the Qt application's thread through on_ui_thread,
 * which calls it directly when already there and otherwise queues it and waits. set_text puts up a
 * NoticingMimeData, whose retrieveData marks the ReadNotice when the text is asked for, and
 * remembers that object in the shared State. still_ours compares the clipboard with the remembered
 * object, and restore forgets it before putting earlier content back. read and still_ours hold a
 * SelfRead while they look, so their own access does not mark the notice.
 */
#include "platform/linux/qt_clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <future>

namespace tolvan::platform::x11 {
namespace {

// True while our own code reads the clipboard on the user-interface thread:
// those reads of our content are not the target's.
thread_local int reading_ourselves = 0;

// Counts instead of setting a flag, so that with nested guards the marking stays off until the
// outermost one ends.
struct SelfRead
{
    SelfRead() { ++reading_ourselves; }
    ~SelfRead() { --reading_ourselves; }
    SelfRead(const SelfRead&) = delete;
    SelfRead& operator=(const SelfRead&) = delete;
};

const QString& skip_mime()
{
    static const QString mime = QString::fromLatin1(QtClipboard::SKIP_MIME.data(),
                                                    static_cast<qsizetype>(QtClipboard::SKIP_MIME.size()));
    return mime;
}

// Our text on the clipboard; marks the notice when another application asks for it.
class NoticingMimeData : public QMimeData
{
public:
    explicit NoticingMimeData(std::shared_ptr<ReadNotice> notice)
        : notice_(std::move(notice))
    {}

protected:
    QVariant retrieveData(const QString& mime, QMetaType type) const override
    {
        // A clipboard manager asking for the skip marker has not read the text.
        if (notice_ && reading_ourselves == 0 && mime != skip_mime()) {
            notice_->mark_read();
        }
        return QMimeData::retrieveData(mime, type);
    }

private:
    std::shared_ptr<ReadNotice> notice_;
};

// True for names that belong to the selection protocol, to Qt's image alias or to our own marker.
// read() skips them, so restore() does not later offer them as if they were content.
bool meta_format(const QString& mime)
{
    static const QStringList meta = {QStringLiteral("TARGETS"),
                                     QStringLiteral("MULTIPLE"),
                                     QStringLiteral("TIMESTAMP"),
                                     QStringLiteral("SAVE_TARGETS"),
                                     QStringLiteral("application/x-qt-image"),
                                     skip_mime()};
    return meta.contains(mime);
}

// Holds a value when the work ran and an error text when it did not.
template <class T>
struct Answer
{
    std::optional<T> value;
    std::string error;
};

// Runs `work` on the Qt application's thread and gives back its result.
template <class T, class Work>
Answer<T> on_ui_thread(Work work)
{
    QCoreApplication* app = QCoreApplication::instance();
    // A plain QCoreApplication has no clipboard, so the application object must be a graphical
    // one.
    if (app == nullptr || qobject_cast<QGuiApplication*>(app) == nullptr) {
        return {std::nullopt, "the clipboard is not available (no graphical application is running)"};
    }
    // Queueing to our own thread and then waiting would block the very thread that has to run the
    // work.
    if (QThread::currentThread() == app->thread()) {
        return {work(), {}};
    }
    // Shared with the queued call because giving up the wait does not withdraw it: the call may
    // still run and set its value after this function has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        app, [promise, work = std::move(work)]() mutable { promise->set_value(work()); },
        Qt::QueuedConnection);
    if (future.wait_for(QtClipboard::UI_WAIT) != std::future_status::ready) {
        return {std::nullopt, "the clipboard did not answer in time"};
    }
    return {future.get(), {}};
}

} // namespace

// Replacing the clipboard content deletes the old mime data. The QPointer then turns null by
// itself, so a stale address cannot match a newer object.
struct QtClipboard::State
{
    // Touched on the user-interface thread only.
    QPointer<QMimeData> ours;
};

QtClipboard::QtClipboard()
    : state_(std::make_shared<State>())
{}

QtClipboard::~QtClipboard() = default;

std::optional<ClipboardContent> QtClipboard::read(std::string* error)
{
    auto answer = on_ui_thread<ClipboardContent>([] {
        SelfRead self;
        ClipboardContent content;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        // A clipboard without data is a successful read of empty content, distinct from the
        // nullopt of a call that could not run.
        if (data == nullptr) {
            return content;
        }
        for (const QString& mime : data->formats()) {
            if (meta_format(mime)) {
                continue;
            }
            const QByteArray bytes = data->data(mime);
            // An empty text is kept as real content; another format that delivers no bytes is
            // dropped.
            if (bytes.isEmpty() && !mime.startsWith(QStringLiteral("text/"))) {
                continue;
            }
            content.formats.push_back(ClipboardFormat{mime.toStdString(), bytes.toStdString()});
        }
        return content;
    });
    if (!answer.value && error != nullptr) {
        *error = answer.error;
    }
    return answer.value;
}

Outcome QtClipboard::set_text(std::string_view utf8, std::shared_ptr<ReadNotice> notice)
{
    // The closure holds the State and not `this`, so a call that runs late does not touch a
    // destroyed QtClipboard.
    auto state = state_;
    // The text is converted to a QString of its own before queueing, since the caller's view may
    // be gone when the call runs.
    auto answer = on_ui_thread<std::string>(
        [state, text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())),
         notice = std::move(notice)]() mutable -> std::string {
            auto* data = new NoticingMimeData(std::move(notice));
            data->setText(text);
            data->setData(skip_mime(), QByteArrayLiteral("secret"));
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->setMimeData(data, QClipboard::Clipboard); // the clipboard owns it now
            state->ours = data;
            // When the takeover did not succeed, `ours` is cleared so that still_ours() answers
            // false.
            if (!clipboard->ownsClipboard()) {
                state->ours = nullptr;
                return "could not take over the clipboard";
            }
            return {};
        });
    if (!answer.value) {
        return Outcome::failure(answer.error);
    }
    // An empty string from the work means success; otherwise it is the reason for the failure.
    return answer.value->empty() ? Outcome::success() : Outcome::failure(*answer.value);
}

bool QtClipboard::still_ours()
{
    auto state = state_;
    auto answer = on_ui_thread<bool>([state] {
        SelfRead self;
        QClipboard* clipboard = QGuiApplication::clipboard();
        // The null check comes first: without it, a deleted object of ours would compare equal to
        // a null mimeData().
        return state->ours != nullptr && clipboard->ownsClipboard() &&
               clipboard->mimeData(QClipboard::Clipboard) == state->ours.data();
    });
    // If the question could not be put to the user-interface thread, the answer is "not ours".
    return answer.value.value_or(false);
}

Outcome QtClipboard::restore(const ClipboardContent& content)
{
    auto state = state_;
    // The content is captured by copy, because a queued call can outlast the caller's reference.
    auto answer = on_ui_thread<std::string>([state, content]() -> std::string {
        QClipboard* clipboard = QGuiApplication::clipboard();
        // Forgotten before anything else, so the clipboard no longer counts as ours even if the
        // takeover below fails.
        state->ours = nullptr;
        if (content.empty()) {
            clipboard->clear(QClipboard::Clipboard);
            return {};
        }
        auto* data = new QMimeData;
        bool plain = false;
        for (const auto& format : content.formats) {
            const QString mime = QString::fromStdString(format.mime);
            plain = plain || mime == QStringLiteral("text/plain");
            data->setData(mime, QByteArray::fromStdString(format.data));
        }
        // Other applications ask for UTF8_STRING; Qt offers it for "text/plain".
        if (auto text = content.text(); text && !plain) {
            data->setText(QString::fromStdString(*text));
        }
        clipboard->setMimeData(data, QClipboard::Clipboard);
        if (!clipboard->ownsClipboard()) {
            return "could not take over the clipboard";
        }
        return {};
    });
    if (!answer.value) {
        return Outcome::failure(answer.error);
    }
    return answer.value->empty() ? Outcome::success() : Outcome::failure(*answer.value);
}

} // namespace tolvan::platform::x11
