#include "CloudTool.h"

#include "ToolArguments.h"
#include "ToolTime.h"

#include "cloud/CloudError.h"
#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include <cmath>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString askCommand = u"ask"_s;
constexpr auto pollInterval = 250ms;
constexpr double defaultTimeoutSeconds = 660;

const QList<ToolArguments::Option> &askOptions()
{
    static const QList<ToolArguments::Option> options = {
        {u"target"_s, true},     {u"new"_s, false},     {u"audio"_s, true},   {u"locale"_s, true},
        {u"created-at"_s, true}, {u"no-wait"_s, false}, {u"timeout"_s, true},
    };
    return options;
}

bool isFinal(const QString &status)
{
    const auto parsed = TalkSchema::statusFromString(status);
    return parsed == TalkSchema::RequestStatus::Done || parsed == TalkSchema::RequestStatus::Error
        || parsed == TalkSchema::RequestStatus::Expired;
}

} // namespace

QCoro::Task<int> CloudTool::ask(QStringList arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, askOptions(), askCommand);
    const QString text = args.positionals().join(u' ');

    std::chrono::milliseconds timeout = std::chrono::milliseconds(qint64(defaultTimeoutSeconds * 1000));
    if (const auto value = args.value(u"timeout"_s)) {
        bool ok = false;
        const double seconds = value->toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9)
            throw UsageError(u"--timeout needs a positive number of seconds, not \"%1\""_s.arg(*value), askCommand);
        timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
    }

    const QDateTime createdAt = args.value(u"created-at"_s)
                                  ? timeArgument(u"--created-at"_s, *args.value(u"created-at"_s))
                                  : QDateTime::currentDateTimeUtc();

    const auto audio = args.value(u"audio"_s);
    if (audio && !QFileInfo(*audio).isFile())
        throw UsageError(u"--audio: no such file \"%1\""_s.arg(*audio), {}, false);
    if (text.isEmpty() && !audio)
        throw UsageError(u"ask needs TEXT or --audio FILE"_s, askCommand);

    // The watch names its requests with a fresh UUID; so does this stand-in.
    const CloudRecordID requestID{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                  TalkSchema::talkZoneID()};
    CloudRecord request(TalkSchema::RecordType::request, requestID);
    request.setValue(TalkSchema::Field::status, TalkSchema::statusString(TalkSchema::RequestStatus::Pending));
    request.setValue(TalkSchema::Field::createdAt, createdAt);
    if (!text.isEmpty())
        request.setValue(TalkSchema::Field::text, text);
    if (const auto target = args.value(u"target"_s))
        request.setValue(TalkSchema::Field::target, *target);
    if (const auto locale = args.value(u"locale"_s))
        request.setValue(TalkSchema::Field::locale, *locale);
    if (args.isSet(u"new"_s))
        request.setValue(TalkSchema::Field::mode, u"new"_s);
    if (audio)
        request.setValue(TalkSchema::Field::audio, CloudAsset{QFileInfo(*audio).absoluteFilePath()});

    co_await TalkSchema::ensureTalkZone(database());
    const QList<CloudRecord> saving{request};
    co_await database().modifyRecords(saving, {}, SavePolicy::AllKeys, true);

    if (args.isSet(u"no-wait"_s)) {
        ToolOutput::printLine(requestID.recordName);
        co_return Success;
    }
    co_return co_await waitForAnswer(requestID, timeout);
}

QCoro::Task<int> CloudTool::waitForAnswer(CloudRecordID requestID, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    const QString statusKey = TalkSchema::Field::status;
    QString status;
    CloudRecord request;
    for (;;) {
        try {
            const std::optional<CloudRecord> current = co_await database().fetchRecord(requestID);
            if (!current) {
                ToolOutput::printError(u"lumafold-cloud: the request %1 no longer exists"_s.arg(requestID.recordName));
                co_return Failure;
            }
            status = current->string(statusKey).value_or(QString());
            if (isFinal(status)) {
                request = *current;
                break;
            }
        } catch (const CloudError &error) {
            // Another process holding the database for a while is no reason to give up waiting.
            if (error.cloudCode() != CloudError::ZoneBusy)
                throw;
        }
        if (deadline.hasExpired()) {
            ToolOutput::printError(
                u"lumafold-cloud: no final status after %1 s (status: %2)"_s.arg(double(timeout.count()) / 1000.0)
                    .arg(status.isEmpty() ? u"none"_s : status));
            co_return TimedOut;
        }
        co_await QCoro::sleepFor(std::min<std::chrono::milliseconds>(
            pollInterval, std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()))));
    }

    const CloudRecordID replyID = TalkSchema::replyRecordID(requestID);
    const std::optional<CloudRecord> reply = co_await database().fetchRecord(replyID);
    if (reply) {
        if (const auto text = reply->string(TalkSchema::Field::reply))
            ToolOutput::printLine(*text);
    }
    if (TalkSchema::statusFromString(status) == TalkSchema::RequestStatus::Done)
        co_return Success;

    const auto error = request.string(TalkSchema::Field::error);
    ToolOutput::printError(error ? status + u": "_s + *error : status);
    co_return Failure;
}

QCoro::Task<int> CloudTool::request(QStringList arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, {}, u"request"_s);
    args.expectPositionals(1, u"NAME"_s);
    const QString name = args.positionals().constFirst();

    // A named identifier: GCC 12 destroys an aggregate built inside a co_await expression twice.
    const CloudRecordID requestID{name, TalkSchema::talkZoneID()};
    std::optional<CloudRecord> record;
    try {
        record = co_await database().fetchRecord(requestID);
    } catch (const CloudError &error) {
        if (error.cloudCode() != CloudError::ZoneNotFound)
            throw;
    }
    if (!record) {
        ToolOutput::printError(u"lumafold-cloud: no request named %1"_s.arg(name));
        co_return Failure;
    }
    ToolOutput::printFields(*record);
    co_return Success;
}

QCoro::Task<int> CloudTool::heartbeat(QStringList arguments)
{
    const ToolArguments args = ToolArguments::parse(arguments, {}, u"heartbeat"_s);
    args.expectPositionals(0, {});

    std::optional<CloudRecord> record;
    try {
        record = co_await database().fetchRecord(TalkSchema::heartbeatRecordID());
    } catch (const CloudError &error) {
        if (error.cloudCode() != CloudError::ZoneNotFound)
            throw;
    }
    if (!record) {
        ToolOutput::printError(u"lumafold-cloud: no heartbeat yet"_s);
        co_return Failure;
    }
    ToolOutput::printFields(*record);
    co_return Success;
}
