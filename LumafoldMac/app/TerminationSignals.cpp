#include "TerminationSignals.h"

#include "platform/Error.h"

#include <QPointer>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Read by the handler, so a plain lock-free atomic rather than anything that could allocate.
std::atomic<int> pipeWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const int descriptor = pipeWriteEnd.load(std::memory_order_relaxed);
    if (descriptor >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        // Non-blocking: with the pipe full the signal is dropped, and the ones before it are
        // still waiting to be read.
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw PlatformError::fromErrno(errno, u"pipe2"_s);
    m_readEnd = ends[0];
    m_writeEnd = ends[1];
    pipeWriteEnd.store(m_writeEnd);

    struct sigaction action
    {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Calls the handler interrupts carry on, so nothing else in the program sees EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &m_previousTerminate) != 0
        || ::sigaction(SIGINT, &action, &m_previousInterrupt) != 0) {
        const int error = errno;
        ::sigaction(SIGTERM, &m_previousTerminate, nullptr);
        pipeWriteEnd.store(-1);
        ::close(m_readEnd);
        ::close(m_writeEnd);
        throw PlatformError::fromErrno(error, u"sigaction"_s);
    }

    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPending);
}

TerminationSignals::~TerminationSignals()
{
    ::sigaction(SIGTERM, &m_previousTerminate, nullptr);
    ::sigaction(SIGINT, &m_previousInterrupt, nullptr);
    pipeWriteEnd.store(-1);
    m_notifier.reset();
    ::close(m_readEnd);
    ::close(m_writeEnd);
}

void TerminationSignals::readPending()
{
    // A receiver may end this watcher; what is still in the pipe then goes with it.
    const QPointer<TerminationSignals> self(this);
    unsigned char number = 0;
    while (self && ::read(m_readEnd, &number, 1) == 1)
        Q_EMIT received(number);
}
