#include "speech/SpeechModelCatalog.h"

#include "platform/Error.h"
#include "platform/Paths.h"
#include "speech/MacTranscriber.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <tuple>

using namespace Qt::StringLiterals;

namespace {

const QString modelErrorDomain = u"LumafoldMac.SpeechModel"_s;
enum ModelErrorCode { MissingPart = 1, AmbiguousPart = 2 };

const QString acousticPart = u"声学模型文件夹（acoustic）"_s;
const QString dictionaryPart = u"发音词典（.dict）"_s;
const QString languageModelPart = u"语言模型（.lm.bin）"_s;

PlatformError missingPart(const QString &folder, const QString &part)
{
    return PlatformError(modelErrorDomain, MissingPart,
                         u"语音模型“%1”不完整：缺少%2"_s.arg(QDir::toNativeSeparators(folder), part));
}

PlatformError ambiguousPart(const QString &folder, const QString &part)
{
    return PlatformError(modelErrorDomain, AmbiguousPart,
                         u"语音模型“%1”里有多个%2，只能留一个"_s.arg(QDir::toNativeSeparators(folder), part));
}

bool canListFolder(const QFileInfo &folder)
{
    return folder.isReadable() && folder.isExecutable();
}

// The one file in `folder` whose name fits `patterns`.
QString onePart(const QDir &folder, const QStringList &patterns, const QString &part)
{
    const QFileInfoList matches = folder.entryInfoList(patterns, QDir::Files, QDir::Name);
    if (matches.isEmpty())
        throw missingPart(folder.path(), part);
    if (matches.size() > 1)
        throw ambiguousPart(folder.path(), part);
    return matches.first().absoluteFilePath();
}

} // namespace

SpeechModelCatalog::SpeechModelCatalog(QString userModelsFolder, QList<SpeechModel> systemModels)
    : m_userModelsFolder(std::move(userModelsFolder))
    , m_systemModels(std::move(systemModels))
{
}

SpeechModelCatalog SpeechModelCatalog::standard()
{
    return SpeechModelCatalog(standardUserModelsFolder(), standardSystemModels());
}

QString SpeechModelCatalog::standardUserModelsFolder()
{
    return Paths::applicationSupport() + u"/Speech"_s;
}

QList<SpeechModel> SpeechModelCatalog::standardSystemModels()
{
    // Debian's pocketsphinx-en-us.
    const QString folder = u"/usr/share/pocketsphinx/model/en-us"_s;
    return {SpeechModel{*SpeechLocale::fromIdentifier(u"en-US"_s), folder, folder + u"/en-us"_s,
                        folder + u"/cmudict-en-us.dict"_s, folder + u"/en-us.lm.bin"_s}};
}

bool SpeechModelCatalog::canReadUserModels() const
{
    const QFileInfo folder(m_userModelsFolder);
    return !folder.exists() || canListFolder(folder);
}

// One command or installed model that could serve a request.
struct SpeechModelCatalog::Candidate
{
    SpeechLocale locale;
    Entry::Kind kind = Entry::Kind::SystemModel;
    // The command line, or the model's folder.
    QString detail;
    // Into the commands or the system models.
    qsizetype index = -1;

    // Before a user folder, before a system model.
    int precedence() const
    {
        switch (kind) {
        case Entry::Kind::Command:
            return 2;
        case Entry::Kind::UserModel:
            return 1;
        case Entry::Kind::SystemModel:
            break;
        }
        return 0;
    }

    // Higher is better: closer locale, then precedence, then one made for the whole language, then
    // the name, so that the choice never depends on the order folders are listed in.
    bool servesBetter(const Candidate &other, const SpeechLocale &requested) const
    {
        return std::tuple(locale.closeness(requested), precedence(), locale.region().isEmpty(), other.detail)
             > std::tuple(other.locale.closeness(requested), other.precedence(), other.locale.region().isEmpty(),
                          detail);
    }
};

QList<SpeechModelCatalog::Candidate> SpeechModelCatalog::candidates(bool withCommands) const
{
    QList<Candidate> found;
    if (withCommands) {
        for (qsizetype index = 0; index < m_commands.size(); ++index)
            found.append({m_commands[index].locale(), Entry::Kind::Command, m_commands[index].commandLine(), index});
    }
    const QFileInfoList userFolders = QDir(m_userModelsFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &folder : userFolders) {
        if (const auto folderLocale = SpeechLocale::fromIdentifier(folder.fileName()))
            found.append({*folderLocale, Entry::Kind::UserModel, folder.absoluteFilePath()});
    }
    for (qsizetype index = 0; index < m_systemModels.size(); ++index) {
        const SpeechModel &model = m_systemModels[index];
        if (QFileInfo::exists(model.folder))
            found.append({model.locale, Entry::Kind::SystemModel, model.folder, index});
    }
    return found;
}

