#pragma once

#include "speech/SpeechModel.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <span>

#include <sys/types.h>

// Recognises speech with PocketSphinx in a helper process that keeps one model loaded, so that
// only the first question pays for loading it. The helper is a fork of this process: PocketSphinx
// ends the process (exit) or crashes on some damaged model files, and a model the user dropped
// into a folder must not take the program down with it. A fork needs no executable of its own to
// be found, so the program, the tests and the benchmark all get the same helper; it keeps only
// its connection to us (every other inherited descriptor is closed at once) and runs nothing but
// PocketSphinx and plain C calls. Samples go to it and text comes back over a socket pair.
class SpeechRecognizer
{
public:
    // Starts the helper, which begins loading the model at once while the caller goes on (to
    // decode the audio, say). Linux ends the helper when the thread that started it ends, as it
    // does when the program ends: start it on a thread that outlives it, the main thread for a
    // helper that is kept. Throws PlatformError when no process can be started.
    explicit SpeechRecognizer(SpeechModel model);
    // Ends the helper. On the main thread it is reaped later, when a helper next starts or ends,
    // so that destroying a recogniser there never waits.
    ~SpeechRecognizer();

    SpeechRecognizer(const SpeechRecognizer &) = delete;
    SpeechRecognizer &operator=(const SpeechRecognizer &) = delete;

    const SpeechModel &model() const { return m_model; }
    pid_t processID() const { return m_processID; }

    // True once the helper is gone (a model it could not load, a crash, a kill from outside): it
    // recognises nothing more, and a new recogniser takes its place. Does not block.
    bool hasEnded() const;

    // The final text of one utterance of mono 16-bit samples at sampleRate, untrimmed; empty when
    // nothing was recognised. Words of scripts written without spaces (Chinese, Japanese) are
    // joined without one. Blocking; calls from several threads take turns. Fails with a
    // PlatformError (domain "PocketSphinx") carrying PocketSphinx's reason when the model cannot
    // be loaded or used, or when the helper ends during the call.
    QString recognize(std::span<const qint16> samples, int sampleRate);

    // The command-line options PocketSphinx loads the model with in the helper.
    static QList<QByteArray> decoderOptions(const SpeechModel &model);

    // The rate, in hertz, of the mono 16-bit samples the model expects: its feat.params may name
    // one, otherwise PocketSphinx's 16 kHz. Blocking (reads a file).
    static int sampleRate(const SpeechModel &model);

    // One recognition with a helper started for it alone, which loads the model (about half a
    // second for a large vocabulary) and ends with the call. Blocking.
    static QString recognize(const SpeechModel &model, std::span<const qint16> samples);

private:
    // The helper has gone or is leaving after a failure it reported: reaps it and throws the
    // error for the call in hand.
    [[noreturn]] void fail(bool isLoading, const QByteArray &reportedReason);
    void reap();

    SpeechModel m_model;
    pid_t m_processID = -1;
    int m_socket = -1;
    std::mutex m_calls;
    bool m_isLoaded = false;
    std::atomic<bool> m_hasEnded = false;
    bool m_isReaped = false;
    int m_status = 0;
};
