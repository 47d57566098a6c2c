#pragma once

#include <QStringList>
#include <QWidget>

// A text that keeps to a fixed number of lines: it wraps up to maximumLineCount lines and
// shortens the last one with "…" where the text goes on. One line can be shortened at the end,
// in the middle (paths) or at the start.
class ElidedLabel : public QWidget
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    ElidedLabel(const QString &text, int maximumLineCount, Qt::TextElideMode mode, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);

    int maximumLineCount() const { return m_maximumLineCount; }
    void setMaximumLineCount(int count);

    Qt::TextElideMode elideMode() const { return m_elideMode; }
    void setElideMode(Qt::TextElideMode mode);

    // The lines as drawn at the current width, and whether text had to be left out.
    QStringList displayedLines() const { return lines(width()).lines; }
    bool isElided() const { return lines(width()).elided; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Lines
    {
        QStringList lines;
        bool elided = false;
    };
    Lines lines(int width) const;
    // The text, or for a very long one as much of it as the allowed lines could ever show.
    QString shownPart() const;
    void textChanged();

    QString m_text;
    int m_maximumLineCount = 1;
    Qt::TextElideMode m_elideMode = Qt::ElideRight;
};
