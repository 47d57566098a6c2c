#pragma once

#include <QWidget>

#include <functional>

class QPushButton;
class QScrollArea;

// The welcome window's content: the companion is running, where its icon lives (with a drawn
// imitation pointing at it), and what to do when the icon cannot be seen: on a Mac the menu bar
// and its notch, on Linux the panel's system tray and a desktop without one. "知道了" runs onDone
// once per press; the view closes nothing itself. In a window smaller than its content (a small
// screen at a large scale) the texts scroll above the button, which stays in view.
class WelcomeView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int viewWidth = 440;
    // The narrowest it gets on a small screen; the texts wrap onto more lines and scroll.
    static constexpr int minimumWidth = 300;

    explicit WelcomeView(std::function<void()> onDone, QWidget *parent = nullptr);

    QPushButton *doneButton() const { return m_doneButton; }

protected:
    void changeEvent(QEvent *event) override;

private:
    std::function<void()> m_onDone;
    QPushButton *m_doneButton;
    QScrollArea *m_scrollArea = nullptr;
};
