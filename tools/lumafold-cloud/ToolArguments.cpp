#include "ToolArguments.h"

#include "ToolTime.h"

#include <algorithm>

using namespace Qt::StringLiterals;

UsageError::UsageError(QString message, QString command, bool showUsage)
    : std::runtime_error(message.toStdString())
    , m_message(std::move(message))
    , m_command(std::move(command))
    , m_showUsage(showUsage)
{
}

ToolArguments ToolArguments::parse(const QStringList &arguments, const QList<Option> &options, const QString &command)
{
    ToolArguments result;
    result.m_command = command;
    bool optionsEnded = false;
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        const QString &argument = arguments[index];
        if (optionsEnded || !argument.startsWith(u'-') || argument == u"-"_s) {
            result.m_positionals << argument;
            continue;
        }
        if (argument == u"--"_s) {
            optionsEnded = true;
            continue;
        }
        if (!argument.startsWith(u"--"_s))
            throw UsageError(u"unknown option %1"_s.arg(argument), command);

        const qsizetype equals = argument.indexOf(u'=');
        const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
        const auto option = std::find_if(options.cbegin(), options.cend(),
                                         [&](const Option &candidate) { return candidate.name == name; });
        if (option == options.cend())
            throw UsageError(u"unknown option --%1"_s.arg(name), command);
        if (!option->takesValue) {
            if (equals >= 0)
                throw UsageError(u"--%1 takes no value"_s.arg(name), command);
            result.m_values.insert(name, QString());
        } else if (equals >= 0) {
            result.m_values.insert(name, argument.mid(equals + 1));
        } else {
            if (index + 1 >= arguments.size())
                throw UsageError(u"--%1 needs a value"_s.arg(name), command);
            result.m_values.insert(name, arguments[++index]);
        }
    }
    return result;
}

std::optional<QString> ToolArguments::value(const QString &name) const
{
    const auto it = m_values.constFind(name);
    if (it == m_values.cend())
        return std::nullopt;
    return *it;
}

QString ToolArguments::required(const QString &name) const
{
    const auto it = m_values.constFind(name);
    if (it == m_values.cend())
        throw UsageError(u"--%1 is required"_s.arg(name), m_command);
    return *it;
}

void ToolArguments::expectPositionals(qsizetype count, const QString &what) const
{
    if (m_positionals.size() < count)
        throw UsageError(u"%1 is missing"_s.arg(what), m_command);
    if (m_positionals.size() > count)
        throw UsageError(u"unexpected argument %1"_s.arg(m_positionals[count]), m_command);
}

QDateTime timeArgument(const QString &what, const QString &text)
{
    if (const auto time = ToolTime::parse(text))
        return *time;
    throw UsageError(u"%1: \"%2\" is not a time; use ISO 8601 with an offset (2024-05-01T10:00:00+02:00) "
                     "or Unix seconds"_s.arg(what, text),
                     {}, false);
}
