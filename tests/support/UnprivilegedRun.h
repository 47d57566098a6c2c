#pragma once

#include <QString>

#include <optional>

#include <unistd.h>

// File permissions do not stop root, and CI runs as root. A test of what a closed file or folder
// does runs its function again, as the unprivileged user "nobody", in a fresh copy of the test
// program (which makes its own temporary home: root's is closed to nobody).
struct UnprivilegedRun
{
    bool passed = false; // the function (or the one row of its table) ran to its end and passed
    QString output;

    // Nothing when it cannot be done here (no setpriv).
    static std::optional<UnprivilegedRun> rerunAsNobody(const char *testFunction, const char *dataTag);
};

// Put first in a test function (or before the part of it that needs it) that must run without
// root's privileges: as root, the function's current row runs again as nobody and its outcome
// becomes this row's.
#define LUMAFOLD_RUN_UNPRIVILEGED()                                                                \
    do {                                                                                           \
        if (::geteuid() == 0) {                                                                    \
            const auto unprivileged = UnprivilegedRun::rerunAsNobody(QTest::currentTestFunction(), \
                                                                     QTest::currentDataTag());     \
            if (!unprivileged)                                                                     \
                QSKIP("running as root without setpriv to drop privileges");                       \
            QVERIFY2(unprivileged->passed, qPrintable(unprivileged->output));                      \
            return;                                                                                \
        }                                                                                          \
    } while (false)