std::optional<SpeechRecognition> SpeechModelCatalog::best(const SpeechLocale &locale, bool withCommands) const
{
    std::optional<Candidate> chosen;
    for (const Candidate &candidate : candidates(withCommands)) {
        if (candidate.locale.closeness(locale) >= 0 && (!chosen || candidate.servesBetter(*chosen, locale)))
            chosen = candidate;
    }
    if (!chosen)
        return std::nullopt;

    switch (chosen->kind) {
    case Entry::Kind::Command:
        return m_commands[chosen->index];
    case Entry::Kind::UserModel: {
        SpeechModel model = userModel(chosen->locale, chosen->detail);
        requireReadable(model);
        return model;
    }
    case Entry::Kind::SystemModel:
        break;
    }
    const SpeechModel &model = m_systemModels[chosen->index];
    requireReadable(model);
    return model;
}

std::optional<SpeechModel> SpeechModelCatalog::supportedModel(const SpeechLocale &locale) const
{
    if (auto recognition = best(locale, false))
        return std::get<SpeechModel>(std::move(*recognition));
    return std::nullopt;
}

std::optional<SpeechRecognition> SpeechModelCatalog::supportedRecognition(const SpeechLocale &locale) const
{
    return best(locale, true);
}

QList<SpeechModelCatalog::Entry> SpeechModelCatalog::entries() const
{
    const QList<Candidate> all = candidates(true);
    QList<std::pair<Candidate, Entry>> listed;
    for (const Candidate &candidate : all) {
        const bool isUsed = std::none_of(all.cbegin(), all.cend(), [&](const Candidate &other) {
            return other.servesBetter(candidate, candidate.locale);
        });
        listed.append({candidate, Entry{candidate.locale.identifier(), candidate.kind, candidate.detail, isUsed}});
    }
    std::sort(listed.begin(), listed.end(), [](const auto &first, const auto &second) {
        return std::tuple(first.second.locale, -first.first.precedence(), first.second.detail)
             < std::tuple(second.second.locale, -second.first.precedence(), second.second.detail);
    });
    QList<Entry> result;
    for (const auto &[candidate, entry] : listed)
        result.append(entry);
    return result;
}

SpeechModel SpeechModelCatalog::userModel(const SpeechLocale &locale, const QString &folderPath) const
{
    const QFileInfo folderInfo(folderPath);
    if (!canListFolder(folderInfo))
        throw MacTranscriber::TranscribeError::notAllowed();
    const QDir folder(folderPath);

    QString acoustic;
    if (QFileInfo(folder.filePath(u"acoustic"_s)).isDir()) {
        acoustic = folder.absoluteFilePath(u"acoustic"_s);
    } else {
        const QFileInfoList subfolders = folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &subfolder : subfolders) {
            if (!QFileInfo::exists(subfolder.absoluteFilePath() + u"/mdef"_s))
                continue;
            if (!acoustic.isEmpty())
                throw ambiguousPart(folderPath, acousticPart);
            acoustic = subfolder.absoluteFilePath();
        }
        if (acoustic.isEmpty())
            throw missingPart(folderPath, acousticPart);
    }

    return SpeechModel{locale, folderInfo.absoluteFilePath(), acoustic,
                       onePart(folder, {u"*.dict"_s, u"*.dic"_s}, dictionaryPart),
                       onePart(folder, {u"*.lm.bin"_s, u"*.lm"_s, u"*.dmp"_s}, languageModelPart)};
}

void SpeechModelCatalog::requireReadable(const SpeechModel &model)
{
    const QFileInfo acoustic(model.acousticModel);
    if (!acoustic.isDir())
        throw missingPart(model.folder, acousticPart);
    if (!canListFolder(acoustic))
        throw MacTranscriber::TranscribeError::notAllowed();
    if (!QFileInfo::exists(model.acousticModel + u"/mdef"_s))
        throw missingPart(model.folder, acousticPart);
    for (const QFileInfo &file : QDir(model.acousticModel).entryInfoList(QDir::Files)) {
        if (!file.isReadable())
            throw MacTranscriber::TranscribeError::notAllowed();
    }

    for (const auto &[path, part] :
         {std::pair(model.dictionary, dictionaryPart), std::pair(model.languageModel, languageModelPart)}) {
        const QFileInfo file(path);
        if (!file.isFile())
            throw missingPart(model.folder, part);
        if (!file.isReadable())
            throw MacTranscriber::TranscribeError::notAllowed();
    }
}
