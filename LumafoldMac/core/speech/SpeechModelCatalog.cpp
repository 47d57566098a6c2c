#include "speech/SpeechModelCatalog.h"

#include "platform/Error.h"
#include "platform/Paths.h"
#include "speech/MacTranscriber.h"

#include <QDir>
#include <QFileInfo>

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

// One installed model that could serve a request, with what decides between several.
struct Candidate
{
    int closeness = -1;
    bool isUserModel = false;
    bool hasRegion = false;
    QString folder;
    qsizetype systemIndex = -1;

    // Higher is better: closer locale, then a user folder, then a model for the whole language,
    // then the name, so that the choice never depends on the order folders are listed in.
    bool betterThan(const Candidate &other) const
    {
        return std::tuple(closeness, isUserModel, !hasRegion, other.folder)
             > std::tuple(other.closeness, other.isUserModel, !other.hasRegion, folder);
    }
};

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

std::optional<SpeechModel> SpeechModelCatalog::supportedModel(const SpeechLocale &locale) const
{
    std::optional<Candidate> best;
    const auto consider = [&](const Candidate &candidate) {
        if (candidate.closeness >= 0 && (!best || candidate.betterThan(*best)))
            best = candidate;
    };

    const QFileInfoList userFolders = QDir(m_userModelsFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &folder : userFolders) {
        if (const auto folderLocale = SpeechLocale::fromIdentifier(folder.fileName())) {
            consider(Candidate{folderLocale->closeness(locale), true, !folderLocale->region().isEmpty(),
                               folder.absoluteFilePath()});
        }
    }
    for (qsizetype index = 0; index < m_systemModels.size(); ++index) {
        const SpeechModel &model = m_systemModels[index];
        if (QFileInfo::exists(model.folder)) {
            consider(Candidate{model.locale.closeness(locale), false, !model.locale.region().isEmpty(), model.folder,
                               index});
        }
    }
    if (!best)
        return std::nullopt;

    SpeechModel model = best->isUserModel
                          ? userModel(*SpeechLocale::fromIdentifier(QFileInfo(best->folder).fileName()), best->folder)
                          : m_systemModels[best->systemIndex];
    requireReadable(model);
    return model;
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
