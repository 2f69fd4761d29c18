// tolvanctl refuses to change data files while the program holds its
// single-instance lock (instance_probe stands in for the running program).
#include "shell/single_instance.h"
#include "support/run_process.h"
#include "support/temp_folder.h"

#include <QProcess>

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvan;

TEST(CtlWhileRunning, ChangesAreRefusedReadsStillWork)
{
    test::TempFolder temp;
    fs::create_directories(temp.path() / "tmp");
    const std::string tmpdir = (temp.path() / "tmp").string();
    test::ScopedEnv own_tmpdir("TMPDIR", tmpdir);
    // The lock belongs to a data folder: this test's own, shared by the stand-in
    // program, this process and the tolvanctl runs.
    test::ScopedEnv own_data("LOCALAPPDATA", temp.path().string());
    test::ScopedEnv no_roaming("APPDATA", std::nullopt);
    const std::map<std::string, std::string> env = {
        {"LOCALAPPDATA", temp.path().string()}, {"APPDATA", ""}, {"TMPDIR", tmpdir}};
    const fs::path config = temp.path() / "Tolvan" / "config.json";

    QProcess program;
    program.start(INSTANCE_PROBE, {"1", "0", "30"});
    ASSERT_TRUE(program.waitForReadyRead(10000));
    ASSERT_EQ(QString::fromUtf8(program.readLine()).trimmed(), "held");

    struct Case
    {
        std::vector<std::string> args;
        bool changes;
    } cases[] = {
        {{"config", "set", "audit_mode", "true"}, true},
        {{"stats", "record", "one two three", "2.5"}, true},
        {{"config"}, false},
        {{"stats"}, false},
    };
    for (const Case& c : cases) {
        const test::ProcessResult r = test::run_process(TOLVANCTL, c.args, env);
        if (c.changes) {
            EXPECT_EQ(r.status, 1) << c.args[0];
            EXPECT_NE(r.err.find("Tolvan is running: quit it first"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        }
    }
    EXPECT_FALSE(fs::exists(config)) << "nothing was written";
    EXPECT_FALSE(fs::exists(temp.path() / "Tolvan" / "stats.json"));

    program.kill();
    program.waitForFinished();
    // Clears what the killed stand-in left, as the next start would.
    ASSERT_TRUE(app::_acquire_single_instance(1, 0));
    app::_release_single_instance();

    const test::ProcessResult r = test::run_process(TOLVANCTL, cases[0].args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::read_bytes(config).find("\"audit_mode\": true"), std::string::npos);
}

TEST(CtlWhileRunning, TolvanctlRunsDoNotTakeEachOtherForTheProgram)
{
    test::TempFolder temp;
    fs::create_directories(temp.path() / "tmp");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LOCALAPPDATA", QString::fromStdString(temp.path().string()));
    env.insert("APPDATA", "");
    env.insert("TMPDIR", QString::fromStdString((temp.path() / "tmp").string()));
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(TOLVANCTL, {"config", "set", QString("key_%1").arg(i), "1"});
        runs.push_back(std::move(p));
    }
    for (auto& p : runs) {
        ASSERT_TRUE(p->waitForFinished(20000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    }
}
