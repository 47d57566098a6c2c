#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// Bad use of the command line: the tool prints the message and the command's usage, exits 2.
class UsageError : public std::runtime_error
{
public:
    // command names the usage lines to show; empty shows them all. Without showUsage only the
    // message is printed (a bad value explains itself).
    UsageError(QString message, QString command, bool showUsage = true);

    const QString &message() const { return m_message; }
    const QString &command() const { return m_command; }
    bool showUsage() const { return m_showUsage; }

private:
    QString m_message;
    QString m_command;
    bool m_showUsage;
};

// TIME given on the command line, or a UsageError naming what and the text (exit 2, no usage).
QDateTime timeArgument(const QString &what, const QString &text);

// The options and positional words of one command. "--name value" and "--name=value" both work;
// "--" ends the options; a repeated option keeps its last value.
class ToolArguments
{
public:
    struct Option
    {
        QString name; // without the leading "--"
        bool takesValue = false;
    };

    static ToolArguments parse(const QStringList &arguments, const QList<Option> &options, const QString &command);

    bool isSet(const QString &name) const { return m_values.contains(name); }
    std::optional<QString> value(const QString &name) const;
    // The value of an option the command cannot do without.
    QString required(const QString &name) const;
    const QStringList &positionals() const { return m_positionals; }
    // Exactly count positional words, else a usage error naming what is missing or extra.
    void expectPositionals(qsizetype count, const QString &what) const;

private:
    QString m_command;
    QHash<QString, QString> m_values;
    QStringList m_positionals;
};
