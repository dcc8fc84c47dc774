// Saves settings in a process of its own, for the tests of SaveSettings:
//
//     tst_settings_helper PATH POINT V1 .. V7
//
// POINT is created, written, flushed or renamed to end the process at once (exit status 3)
// when the save reaches that point, or none to run it through. Exit status 0: saved;
// 1: SaveSettings failed; 2: bad arguments.
//
//     tst_settings_helper remove-stale PATH
//
// removes the stale temporaries beside PATH and prints the names removed, one per line.

#include "app/settings.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kKilled = 3;
SavePoint stopAt = SavePoint::Created;

void stop(SavePoint point)
{
    if (point == stopAt)
        _exit(kKilled);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && QByteArray(argv[1]) == "remove-stale") {
        for (const QString &name : removeStaleTemporaries(QString::fromLocal8Bit(argv[2])))
            std::printf("%s\n", name.toLocal8Bit().constData());
        return 0;
    }
    if (argc != 10)
        return 2;
    const QByteArray point = argv[2];
    if (point == "created")
        stopAt = SavePoint::Created;
    else if (point == "written")
        stopAt = SavePoint::Written;
    else if (point == "flushed")
        stopAt = SavePoint::Flushed;
    else if (point == "renamed")
        stopAt = SavePoint::Renamed;
    else if (point != "none")
        return 2;
    if (point != "none")
        setSaveFaultHook(stop);

    const std::optional<Settings> settings =
        parseSettings(QByteArray(argv[3]) + ' ' + argv[4] + ' ' + argv[5] + ' ' + argv[6] + ' ' +
                      argv[7] + ' ' + argv[8] + ' ' + argv[9]);
    if (!settings)
        return 2;
    return SaveSettings(*settings, QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
