// The single-instance lock between real processes (instance_probe). Each test
// gets a TMPDIR of its own, which keeps its lock apart from any other Tolvan
// running on the machine.
#include "shell/single_instance.h"
#include "support/temp_folder.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

using namespace tolvan;

namespace {

class SingleInstance : public ::testing::Test
{
protected:
    test::TempFolder temp;
    test::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    test::ScopedEnv local{"LOCALAPPDATA", (temp.path() / "user").string()};
    test::ScopedEnv roaming{"APPDATA", std::nullopt};

    void TearDown() override
    {
        // Taking and dropping the lock clears what a killed probe left behind.
        app::_release_single_instance();
        app::_acquire_single_instance(1, 0);
        app::_release_single_instance();
    }

    // Starts a probe and waits for its first line.
    std::unique_ptr<QProcess> start(int attempts, double delay, double hold)
    {
        auto p = std::make_unique<QProcess>();
        p->start(INSTANCE_PROBE, {QString::number(attempts), QString::number(delay), QString::number(hold)});
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    }
    static QString first_line(QProcess& p)
    {
        EXPECT_TRUE(p.waitForReadyRead(10000));
        return QString::fromUtf8(p.readLine()).trimmed();
    }
};

} // namespace

TEST_F(SingleInstance, ASecondProcessIsRefusedWhileTheFirstHoldsTheLock)
{
    auto first = start(1, 0.1, 5);
    ASSERT_EQ(first_line(*first), "held");
    auto second = start(2, 0.1, 0);
    EXPECT_EQ(first_line(*second), "busy");
    ASSERT_TRUE(second->waitForFinished(5000));
    EXPECT_EQ(second->exitCode(), 3);
    EXPECT_FALSE(app::_acquire_single_instance(2, 0.05));
    EXPECT_FALSE(app::_holds_single_instance());
    EXPECT_EQ(first->state(), QProcess::Running) << "the first instance is unaffected";
    first->kill();
    first->waitForFinished();
}

TEST_F(SingleInstance, AnotherDataFolderIsAnotherInstance)
{
    // Another user on the same machine (another data folder) runs their own
    // program; both hold a lock.
    auto first = start(1, 0.1, 5);
    ASSERT_EQ(first_line(*first), "held");
    {
        test::ScopedEnv other_user("LOCALAPPDATA", (temp.path() / "other-user").string());
        EXPECT_TRUE(app::_acquire_single_instance(1, 0));
        app::_release_single_instance();
    }
    EXPECT_FALSE(app::_acquire_single_instance(1, 0)) << "the same folder is still held";
    first->kill();
    first->waitForFinished();
}

TEST_F(SingleInstance, ALaunchDuringShutdownWaitsAndTakesOver)
{
    auto ending = start(1, 0.1, 0.7);
    ASSERT_EQ(first_line(*ending), "held");
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(app::_acquire_single_instance()); // 6 attempts, 0.4 s apart
    EXPECT_GE(t.elapsed(), 300);
    EXPECT_TRUE(app::_holds_single_instance());
    ending->waitForFinished();
    EXPECT_EQ(ending->exitCode(), 0);
}

TEST_F(SingleInstance, ALockLeftByAKilledProcessIsCleared)
{
    auto crashed = start(1, 0.1, 60);
    ASSERT_EQ(first_line(*crashed), "held");
    crashed->kill(); // SIGKILL: nothing is released
    crashed->waitForFinished();
    auto next = start(1, 0.1, 0);
    EXPECT_EQ(first_line(*next), "held");
    next->waitForFinished();
}

TEST_F(SingleInstance, ReleaseLetsTheNextProcessIn)
{
    ASSERT_TRUE(app::_acquire_single_instance(1, 0.1));
    EXPECT_TRUE(app::_holds_single_instance());
    EXPECT_TRUE(app::_acquire_single_instance(1, 0.1)) << "held already";
    auto refused = start(1, 0.1, 0);
    EXPECT_EQ(first_line(*refused), "busy");
    refused->waitForFinished();
    app::_release_single_instance();
    app::_release_single_instance(); // nothing held: nothing happens
    EXPECT_FALSE(app::_holds_single_instance());
    auto next = start(1, 0.1, 0);
    EXPECT_EQ(first_line(*next), "held");
    next->waitForFinished();
}
