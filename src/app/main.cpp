#include "app/run_game.h"

// The arguments are not read: the game takes none (runGame hands Qt the program name alone).
int main(int, char *argv[])
{
    return runGame(argv[0]);
}
