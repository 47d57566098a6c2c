#include "speech/SpeechLocale.h"

#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

bool isAsciiLetters(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar character) {
        return (character >= u'a' && character <= u'z') || (character >= u'A' && character <= u'Z');
    });
}

bool isAsciiDigits(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar character) {
        return character >= u'0' && character <= u'9';
    });
}

bool isAsciiAlphanumeric(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar character) {
        return (character >= u'a' && character <= u'z') || (character >= u'A' && character <= u'Z')
            || (character >= u'0' && character <= u'9');
    });
}

} // namespace

std::optional<SpeechLocale> SpeechLocale::fromIdentifier(const QString &identifier)
{
    // POSIX spellings carry a character set after '.', ICU ones keywords after '@'.
    QString core = identifier.trimmed();
    const auto cut = std::find_if(core.cbegin(), core.cend(),
                                  [](QChar character) { return character == u'.' || character == u'@'; });
    core.truncate(cut - core.cbegin());
    core.replace(u'_', u'-');

    const QStringList subtags = core.split(u'-');
    if (subtags.isEmpty() || subtags.first().size() < 2 || subtags.first().size() > 3
        || !isAsciiLetters(subtags.first()))
        return std::nullopt;

    SpeechLocale locale;
    locale.m_language = subtags.first().toLower();
    qsizetype next = 1;
    if (next < subtags.size() && subtags[next].size() == 4 && isAsciiLetters(subtags[next])) {
        const QString &script = subtags[next];
        locale.m_script = script.left(1).toUpper() + script.mid(1).toLower();
        ++next;
    }
    if (next < subtags.size()
        && ((subtags[next].size() == 2 && isAsciiLetters(subtags[next]))
            || (subtags[next].size() == 3 && isAsciiDigits(subtags[next])))) {
        locale.m_region = subtags[next].toUpper();
        ++next;
    }
    // Variants and extensions do not change which model fits, but they must still look like subtags.
    for (; next < subtags.size(); ++next) {
        if (subtags[next].size() > 8 || !isAsciiAlphanumeric(subtags[next]))
            return std::nullopt;
    }
    return locale;
}

QString SpeechLocale::identifier() const
{
    QStringList parts{m_language};
    if (!m_script.isEmpty())
        parts.append(m_script);
    if (!m_region.isEmpty())
        parts.append(m_region);
    return parts.join(u'-');
}

int SpeechLocale::closeness(const SpeechLocale &requested) const
{
    if (m_language != requested.m_language)
        return -1;
    // A model without a region serves every region of its language better than one made for
    // another region does.
    int score = 0;
    if (m_region == requested.m_region)
        score += 4;
    else if (m_region.isEmpty())
        score += 2;
    if (m_script.isEmpty() || requested.m_script.isEmpty() || m_script == requested.m_script)
        score += 1;
    return score;
}
