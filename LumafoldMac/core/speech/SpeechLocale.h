#pragma once

#include <QString>

#include <optional>

// A locale reduced to what model matching needs: language, script and region. Identifiers come
// from the watch in any common spelling ("zh-CN", "zh_CN", "en-us", "zh-Hans-CN", "en_US.UTF-8",
// "en_US@calendar=gregorian"); all of them normalise to the same value.
class SpeechLocale
{
public:
    // Nothing when the identifier does not start with a plausible language subtag.
    static std::optional<SpeechLocale> fromIdentifier(const QString &identifier);

    const QString &language() const { return m_language; } // "zh", lower case
    const QString &script() const { return m_script; }     // "Hans", title case, may be empty
    const QString &region() const { return m_region; }     // "CN", upper case, may be empty

    // "zh-Hans-CN", "en-US", "fr".
    QString identifier() const;

    // How well this locale serves a request for `requested`: negative when the languages differ,
    // otherwise higher for a closer match (same region, compatible script).
    int closeness(const SpeechLocale &requested) const;

    friend bool operator==(const SpeechLocale &, const SpeechLocale &) = default;

private:
    QString m_language;
    QString m_script;
    QString m_region;
};
