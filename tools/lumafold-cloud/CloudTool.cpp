#include "CloudTool.h"

#include "ToolArguments.h"
#include "ToolTime.h"

#include "cloud/CloudError.h"
#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"

#include <QLocale>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace ToolOutput {

namespace {

void writeLine(std::FILE *stream, const QString &line)
{
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString displayValue(const CloudValue &value)
{
    if (const auto *text = std::get_if<QString>(&value))
        return escaped(*text);
    if (const auto *date = std::get_if<QDateTime>(&value))
        return ToolTime::format(*date);
    if (const auto *integer = std::get_if<qint64>(&value))
        return QString::number(*integer);
    if (const auto *real = std::get_if<double>(&value))
        return QString::number(*real, 'g', QLocale::FloatingPointShortest);
    if (const auto *asset = std::get_if<CloudAsset>(&value))
        return escaped(asset->filePath);
    return {};
}

} // namespace

void printLine(const QString &line)
{
    writeLine(stdout, line);
}

void printError(const QString &line)
{
    writeLine(stderr, line);
}

QString escaped(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar character : text) {
        switch (character.unicode()) {
        case u'\\':
            result += u"\\\\"_s;
            break;
        case u'\t':
            result += u"\\t"_s;
            break;
        case u'\n':
            result += u"\\n"_s;
            break;
        case u'\r':
            result += u"\\r"_s;
            break;
        default:
            result += character;
        }
    }
    return result;
}

void printFields(const CloudRecord &record)
{
    for (auto it = record.fields().cbegin(); it != record.fields().cend(); ++it)
        printLine(it.key() + u": "_s + displayValue(it.value()));
}

} // namespace ToolOutput

CloudTool::CloudTool() = default;

CloudTool::~CloudTool() = default;

QStringList CloudTool::usageLines(const QString &command)
{
    static const QList<std::pair<QString, QString>> lines = {
        {u"ask"_s,
         u"lumafold-cloud ask [--target KEY] [--new] [--audio FILE] [--locale ID] [--created-at TIME] [--no-wait] "
         "[--timeout SECONDS] [TEXT]"_s},
        {u"request"_s, u"lumafold-cloud request NAME"_s},
        {u"heartbeat"_s, u"lumafold-cloud heartbeat"_s},
        {u"memory"_s, u"lumafold-cloud memory put --id ID --start TIME [--end TIME] --text TEXT [--updated-at TIME]"_s},
        {u"memory"_s, u"lumafold-cloud memory delete ID"_s},
        {u"memory"_s, u"lumafold-cloud memory import FILE"_s},
        {u"dump"_s, u"lumafold-cloud dump [--zone Talk|Memory]"_s},
        {u"serve"_s, u"lumafold-cloud serve [--port N] [--api-token TOKEN]"_s},
    };
    QStringList result;
    for (const auto &[name, line] : lines) {
        if (command.isEmpty() || command == name)
            result << line;
    }
    return result;
}

LocalCloudDatabase &CloudTool::database()
{
    if (!m_database) {
        m_database = std::make_unique<LocalCloudDatabase>(
            LocalCloudDatabase::defaultDirectory(TalkSchema::containerIdentifier()));
    }
    return *m_database;
}

QCoro::Task<int> CloudTool::run(QStringList arguments)
{
    try {
        co_return co_await dispatch(std::move(arguments));
    } catch (const UsageError &error) {
        ToolOutput::printError(u"lumafold-cloud: "_s + error.message());
        if (error.showUsage()) {
            const QStringList lines = usageLines(error.command());
            for (qsizetype index = 0; index < lines.size(); ++index)
                ToolOutput::printError((index == 0 ? u"usage: "_s : u"       "_s) + lines[index]);
            ToolOutput::printError(u"TIME is ISO 8601 with an offset (2024-05-01T10:00:00+02:00) or Unix seconds."_s);
        }
        co_return BadUsage;
    } catch (const Error &error) {
        ToolOutput::printError(u"lumafold-cloud: "_s + error.fullDescription());
        co_return Failure;
    } catch (const std::exception &error) {
        ToolOutput::printError(u"lumafold-cloud: "_s + QString::fromUtf8(error.what()));
        co_return Failure;
    }
}

QCoro::Task<int> CloudTool::dispatch(QStringList arguments)
{
    if (arguments.isEmpty())
        throw UsageError(u"a command is missing"_s, {});
    const QString command = arguments.takeFirst();
    if (command == u"--help"_s || command == u"-h"_s || command == u"help"_s) {
        const QStringList lines = usageLines();
        for (qsizetype index = 0; index < lines.size(); ++index)
            ToolOutput::printLine((index == 0 ? u"usage: "_s : u"       "_s) + lines[index]);
        co_return Success;
    }
    if (command == u"ask"_s)
        co_return co_await ask(std::move(arguments));
    if (command == u"request"_s)
        co_return co_await request(std::move(arguments));
    if (command == u"heartbeat"_s)
        co_return co_await heartbeat(std::move(arguments));
    if (command == u"memory"_s)
        co_return co_await memory(std::move(arguments));
    if (command == u"dump"_s)
        co_return co_await dump(std::move(arguments));
    if (command == u"serve"_s)
        co_return co_await serve(std::move(arguments));
    throw UsageError(u"unknown command %1"_s.arg(command), {});
}
