#include "mcp/MemoryMcpTools.h"

#include "memory/MemoryTools.h"
#include "platform/BackgroundJob.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {

const QString linesNote = u"Each line is one segment of about a minute: \"YYYY-MM-DD HH:MM–HH:MM  text\" (start date "
                          "and time, an en dash, end time, two spaces, the transcript), in the local time of this "
                          "computer. An empty result means nothing matched."_s;

struct ToolText
{
    QString name;
    QString title;
    QString description;
};

const QList<ToolText> &toolTexts()
{
    static const QList<ToolText> texts{
        {u"recent"_s, u"Recent transcripts"_s,
         u"What the user said and heard in the last N minutes (default 60): the segments whose end lies within "
         "that window, oldest first. Use for \"刚才\", \"just now\", \"what did we just say\". "_s
             + linesNote},
        {u"day"_s, u"Transcripts of one day"_s,
         u"Every segment that starts on one local calendar day, oldest first. Times are local: check today's date "
         "before turning \"today\" or \"yesterday\" into a date. A day can be long; prefer `range` or `search` "
         "when the question is narrow. "_s
             + linesNote},
        {u"range"_s, u"Transcripts of a time span"_s,
         u"Segments that overlap a span of local time, oldest first; the span may cross midnight. Use for "
         "\"昨晚\", \"凌晨\", \"this afternoon\" and other parts of a day; be generous with the span. "_s
             + linesNote},
        {u"search"_s, u"Search transcripts"_s,
         u"Segments containing any of the keywords, best matches first: the more keywords a segment contains, "
         "the higher it ranks, then the newest; at most 50 lines. Covers the last 30 days unless `days` or `all` "
         "says otherwise. Give several keywords in one call, with synonyms and other wordings: transcripts come "
         "from speech recognition and contain typos. Keywords match as substrings, ASCII letters in either "
         "case. "_s
             + linesNote},
        {u"stats"_s, u"Transcript statistics"_s,
         u"How much is stored and the latest time covered, as one line \"N segments, FIRST-DATE to LAST-DATE "
         "LAST-TIME\" in local time (\"0 segments, - to -\" while nothing is stored). Use it to see whether "
         "the latest conversation has arrived yet (data comes in about 1–2 minutes after speech) and which days "
         "exist."_s},
    };
    return texts;
}

QJsonObject objectSchema(const QJsonObject &properties, const QStringList &required = {})
{
    QJsonObject schema{
        {u"type"_s, u"object"_s},
        {u"properties"_s, properties},
        {u"additionalProperties"_s, false},
    };
    if (!required.isEmpty())
        schema.insert(u"required"_s, QJsonArray::fromStringList(required));
    return schema;
}

QJsonObject inputSchema(const QString &name)
{
    if (name == u"recent"_s) {
        return objectSchema({
            {u"minutes"_s, QJsonObject{{u"type"_s, u"integer"_s},
                                       {u"minimum"_s, 0},
                                       {u"maximum"_s, double(MemoryMcpTools::minuteLimit)},
                                       {u"default"_s, double(MemoryReader::defaultMinutes)},
                                       {u"description"_s, u"How far back to look, in minutes."_s}}},
        });
    }
    if (name == u"day"_s) {
        return objectSchema({{u"date"_s, QJsonObject{{u"type"_s, u"string"_s},
                                                     {u"pattern"_s, u"^[0-9]{4}-[0-9]{2}-[0-9]{2}$"_s},
                                                     {u"description"_s, u"The local date, e.g. 2026-10-24."_s}}}},
                            {u"date"_s});
    }
    if (name == u"range"_s) {
        const QString pattern = u"^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}$"_s;
        return objectSchema(
            {
                {u"from"_s,
                 QJsonObject{{u"type"_s, u"string"_s},
                             {u"pattern"_s, pattern},
                             {u"description"_s, u"Start of the span, local time, e.g. \"2026-10-24 22:00\"."_s}}},
                {u"to"_s, QJsonObject{{u"type"_s, u"string"_s},
                                      {u"pattern"_s, pattern},
                                      {u"description"_s,
                                       u"End of the span, local time, not before from, e.g. \"2026-10-25 02:00\"."_s}}},
            },
            {u"from"_s, u"to"_s});
    }
    if (name == u"search"_s) {
        return objectSchema(
            {
                {u"keywords"_s,
                 QJsonObject{{u"type"_s, u"array"_s},
                             {u"items"_s, QJsonObject{{u"type"_s, u"string"_s}, {u"minLength"_s, 1}}},
                             {u"minItems"_s, 1},
                             {u"maxItems"_s, MemoryMcpTools::keywordLimit},
                             {u"description"_s, u"Words or phrases to look for, e.g. [\"报价\", \"价格\"]."_s}}},
                {u"days"_s, QJsonObject{{u"type"_s, u"integer"_s},
                                        {u"minimum"_s, 0},
                                        {u"maximum"_s, double(MemoryReader::allDays)},
                                        {u"default"_s, double(MemoryReader::defaultDays)},
                                        {u"description"_s, u"Search the segments that started within this many "
                                                           "days."_s}}},
                {u"all"_s, QJsonObject{{u"type"_s, u"boolean"_s},
                                       {u"default"_s, false},
                                       {u"description"_s, u"Search everything stored; takes precedence over days."_s}}},
            },
            {u"keywords"_s});
    }
    return objectSchema({});
}

