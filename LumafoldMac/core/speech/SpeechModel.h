#pragma once

#include "speech/SpeechLocale.h"

#include <QString>

// One installed PocketSphinx model: the files a recogniser for one locale is made from.
struct SpeechModel
{
    SpeechLocale locale;
    QString folder;        // where the model lives; also what tells two models apart
    QString acousticModel; // folder with mdef, means, variances, ...
    QString dictionary;    // pronunciation dictionary (.dict or .dic)
    QString languageModel; // n-gram model (.lm.bin, .lm or .dmp)

    friend bool operator==(const SpeechModel &, const SpeechModel &) = default;
};
