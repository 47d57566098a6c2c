#pragma once

#include <QString>

#include <QtGlobal>

#include <vector>

// Reads a recorded audio file of any container and codec FFmpeg knows (AAC in .m4a, CAF, WAV, ...)
// and hands back its first audio stream as mono signed 16-bit samples at the rate a recogniser wants.
namespace AudioDecoder {

// Blocking; run it off the main thread. A file without samples gives an empty vector. Fails with a
// PlatformError (domain "FFmpeg") when the file cannot be opened, holds no audio or cannot be decoded.
std::vector<qint16> decodeMono(const QString &audioFilePath, int sampleRate);

} // namespace AudioDecoder
