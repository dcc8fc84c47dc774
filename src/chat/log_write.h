#pragma once

#include <QByteArrayView>

#include <functional>
#include <sys/types.h>

namespace chat {

// The system's write(2), or a stand-in that fails or stops short on purpose.
using WriteFunction = std::function<ssize_t(int fd, const void *data, size_t size)>;

// Appends bytes to fd (opened with O_APPEND) whole or not at all, as far as the file allows:
// retried when a signal interrupts before anything is written, the rest written after a
// short write, and a fragment that cannot be completed cut off again while it is still the
// file's end. True when everything was written.
bool appendWhole(int fd, QByteArrayView bytes, const WriteFunction &writeFn);

} // namespace chat
