#pragma once

#include "speech/SpeechLocale.h"
#include "speech/SpeechModel.h"

#include <QList>
#include <QString>

#include <optional>

// The speech models installed on this computer: folders the user adds, one per locale and named
// after it (~/Library/Application Support/Lumafold/Speech/zh-CN/), and models of the system
// (Debian's US English one). A locale can be recognised when a model for it is installed.
//
// A user model folder holds:
//   acoustic/          the acoustic model (mdef, means, variances, ...); any one subfolder with an
//                      mdef file will do when there is no folder of that name
//   <name>.dict        the pronunciation dictionary (.dic is accepted too)
//   <name>.lm.bin      the language model (.lm or .dmp are accepted too)
class SpeechModelCatalog
{
public:
    SpeechModelCatalog(QString userModelsFolder, QList<SpeechModel> systemModels);

    // The user's folder under the home folder and the models the system ships.
    static SpeechModelCatalog standard();
    static QString standardUserModelsFolder();
    static QList<SpeechModel> standardSystemModels();

    const QString &userModelsFolder() const { return m_userModelsFolder; }

    // The installed model that serves `locale` best: the same locale first, then the same language;
    // a user folder before a system model that fits as well. Nothing when no model of the language
    // is installed. Blocking (it reads folders). Throws TranscribeError::notAllowed when the chosen
    // model cannot be read by this user, PlatformError when its folder lacks a part.
    std::optional<SpeechModel> supportedModel(const SpeechLocale &locale) const;

    // False when the user's model folder exists but cannot be looked into, so the models in it
    // cannot be used.
    bool canReadUserModels() const;

private:
    SpeechModel userModel(const SpeechLocale &locale, const QString &folder) const;
    static void requireReadable(const SpeechModel &model);

    QString m_userModelsFolder;
    QList<SpeechModel> m_systemModels;
};
