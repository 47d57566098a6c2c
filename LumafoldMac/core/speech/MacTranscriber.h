#pragma once

#include "platform/Error.h"
#include "speech/SpeechModelCatalog.h"

#include <QString>

#include <qcoro/qcorotask.h>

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

// The recognised text, trimmed, possibly empty. An empty locale identifier means "zh-CN"; a locale
// that cannot be recognised falls back to "zh-CN". Fails with TranscribeError or a platform error
// (a file that cannot be opened or decoded, a damaged model). Decoding and recognition run on the
// thread pool; the caller's thread only waits for them.
QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier);

// The same with the models of `catalog` instead of the standard ones.
QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, SpeechModelCatalog catalog);

} // namespace MacTranscriber
