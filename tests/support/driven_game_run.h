#pragma once

#include <functional>

class MainWindow;

namespace testsupport {

// The real game (runGame, as src/app/main.cpp runs it) with the test-only control channel
// (control_service.h) served before start-up runs, so that a test can click through the
// start-up dialog as well. addToWindow runs on the built window first (a benchmark's stamps);
// program names the build in what it prints.
int runDrivenGame(char *programName, const char *program,
                  const std::function<void(MainWindow &)> &addToWindow = {});

} // namespace testsupport
