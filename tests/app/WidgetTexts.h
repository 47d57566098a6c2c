#pragma once

#include "ElidedLabel.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

// What a user reads in a widget tree: the texts of the visible labels and buttons, in the order of
// the layouts (top to bottom, leading to trailing), not in the order the objects were created.
namespace WidgetTexts {

inline void collect(QWidget *widget, QWidget *root, QStringList &texts);

inline void collectLayout(QLayout *layout, QWidget *root, QStringList &texts)
{
    for (int index = 0; index < layout->count(); ++index) {
        QLayoutItem *item = layout->itemAt(index);
        if (QWidget *child = item->widget())
            collect(child, root, texts);
        else if (QLayout *inner = item->layout())
            collectLayout(inner, root, texts);
    }
}

inline void collect(QWidget *widget, QWidget *root, QStringList &texts)
{
    if (widget != root && !widget->isVisibleTo(root))
        return;
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        if (!label->text().isEmpty())
            texts << label->text();
    } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        if (!button->text().isEmpty())
            texts << button->text();
    } else if (auto *elided = qobject_cast<ElidedLabel *>(widget)) {
        texts << elided->text();
    }
    if (QLayout *layout = widget->layout())
        collectLayout(layout, root, texts);
    // What scrolls is read too, in its place: a scroll area holds its content outside any layout.
    if (auto *scrollArea = qobject_cast<QScrollArea *>(widget); scrollArea && scrollArea->widget())
        collect(scrollArea->widget(), root, texts);
}

inline QStringList visible(QWidget *root)
{
    QStringList texts;
    collect(root, root, texts);
    return texts;
}

// Saves a picture of the widget for a person to look at; the run does not depend on it.
inline void screenshot(QWidget *widget, const QString &fileName)
{
    const QString folder = QStringLiteral(LUMAFOLD_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + fileName);
}

} // namespace WidgetTexts
