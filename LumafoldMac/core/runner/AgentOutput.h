#pragma once

#include "runner/AgentError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// Pieces every adapter uses to read what its agent printed.
namespace AgentOutput {

// The error stream as text, trimmed; empty when it is blank or not UTF-8.
QString errorStreamText(const QByteArray &errorOutput);

// The objects of a JSON-lines stream, in order. Lines that are not a JSON object (a warning the
// agent printed in between, a line cut off) are passed over.
QList<QJsonObject> jsonLines(const QByteArray &output);

// A string member, none when missing, null or of another type.
std::optional<QString> string(const QJsonObject &object, QLatin1StringView key);
// A member that is an object, else an empty object.
QJsonObject object(const QJsonObject &object, QLatin1StringView key);

// The failure for a command whose output held no answer: the error stream's text when there is
// some, else "<Agent> 退出码 N".
[[noreturn]] void failFromStreams(const QByteArray &errorOutput, int exitStatus, const AgentName &agent);

} // namespace AgentOutput
