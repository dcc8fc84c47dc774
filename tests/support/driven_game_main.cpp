// gridwick-driven: the real game, composed as src/app/main.cpp composes it (runGame), plus the
// test-only control channel (control_service.h) through which an end-to-end test clicks,
// types and reads it.
#include "support/driven_game_run.h"

int main(int, char *argv[])
{
    return testsupport::runDrivenGame(argv[0], "gridwick-driven");
}
