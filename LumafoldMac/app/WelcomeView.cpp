#include "WelcomeView.h"

// Placeholder until the welcome view is built.
WelcomeView::WelcomeView(std::function<void()> onDone, QWidget *parent)
    : QWidget(parent)
    , m_onDone(std::move(onDone))
{
}
