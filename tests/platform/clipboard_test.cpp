// The clipboard through Qt on the session's X server, read and written by
// other clients (xclip, the test target) as a user's applications would.

#include "platform/desktop.h"
#include "platform/gui_session.h"
#include "platform/linux/qt_clipboard.h"

#include <QCoreApplication>

#include <future>
#include <gtest/gtest.h>

namespace tolvan::platform::x11 {
namespace {

using namespace std::chrono_literals;

test::PumpedResult xclip_out(const QString& target = {})
{
    QStringList args = {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")};
    if (!target.isEmpty()) {
        args << QStringLiteral("-t") << target;
    }
    return test::run_pumping(QStringLiteral("xclip"), args);
}

template <class Work>
auto off_ui_thread(Work work)
{
    auto result = std::async(std::launch::async, std::move(work));
    test::pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    return result.get();
}

class QtClipboardTest : public ::testing::Test
{
protected:
    void SetUp() override { test::ensure_gui_app(); }

    test::DesktopLock lock_;
    QtClipboard clipboard_;
};

TEST_F(QtClipboardTest, AnotherClientReadingTheTextMarksTheNoticeAndNothingElseDoes)
{
    auto notice = std::make_shared<ReadNotice>();
    // Set from a take thread: the call is queued to this thread and waited for.
    ASSERT_TRUE(off_ui_thread([&] { return clipboard_.set_text("dictated ✓ words", notice); }).ok());
    test::pump_until([] { return false; }, 100ms);
    EXPECT_FALSE(notice->read()) << "putting the text there is not a read";

    // The list of formats and the clipboard-manager marker are not the text.
    const auto targets = xclip_out(QStringLiteral("TARGETS"));
    EXPECT_EQ(targets.status, 0);
    EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
    EXPECT_NE(targets.out.find("x-kde-passwordManagerHint"), std::string::npos) << targets.out;
    EXPECT_EQ(xclip_out(QStringLiteral("x-kde-passwordManagerHint")).out, "secret");
    EXPECT_FALSE(notice->read());

    // Our own checks read the clipboard too; they do not count either.
    EXPECT_TRUE(off_ui_thread([&] { return clipboard_.still_ours(); }));
    EXPECT_EQ(off_ui_thread([&] { return clipboard_.read(); })->text(), "dictated ✓ words");
    EXPECT_FALSE(notice->read());

    const auto read = xclip_out();
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "dictated ✓ words");
    EXPECT_TRUE(notice->read());
    EXPECT_TRUE(clipboard_.still_ours()) << "a read leaves the content ours";
}

TEST_F(QtClipboardTest, ACopyElsewhereEndsOurOwnershipAndIsReadBack)
{
    test::TargetApp target(TOLVAN_TEST_TARGET);
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(clipboard_.set_text("ours", nullptr).ok());
    EXPECT_TRUE(clipboard_.still_ours());
    ASSERT_TRUE(target.copy("the user's copy – ünïcode"));
    EXPECT_TRUE(test::pump_until([&] { return !clipboard_.still_ours(); }, 3s));
    const auto content = off_ui_thread([&] { return clipboard_.read(); });
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->text(), "the user's copy – ünïcode");
}

TEST_F(QtClipboardTest, RestorePutsBackEveryFormatUnmarked)
{
    ClipboardContent earlier;
    earlier.formats = {{"text/plain", "plain words"}, {"text/html", "<b>bold</b> words"}};
    ASSERT_TRUE(clipboard_.set_text("temporary", std::make_shared<ReadNotice>()).ok());
    ASSERT_TRUE(off_ui_thread([&] { return clipboard_.restore(earlier); }).ok());
    EXPECT_FALSE(clipboard_.still_ours()) << "restored content is the user's, not our text";

    EXPECT_EQ(xclip_out().out, "plain words");
    EXPECT_EQ(xclip_out(QStringLiteral("text/html")).out, "<b>bold</b> words");
    const auto targets = xclip_out(QStringLiteral("TARGETS")).out;
    EXPECT_EQ(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;

    // What we read back is what we restored, format by format.
    const auto content = clipboard_.read();
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->text(), "plain words");
    bool html = false;
    for (const auto& format : content->formats) {
        html = html || (format.mime == "text/html" && format.data == "<b>bold</b> words");
        EXPECT_NE(format.mime, "x-kde-passwordManagerHint");
    }
    EXPECT_TRUE(html);
}

TEST_F(QtClipboardTest, RestoringAnEmptyContentEmptiesTheClipboard)
{
    ASSERT_TRUE(clipboard_.set_text("temporary", nullptr).ok());
    ASSERT_TRUE(clipboard_.restore(ClipboardContent{}).ok());
    EXPECT_NE(xclip_out().status, 0);
    const auto content = clipboard_.read();
    ASSERT_TRUE(content.has_value());
    EXPECT_FALSE(content->text().has_value());
}

TEST(QtClipboardWithoutApp, FailsInsteadOfWaitingWhenNoApplicationRuns)
{
    // This test runs in a process of its own (one CTest test per case), so no
    // Qt application exists here.
    if (QCoreApplication::instance() != nullptr) {
        GTEST_SKIP() << "a Qt application already exists in this process";
    }
    QtClipboard clipboard;
    std::string error;
    EXPECT_FALSE(clipboard.read(&error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(clipboard.set_text("x", nullptr).ok());
    EXPECT_FALSE(clipboard.still_ours());
}

} // namespace
} // namespace tolvan::platform::x11
