#include "speech/MacTranscriber.h"

#include "platform/BackgroundJob.h"
#include "settings/Settings.h"
#include "speech/AudioDecoder.h"
#include "speech/SpeechRecognizer.h"

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace MacTranscriber {

namespace {

// What recognises a question, and as which locale: the one asked for, or the fallback.
struct Choice
{
    SpeechRecognition recognition;
    SpeechLocale locale;
    // For a model kept warm: what tells whether its files changed since it was loaded.
    QByteArray stamp;
};

Choice choose(const QString &localeIdentifier, const SpeechModelCatalog &catalog, bool withStamp)
{
    const QString fallback = QString::fromUtf16(fallbackLocaleIdentifier);
    const QString requested = localeIdentifier.isEmpty() ? fallback : localeIdentifier;
    std::optional<Choice> chosen;
    for (const QString &identifier : {requested, fallback}) {
        const auto locale = SpeechLocale::fromIdentifier(identifier);
        if (!locale)
            continue;
        if (auto recognition = catalog.supportedRecognition(*locale)) {
            chosen.emplace(Choice{std::move(*recognition), *locale, {}});
            break;
        }
    }
    if (!chosen) {
        // A model folder this user may not look into could hold the language asked for.
        if (!catalog.canReadUserModels())
            throw SpeechModelCatalog::unreadable(catalog.userModelsFolder());
        throw TranscribeError::unavailable();
    }
    if (const auto *model = std::get_if<SpeechModel>(&chosen->recognition); model && withStamp)
        chosen->stamp = SpeechRecognizerPool::modelStamp(*model);
    return std::move(*chosen);
}

QString recognizeFile(const QString &audioFilePath, const SpeechModel &model, SpeechRecognizer *warm)
{
    const int rate = SpeechRecognizer::sampleRate(model);
    const std::vector<qint16> samples = AudioDecoder::decodeMono(audioFilePath, rate);
    const QString text = warm ? warm->recognize(samples, rate) : SpeechRecognizer::recognize(model, samples);
    return text.trimmed();
}

// The jobs are made outside the coroutine: GCC 12 releases a coroutine parameter twice when a
// lambda written inside a co_await expression moves it into its capture.

BackgroundJob<Choice> startChoosing(QString localeIdentifier, SpeechModelCatalog catalog, bool withStamp)
{
    return BackgroundJob([localeIdentifier = std::move(localeIdentifier), catalog = std::move(catalog), withStamp] {
        return choose(localeIdentifier, catalog, withStamp);
    });
}

// `warm` may be empty: a helper is then started for this question alone.
BackgroundJob<QString> startRecognition(QString audioFilePath, SpeechModel model,
                                        std::shared_ptr<SpeechRecognizer> warm)
{
    return BackgroundJob([audioFilePath = std::move(audioFilePath), model = std::move(model), warm = std::move(warm)] {
        return recognizeFile(audioFilePath, model, warm.get());
    });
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

QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, Recognizers recognizers,
                                std::stop_token stop)
{
    auto choosing = startChoosing(localeIdentifier, recognizers.catalog, recognizers.pool != nullptr);
    Choice choice = co_await choosing;

    if (auto *command = std::get_if<SpeechCommand>(&choice.recognition))
        co_return co_await SpeechCommand::recognize(*command, audioFilePath, choice.locale, recognizers.commandLimits,
                                                    std::move(stop));

    const SpeechModel &model = std::get<SpeechModel>(choice.recognition);
    if (!recognizers.pool) {
        auto recognition = startRecognition(audioFilePath, model, nullptr);
        co_return co_await recognition;
    }
    // Lent on this thread, which starts a helper when none is warm; handed back when this ends.
    const SpeechRecognizerPool::Lease lease = recognizers.pool->lend(model, choice.stamp);
    auto recognition = startRecognition(audioFilePath, model, lease.recognizer());
    co_return co_await recognition;
}

QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier)
{
    return transcribe(std::move(audioFilePath), std::move(localeIdentifier), SpeechModelCatalog::standard());
}

QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, SpeechModelCatalog catalog,
                                std::stop_token stop)
{
    return transcribe(std::move(audioFilePath), std::move(localeIdentifier),
                      Recognizers{std::move(catalog), &SpeechRecognizerPool::shared(), {}}, std::move(stop));
}

QCoro::Task<QString> transcribe(QString audioFilePath, QString localeIdentifier, const Settings &settings,
                                std::stop_token stop)
{
    SpeechModelCatalog catalog = SpeechModelCatalog::standard();
    catalog.setCommands(SpeechCommand::fromMap(settings.speechCommands()));
    return transcribe(std::move(audioFilePath), std::move(localeIdentifier), std::move(catalog), std::move(stop));
}

} // namespace MacTranscriber
