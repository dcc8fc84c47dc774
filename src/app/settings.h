#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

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
enum class SavePoint { Created, Written, Flushed, Renamed };
using SaveFaultHook = void (*)(SavePoint);
void setSaveFaultHook(SaveFaultHook hook);

// From/to "GRW.DAT" in the working directory unless told another path. SaveSettings writes a
// temporary file beside it and renames it over the old one, so the old file stays whole until
// the new one is complete.
bool LoadSettings(Settings &settings, const QString &path = kSettingsFile);
bool SaveSettings(const Settings &settings, const QString &path = kSettingsFile);
