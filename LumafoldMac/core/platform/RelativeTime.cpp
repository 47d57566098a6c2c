#include "platform/RelativeTime.h"

#include <QTimeZone>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <string>

namespace {

struct Difference
{
    qint64 value = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
};

// The largest non-zero calendar component of the span between the two moments, as a count.
// Each count is the calendar difference, less one where the last step would pass the later moment.
Difference largestComponent(const QDateTime &earlier, const QDateTime &later)
{
    const QDate from = earlier.date();
    const QDate to = later.date();

    int years = to.year() - from.year();
    if (years > 0 && earlier.addYears(years) > later)
        --years;
    if (years > 0)
        return {years, UDAT_REL_UNIT_YEAR};

    int months = (to.year() - from.year()) * 12 + to.month() - from.month();
    if (months > 0 && earlier.addMonths(months) > later)
        --months;
    if (months > 0)
        return {months, UDAT_REL_UNIT_MONTH};

    // Days on the calendar, so a daylight-saving change does not eat one.
    qint64 days = from.daysTo(to);
    if (days > 0 && earlier.addDays(days) > later)
        --days;
    if (days >= 7)
        return {days / 7, UDAT_REL_UNIT_WEEK};
    if (days > 0)
        return {days, UDAT_REL_UNIT_DAY};

    const qint64 seconds = earlier.secsTo(later);
    if (seconds >= 3600)
        return {seconds / 3600, UDAT_REL_UNIT_HOUR};
    if (seconds >= 60)
        return {seconds / 60, UDAT_REL_UNIT_MINUTE};
    return {seconds, UDAT_REL_UNIT_SECOND};
}

icu::Locale icuLocale(const QLocale &locale)
{
    // The POSIX "C" locale has no words of its own in ICU's data; its English is the usual reading.
    if (locale.language() == QLocale::C)
        return icu::Locale("en_US_POSIX");
    return icu::Locale(locale.name().toUtf8().constData());
}

} // namespace

namespace RelativeTime {

QString describe(const QDateTime &date, const QDateTime &now, const QLocale &locale)
{
    const QDateTime then = date.toTimeZone(now.timeZone());
    const bool isPast = then <= now;
    const Difference difference = isPast ? largestComponent(then, now) : largestComponent(now, then);
    const double offset = double(isPast ? -difference.value : difference.value);

    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icuLocale(locale), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_FOR_MIDDLE_OF_SENTENCE, status);
    icu::UnicodeString text;
    if (U_SUCCESS(status))
        formatter.format(offset, difference.unit, text, status);
    if (U_FAILURE(status))
        return locale.toString(then, QLocale::ShortFormat);
    std::string utf8;
    text.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

} // namespace RelativeTime
