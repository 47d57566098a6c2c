#include "speech/SpeechSetup.h"

#include "settings/Settings.h"

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Keys written by hand ("zh_CN") and by this program ("zh-CN") name the same locale.
void removeLocale(QMap<QString, QString> &commands, const SpeechLocale &locale)
{
    commands.removeIf([&](const auto &entry) { return SpeechLocale::fromIdentifier(entry.key()) == locale; });
}

} // namespace

SpeechSetup::SetupError::SetupError(const QString &description)
    : Error(u"LumafoldMac.SpeechSetup.SetupError"_s, 1, description)
{
}

SpeechSetup::SpeechSetup(Settings &settings, SpeechModelCatalog catalog)
    : m_settings(settings)
    , m_catalog(std::move(catalog))
{
}

SpeechLocale SpeechSetup::parseLocale(const QString &locale) const
{
    const auto parsed = SpeechLocale::fromIdentifier(locale);
    if (!parsed)
        throw SetupError(u"“%1”不是语言代码（例如 zh-CN、en-US）"_s.arg(locale));
    return *parsed;
}

SpeechCommand SpeechSetup::use(const QString &locale, const QString &commandLine)
{
    const SpeechLocale parsed = parseLocale(locale);
    QStringList words;
    try {
        words = SpeechCommand::splitCommandLine(commandLine);
    } catch (const SpeechCommand::CommandError &error) {
        throw SetupError(error.localizedDescription());
    }
    const bool namesAudio = std::any_of(words.cbegin(), words.cend(),
                                        [](const QString &word) { return word.contains(u"{wav}"_s); });
    if (!namesAudio)
        throw SetupError(u"命令里没有 {wav}：识别程序拿不到录音"_s);

    QMap<QString, QString> commands = m_settings.speechCommands();
    removeLocale(commands, parsed);
    commands.insert(parsed.identifier(), commandLine);
    m_settings.setSpeechCommands(commands);
    return SpeechCommand(parsed, commandLine);
}

SpeechCommand SpeechSetup::remove(const QString &locale)
{
    const SpeechLocale parsed = parseLocale(locale);
    QMap<QString, QString> commands = m_settings.speechCommands();
    std::optional<QString> removed;
    for (auto entry = commands.cbegin(); entry != commands.cend(); ++entry) {
        if (SpeechLocale::fromIdentifier(entry.key()) == parsed)
            removed = entry.value();
    }
    if (!removed)
        throw SetupError(u"%1 没有设置识别命令"_s.arg(parsed.identifier()));
    removeLocale(commands, parsed);
    m_settings.setSpeechCommands(commands);
    return SpeechCommand(parsed, *removed);
}

QList<SpeechModelCatalog::Entry> SpeechSetup::list() const
{
    SpeechModelCatalog catalog = m_catalog;
    catalog.setCommands(SpeechCommand::fromMap(m_settings.speechCommands()));
    return catalog.entries();
}
