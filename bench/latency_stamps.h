#pragma once

// Latency stamps of the benchmark builds of the game and of gridwick-irc (bench_e2e). Each
// stamp is one line "NANOSECONDS PROGRAM EVENT [DETAIL]" (PROGRAM is
// GRIDWICK_STAMP_PROGRAM of the build: "game" or "irc") appended to
// the file of the login scope $XDG_RUNTIME_DIR, NANOSECONDS on CLOCK_MONOTONIC, so that every
// process of one player (each player has a login scope of its own) shares one file and all files
// share one clock. The file is kept in /dev/shm when there is one (see path()): a write to a disk
// file would add its own time to every stamp on the path. latency_stamps.cpp also stamps the
// program's socket reads and writes that carry a move, by the bytes they hold (see there). Nothing
// of this is in the programs as installed.

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace stamps {

// The stamp file of the login scope whose XDG_RUNTIME_DIR is runtimeDir: in memory
// (/dev/shm/gridwick-stamps-NAME, NAME the scope folder's own name, unique for the temporary
// scopes of bench_e2e), else runtimeDir/gridwick-stamps.
inline std::string path(const std::string &runtimeDir)
{
    struct stat st
    {
    };
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::size_t slash = runtimeDir.find_last_of('/');
        return "/dev/shm/gridwick-stamps-" +
               (slash == std::string::npos ? runtimeDir : runtimeDir.substr(slash + 1));
    }
    return runtimeDir + "/gridwick-stamps";
}

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now();
// Appends one stamp line taken at time t; one write(2), so that the lines of two processes
// never mix.
void write(std::int64_t t, const char *event, const char *detail = nullptr);
inline void stamp(const char *event, const char *detail = nullptr)
{
    write(now(), event, detail);
}
} // namespace stamps