// A value as the agent sent it, in JSON, short enough to quote in an error.
QString quoted(const QJsonValue &value)
{
    if (value.isArray())
        return u"一个数组"_s;
    if (value.isObject())
        return u"一个对象"_s;
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    const QString text = QString::fromUtf8(wrapped.sliced(1, wrapped.size() - 2));
    return text.size() > 80 ? text.first(80) + u"…"_s : text;
}

void checkNames(const QString &tool, const QJsonObject &arguments, const QStringList &names)
{
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!names.contains(it.key())) {
            const QString accepted = names.isEmpty() ? u"不接受参数"_s : u"只接受 "_s + names.join(u"、"_s);
            throw MemoryMcpTools::ArgumentError(u"不认识的参数 %1：%2 %3"_s.arg(it.key(), tool, accepted));
        }
    }
}

// Absent and null both leave the default: some clients send null for an argument left out.
qint64 integer(const QJsonObject &arguments, const QString &name, qint64 fallback, qint64 maximum)
{
    const QJsonValue value = arguments.value(name);
    if (value.isUndefined() || value.isNull())
        return fallback;
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number != std::floor(number) || number < 0 || number > double(maximum))
        throw MemoryMcpTools::ArgumentError(
            u"%1 要是 0 到 %2 之间的整数，收到的是 %3"_s.arg(name).arg(maximum).arg(quoted(value)));
    return qint64(number);
}

// A local date or time in its one accepted form, naming what was wrong for the agent to correct.
QString localTime(const QJsonObject &arguments, const QString &name, const QString &form, const QString &example,
                  bool (*isValid)(const QString &))
{
    const QJsonValue value = arguments.value(name);
    if (value.isUndefined())
        throw MemoryMcpTools::ArgumentError(u"缺少 %1（本地时间 %2，比如 %3）"_s.arg(name, form, example));
    if (!value.isString() || !isValid(value.toString()))
        throw MemoryMcpTools::ArgumentError(
            u"%1 要是真实存在的本地时间，写成 %2，比如 %3；收到的是 %4"_s.arg(name, form, example, quoted(value)));
    return value.toString();
}

QStringList keywords(const QJsonObject &arguments)
{
    const QJsonValue value = arguments.value(u"keywords"_s);
    if (value.isUndefined())
        throw MemoryMcpTools::ArgumentError(u"缺少 keywords（要找的词组成的数组，比如 [\"报价\", \"价格\"]）"_s);
    if (!value.isArray())
        throw MemoryMcpTools::ArgumentError(u"keywords 要是字符串数组，收到的是 %1"_s.arg(quoted(value)));
    const QJsonArray array = value.toArray();
    if (array.isEmpty() || array.size() > MemoryMcpTools::keywordLimit)
        throw MemoryMcpTools::ArgumentError(
            u"keywords 要有 1 到 %1 个词，收到了 %2 个"_s.arg(MemoryMcpTools::keywordLimit).arg(array.size()));
    QStringList result;
    for (const QJsonValue &keyword : array) {
        // An empty keyword would match every segment.
        if (!keyword.isString() || keyword.toString().isEmpty())
            throw MemoryMcpTools::ArgumentError(
                u"keywords 里的每一项都要是非空字符串，收到的有 %1"_s.arg(quoted(keyword)));
        result << keyword.toString();
    }
    return result;
}

bool flag(const QJsonObject &arguments, const QString &name)
{
    const QJsonValue value = arguments.value(name);
    if (value.isUndefined() || value.isNull())
        return false;
    if (!value.isBool())
        throw MemoryMcpTools::ArgumentError(u"%1 要是 true 或 false，收到的是 %2"_s.arg(name, quoted(value)));
    return value.toBool();
}

QString linesText(const QStringList &lines)
{
    return lines.isEmpty() ? QString() : lines.join(u'\n') + u'\n';
}

// Pieces of the skill document, which stays the one place where the reading rules are written.
QString skillDescription(const QString &skill)
{
    const QString key = u"\ndescription: "_s;
    const qsizetype start = skill.indexOf(key) + key.size();
    return skill.mid(start, skill.indexOf(u'\n', start) - start);
}

QString skillExampleLine(const QString &skill)
{
    const QString fence = u"```\n"_s;
    const qsizetype start = skill.indexOf(fence) + fence.size();
    return skill.mid(start, skill.indexOf(u'\n', start) - start);
}

