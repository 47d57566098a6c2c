#include "CloudTool.h"

#include "ToolArguments.h"
#include "ToolTime.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace {

const QString memoryCommand = u"memory"_s;
// Records per atomic save when importing: large enough to be quick, small enough that one
// call never holds the write lock for long.
constexpr qsizetype importBatchSize = 200;

struct SegmentInput
{
    QString segmentID;
    QDateTime start;
    std::optional<QDateTime> end;
    QString text;
    QDateTime updatedAt;
};

// Record names are free; the segment's identifier plus a fresh suffix keeps dumps readable and
// lets the same segment be sent twice, as the phone does after an edit.
QString freshRecordName(const QString &prefix, const QString &segmentID)
{
    return u"%1-%2-%3"_s.arg(prefix, segmentID)
        .arg(QRandomGenerator::global()->generate64() & 0xffffffffffffULL, 12, 16, QChar(u'0'));
}

CloudRecord segmentRecord(const SegmentInput &input)
{
    CloudRecord record(TalkSchema::RecordType::memorySegment,
                       {freshRecordName(u"segment"_s, input.segmentID), TalkSchema::memoryZoneID()});
    record.setValue(TalkSchema::Field::segmentID, input.segmentID);
    record.setValue(TalkSchema::Field::start, input.start);
    if (input.end)
        record.setValue(TalkSchema::Field::end, *input.end);
    record.setValue(TalkSchema::Field::text, input.text);
    record.setValue(TalkSchema::Field::updatedAt, input.updatedAt);
    return record;
}

const QList<ToolArguments::Option> &putOptions()
{
    static const QList<ToolArguments::Option> options = {
        {u"id"_s, true}, {u"start"_s, true}, {u"end"_s, true}, {u"text"_s, true}, {u"updated-at"_s, true},
    };
    return options;
}

// How a JSON value looked, for a message about it.
QString shown(const QJsonValue &value)
{
    if (value.isString())
        return u"\"%1\""_s.arg(value.toString());
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    if (value.isBool())
        return value.toBool() ? u"true"_s : u"false"_s;
    return value.isArray() ? u"an array"_s : u"an object"_s;
}

// A time member of an import line: an ISO 8601 string or a number of Unix seconds.
std::optional<QDateTime> jsonTime(const QJsonValue &value)
{
    if (value.isString())
        return ToolTime::parse(value.toString());
    if (value.isDouble())
        return ToolTime::fromUnixSeconds(value.toDouble());
    return std::nullopt;
}

SegmentInput parseImportLine(const QByteArray &line, const QString &where)
{
    const auto fail = [&](const QString &problem) -> SegmentInput {
        throw UsageError(u"%1: %2"_s.arg(where, problem), {}, false);
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(parseError.errorString());
    if (!document.isObject())
        return fail(u"not a JSON object"_s);
    const QJsonObject object = document.object();

    SegmentInput input;
    const QJsonValue segmentID = object.value(u"segmentID"_s);
    if (!segmentID.isString() || segmentID.toString().isEmpty())
        return fail(u"\"segmentID\" must be a non-empty string"_s);
    input.segmentID = segmentID.toString();

    const QJsonValue text = object.value(u"text"_s);
    if (!text.isString())
        return fail(u"\"text\" must be a string"_s);
    input.text = text.toString();

    const auto time = [&](const QString &key, bool required) -> std::optional<QDateTime> {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull()) {
            if (required)
                fail(u"\"%1\" is missing"_s.arg(key));
            return std::nullopt;
        }
        const auto parsed = jsonTime(value);
        if (!parsed)
            fail(u"\"%1\": %2 is not a time; use ISO 8601 with an offset or Unix seconds"_s.arg(key, shown(value)));
        return parsed;
    };
    input.start = *time(u"start"_s, true);
    input.end = time(u"end"_s, false);
    input.updatedAt = time(u"updatedAt"_s, false).value_or(QDateTime::currentDateTimeUtc());
    return input;
}

} // namespace

