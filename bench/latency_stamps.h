#pragma once

// Latency stamps of the benchmark builds of the game and of gridwick-irc (bench_e2e). Each
// stamp is one line "NANOSECONDS PROGRAM EVENT [DETAIL]" (PROGRAM is
// GRIDWICK_STAMP_PROGRAM of the build: "game" or "irc") appended to
// $XDG_RUNTIME_DIR/gridwick-stamps, NANOSECONDS on CLOCK_MONOTONIC, so that every process of
// one player (each player has a login scope of its own) shares one file and all files share
// one clock. latency_stamps.cpp also stamps the program's socket reads and writes that carry a
// move, by the bytes they hold (see there). Nothing of this is in the programs as installed.

#include <cstdint>

namespace stamps {

inline constexpr const char *kFileName = "gridwick-stamps";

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
