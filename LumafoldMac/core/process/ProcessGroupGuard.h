#pragma once

#include <QString>

#include <chrono>
#include <optional>

// Ends a child's process group when this program dies first, however it dies.
//
// A parent-death signal reaches only the direct child, and a SIGKILL leaves the program no moment
// to act, so the tools the child started would go on working for nobody. The guard is a tiny
// process, forked from the child before it runs its program, that holds one end of a socket pair
// whose other end only this program has. The kernel closes our end however the program ends; the
// guard then reads end of file and ends the group: SIGTERM, and SIGKILL after the grace for what
// is left. A run that has seen the group end releases the guard with one byte, and it leaves
// without sending anything.
//
// The guard is not the child's child (claude would find a process it never started among its
// own) and not in the child's group (ending the group would end the guard too): it is forked twice
// and leads a session of its own, so the system adopts it.
class ProcessGroupGuard
{
public:
    // The part the child needs between fork and exec: plain values, nothing to allocate.
    struct ChildSide
    {
        int lifeline = -1;
        long graceMilliseconds = 0;

        // Call in the child after it made its own process group, before exec. Only
        // async-signal-safe calls: the child of a threaded program may hold no lock. Without a
        // guard (no lifeline, or no process to spare) the child goes on all the same.
        void spawn() const noexcept;
    };

    ProcessGroupGuard() = default;
    // A guard not released now reads end of file and ends the group.
    ~ProcessGroupGuard();
    ProcessGroupGuard(const ProcessGroupGuard &) = delete;
    ProcessGroupGuard &operator=(const ProcessGroupGuard &) = delete;

    // Makes the socket pair; on failure returns the platform's message.
    std::optional<QString> open();
    ChildSide childSide(std::chrono::milliseconds grace) const;
    // Once the child is forked: the guard holds its own copy, and ours would only keep it waiting.
    void closeChildEnd();
    // The group has ended: the guard may leave without a signal.
    void release();

private:
    int m_programEnd = -1;
    int m_guardEnd = -1;
};
