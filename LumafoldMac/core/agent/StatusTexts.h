#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

// The words the panel and `lumafold-mac status` both show, built in one place so the two never
// drift apart: section titles, hints, the memory and tools lines, the warning about a missing
// claude, the activity lines and the version line. Each front-end adds only its own decoration.
namespace StatusTexts {

// The panel lists this many of the latest activities, and so does the status reply.
inline constexpr int recentLimit = 3;

QString title();       // "岚屿 Mac 助手"
QString memoryTitle(); // "读取记忆"
QString talkTitle();   // "手表对讲"
QString recentTitle(); // "最近"

// Memory.
QString memoryCountCaption(); // "段转写在这台 Mac 上", after the count
QString memoryEmptyHint();
// "最近收到 " and the time since the last transcript in the locale's words; none while no
// transcript is stored (a date then means nothing) or none has arrived in this run.
std::optional<QString> lastReceived(qint64 memoryCount, const std::optional<QDateTime> &lastMemoryAt,
                                    const QDateTime &now, const QLocale &locale = QLocale());

// Memory tools.
QString installAction(); // "安装 lumafold 命令和 Skill"
// Where the installed tools can be used: the agents by name, or the command alone.
QString toolsLine(const QStringList &installedAgents);
// How to give the same memory to an agent that reads it over MCP, with the command that adds the
// server to Claude Code; programPath is this program's absolute path.
QString mcpLine(const QString &programPath);
QString mcpAddCommand(const QString &programPath);

// Talk.
QString projectsEmptyHint();
QString allowsEditsTitle(); // "允许修改文件和运行命令"
QString claudeMissing();

// One handled question: the project and the question, then the reply, else the error, else
// nothing.
QString activityQuestion(const QString &target, const QString &text);
QString activityAnswer(const std::optional<QString> &reply, const std::optional<QString> &error);

// Sign-in to the web service, shown in place of the connection state while it is needed.
QString signInAction();          // "登录 iCloud"
QString signInHint(bool hasURL); // what happens on the click, or that the address is still to come
// Why an account with Advanced Data Protection cannot sign in on the web.
QString advancedDataProtectionNote();
// The one-line warning when the sign-in token lives in a file instead of a secret service.
QString secretFileWarning(const QString &storeWarning);

// Footer.
QString opensAtLoginTitle(); // "开机时自动启动"
QString versionLine();
QString versionLine(const std::optional<QString> &shortVersion, const std::optional<QString> &buildNumber);

} // namespace StatusTexts
