#pragma once

#include "link/write_all.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Replaces a file whole, so that it holds the old bytes or the new, never a part: the new
// bytes go into a temporary file in the same folder (".NAME.tmp-XXXXXXXX", 8 letters or
// digits), are flushed to the disk and renamed over the name; then the folder is flushed, so
// that the rename lasts too. A failure leaves the old file as it was and no temporary file
// behind. replaceIn() works in a folder already opened (and checked) by the caller, so that
// no name in it is looked up through a path someone could point elsewhere meanwhile.
struct FileReplace
{
    enum class Step
    {
        Created,
        Written,
        Flushed,
        Renamed
    };
    enum class Failure
    {
        None,
        Create, // no temporary file could be made in the folder
        Write,  // writing or flushing it failed
        Rename  // it could not take the file's place
    };

    // The permissions a new file is created with (before the umask).
    mode_t createMode = 0666;
    // The new file takes the permissions of the file it replaces.
    bool keepMode = false;
    // Called at each step done; for tests that stop the process there.
    std::function<void(Step)> reached;

    Failure failure = Failure::None;
    int error = 0; // errno of the failure

    bool replace(const QString &path, const QByteArray &bytes)
    {
        const QFileInfo info(path);
        const int folderFd =
            ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) {
            failure = Failure::Create;
            error = errno;
            return false;
        }
        const bool done = replaceIn(folderFd, info.fileName(), bytes);
        ::close(folderFd);
        return done;
    }

    // The file name in the folder open as folderFd.
    bool replaceIn(int folderFd, const QString &name, const QByteArray &bytes)
    {
        failure = Failure::None;
        error = 0;
        const QByteArray target = QFile::encodeName(name);
        QByteArray temp;
        const int fd = createTemporary(folderFd, name, &temp);
        if (fd < 0)
            return fail(Failure::Create, folderFd, {});
        struct stat old;
        if (keepMode && ::fstatat(folderFd, target.constData(), &old, 0) == 0 &&
            S_ISREG(old.st_mode))
            ::fchmod(fd, old.st_mode & 0777);
        step(Step::Created);
        if (!writeAll(fd, bytes)) {
            const int e = errno;
            ::close(fd);
            return fail(Failure::Write, folderFd, temp, e);
        }
        step(Step::Written);
        if (::fsync(fd) != 0) {
            const int e = errno;
            ::close(fd);
            return fail(Failure::Write, folderFd, temp, e);
        }
        step(Step::Flushed);
        if (::close(fd) != 0)
            return fail(Failure::Write, folderFd, temp);
        if (::renameat(folderFd, temp.constData(), folderFd, target.constData()) != 0)
            return fail(Failure::Rename, folderFd, temp);
        step(Step::Renamed);
        // The new file is already whole on the disk: a failure here costs at most the rename
        // after a power loss.
        ::fsync(folderFd);
        return true;
    }

    // Whether candidate is a name replace() could have made for name's temporary file: what
    // a process killed before the rename leaves behind.
    static bool isTemporaryName(const QString &candidate, const QString &name)
    {
        const QString prefix = temporaryPrefix(name);
        if (candidate.size() != prefix.size() + kSuffixLength || !candidate.startsWith(prefix))
            return false;
        for (qsizetype i = prefix.size(); i < candidate.size(); ++i) {
            const char16_t c = candidate.at(i).unicode();
            if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
                return false;
        }
        return true;
    }

private:
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr int kSuffixLength = 8;

    static QString temporaryPrefix(const QString &name)
    {
        return QStringLiteral(".") + name + QStringLiteral(".tmp-");
    }

    void step(Step s) const
    {
        if (reached)
            reached(s);
    }

    bool fail(Failure what, int folderFd, const QByteArray &temp, int e = errno)
    {
        failure = what;
        error = e;
        if (!temp.isEmpty())
            ::unlinkat(folderFd, temp.constData(), 0);
        return false;
    }

    // Made in the folder with O_EXCL and O_NOFOLLOW: nothing there already, link or not,
    // is ever written through.
    int createTemporary(int folderFd, const QString &name, QByteArray *temp) const
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            QString suffix;
            for (int i = 0; i < kSuffixLength; ++i)
                suffix += QLatin1Char(
                    kChars[QRandomGenerator::system()->bounded(int(sizeof kChars - 1))]);
            const QByteArray candidate = QFile::encodeName(temporaryPrefix(name) + suffix);
            const int fd =
                ::openat(folderFd, candidate.constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
            if (fd >= 0) {
                *temp = candidate;
                return fd;
            }
            if (errno != EEXIST)
                return -1;
        }
        errno = EEXIST;
        return -1;
    }
};

} // namespace platform