QString skillReadingRules(const QString &skill)
{
    const QString heading = u"## Reading the results\n\n"_s;
    return skill.mid(skill.indexOf(heading) + heading.size());
}

} // namespace

MemoryMcpTools::ArgumentError::ArgumentError(const QString &problem)
    : Error(u"LumafoldMac.MemoryMcpTools.ArgumentError"_s, 0, u"参数不对："_s + problem)
{
}

MemoryMcpTools::MemoryMcpTools(std::shared_ptr<const MemoryReader> reader)
    : m_reader(std::move(reader))
{
}

QJsonArray MemoryMcpTools::definitions(const QString &protocolVersion) const
{
    // Versions are dates, so they compare as text. Titles came with 2025-06-18, hints with 2025-03-26.
    const bool hasTitles = protocolVersion >= u"2025-06-18"_s;
    const bool hasAnnotations = protocolVersion >= u"2025-03-26"_s;

    QJsonArray tools;
    for (const ToolText &tool : toolTexts()) {
        QJsonObject definition{
            {u"name"_s, tool.name},
            {u"description"_s, tool.description},
            {u"inputSchema"_s, inputSchema(tool.name)},
        };
        if (hasTitles)
            definition.insert(u"title"_s, tool.title);
        if (hasAnnotations) {
            definition.insert(u"annotations"_s, QJsonObject{
                                                    {u"readOnlyHint"_s, true},
                                                    {u"destructiveHint"_s, false},
                                                    {u"idempotentHint"_s, true},
                                                    {u"openWorldHint"_s, false},
                                                });
        }
        tools.append(definition);
    }
    return tools;
}

bool MemoryMcpTools::contains(const QString &name) const
{
    return std::any_of(toolTexts().begin(), toolTexts().end(), [&](const ToolText &tool) { return tool.name == name; });
}

QString MemoryMcpTools::instructions()
{
    const QString skill = MemoryTools::skillDocument();
    return skillDescription(skill)
         + u"\n\nThe tools of this server read these transcripts. Each line of a result is one segment (about a "
           "minute): the local start date and time, an en dash, the local end time, two spaces and the text, for "
           "example:\n"_s
         + skillExampleLine(skill) + u"\n\nReading the results:\n"_s + skillReadingRules(skill);
}

MemoryMcpTools::Query MemoryMcpTools::prepare(const QString &name, const QJsonObject &arguments) const
{
    const std::shared_ptr<const MemoryReader> reader = m_reader;
    if (name == u"recent"_s) {
        checkNames(name, arguments, {u"minutes"_s});
        const qint64 minutes = integer(arguments, u"minutes"_s, MemoryReader::defaultMinutes, minuteLimit);
        return [reader, minutes] { return linesText(reader->recent(minutes)); };
    }
    if (name == u"day"_s) {
        checkNames(name, arguments, {u"date"_s});
        const QString date = localTime(arguments, u"date"_s, u"YYYY-MM-DD"_s, u"2026-10-24"_s, &MemoryReader::isDate);
        return [reader, date] { return linesText(reader->day(date)); };
    }
    if (name == u"range"_s) {
        const QString minuteForm = u"YYYY-MM-DD HH:MM"_s;
        checkNames(name, arguments, {u"from"_s, u"to"_s});
        const QString from = localTime(arguments, u"from"_s, minuteForm, u"2026-10-24 22:00"_s,
                                       &MemoryReader::isMinute);
        const QString to = localTime(arguments, u"to"_s, minuteForm, u"2026-10-25 02:00"_s, &MemoryReader::isMinute);
        // The fixed form orders like the times it names. A reversed span is a slip worth naming:
        // the reader would quietly find nothing.
        if (from > to)
            throw ArgumentError(u"from（%1）晚于 to（%2）；跨过午夜的时间段，to 要写第二天的日期"_s.arg(from, to));
        return [reader, from, to] { return linesText(reader->range(from, to)); };
    }
    if (name == u"search"_s) {
        checkNames(name, arguments, {u"keywords"_s, u"days"_s, u"all"_s});
        const QStringList words = keywords(arguments);
        const qint64 days = integer(arguments, u"days"_s, MemoryReader::defaultDays, MemoryReader::allDays);
        const qint64 window = flag(arguments, u"all"_s) ? MemoryReader::allDays : days;
        return [reader, words, window] { return linesText(reader->search(words, window)); };
    }
    checkNames(name, arguments, {});
    return [reader] { return reader->stats() + u'\n'; };
}

QCoro::Task<MemoryMcpTools::Result> MemoryMcpTools::call(QString name, QJsonObject arguments) const
{
    try {
        const Query query = prepare(name, arguments);
        BackgroundJob job(query);
        // Awaited in a statement of its own: GCC 12 mishandles a co_await inside a braced initializer.
        QString text = co_await job;
        co_return Result{std::move(text), false};
    } catch (const std::exception &error) {
        co_return Result{describeError(error), true};
    }
}
