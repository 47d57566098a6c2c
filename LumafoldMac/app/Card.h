#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

// One section of the panel: a symbol and title on top, then the section's items, all 8 pixels
// apart, on a faint rounded background.
class Card : public QWidget
{
    Q_OBJECT

public:
    static constexpr int spacing = 8;
    static constexpr int margin = 12;
    static constexpr qreal cornerRadius = 10;

    Card(const QString &title, const QString &symbol, QWidget *parent = nullptr);

    QString title() const { return m_title; }
    QString symbol() const { return m_symbol; }

    // Appends an item below the previous ones. A hidden item takes no room and no spacing.
    void addItem(QWidget *item, Qt::Alignment alignment = {});

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateTitleColors();

    QString m_title;
    QString m_symbol;
    QVBoxLayout *m_layout;
    QLabel *m_titleIcon;
    QLabel *m_titleText;
};
