#pragma once

#include "speech/SpeechCommand.h"
#include "speech/SpeechLocale.h"
#include "speech/SpeechModel.h"

#include <QList>
#include <QString>

#include <optional>
#include <variant>

// One way to recognise a locale: a command the user set up, or an installed model.
using SpeechRecognition = std::variant<SpeechCommand, SpeechModel>;

// The speech models installed on this computer: folders the user adds, one per locale and named
// after it (~/Library/Application Support/Lumafold/Speech/zh-CN/), and models of the system
// (Debian's US English one); and beside them the recogniser commands the user set up per locale.
// A locale can be recognised when a command or a model serves it.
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

    // The recogniser commands, none at first.
    const QList<SpeechCommand> &commands() const { return m_commands; }
    void setCommands(QList<SpeechCommand> commands) { m_commands = std::move(commands); }

    // The installed model that serves `locale` best: the same locale first, then the same language;
    // a user folder before a system model that fits as well. Nothing when no model of the language
    // is installed. Blocking (it reads folders). Throws TranscribeError::notAllowed when the chosen
    // model cannot be read by this user, PlatformError when its folder lacks a part.
    std::optional<SpeechModel> supportedModel(const SpeechLocale &locale) const;

    // What serves `locale` best, commands included: the same locale first, then the same language;
    // among those that fit as well, a command before a user folder before a system model. Fails
    // like supportedModel when a model is chosen.
    std::optional<SpeechRecognition> supportedRecognition(const SpeechLocale &locale) const;

    // Every command and model, for a listing: sorted by locale, and within a locale in the order
    // of precedence.
    struct Entry
    {
        enum class Kind { Command, UserModel, SystemModel };
        QString locale; // normalised: "zh-CN"
        Kind kind;
        QString detail; // the command line, or the model's folder
        bool isUsed;    // false when another entry serves the same locale first

        friend bool operator==(const Entry &, const Entry &) = default;
    };
    // Blocking (it lists the user's folder).
    QList<Entry> entries() const;

    // False when the user's model folder exists but cannot be looked into, so the models in it
    // cannot be used.
    bool canReadUserModels() const;

private:
    struct Candidate;
    QList<Candidate> candidates(bool withCommands) const;
    std::optional<SpeechRecognition> best(const SpeechLocale &locale, bool withCommands) const;
    SpeechModel userModel(const SpeechLocale &locale, const QString &folder) const;
    static void requireReadable(const SpeechModel &model);

    QString m_userModelsFolder;
    QList<SpeechModel> m_systemModels;
    QList<SpeechCommand> m_commands;
};
