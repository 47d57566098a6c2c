#include "process/OutputPipe.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// What one wake-up of the event loop reads at most: a flood is taken in turns with the rest of
// the program instead of in one long stretch.
constexpr qsizetype readBudget = 1024 * 1024;
constexpr qsizetype chunkSize = 64 * 1024;

void closeDescriptor(int &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

} // namespace

OutputPipe::OutputPipe(qsizetype limit, QObject *parent)
    : QObject(parent)
    , m_limit(limit)
{
}

OutputPipe::~OutputPipe()
{
    closeReadEnd();
    closeWriteEnd();
}

std::optional<QString> OutputPipe::open()
{
    int ends[2];
    // Close-on-exec on both: the child's copy is made by dup2 onto its standard stream, and no
    // other program started meanwhile may keep one open.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return u"pipe: "_s + QString::fromLocal8Bit(std::strerror(errno));
    m_readEnd = ends[0];
    m_writeEnd = ends[1];
    ::fcntl(m_readEnd, F_SETFL, ::fcntl(m_readEnd, F_GETFL) | O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        switch (readAvailable(readBudget)) {
        case Read::Waiting:
            break;
        case Read::AtEnd:
            closeReadEnd();
            Q_EMIT closed();
            break;
        case Read::Overflowed:
            closeReadEnd();
            Q_EMIT overflowed();
            break;
        }
    });
    return std::nullopt;
}

void OutputPipe::closeWriteEnd()
{
    closeDescriptor(m_writeEnd);
}

void OutputPipe::finish()
{
    if (isAtEnd())
        return;
    // Whoever still holds the write end is gone or being killed: take what is there, no more.
    readAvailable(m_limit + 1);
    closeReadEnd();
}

OutputPipe::Read OutputPipe::readAvailable(qsizetype budget)
{
    while (budget > 0) {
        // One byte past the limit is enough to know it was passed.
        const qsizetype wanted = std::min({chunkSize, budget, m_limit + 1 - m_data.size()});
        const qsizetype oldSize = m_data.size();
        m_data.resize(oldSize + wanted);
        const ssize_t count = ::read(m_readEnd, m_data.data() + oldSize, size_t(wanted));
        m_data.resize(oldSize + std::max<qsizetype>(count, 0));
        if (count > 0) {
            budget -= count;
            if (m_data.size() > m_limit) {
                m_data.truncate(m_limit);
                m_overflowed = true;
                return Read::Overflowed;
            }
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Read::Waiting;
        // End of file, or a read error that no retry would cure.
        return Read::AtEnd;
    }
    return Read::Waiting;
}

void OutputPipe::closeReadEnd()
{
    // The notifier goes quiet before its descriptor is closed and its number can be reused.
    if (m_notifier)
        m_notifier->setEnabled(false);
    closeDescriptor(m_readEnd);
}
