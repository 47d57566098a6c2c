#pragma once

#include <QWidget>

class TalkAgent;

// The tray panel: connection state, memory, projects and settings, recent questions, footer.
class HelperPanel : public QWidget
{
    Q_OBJECT

public:
    explicit HelperPanel(TalkAgent &agent, QWidget *parent = nullptr);

private:
    TalkAgent &m_agent;
};
