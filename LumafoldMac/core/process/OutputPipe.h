#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;

// One output stream of a child process: a pipe whose write end the child gets as its standard
// output or error, read on this thread as data arrives, up to a limit. Ours rather than
// QProcess's, because QProcess stops reading when the child exits, and a tool process the child
// left behind may still be writing the end of the answer.
class OutputPipe : public QObject
{
    Q_OBJECT

public:
    explicit OutputPipe(qsizetype limit, QObject *parent = nullptr);
    ~OutputPipe() override;

    // Makes the pipe; on failure returns the platform's message and leaves the stream at its end.
    std::optional<QString> open();
    // The end to hand to the child between fork and exec; -1 when there is none.
    int writeEnd() const { return m_writeEnd; }
    // Our copy of the write end: once the child has its own, ours would keep end of file away.
    void closeWriteEnd();

    // Reads what is already waiting, without blocking, and stops reading.
    void finish();

    // End of file, the limit, or finish() stopped the reading.
    bool isAtEnd() const { return m_readEnd < 0; }
    // More than the limit arrived; data() holds the first limit bytes.
    bool hasOverflowed() const { return m_overflowed; }
    const QByteArray &data() const { return m_data; }

Q_SIGNALS:
    // End of file: every process holding the write end has closed it or is gone.
    void closed();
    // The limit was passed and the reading stopped. Writers now get broken-pipe errors.
    void overflowed();

private:
    enum class Read { Waiting, AtEnd, Overflowed };
    // Reads up to budget bytes, fewer when the pipe runs dry first.
    Read readAvailable(qsizetype budget);
    void closeReadEnd();

    qsizetype m_limit;
    int m_readEnd = -1;
    int m_writeEnd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_data;
    bool m_overflowed = false;
};
