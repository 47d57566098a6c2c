#include "agent/StatusTexts.h"

#include "platform/BuildInfo.h"
#include "platform/RelativeTime.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace StatusTexts {

QString title()
{
    return u"岚屿 Mac 助手"_s;
}

QString memoryTitle()
{
    return u"读取记忆"_s;
}

QString talkTitle()
{
    return u"手表对讲"_s;
}

QString recentTitle()
{
    return u"最近"_s;
}

QString memoryCountCaption()
{
    return u"段转写在这台 Mac 上"_s;
}

QString memoryEmptyHint()
{
    return u"还没有收到转写。在 iPhone 岚屿的「实验室 › AI 智能体」里打开「让 Mac 上的 AI 读取我的记忆」。"_s;
}

std::optional<QString> lastReceived(qint64 memoryCount, const std::optional<QDateTime> &lastMemoryAt,
                                    const QDateTime &now, const QLocale &locale)
{
    if (memoryCount <= 0 || !lastMemoryAt)
        return std::nullopt;
    return u"最近收到 "_s + RelativeTime::describe(*lastMemoryAt, now, locale);
}

QString installAction()
{
    return u"安装 lumafold 命令和 Skill"_s;
}

QString toolsLine(const QStringList &installedAgents)
{
    if (installedAgents.isEmpty())
        return u"已安装 lumafold 命令"_s;
    return u"可以在 "_s + installedAgents.join(u"、"_s) + u" 里直接问"_s;
}

QString mcpLine(const QString &programPath)
{
    return u"其他智能体可用 MCP 接入："_s + mcpAddCommand(programPath);
}

QString mcpAddCommand(const QString &programPath)
{
    // Quoted for a shell only where needed, so the common path reads as it is.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(u"[A-Za-z0-9_./+-]+"_s));
    QString path = programPath;
    if (!plain.match(path).hasMatch())
        path = u"'"_s + path.replace(u"'"_s, u"'\\''"_s) + u"'"_s;
    return u"claude mcp add --scope user lumafold -- %1 mcp"_s.arg(path);
}

QString projectsEmptyHint()
{
    return u"添加一个项目文件夹，手表上「问 AI」的问题就会交给那里的 Claude Code。"_s;
}

QString allowsEditsTitle()
{
    return u"允许修改文件和运行命令"_s;
}

QString claudeMissing()
{
    return u"没找到 claude 命令，请先安装 Claude Code。"_s;
}

QString activityQuestion(const QString &target, const QString &text)
{
    return target + u"："_s + text;
}

QString activityAnswer(const std::optional<QString> &reply, const std::optional<QString> &error)
{
    if (reply)
        return *reply;
    return error.value_or(QString());
}

QString opensAtLoginTitle()
{
    return u"开机时自动启动"_s;
}

QString versionLine()
{
    return BuildInfo::versionLine();
}

QString versionLine(const std::optional<QString> &shortVersion, const std::optional<QString> &buildNumber)
{
    return BuildInfo::versionLine(shortVersion, buildNumber);
}

QString signInAction()
{
    return u"登录 iCloud"_s;
}

QString signInHint(bool hasURL)
{
    return hasURL ? u"在浏览器里登录，完成后会自动回到这里"_s : u"正在向 iCloud 要登录地址…"_s;
}

QString advancedDataProtectionNote()
{
    return u"开启了“高级数据保护”的 Apple 账户不能在网页上登录 iCloud 数据（登录页只显示“Authentication "
           "Error”）。要用这台电脑，请在 iPhone 的“设置 › Apple 账户 › iCloud”里关闭高级数据保护，并打开“在网页上访问 "
           "iCloud 数据”。"_s;
}

QString secretFileWarning(const QString &storeWarning)
{
    return u"⚠ "_s + storeWarning;
}

} // namespace StatusTexts
