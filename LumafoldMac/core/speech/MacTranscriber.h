#pragma once

#include "platform/Error.h"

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

// The recognised text, trimmed, possibly empty. An empty locale identifier means "zh-CN"; a locale
// that cannot be recognised falls back to "zh-CN". Fails with TranscribeError or a platform error.
QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier);

} // namespace MacTranscriber
