#include "CloudTool.h"
#include "ToolArguments.h"
#include "WebCloudServer.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"

#include <QRandomGenerator>

#include <qcoro/qcorosignal.h>

using namespace Qt::StringLiterals;

QCoro::Task<int> CloudTool::serve(QStringList arguments)
{
    static const QList<ToolArguments::Option> options = {{u"port"_s, true}, {u"api-token"_s, true}};
    const ToolArguments args = ToolArguments::parse(arguments, options, u"serve"_s);
    args.expectPositionals(0, {});
    quint16 port = 0;
    if (const auto text = args.value(u"port"_s)) {
        bool ok = false;
        const uint number = text->toUInt(&ok);
        if (!ok || number > 65535)
            throw UsageError(u"--port must be a number from 0 to 65535, not \"%1\""_s.arg(*text), u"serve"_s);
        port = quint16(number);
    }
    QString apiToken = args.value(u"api-token"_s).value_or(QString());
    if (apiToken.isEmpty())
        apiToken = QString::number(QRandomGenerator::system()->generate64(), 36);

    const QString container = TalkSchema::containerIdentifier();
    auto store = std::make_shared<LocalCloudDatabase>(LocalCloudDatabase::defaultDirectory(container));
    WebCloudServer server(store, container, apiToken);
    if (!server.listen(port)) {
        ToolOutput::printError(
            u"lumafold-cloud: cannot listen on 127.0.0.1:%1: %2"_s.arg(port).arg(server.errorString()));
        co_return Failure;
    }
    ToolOutput::printLine(server.baseURL());
    ToolOutput::printLine(u"api token: "_s + apiToken);
    ToolOutput::printLine(u"use it: lumafold-mac cloud use web --container %1 --api-token %2 --environment development "
                          "--url %3"_s.arg(container, apiToken, server.baseURL()));
    // Serves until the process is ended (SIGTERM, Ctrl-C): the server lives in this frame, so the
    // signal awaited here never comes.
    co_await qCoro(&server, &QObject::destroyed);
    co_return Success;
}
