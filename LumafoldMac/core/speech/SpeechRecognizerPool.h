#pragma once

#include "speech/SpeechModel.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class SpeechRecognizer;

// Keeps one PocketSphinx recogniser per model loaded between questions, so that only the first
// question pays for loading the model, and lets a recogniser go once it has been idle for a while,
// to give its memory back. A recogniser that has ended (a crash, a kill) or whose model files
// changed is replaced at the next question. Lives on the main thread, which starts the recognisers
// and so outlives them (see SpeechRecognizer).
class SpeechRecognizerPool : public QObject
{
    Q_OBJECT

public:
    // The wait before an idle recogniser goes. The standard one counts on the continuous clock
    // (ContinuousTimer), so hours of sleep count as idle; tests fire theirs by hand.
    class IdleTimer
    {
    public:
        virtual ~IdleTimer() = default;
        // Starts the wait anew; `expired` is called on the main thread when it is over.
        virtual void start(std::chrono::milliseconds interval, std::function<void()> expired) = 0;
        virtual void stop() = 0;
    };

    struct Options
    {
        std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
        // Makes the timer of one model's recogniser; empty: the standard one.
        std::function<std::unique_ptr<IdleTimer>()> makeTimer;
    };

    // A recogniser lent out for one question. Use it from any thread; hand it back (destroy the
    // lease) on the main thread, which starts its idle wait.
    class Lease
    {
    public:
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&other) = delete;
        ~Lease();

        const std::shared_ptr<SpeechRecognizer> &recognizer() const { return m_recognizer; }

    private:
        friend class SpeechRecognizerPool;
        Lease(SpeechRecognizerPool *pool, QString key, std::shared_ptr<SpeechRecognizer> recognizer);

        QPointer<SpeechRecognizerPool> m_pool;
        QString m_key;
        std::shared_ptr<SpeechRecognizer> m_recognizer;
    };

    explicit SpeechRecognizerPool(QObject *parent = nullptr);
    explicit SpeechRecognizerPool(Options options, QObject *parent = nullptr);
    ~SpeechRecognizerPool() override;

    // The program's pool, made on first use (on the main thread) and ended with the application.
    static SpeechRecognizerPool &shared();

    // The warm recogniser for `model`, or a new one, started here, when there is none, when it
    // has ended, or when `stamp` (see modelStamp) differs from the one it was started with.
    // Throws PlatformError when no helper process can be started.
    Lease lend(const SpeechModel &model, const QByteArray &stamp = {});

    // What tells whether a model's files changed: the size and modification time of each.
    // Blocking (it reads the folders).
    static QByteArray modelStamp(const SpeechModel &model);

Q_SIGNALS:
    // The recogniser of the model in this folder went after being idle for the idle limit.
    void released(const QString &modelFolder);

private:
    struct Entry
    {
        std::shared_ptr<SpeechRecognizer> recognizer;
        QByteArray stamp;
        int lent = 0;
        std::unique_ptr<IdleTimer> timer;
    };

    void giveBack(const QString &key);
    void releaseIdle(const QString &key);

    Options m_options;
    std::map<QString, Entry> m_entries;
};
