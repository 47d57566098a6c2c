#pragma once

#include "speech/SpeechModel.h"

#include <QString>

#include <QtGlobal>

#include <span>

// Recognises speech with PocketSphinx. Each recognition runs in a child process forked for it:
// PocketSphinx ends the process (exit) or crashes on some damaged model files, and a model the
// user dropped into a folder must not take the program down with it. The samples reach the child
// through the copy of memory it is forked with; only the text comes back, through a pipe.
namespace SpeechRecognizer {

// The rate, in hertz, of the mono 16-bit samples the model expects: its feat.params may name one,
// otherwise PocketSphinx's 16 kHz.
int sampleRate(const SpeechModel &model);

// The final text of one utterance, untrimmed; empty when nothing was recognised. Words of scripts
// written without spaces (Chinese, Japanese) are joined without one. Blocking: loading a
// large-vocabulary model alone takes about half a second. Fails with a PlatformError (domain
// "PocketSphinx") carrying PocketSphinx's reason when the model cannot be loaded or used.
QString recognize(const SpeechModel &model, std::span<const qint16> samples);

} // namespace SpeechRecognizer
