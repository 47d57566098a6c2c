#include "HelperPanel.h"

#include "agent/TalkAgent.h"

// Placeholder until the panel is built.
HelperPanel::HelperPanel(TalkAgent &agent, QWidget *parent)
    : QWidget(parent)
    , m_agent(agent)
{
}
