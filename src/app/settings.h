#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// The seven settings, as "GRW.DAT" holds them.
struct Settings
{
    qint16 BoardOnly = 0;
    qint16 AlwaysOnTop = 1;
    qint16 BackColorIndex = 8;
    qint16 ForeColorIndex = 3;
    qint16 FontColorIndex = 0;
    qint16 FontBackColorIndex = 7;
    qint16 MarkColorIndex = 12;

    friend bool operator==(const Settings &, const Settings &) = default;
};

inline const QString kSettingsFile = QStringLiteral("GRW.DAT");

// Reads seven integers separated by any mix of commas, blanks and line ends; anything after
// the seventh is ignored. Nothing when the text ends early, a value is not a number or does
// not fit 16 bits.
std::optional<Settings> parseSettings(QByteArrayView text);
// One line of seven 14-character print zones, CR LF at the end.
QByteArray formatSettings(const Settings &settings);

// The points of SaveSettings at which a test may stop the process (the steps of
// platform::FileReplace, in their order).
enum class SavePoint
{
    Created,
    Written,
    Flushed,
    Renamed
};
using SaveFaultHook = void (*)(SavePoint);
void setSaveFaultHook(SaveFaultHook hook);

// From/to "GRW.DAT" in the working directory unless told another path. SaveSettings writes a
// temporary file beside it and renames it over the old one, so the old file stays whole until
// the new one is complete.
// A new file is created 0600 (the umask may take more away); an old file's mode is kept.
bool LoadSettings(Settings &settings, const QString &path = kSettingsFile);
bool SaveSettings(const Settings &settings, const QString &path = kSettingsFile);

// What a save killed halfway leaves beside the file is removed at start-up once it is this old:
// a younger one may be another game's save in progress.
inline constexpr qint64 kStaleTemporarySecs = 10 * 60;
// Removes our own stale temporaries beside path: regular files owned by us, named "." + the
// file's name + ".tmp-" + 8 letters or digits, last modified more than maxAgeSecs before now.
// A symbolic link, a folder or another user's file of that name stays. The names removed.
QStringList removeStaleTemporaries(const QString &path = kSettingsFile,
                                   qint64 maxAgeSecs = kStaleTemporarySecs);
