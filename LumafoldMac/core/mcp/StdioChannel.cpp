#include "mcp/StdioChannel.h"

#include <QMetaObject>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Owns the blocking writes. Lines are written in the order queued; once the peer stops taking
// output (a write fails), the rest is dropped, since nobody is left to read it.
class StdioChannel::Writer
{
public:
    explicit Writer(int descriptor)
        : m_descriptor(descriptor)
        , m_thread([this] { run(); })
    {
    }

    ~Writer()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_closing = true;
            m_abandoned = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void push(QByteArray bytes)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m_closing)
                return;
            m_queue.push_back(std::move(bytes));
        }
        m_wake.notify_one();
    }

    // written runs on the writer thread after the last queued line.
    void close(std::function<void()> written)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m_closing)
                return;
            m_closing = true;
            m_written = std::move(written);
        }
        m_wake.notify_one();
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_closing; });
            if (m_queue.empty() || m_abandoned)
                break;
            const QByteArray bytes = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            writeAll(bytes);
            lock.lock();
        }
        const std::function<void()> written = std::move(m_written);
        lock.unlock();
        if (written)
            written();
    }

    void writeAll(const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0 && !m_failed) {
            const ssize_t count = ::write(m_descriptor, data, size_t(left));
            if (count >= 0) {
                data += count;
                left -= count;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Someone made the descriptor non-blocking; wait here, where waiting is allowed.
                pollfd ready{m_descriptor, POLLOUT, 0};
                ::poll(&ready, 1, -1);
            } else if (errno != EINTR) {
                m_failed = true;
            }
        }
    }

    const int m_descriptor;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    bool m_closing = false;
    bool m_abandoned = false;
    std::function<void()> m_written;
    // Only the writer thread touches it.
    bool m_failed = false;
    std::thread m_thread;
};

StdioChannel::StdioChannel(int inputDescriptor, int outputDescriptor, qsizetype lineLimit, QObject *parent)
    : QObject(parent)
    , m_inputDescriptor(inputDescriptor)
    , m_lineLimit(lineLimit)
    , m_notifier(inputDescriptor, QSocketNotifier::Read)
    , m_writer(std::make_unique<Writer>(outputDescriptor))
{
    m_notifier.setEnabled(false);
    connect(&m_notifier, &QSocketNotifier::activated, this, &StdioChannel::readAvailable);
}

StdioChannel::~StdioChannel() = default;

void StdioChannel::start()
{
    // A descriptor that is not open would be reported ready for ever; it is an input that ended.
    if (::fcntl(m_inputDescriptor, F_GETFD) < 0) {
        QMetaObject::invokeMethod(this, &StdioChannel::endInput, Qt::QueuedConnection);
        return;
    }
    m_notifier.setEnabled(true);
}

void StdioChannel::send(const QByteArray &line)
{
    m_writer->push(line + '\n');
}

void StdioChannel::close()
{
    m_writer->close([this] { QMetaObject::invokeMethod(this, &StdioChannel::closed, Qt::QueuedConnection); });
}

void StdioChannel::readAvailable()
{
    // One read per wake-up: the notifier fires again while more is waiting.
    char buffer[64 * 1024];
    const ssize_t count = ::read(m_inputDescriptor, buffer, sizeof buffer);
    if (count > 0)
        take(buffer, count);
    else if (count == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
        endInput();
}

void StdioChannel::take(const char *data, qsizetype size)
{
    while (size > 0 && !m_inputEnded) {
        const auto *lineEnd = static_cast<const char *>(std::memchr(data, '\n', size_t(size)));
        const qsizetype length = lineEnd ? lineEnd - data : size;
        if (m_skippingToLineEnd) {
            m_skippingToLineEnd = !lineEnd;
        } else if (m_line.size() + length > m_lineLimit) {
            // Told at once: the rest of such a line may be long, or never end.
            m_line.clear();
            m_skippingToLineEnd = !lineEnd;
            Q_EMIT lineTooLong();
        } else {
            m_line.append(data, length);
            if (lineEnd)
                Q_EMIT lineReceived(std::exchange(m_line, QByteArray()));
        }
        if (!lineEnd)
            break;
        data = lineEnd + 1;
        size -= length + 1;
    }
}

void StdioChannel::endInput()
{
    if (m_inputEnded)
        return;
    m_inputEnded = true;
    m_notifier.setEnabled(false);
    m_line.clear();
    Q_EMIT inputEnded();
}
