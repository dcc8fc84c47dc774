#pragma once

#include "platform/write_all.h"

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
// bytes go into a temporary file in the same folder (".NAME.tmp-XXXXXXXX"), are flushed to
// the disk and renamed over the name; then the folder is flushed, so that the rename lasts
// too. A failure leaves the old file as it was and no temporary file behind.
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
        failure = Failure::None;
        error = 0;
        const QByteArray target = QFile::encodeName(path);
        const QFileInfo info(path);
        const QString folder = info.path();
        const QString name = info.fileName();
        QByteArray temp;
        const int fd = createTemporary(folder, name, &temp);
        if (fd < 0)
            return fail(Failure::Create, {});
        struct stat old;
        if (keepMode && ::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode))
            ::fchmod(fd, old.st_mode & 0777);
        step(Step::Created);
        if (!writeAll(fd, bytes)) {
            const int e = errno;
            ::close(fd);
            return fail(Failure::Write, temp, e);
        }
        step(Step::Written);
        if (::fsync(fd) != 0) {
            const int e = errno;
            ::close(fd);
            return fail(Failure::Write, temp, e);
        }
        step(Step::Flushed);
        if (::close(fd) != 0)
            return fail(Failure::Write, temp);
        if (::rename(temp.constData(), target.constData()) != 0)
            return fail(Failure::Rename, temp);
        step(Step::Renamed);
        // The new file is already whole on the disk: a failure here costs at most the rename
        // after a power loss.
        const int dirFd =
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
        return true;
    }

private:
    void step(Step s) const
    {
        if (reached)
            reached(s);
    }

    bool fail(Failure what, const QByteArray &temp, int e = errno)
    {
        failure = what;
        error = e;
        if (!temp.isEmpty())
            ::unlink(temp.constData());
        return false;
    }

    int createTemporary(const QString &folder, const QString &name, QByteArray *tempPath) const
    {
        static constexpr char kChars[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            QString suffix;
            for (int i = 0; i < 8; ++i)
                suffix += QLatin1Char(
                    kChars[QRandomGenerator::system()->bounded(int(sizeof kChars - 1))]);
            const QByteArray candidate = QFile::encodeName(folder + QStringLiteral("/.") + name +
                                                           QStringLiteral(".tmp-") + suffix);
            const int fd =
                ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
            if (fd >= 0) {
                *tempPath = candidate;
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
