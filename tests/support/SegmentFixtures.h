#pragma once

#include "memory/MemoryStore.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>

// Transcript segments for the tests of everything that reads the segment database the way the
// lumafold reader does, and the lines the reader prints for them. The readers run as on a Mac in
// UTC+8 without daylight saving time (TZ=Asia/Shanghai).
namespace SegmentFixtures {

using namespace Qt::StringLiterals;

using Segment = MemoryStore::Segment;

inline constexpr int localOffset = 8 * 3600;
inline const char *const localZone = "Asia/Shanghai";

inline const QString missingDataMessage =
    u"还没有记忆数据：在 iPhone 岚屿的「实验室 › 手表对讲」里打开「让 Mac 上的 AI "
    "读取我的记忆」，并保持岚屿 Mac 助手运行。"_s;

inline QDateTime at(const QString &iso)
{
    QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    Q_ASSERT(time.isValid());
    return time;
}

inline Segment segment(const QDateTime &start, const QDateTime &end, const QString &text)
{
    static int next = 0;
    return {u"segment-%1"_s.arg(++next), start, end, text, start};
}

inline Segment segment(const QString &start, const QString &end, const QString &text)
{
    return segment(at(start), at(end), text);
}

// The line the reader prints for a segment, worked out here in UTC+8.
inline QString line(const Segment &segment)
{
    return segment.start.toOffsetFromUtc(localOffset).toString(u"yyyy-MM-dd HH:mm"_s) + u"–"_s
         + segment.end.toOffsetFromUtc(localOffset).toString(u"HH:mm"_s) + u"  "_s + segment.text;
}

inline QStringList lines(const QList<Segment> &segments)
{
    QStringList result;
    for (const Segment &segment : segments)
        result << line(segment);
    return result;
}

// What the reader writes for these lines: each ended by a line feed, nothing for none.
inline QString output(const QStringList &lines)
{
    return lines.isEmpty() ? QString() : lines.join(u'\n') + u'\n';
}

// Local day 2026-10-24 in UTC+8 is [2026-10-23 16:00Z, 2026-10-24 16:00Z): one segment on each
// side of both edges. "day 2026-10-24" prints "first" and "last".
inline QList<Segment> dayEdges()
{
    return {
        segment(u"2026-10-23T15:59:59Z"_s, u"2026-10-23T16:00:59Z"_s, u"day before"_s),
        segment(u"2026-10-23T16:00:00Z"_s, u"2026-10-23T16:01:00Z"_s, u"first"_s),
        segment(u"2026-10-24T15:59:59.500Z"_s, u"2026-10-24T16:00:30Z"_s, u"last"_s),
        segment(u"2026-10-24T16:00:00Z"_s, u"2026-10-24T16:01:00Z"_s, u"day after"_s),
    };
}

// The span 2026-10-24 22:00 to 2026-10-25 02:00 local is 14:00Z to 18:00Z. "range" over it prints
// all but the first and the last.
inline QList<Segment> rangeEdges()
{
    return {
        segment(u"2026-10-24T13:50:00Z"_s, u"2026-10-24T14:00:00Z"_s, u"ends at 22:00"_s),
        segment(u"2026-10-24T13:58:00Z"_s, u"2026-10-24T14:01:00Z"_s, u"overlaps the start"_s),
        segment(u"2026-10-24T13:00:00Z"_s, u"2026-10-24T19:00:00Z"_s, u"covers the span"_s),
        segment(u"2026-10-24T15:55:00Z"_s, u"2026-10-24T16:05:00Z"_s, u"crosses midnight"_s),
        segment(u"2026-10-24T17:59:00Z"_s, u"2026-10-24T18:30:00Z"_s, u"overlaps the end"_s),
        segment(u"2026-10-24T18:00:00Z"_s, u"2026-10-24T18:10:00Z"_s, u"starts at 02:00"_s),
    };
}

// Texts for the search: two keywords in one, one in a newer one, case, quotes and words that look
// like options of a shell or of sqlite3.
inline QList<Segment> quotes()
{
    return {
        segment(u"2026-10-20T02:00:00Z"_s, u"2026-10-20T02:01:00Z"_s, u"[我] 报价和价格都谈了"_s),
        segment(u"2026-10-21T02:00:00Z"_s, u"2026-10-21T02:01:00Z"_s, u"[我] 价格再说"_s),
        segment(u"2026-10-22T02:00:00Z"_s, u"2026-10-22T02:01:00Z"_s, u"[说话人 2] 别的事"_s),
        segment(u"2026-10-19T02:00:00Z"_s, u"2026-10-19T02:01:00Z"_s, u"It's the PRICE, isn't it"_s),
        segment(u"2026-10-18T02:00:00Z"_s, u"2026-10-18T02:01:00Z"_s, u"its price -version .tables"_s),
    };
}

} // namespace SegmentFixtures
