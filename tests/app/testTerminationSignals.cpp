#include "TestMain.h"

#include "TerminationSignals.h"

#include <QSignalSpy>
#include <QtTest>

#include <signal.h>

namespace {

void earlierHandler(int) {}

// The disposition of a signal right now.
struct sigaction dispositionOf(int signalNumber)
{
    struct sigaction current
    {};
    ::sigaction(signalNumber, nullptr, &current);
    return current;
}

} // namespace

class TestTerminationSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aSignalIsReportedOnTheEventLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void aSignalIsReportedOnTheEventLoop()
    {
        QFETCH(int, signalNumber);
        TerminationSignals watcher;
        QSignalSpy received(&watcher, &TerminationSignals::received);

        // Without the watcher this would end the test run.
        QCOMPARE(::raise(signalNumber), 0);
        // Not from inside the handler: only once the event loop reads it.
        QVERIFY(received.isEmpty());
        QVERIFY(received.wait(5000));
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toInt(), signalNumber);
    }

    void everySignalIsReportedInOrder()
    {
        TerminationSignals watcher;
        QList<int> numbers;
        connect(&watcher, &TerminationSignals::received, this, [&](int number) { numbers << number; });

        ::raise(SIGTERM);
        ::raise(SIGINT);
        ::raise(SIGTERM);

        QTRY_COMPARE(numbers, (QList<int>{SIGTERM, SIGINT, SIGTERM}));
    }

    void theEarlierDispositionsComeBack()
    {
        struct sigaction ignore
        {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction custom
        {};
        custom.sa_handler = earlierHandler;
        struct sigaction savedInterrupt
        {};
        struct sigaction savedTerminate
        {};
        ::sigaction(SIGINT, &ignore, &savedInterrupt);
        ::sigaction(SIGTERM, &custom, &savedTerminate);

        {
            TerminationSignals watcher;
            QVERIFY(dispositionOf(SIGINT).sa_handler != SIG_IGN);
            QVERIFY(dispositionOf(SIGTERM).sa_handler != earlierHandler);
        }
        QVERIFY(dispositionOf(SIGINT).sa_handler == SIG_IGN);
        QVERIFY(dispositionOf(SIGTERM).sa_handler == earlierHandler);

        ::sigaction(SIGINT, &savedInterrupt, nullptr);
        ::sigaction(SIGTERM, &savedTerminate, nullptr);
    }
};

LUMAFOLD_TEST_MAIN(TestTerminationSignals)
#include "testTerminationSignals.moc"
