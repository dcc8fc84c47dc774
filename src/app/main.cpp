#include "app/run_game.h"

// The game takes no arguments: runGame hands Qt the program name alone. --help and --version
// alone are answered first, as every program here does.
int main(int argc, char *argv[])
{
    if (const std::optional<int> status = answerHelpOrVersion(argc, argv))
        return *status;
    return runGame(argv[0]);
}
