#pragma once

#include <QString>
#include <QStringList>

// Audio files and model folders for the speech tests, made at test time with flite and the ffmpeg
// command, so that no recording is stored in the repository.
namespace SpeechFixtures {

// Debian's US English model; the tiny models below borrow its acoustic model.
QString systemAcousticModel();

// True when flite and ffmpeg can be run; tests of real speech skip without them.
bool haveTools();

// Runs a program to its end; the test fails with its output when it fails.
bool run(const QString &program, const QStringList &arguments);

// Speaks `text` with a flite voice ("rms", "awb") into `folder`/`name`.wav, 16 kHz mono.
QString speak(const QString &folder, const QString &name, const QString &text,
              const QString &voice = QStringLiteral("rms"));

// Encodes `input` with ffmpeg into `output`, passing `options` before the output name.
QString encode(const QString &input, const QString &output, const QStringList &options);

// `seconds` of digital silence in `output`, in whatever format its suffix names.
QString silence(const QString &output, double seconds);

// `seconds` of a 440 Hz tone as a 16-bit PCM WAV file at `sampleRate` with `channels` channels,
// written directly: no tools needed.
QString tone(const QString &output, double seconds, int sampleRate = 44100, int channels = 2);

// A file of `size` random bytes.
QString randomBytes(const QString &output, int size);

// A script with `body` at `path`, readable and writable by the user, and executable unless asked
// otherwise.
QString script(const QString &path, const QByteArray &body, bool executable = true);

// A complete model folder with the user layout (acoustic/, model.dict, model.lm) whose vocabulary is
// a handful of Chinese words pronounced with English phones: English speech comes back as Chinese
// text, which shows that this model, and no English one, did the work. "what is the weather
// tomorrow" gives "什么是这个天气明天".
void writeTinyChineseModel(const QString &folder);

// A model folder that only looks complete (empty files), for tests that choose models without
// loading them.
void writeModelShell(const QString &folder);

// Share of the words of `expected` that occur in `actual`, ignoring case and punctuation.
double wordsFound(const QString &expected, const QString &actual);

} // namespace SpeechFixtures
