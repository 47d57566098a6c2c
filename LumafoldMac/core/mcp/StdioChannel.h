#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <memory>

// Lines over a pair of file descriptors (standard input and output for a stdio server). Input is
// read only when the event loop reports it ready, so a quiet peer never holds up the thread; a
// line longer than the limit is dropped up to its line feed and reported, and reading goes on
// with the next line. Output goes through a writer thread: a peer that writes a lot before it
// reads anything fills our output pipe without stopping us from reading its input.
class StdioChannel : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype defaultLineLimit = 1024 * 1024;

    StdioChannel(int inputDescriptor, int outputDescriptor, qsizetype lineLimit = defaultLineLimit,
                 QObject *parent = nullptr);
    // Waits for the writer, which has nothing left to write once closed() was emitted.
    ~StdioChannel() override;

    qsizetype lineLimit() const { return m_lineLimit; }

    // Starts reading.
    void start();

    // Queues one line; the line feed is added here. Output that the peer no longer takes (it
    // closed its end) is dropped.
    void send(const QByteArray &line);

    // Writes everything queued, then emits closed(). Nothing is sent after it.
    void close();

Q_SIGNALS:
    // One line, without its line feed.
    void lineReceived(const QByteArray &line);
    // A line was longer than lineLimit(); its bytes up to the next line feed are dropped.
    void lineTooLong();
    // The peer closed its end. A last line without a line feed is an unfinished message and dropped.
    void inputEnded();
    void closed();

private:
    class Writer;

    void readAvailable();
    void take(const char *data, qsizetype size);
    void endInput();

    int m_inputDescriptor;
    qsizetype m_lineLimit;
    QSocketNotifier m_notifier;
    QByteArray m_line;
    bool m_skippingToLineEnd = false;
    bool m_inputEnded = false;
    std::unique_ptr<Writer> m_writer;
};
