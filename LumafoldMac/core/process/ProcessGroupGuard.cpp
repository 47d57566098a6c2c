#include "process/ProcessGroupGuard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Everything up to the guard's end runs in a forked child of a threaded program: system calls
// only, no allocation, no locks, no exceptions.
namespace {

// The name ps and /proc show for the guard (at most 15 bytes).
constexpr char guardName[] = "lumafold-guard";
constexpr long checkIntervalNanoseconds = 20'000'000;

void closeFrom(int lowest) noexcept
{
    if (::close_range(unsigned(lowest), ~0U, 0) == 0)
        return;
    // Kernels before 5.9: every number the limit allows.
    rlimit limit{};
    const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                             : 1 << 16;
    for (rlim_t descriptor = rlim_t(lowest); descriptor < highest; ++descriptor)
        ::close(int(descriptor));
}

long millisecondsSince(const timespec &start) noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

[[noreturn]] void guardGroup(int lifeline, pid_t group, long graceMilliseconds) noexcept
{
    // Signals meant for the program (a terminal's Ctrl-C, a hang-up, a SIGTERM to the program's
    // group) must not take away the guard, whose work starts when the program is gone.
    struct sigaction ignore
    {};
    ignore.sa_handler = SIG_IGN;
    for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(signalNumber, &ignore, nullptr);
    ::prctl(PR_SET_NAME, guardName, 0, 0, 0);

    // Only the lifeline stays open: a copy of the child's output pipes, or of QProcess's start
    // notification, held here would keep their end of file away for as long as the guard lives.
    if (lifeline != STDIN_FILENO && ::dup2(lifeline, STDIN_FILENO) < 0)
        ::_exit(1);
    closeFrom(STDOUT_FILENO);

    char byte = 0;
    ssize_t count = 0;
    do {
        count = ::read(STDIN_FILENO, &byte, 1);
    } while (count < 0 && errno == EINTR);
    if (count == 1)
        ::_exit(0);

    if (::kill(-group, SIGTERM) == 0) {
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        const timespec pause{0, checkIntervalNanoseconds};
        // Leaves as soon as the group is gone, so that its number is not signalled once free.
        while (::kill(-group, 0) == 0 && millisecondsSince(start) < graceMilliseconds)
            ::nanosleep(&pause, nullptr);
        ::kill(-group, SIGKILL);
    }
    ::_exit(0);
}

} // namespace

void ProcessGroupGuard::ChildSide::spawn() const noexcept
{
    // Never a group the child shares with others: ending it would reach past the child's tools.
    const pid_t group = ::getpgrp();
    if (lifeline < 0 || group != ::getpid())
        return;
    const int savedErrno = errno;
    // _Fork, not fork: the child of a threaded program must not run the fork handlers, which
    // take locks that a thread gone with the first fork may hold.
    const pid_t middle = ::_Fork();
    if (middle == 0) {
        // A session of its own, before the guard exists: out of the group it guards, away from
        // the program's terminal.
        ::setsid();
        if (::_Fork() == 0)
            guardGroup(lifeline, group, graceMilliseconds);
        ::_exit(0);
    }
    if (middle > 0) {
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    errno = savedErrno;
}

ProcessGroupGuard::~ProcessGroupGuard()
{
    closeChildEnd();
    if (m_programEnd >= 0)
        ::close(m_programEnd);
}

std::optional<QString> ProcessGroupGuard::open()
{
    int ends[2];
    // Close-on-exec: only the guard, which never runs another program, may keep its end; only this
    // program may hold ours, or the guard would not learn that the program died.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return u"socketpair: "_s + QString::fromLocal8Bit(std::strerror(errno));
    m_programEnd = ends[0];
    m_guardEnd = ends[1];
    return std::nullopt;
}

ProcessGroupGuard::ChildSide ProcessGroupGuard::childSide(std::chrono::milliseconds grace) const
{
    return ChildSide{m_guardEnd, long(grace.count())};
}

void ProcessGroupGuard::closeChildEnd()
{
    if (m_guardEnd >= 0)
        ::close(m_guardEnd);
    m_guardEnd = -1;
}

void ProcessGroupGuard::release()
{
    if (m_programEnd < 0)
        return;
    // No SIGPIPE for a guard that someone else already ended.
    const char byte = 1;
    ::send(m_programEnd, &byte, 1, MSG_NOSIGNAL);
    ::close(m_programEnd);
    m_programEnd = -1;
}
