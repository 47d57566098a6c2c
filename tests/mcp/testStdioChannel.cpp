#include "mcp/StdioChannel.h"

#include "TestMain.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A pipe whose ends close themselves.
class Pipe
{
public:
    Pipe() { m_valid = ::pipe2(m_ends, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        closeReadEnd();
        closeWriteEnd();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    bool isValid() const { return m_valid; }
    int readEnd() const { return m_ends[0]; }
    int writeEnd() const { return m_ends[1]; }
    void closeReadEnd() { closeEnd(0); }
    void closeWriteEnd() { closeEnd(1); }

    bool write(const QByteArray &bytes) const
    {
        qsizetype written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(writeEnd(), bytes.constData() + written, size_t(bytes.size() - written));
            if (count <= 0)
                return false;
            written += count;
        }
        return true;
    }

    // Bytes written and not yet read.
    int waiting() const
    {
        int count = 0;
        ::ioctl(readEnd(), FIONREAD, &count);
        return count;
    }

    // Reads until size bytes came or the writer closed its end; blocks, which a test may do.
    QByteArray read(qsizetype size) const
    {
        QByteArray bytes;
        char buffer[64 * 1024];
        while (bytes.size() < size) {
            const ssize_t count = ::read(readEnd(), buffer, sizeof buffer);
            if (count <= 0)
                break;
            bytes.append(buffer, count);
        }
        return bytes;
    }

private:
    void closeEnd(int end)
    {
        if (m_ends[end] >= 0)
            ::close(m_ends[end]);
        m_ends[end] = -1;
    }

    int m_ends[2] = {-1, -1};
    bool m_valid = false;
};

constexpr qsizetype limit = 16;

// What the channel reported, in order: "line:<text>", "too long", "end".
class Recorder
{
public:
    explicit Recorder(StdioChannel &channel)
    {
        QObject::connect(&channel, &StdioChannel::lineReceived, &channel,
                         [this](const QByteArray &line) { events << u"line:"_s + QString::fromUtf8(line); });
        QObject::connect(&channel, &StdioChannel::lineTooLong, &channel, [this] { events << u"too long"_s; });
        QObject::connect(&channel, &StdioChannel::inputEnded, &channel, [this] { events << u"end"_s; });
    }

    QStringList events;
};

} // namespace

class StdioChannelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void input_data();
    void input();
    void outputInOrderThenClosed();
    void outputToAPeerThatLeft();
    void inputGoesOnWhileThePeerReadsNothing();
    void inputThatIsNotOpen();
};

void StdioChannelTest::initTestCase()
{
    // As the program does: a peer that closes its end makes writes fail, not the process end.
    std::signal(SIGPIPE, SIG_IGN);
}

void StdioChannelTest::input_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QStringList>("events");

    const QByteArray sixteen(limit, 'a');
    QTest::newRow("one line") << QList<QByteArray>{"abc\n"} << QStringList{u"line:abc"_s, u"end"_s};
    QTest::newRow("a line split across reads")
        << QList<QByteArray>{"ab", "c\nde", "f\n"} << QStringList{u"line:abc"_s, u"line:def"_s, u"end"_s};
    QTest::newRow("several lines in one read")
        << QList<QByteArray>{"a\nb\n\nc\n"} << QStringList{u"line:a"_s, u"line:b"_s, u"line:"_s, u"line:c"_s, u"end"_s};
    QTest::newRow("a carriage return stays with its line")
        << QList<QByteArray>{"a\r\n"} << QStringList{u"line:a\r"_s, u"end"_s};
    QTest::newRow("a line of exactly the limit")
        << QList<QByteArray>{sixteen + '\n'} << QStringList{u"line:"_s + QString::fromLatin1(sixteen), u"end"_s};
    QTest::newRow("over the limit in one read, then a line")
        << QList<QByteArray>{sixteen + "b\nok\n"} << QStringList{u"too long"_s, u"line:ok"_s, u"end"_s};
    QTest::newRow("over the limit across reads: told once, skipped to its end")
        << QList<QByteArray>{"0123456789", "0123456789", "0123456789", "abc\nok\n"}
        << QStringList{u"too long"_s, u"line:ok"_s, u"end"_s};
    QTest::newRow("the input ends in a line over the limit")
        << QList<QByteArray>{sixteen, "more"} << QStringList{u"too long"_s, u"end"_s};
    QTest::newRow("the input ends inside a line")
        << QList<QByteArray>{"abc\n{\"jsonrpc\""} << QStringList{u"line:abc"_s, u"end"_s};
    QTest::newRow("no input") << QList<QByteArray>{} << QStringList{u"end"_s};
}