QCoro::Task<int> CloudTool::memory(QStringList arguments)
{
    if (arguments.isEmpty())
        throw UsageError(u"memory needs put, delete or import"_s, memoryCommand);
    const QString action = arguments.takeFirst();
    if (action == u"put"_s)
        co_return co_await memoryPut(std::move(arguments));
    if (action == u"delete"_s)
        co_return co_await memoryDelete(std::move(arguments));
    if (action == u"import"_s)
        co_return co_await memoryImport(std::move(arguments));
    throw UsageError(u"unknown memory action %1"_s.arg(action), memoryCommand);
}

QCoro::Task<int> CloudTool::memoryPut(QStringList arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, putOptions(), memoryCommand);
    args.expectPositionals(0, {});
    SegmentInput input;
    input.segmentID = args.required(u"id"_s);
    if (input.segmentID.isEmpty())
        throw UsageError(u"--id must not be empty"_s, memoryCommand);
    input.start = timeArgument(u"--start"_s, args.required(u"start"_s));
    input.text = args.required(u"text"_s);
    if (const auto end = args.value(u"end"_s))
        input.end = timeArgument(u"--end"_s, *end);
    const auto updatedAt = args.value(u"updated-at"_s);
    input.updatedAt = updatedAt ? timeArgument(u"--updated-at"_s, *updatedAt) : QDateTime::currentDateTimeUtc();

    const CloudRecord record = segmentRecord(input);
    co_await TalkSchema::ensureMemoryZone(database());
    const QList<CloudRecord> saving{record};
    co_await database().modifyRecords(saving, {}, SavePolicy::AllKeys, true);
    ToolOutput::printLine(record.recordID().recordName);
    co_return Success;
}

QCoro::Task<int> CloudTool::memoryDelete(QStringList arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, {}, memoryCommand);
    args.expectPositionals(1, u"ID"_s);
    const QString segmentID = args.positionals().constFirst();
    if (segmentID.isEmpty())
        throw UsageError(u"ID must not be empty"_s, memoryCommand);

    CloudRecord record(TalkSchema::RecordType::memoryDeletion,
                       {freshRecordName(u"deletion"_s, segmentID), TalkSchema::memoryZoneID()});
    record.setValue(TalkSchema::Field::segmentID, segmentID);
    record.setValue(TalkSchema::Field::updatedAt, QDateTime::currentDateTimeUtc());
    co_await TalkSchema::ensureMemoryZone(database());
    const QList<CloudRecord> saving{record};
    co_await database().modifyRecords(saving, {}, SavePolicy::AllKeys, true);
    ToolOutput::printLine(record.recordID().recordName);
    co_return Success;
}

QCoro::Task<int> CloudTool::memoryImport(QStringList arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, {}, memoryCommand);
    args.expectPositionals(1, u"FILE"_s);
    const QString path = args.positionals().constFirst();

    QFile file(path);
    const bool opened = path == u"-"_s ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
    if (!opened)
        throw UsageError(u"cannot read %1: %2"_s.arg(path, file.errorString()), {}, false);

    // Every line is checked before anything is written: a bad line leaves the cloud unchanged.
    QList<CloudRecord> records;
    int lineNumber = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        ++lineNumber;
        if (line.isEmpty())
            continue;
        records.append(segmentRecord(parseImportLine(line, u"%1:%2"_s.arg(path).arg(lineNumber))));
    }

    if (!records.isEmpty())
        co_await TalkSchema::ensureMemoryZone(database());
    for (qsizetype first = 0; first < records.size(); first += importBatchSize)
        co_await database().modifyRecords(records.mid(first, importBatchSize), {}, SavePolicy::AllKeys, true);
    ToolOutput::printLine(u"imported %1 segments"_s.arg(records.size()));
    co_return Success;
}
