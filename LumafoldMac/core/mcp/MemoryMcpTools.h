#pragma once

#include "memory/MemoryReader.h"
#include "platform/Error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// The lumafold reader's commands as MCP tools: recent, day, range, search and stats. Each tool
// answers with the reader's lines as one text; what keeps a call from running (an argument the
// agent got wrong, no database yet, a failing database) comes back as an error result in words
// the agent can act on, so it can correct the call itself.
class MemoryMcpTools
{
public:
    // An argument that is missing, of the wrong type, or not a date or time.
    class ArgumentError : public Error
    {
    public:
        explicit ArgumentError(const QString &problem);
    };

    struct Result
    {
        QString text;
        bool isError = false;

        friend bool operator==(const Result &, const Result &) = default;
    };

    static constexpr int keywordLimit = 100;
    static constexpr qint64 minuteLimit = MemoryReader::allDays * 24 * 60;

    explicit MemoryMcpTools(std::shared_ptr<const MemoryReader> reader);

    // The tools' definitions (name, description, input schema, and from the protocol version that
    // has them, title and annotations), in a fixed order.
    QJsonArray definitions(const QString &protocolVersion) const;
    bool contains(const QString &name) const;

    // What an agent should know before it reads any result: what the data is, the line format
    // and the skill document's rules for reading transcripts.
    static QString instructions();

    // Runs the named tool (one that contains() knows) with its arguments; the query runs on a
    // worker thread. Never throws.
    QCoro::Task<Result> call(QString name, QJsonObject arguments) const;

private:
    // A checked call, ready to run anywhere: the reader's lines as one text.
    using Query = std::function<QString()>;
    Query prepare(const QString &name, const QJsonObject &arguments) const;

    std::shared_ptr<const MemoryReader> m_reader;
};
