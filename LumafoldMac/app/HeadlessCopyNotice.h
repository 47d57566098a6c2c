#pragma once

#include <QWidget>

#include <functional>

class QPushButton;

// Shown by a launch from the desktop while the running copy has no display (a systemd service, or
// a copy started over SSH): that copy cannot show a tray icon or a window, so this one says what
// runs, that it keeps answering the watch, and how to stop it to get the tray icon here. "知道了"
// runs onDone.
class HeadlessCopyNotice : public QWidget
{
    Q_OBJECT

public:
    // service: the running copy is the systemd user service.
    HeadlessCopyNotice(bool service, std::function<void()> onDone, QWidget *parent = nullptr);

    static QString text(bool service);
    QPushButton *doneButton() const { return m_doneButton; }

private:
    std::function<void()> m_onDone;
    QPushButton *m_doneButton;
};
