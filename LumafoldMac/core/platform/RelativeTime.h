#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

// The elapsed time between two moments in words, the way a person would say it: "3 minutes ago",
// "yesterday", "3分钟前". Unit names are written out in full; named forms ("yesterday", "last week",
// "now") are used where the language has them.
namespace RelativeTime {

// date relative to now, for locale. The largest calendar unit that differs decides the words
// (years, months, weeks, days, hours, minutes, seconds, counted in now's time zone), so 23 hours
// ago is "23 hours ago" and 25 hours ago is "yesterday".
QString describe(const QDateTime &date, const QDateTime &now, const QLocale &locale = QLocale());

} // namespace RelativeTime
