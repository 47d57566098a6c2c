#pragma once

#include "platform/Error.h"
#include "speech/SpeechCommand.h"
#include "speech/SpeechModelCatalog.h"
#include "speech/SpeechRecognizerPool.h"

#include <QPointer>
#include <QString>

#include <stop_token>

#include <qcoro/qcorotask.h>

class Settings;

// Turns a spoken question, recorded on the watch, into text on this computer.
namespace MacTranscriber {

class TranscribeError : public Error
{
public:
    enum class Kind { Unavailable, NotAllowed };

    static TranscribeError unavailable();
    static TranscribeError notAllowed();

    Kind kind() const { return m_kind; }

private:
    TranscribeError(Kind kind, QString description);
    Kind m_kind;
};

// The locale used when the watch names none, or one that cannot be recognised here.
inline constexpr auto fallbackLocaleIdentifier = u"zh-CN";

// What recognises speech here.
struct Recognizers
{
    // The models, and the commands the user set up.
    SpeechModelCatalog catalog = SpeechModelCatalog::standard();
    // Keeps PocketSphinx loaded between questions. Without one, every question loads its model anew
    // in a helper of its own.
    QPointer<SpeechRecognizerPool> pool;
    SpeechCommand::Limits commandLimits;
};

// The recognised text, trimmed, possibly empty. An empty locale identifier means "zh-CN"; a locale
// that cannot be recognised falls back to "zh-CN". A command the user set up for a locale serves it
// like a model does and comes first among equals (see SpeechModelCatalog::supportedRecognition).
// Fails with TranscribeError, SpeechCommand::CommandError or a platform error (a file that cannot
// be opened or decoded, a damaged or unreadable model). Runs on the main thread; decoding and recognition happen
// on the thread pool, in the helper processes and in the command, which the main thread only waits
// for.
// A stop requested (on the main thread) ends a command the user set up (SpeechCommand::recognize);
// PocketSphinx finishes the question in hand, which takes seconds.
QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, Recognizers recognizers,
                                std::stop_token stop = {});

// The standard models, kept warm in the program's pool (SpeechRecognizerPool::shared()); call on
// the main thread.
QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier);

// The same with the models of `catalog` instead of the standard ones.
QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, SpeechModelCatalog catalog,
                                std::stop_token stop = {});

// The standard models and the commands of settings' "speechCommands", read now, so that a change
// applies from the next question on.
QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, const Settings &settings,
                                std::stop_token stop = {});

} // namespace MacTranscriber
