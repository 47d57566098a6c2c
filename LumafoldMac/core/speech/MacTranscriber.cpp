#include "speech/MacTranscriber.h"

#include "platform/BackgroundJob.h"
#include "speech/AudioDecoder.h"
#include "speech/SpeechRecognizer.h"

using namespace Qt::StringLiterals;

namespace MacTranscriber {

namespace {

SpeechModel chooseModel(const QString &localeIdentifier, const SpeechModelCatalog &catalog)
{
    const QString fallback = QString::fromUtf16(fallbackLocaleIdentifier);
    const QString requested = localeIdentifier.isEmpty() ? fallback : localeIdentifier;
    if (const auto locale = SpeechLocale::fromIdentifier(requested)) {
        if (auto model = catalog.supportedModel(*locale))
            return *model;
    }
    if (auto model = catalog.supportedModel(*SpeechLocale::fromIdentifier(fallback)))
        return *model;
    // A model folder this user may not look into could hold the language asked for.
    if (!catalog.canReadUserModels())
        throw TranscribeError::notAllowed();
    throw TranscribeError::unavailable();
}

QString recognizeFile(const QString &audioFilePath, const QString &localeIdentifier, const SpeechModelCatalog &catalog)
{
    const SpeechModel model = chooseModel(localeIdentifier, catalog);
    const std::vector<qint16> samples = AudioDecoder::decodeMono(audioFilePath, SpeechRecognizer::sampleRate(model));
    return SpeechRecognizer::recognize(model, samples).trimmed();
}

// The lambda is made outside the coroutine: GCC 12 releases a coroutine parameter twice when a lambda
// written inside a co_await expression moves it into its capture.
BackgroundJob<QString> startTranscription(QString audioFilePath, QString localeIdentifier, SpeechModelCatalog catalog)
{
    return BackgroundJob(
        [audioFilePath = std::move(audioFilePath), localeIdentifier = std::move(localeIdentifier),
         catalog = std::move(catalog)] { return recognizeFile(audioFilePath, localeIdentifier, catalog); });
}

} // namespace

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

QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier)
{
    return transcribe(std::move(audioFilePath), std::move(localeIdentifier), SpeechModelCatalog::standard());
}

QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, SpeechModelCatalog catalog)
{
    auto job = startTranscription(audioFilePath, localeIdentifier, catalog);
    co_return co_await job;
}

} // namespace MacTranscriber
