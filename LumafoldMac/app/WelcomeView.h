#pragma once

#include <QWidget>

#include <functional>

// The welcome window's content: where the tray icon lives and what to do when it is hidden.
class WelcomeView : public QWidget
{
    Q_OBJECT

public:
    explicit WelcomeView(std::function<void()> onDone, QWidget *parent = nullptr);

private:
    std::function<void()> m_onDone;
};
