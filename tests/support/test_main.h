#pragma once

#include <QProcess>
#include <QString>
#include <QtTest>

#include <functional>

// Tests run in parallel: each test process gets a fresh XDG_RUNTIME_DIR (and so a link
// namespace of its own) before anything else runs, removed again at exit, and a session bus
// address where no bus listens.
namespace testsupport {

// Generous: a loaded two-core machine runs two games, two IRC clients and a server at once.
constexpr int kLongWait = 30000;

// Runs the event loop until condition holds (true) or timeoutMs have passed (false).
bool waitFor(const std::function<bool()> &condition, int timeoutMs = kLongWait);

// Ends a helper process the test started: SIGTERM and up to termWaitMs for it to go, then
// SIGKILL, so that a hung helper cannot outlive its test.
void terminateProcess(QProcess &process, int termWaitMs = 5000);

void enterPrivateRuntimeDir();
// The folder of the built executables (build/bin).
QString binDir();
// Where the tests are run as root (CI), so that another uid can be borrowed with setpriv.
bool isRoot();
// For a case that root's rights would make meaningless (a read-only file root writes anyway):
// as root, runs the current test function and data row again in a child process of this test
// as uid 65534 (setpriv), and returns what failed there, empty when it passed. Called only as
// root; the case runs itself otherwise.
QString runCaseAsOrdinaryUser();

} // namespace testsupport

#define GRIDWICK_TEST_MAIN(TestClass)                                                              \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        testsupport::enterPrivateRuntimeDir();                                                     \
        QTEST_MAIN_SETUP()                                                                         \
        TestClass tc;                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#define GRIDWICK_TEST_GUILESS_MAIN(TestClass)                                                      \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        testsupport::enterPrivateRuntimeDir();                                                     \
        QCoreApplication app(argc, argv);                                                          \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestClass tc;                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
