#include "speech/SpeechRecognizerPool.h"

#include "process/ContinuousTimer.h"
#include "speech/SpeechRecognizer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace {

class ContinuousIdleTimer final : public SpeechRecognizerPool::IdleTimer
{
public:
    ContinuousIdleTimer()
    {
        QObject::connect(&m_timer, &ContinuousTimer::timeout, [this] {
            if (m_expired)
                m_expired();
        });
    }

    void start(std::chrono::milliseconds interval, std::function<void()> expired) override
    {
        m_expired = std::move(expired);
        m_timer.start(interval);
    }

    void stop() override { m_timer.stop(); }

private:
    ContinuousTimer m_timer;
    std::function<void()> m_expired;
};

void appendStamp(QByteArray &stamp, const QFileInfo &file)
{
    stamp += QFile::encodeName(file.fileName()) + ' ' + QByteArray::number(file.size()) + ' '
           + QByteArray::number(file.lastModified().toMSecsSinceEpoch()) + '\n';
}

} // namespace

SpeechRecognizerPool::Lease::Lease(SpeechRecognizerPool *pool, QString key,
                                   std::shared_ptr<SpeechRecognizer> recognizer)
    : m_pool(pool)
    , m_key(std::move(key))
    , m_recognizer(std::move(recognizer))
{
}

SpeechRecognizerPool::Lease::Lease(Lease &&other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr))
    , m_key(std::move(other.m_key))
    , m_recognizer(std::move(other.m_recognizer))
{
}

SpeechRecognizerPool::Lease::~Lease()
{
    if (m_pool)
        m_pool->giveBack(m_key);
}

SpeechRecognizerPool::SpeechRecognizerPool(QObject *parent)
    : SpeechRecognizerPool(Options(), parent)
{
}

SpeechRecognizerPool::SpeechRecognizerPool(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.makeTimer)
        m_options.makeTimer = [] { return std::make_unique<ContinuousIdleTimer>(); };
}

SpeechRecognizerPool::~SpeechRecognizerPool() = default;

SpeechRecognizerPool &SpeechRecognizerPool::shared()
{
    static QPointer<SpeechRecognizerPool> pool;
    if (!pool)
        pool = new SpeechRecognizerPool(QCoreApplication::instance());
    return *pool;
}

SpeechRecognizerPool::Lease SpeechRecognizerPool::lend(const SpeechModel &model, const QByteArray &stamp)
{
    // Keyed by folder: the folder is what tells two models apart.
    const QString key = model.folder;
    Entry &entry = m_entries[key];
    if (!entry.timer)
        entry.timer = m_options.makeTimer();
    if (!entry.recognizer || entry.recognizer->hasEnded() || entry.stamp != stamp
        || entry.recognizer->model() != model) {
        // A replaced recogniser still serves the questions that hold it, and goes with the last.
        entry.recognizer = std::make_shared<SpeechRecognizer>(model);
        entry.stamp = stamp;
    }
    entry.timer->stop();
    ++entry.lent;
    return Lease(this, key, entry.recognizer);
}

void SpeechRecognizerPool::giveBack(const QString &key)
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end() || --found->second.lent > 0)
        return;
    found->second.timer->start(m_options.idleLimit, [this, key] { releaseIdle(key); });
}

void SpeechRecognizerPool::releaseIdle(const QString &key)
{
    const auto found = m_entries.find(key);
    // Lent out again since the wait began: the next hand-back starts a new wait.
    if (found == m_entries.end() || found->second.lent > 0 || !found->second.recognizer)
        return;
    // The entry and its timer stay: this call comes from inside that timer.
    found->second.recognizer.reset();
    found->second.stamp.clear();
    Q_EMIT released(key);
}

QByteArray SpeechRecognizerPool::modelStamp(const SpeechModel &model)
{
    QByteArray stamp;
    for (const QFileInfo &file : QDir(model.acousticModel).entryInfoList(QDir::Files, QDir::Name))
        appendStamp(stamp, file);
    appendStamp(stamp, QFileInfo(model.dictionary));
    appendStamp(stamp, QFileInfo(model.languageModel));
    return stamp;
}
