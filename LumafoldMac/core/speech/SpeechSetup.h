#pragma once

#include "platform/Error.h"
#include "speech/SpeechCommand.h"
#include "speech/SpeechModelCatalog.h"

#include <QList>
#include <QString>

class Settings;

// What `lumafold-mac speech` changes and shows: the recogniser commands kept in Settings, and
// every command and model with the locale it serves. Needs no agent, so it works on the running
// copy's settings (through its socket) and on the stored ones alike; a running copy reads the
// commands for every question, so a change applies from the next one on.
class SpeechSetup
{
public:
    // A change the user asked for that cannot be made, in words for the user.
    class SetupError : public Error
    {
    public:
        explicit SetupError(const QString &description);
    };

    // `catalog`: the models to list beside the commands (its own commands are not used).
    explicit SpeechSetup(Settings &settings, SpeechModelCatalog catalog = SpeechModelCatalog::standard());

    // Sets the command for a locale, kept under the locale's normal spelling ("zh_cn" as "zh-CN"),
    // in place of any it had. Throws SetupError for a locale that is not one or a command line that
    // cannot be split or never names {wav}; Settings::WriteError when it could not be saved.
    SpeechCommand use(const QString &locale, const QString &commandLine);
    // Removes the locale's command and returns it; throws SetupError when it has none,
    // Settings::WriteError when the change could not be saved.
    SpeechCommand remove(const QString &locale);
    // The commands and the models, as SpeechModelCatalog::entries lists them. Blocking (it lists
    // the user's model folder).
    QList<SpeechModelCatalog::Entry> list() const;

private:
    SpeechLocale parseLocale(const QString &locale) const;

    Settings &m_settings;
    SpeechModelCatalog m_catalog;
};