void StdioChannelTest::input()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QStringList, events);

    Pipe input;
    Pipe output;
    QVERIFY(input.isValid() && output.isValid());
    StdioChannel channel(input.readEnd(), output.writeEnd(), limit);
    Recorder recorder(channel);
    channel.start();
    for (const QByteArray &bytes : writes) {
        QVERIFY(input.write(bytes));
        // Each write is read on its own before the next arrives.
        QTRY_COMPARE(input.waiting(), 0);
    }
    input.closeWriteEnd();
    QTRY_VERIFY(recorder.events.contains(u"end"_s));
    QCOMPARE(recorder.events, events);
}

void StdioChannelTest::outputInOrderThenClosed()
{
    Pipe input;
    Pipe output;
    QVERIFY(input.isValid() && output.isValid());
    StdioChannel channel(input.readEnd(), output.writeEnd(), limit);
    QSignalSpy closed(&channel, &StdioChannel::closed);
    QByteArray expected;
    for (int index = 0; index < 100; ++index) {
        const QByteArray line = "{\"id\":" + QByteArray::number(index) + '}';
        channel.send(line);
        expected += line + '\n';
    }
    channel.close();
    // Lines sent after the close are not written.
    channel.send("late");
    QVERIFY(closed.wait(10000));
    output.closeWriteEnd();
    QCOMPARE(output.read(expected.size() + 100), expected);
}

void StdioChannelTest::outputToAPeerThatLeft()
{
    Pipe input;
    Pipe output;
    QVERIFY(input.isValid() && output.isValid());
    StdioChannel channel(input.readEnd(), output.writeEnd(), limit);
    QSignalSpy closed(&channel, &StdioChannel::closed);
    output.closeReadEnd();
    channel.send("nobody reads this");
    channel.send("nor this");
    channel.close();
    QVERIFY(closed.wait(10000));
}

void StdioChannelTest::inputGoesOnWhileThePeerReadsNothing()
{
    Pipe input;
    Pipe output;
    QVERIFY(input.isValid() && output.isValid());
    StdioChannel channel(input.readEnd(), output.writeEnd(), limit);
    Recorder recorder(channel);
    channel.start();

    // Far more than a pipe holds, while the peer is busy writing and reads nothing yet.
    const QByteArray line(8 * 1024, 'x');
    for (int index = 0; index < 64; ++index)
        channel.send(line);
    QVERIFY(input.write("hello\n"));
    QTRY_COMPARE(recorder.events, QStringList{u"line:hello"_s});

    QSignalSpy closed(&channel, &StdioChannel::closed);
    channel.close();
    const qsizetype total = 64 * (line.size() + 1);
    QCOMPARE(output.read(total).size(), total);
    QVERIFY(closed.wait(10000));
}

void StdioChannelTest::inputThatIsNotOpen()
{
    Pipe output;
    QVERIFY(output.isValid());
    // Far above anything this process opens, so no other file can hold the number.
    constexpr int notOpen = 999999;
    StdioChannel channel(notOpen, output.writeEnd(), limit);
    QSignalSpy ended(&channel, &StdioChannel::inputEnded);
    channel.start();
    QVERIFY(ended.wait(10000));
}

LUMAFOLD_TEST_MAIN(StdioChannelTest)
#include "testStdioChannel.moc"
