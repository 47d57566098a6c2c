#include "ElidedLabel.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

using namespace Qt::StringLiterals;

namespace {

// More characters than any line of a panel can show: the label lays out at most this many per
// line it may use, so its cost does not grow with the length of what it is given.
constexpr qsizetype charactersPerLine = 1024;

} // namespace

ElidedLabel::ElidedLabel(QWidget *parent)
    : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

ElidedLabel::ElidedLabel(const QString &text, int maximumLineCount, Qt::TextElideMode mode, QWidget *parent)
    : ElidedLabel(parent)
{
    m_text = text;
    m_maximumLineCount = qMax(1, maximumLineCount);
    m_elideMode = mode;
}

void ElidedLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    textChanged();
}

void ElidedLabel::setMaximumLineCount(int count)
{
    m_maximumLineCount = qMax(1, count);
    textChanged();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    m_elideMode = mode;
    textChanged();
}

void ElidedLabel::textChanged()
{
    updateGeometry();
    update();
}

QString ElidedLabel::shownPart() const
{
    const qsizetype limit = charactersPerLine * m_maximumLineCount;
    if (m_text.size() <= limit)
        return m_text;
    // A middle or leading elision needs both ends of the text: keep both halves of the budget.
    if (m_maximumLineCount == 1 && m_elideMode != Qt::ElideRight) {
        qsizetype headEnd = limit / 2;
        if (m_text.at(headEnd - 1).isHighSurrogate())
            --headEnd;
        qsizetype tailStart = m_text.size() - limit / 2;
        if (m_text.at(tailStart).isLowSurrogate())
            ++tailStart;
        return m_text.left(headEnd) + u"…"_s + m_text.mid(tailStart);
    }
    qsizetype end = limit;
    if (m_text.at(end - 1).isHighSurrogate())
        --end;
    return m_text.left(end) + u"…"_s;
}

ElidedLabel::Lines ElidedLabel::lines(int width) const
{
    const QFontMetrics metrics(font());
    if (m_text.isEmpty())
        return {{QString()}, false};
    if (width <= 0)
        width = QWIDGETSIZE_MAX;
    const QString part = shownPart();
    const bool isCut = m_text.size() > charactersPerLine * m_maximumLineCount;

    if (m_maximumLineCount == 1) {
        // A single line shows no line breaks of the text.
        QString flat = part;
        flat.replace(u'\n', u' ');
        const QString shown = metrics.elidedText(flat, m_elideMode, width);
        return {{shown}, isCut || shown != flat};
    }

    QString text = part;
    text.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    Lines result;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (result.lines.size() == m_maximumLineCount - 1) {
            // The last allowed line takes whatever is left of its paragraph, shortened at its
            // end; a paragraph after it is left out, which the "…" shows as well.
            const QString rest = text.mid(line.textStart());
            const qsizetype paragraphEnd = rest.indexOf(QChar::LineSeparator);
            if (paragraphEnd < 0 || paragraphEnd == rest.size() - 1) {
                const QString paragraph = rest.left(paragraphEnd < 0 ? rest.size() : paragraphEnd);
                const QString shown = metrics.elidedText(paragraph, Qt::ElideRight, width);
                result.elided = shown != paragraph;
                result.lines << shown;
            } else {
                const QString ellipsis = u"…"_s;
                const QString shown = metrics.elidedText(rest.left(paragraphEnd), Qt::ElideRight,
                                                         width - metrics.horizontalAdvance(ellipsis));
                result.elided = true;
                result.lines << (shown.endsWith(ellipsis) ? shown : shown + ellipsis);
            }
            break;
        }
        result.lines << text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator).trimmed();
    }
    layout.endLayout();
    result.elided = result.elided || isCut;
    return result;
}

int ElidedLabel::heightForWidth(int width) const
{
    const QFontMetrics metrics(font());
    const int count = int(lines(width).lines.size());
    return count * metrics.lineSpacing() - metrics.leading();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Natural width of the longest line of the text, so short texts do not claim space.
    int width = 0;
    const QStringList paragraphs = shownPart().split(u'\n');
    for (const QString &paragraph : paragraphs)
        width = qMax(width, metrics.horizontalAdvance(paragraph));
    return {width, heightForWidth(width)};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(u"…"_s), metrics.height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QFontMetrics metrics(font());
    int y = metrics.ascent();
    const Lines shown = lines(width());
    for (const QString &line : shown.lines) {
        painter.drawText(QPoint(0, y), line);
        y += metrics.lineSpacing();
    }
}

void ElidedLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        textChanged();
    QWidget::changeEvent(event);
}
