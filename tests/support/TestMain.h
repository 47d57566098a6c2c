#pragma once

#include "TestHome.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTest>

// Like QTEST_GUILESS_MAIN / QTEST_MAIN, but the whole run happens inside a temporary HOME, on
// the offscreen platform, so no test can touch the developer's own settings and files.
#define LUMAFOLD_TEST_MAIN_IMPL(TestObject, ApplicationType) \
    int main(int argc, char *argv[])                         \
    {                                                        \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))  \
            qputenv("QT_QPA_PLATFORM", "offscreen");         \
        ApplicationType application(argc, argv);             \
        TestHome home;                                       \
        TestObject test;                                     \
        QTEST_SET_MAIN_SOURCE_PATH                           \
        return QTest::qExec(&test, argc, argv);              \
    }

#define LUMAFOLD_TEST_MAIN(TestObject) LUMAFOLD_TEST_MAIN_IMPL(TestObject, QCoreApplication)
#define LUMAFOLD_GUI_TEST_MAIN(TestObject) LUMAFOLD_TEST_MAIN_IMPL(TestObject, QApplication)
