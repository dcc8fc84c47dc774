// The settings file "GRW.DAT".
//
// As written: one line of 8-bit text holding the seven fields in the order of struct Settings,
// in print zones of 14 characters. Field k (k = 1..7) begins at byte 14 * (k - 1). A field is a
// sign character (a space for zero and positive values, "-" for negative ones), the decimal
// digits without leading zeros, and one trailing space. Spaces fill the line up to the start
// of the next zone after each of the first six fields; after the seventh field and its
// trailing space come CR LF. The defaults (0 1 8 3 0 7 12) make exactly 90 bytes: the digits
// at 1, 15, 29, 43, 57, 71 and 85-86, CR LF at 88-89, spaces everywhere else.
//
// As read, the layout is free: seven decimal integers, each optionally preceded by "-",
// separated by any mix of commas, blanks (space, tab) and line ends (CR, LF). Separators
// before the first value are skipped; whatever follows the seventh value is not read. A text
// that ends before the seventh value, a value outside -32768..32767, or anything else where a
// value should be (letters, "+", a lone "-") fails the whole read.
//
// Saving never deletes the old file first: the new text goes into a temporary file in the same
// folder (".GRW.DAT.tmp-" and 8 letters or digits), is flushed to the disk, and is then renamed
// over the old name, so at every moment the name holds either the whole old file or the whole
// new one. The settings are nobody else's business: a new file is made 0600, and an old file's
// mode is kept. A process killed mid-save leaves its temporary file behind; the next start-up
// removes those of ours that are over ten minutes old.

#include "app/settings.h"

#include "link/replace_file.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFieldCount = 7;
constexpr int kZoneWidth = 14;

std::array<qint16, kFieldCount> toArray(const Settings &s)
{
    return {s.BoardOnly,      s.AlwaysOnTop,        s.BackColorIndex, s.ForeColorIndex,
            s.FontColorIndex, s.FontBackColorIndex, s.MarkColorIndex};
}

Settings fromArray(const std::array<qint16, kFieldCount> &v)
{
    Settings s;
    s.BoardOnly = v[0];
    s.AlwaysOnTop = v[1];
    s.BackColorIndex = v[2];
    s.ForeColorIndex = v[3];
    s.FontColorIndex = v[4];
    s.FontBackColorIndex = v[5];
    s.MarkColorIndex = v[6];
    return s;
}

// The free-layout reader, fed in pieces so that a file is read only as far as the seventh
// value, however long it is.
class SettingsReader
{
public:
    enum class State
    {
        Reading,
        Done,
        Failed
    };

    State feed(QByteArrayView bytes)
    {
        for (const char c : bytes) {
            if (m_state != State::Reading)
                break;
            step(c);
        }
        return m_state;
    }

    // The text has ended.
    State finish()
    {
        if (m_state == State::Reading && m_inValue)
            endValue();
        if (m_state == State::Reading)
            m_state = State::Failed; // fewer than seven values
        return m_state;
    }

    Settings settings() const { return fromArray(m_values); }

private:
    static bool isSeparator(char c)
    {
        return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    void step(char c)
    {
        if (isSeparator(c)) {
            if (m_inValue)
                endValue();
            return;
        }
        if (c == '-' && !m_inValue) {
            m_inValue = true;
            m_negative = true;
            return;
        }
        if (c < '0' || c > '9') {
            m_state = State::Failed;
            return;
        }
        m_inValue = true;
        ++m_digits;
        m_magnitude = m_magnitude * 10 + (c - '0');
        // Stop at once rather than let a long run of digits overflow.
        if (m_magnitude > 32768)
            m_state = State::Failed;
    }

    void endValue()
    {
        const qint32 value = m_negative ? -m_magnitude : m_magnitude;
        if (m_digits == 0 || value < -32768 || value > 32767) {
            m_state = State::Failed;
            return;
        }
        m_values[m_count++] = qint16(value);
        m_inValue = false;
        m_negative = false;
        m_digits = 0;
        m_magnitude = 0;
        if (m_count == kFieldCount)
            m_state = State::Done;
    }

    State m_state = State::Reading;
    bool m_inValue = false;
    bool m_negative = false;
    int m_digits = 0;
    qint32 m_magnitude = 0;
    int m_count = 0;
    std::array<qint16, kFieldCount> m_values{};
};

SaveFaultHook &faultHook()
{
    static SaveFaultHook hook = nullptr;
    return hook;
}

void reach(SavePoint point)
{
    if (const SaveFaultHook hook = faultHook())
        hook(point);
}

} // namespace

std::optional<Settings> parseSettings(QByteArrayView text)
{
    SettingsReader reader;
    SettingsReader::State state = reader.feed(text);
    if (state == SettingsReader::State::Reading)
        state = reader.finish();
    if (state != SettingsReader::State::Done)
        return std::nullopt;
    return reader.settings();
}

QByteArray formatSettings(const Settings &settings)
{
    const std::array<qint16, kFieldCount> values = toArray(settings);
    QByteArray out;
    for (int k = 0; k < kFieldCount; ++k) {
        if (k > 0)
            out.append(kZoneWidth * k - out.size(), ' ');
        const int v = values[k];
        out += v < 0 ? '-' : ' ';
        out += QByteArray::number(v < 0 ? -v : v);
        out += ' ';
    }
    out += "\r\n";
    return out;
}

void setSaveFaultHook(SaveFaultHook hook)
{
    faultHook() = hook;
}

bool LoadSettings(Settings &settings, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    SettingsReader reader;
    SettingsReader::State state = SettingsReader::State::Reading;
    char chunk[4096];
    while (state == SettingsReader::State::Reading) {
        const qint64 n = file.read(chunk, sizeof chunk);
        if (n < 0)
            return false;
        state = n == 0 ? reader.finish() : reader.feed(QByteArrayView(chunk, n));
    }
    if (state != SettingsReader::State::Done)
        return false;
    settings = reader.settings();
    return true;
}

bool SaveSettings(const Settings &settings, const QString &path)
{
    // A file the user made read-only stays as it is, as it would if it were deleted first.
    const QByteArray target = QFile::encodeName(path);
    if (::access(target.constData(), F_OK) == 0 && ::access(target.constData(), W_OK) != 0)
        return false;
    platform::FileReplace replace;
    // The settings are nobody else's business: a new file is ours alone (0600, the umask may
    // take more away); an old one keeps the permissions a user gave it.
    replace.createMode = 0600;
    replace.keepMode = true;
    replace.reached = [](platform::FileReplace::Step step) { reach(SavePoint(int(step))); };
    return replace.replace(path, formatSettings(settings));
}

QStringList removeStaleTemporaries(const QString &path, qint64 maxAgeSecs)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    QStringList removed;
    const int folderFd =
        ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return removed;
    // fdopendir() owns the descriptor from here; closedir() closes it.
    DIR *folder = ::fdopendir(folderFd);
    if (!folder) {
        ::close(folderFd);
        return removed;
    }
    const time_t now = ::time(nullptr);
    while (const dirent *entry = ::readdir(folder)) {
        const QString entryName = QFile::decodeName(entry->d_name);
        if (!platform::FileReplace::isTemporaryName(entryName, name))
            continue;
        // Looked at where it is, not where a link would lead; unlinkat() removes a name and
        // never follows one either.
        struct stat st;
        if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime <= maxAgeSecs)
            continue;
        if (::unlinkat(folderFd, entry->d_name, 0) == 0)
            removed << entryName;
    }
    ::closedir(folder);
    return removed;
}
