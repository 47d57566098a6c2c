#include "speech/MacTranscriber.h"

using namespace Qt::StringLiterals;

// Placeholder until recognition is built.
namespace MacTranscriber {

TranscribeError::TranscribeError(Kind kind, QString description)
    : Error(u"LumafoldMac.MacTranscriber.TranscribeError"_s, static_cast<qint64>(kind), std::move(description))
    , m_kind(kind)
{
}

TranscribeError TranscribeError::unavailable()
{
    return TranscribeError(Kind::Unavailable, u"这台 Mac 不能识别这种语言"_s);
}

TranscribeError TranscribeError::notAllowed()
{
    return TranscribeError(Kind::NotAllowed,
                           u"没有语音识别权限，请在「系统设置 › 隐私与安全性 › 语音识别」里允许岚屿 Mac 助手"_s);
}

QCoro::Task<QString> transcribe(QString, QString)
{
    throw TranscribeError::unavailable();
    co_return QString();
}

} // namespace MacTranscriber
