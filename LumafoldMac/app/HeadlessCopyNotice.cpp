#include "HeadlessCopyNotice.h"

#include "Appearance.h"
#include "Symbols.h"
#include "agent/StatusTexts.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using Appearance::TextStyle;
using Appearance::Tone;

HeadlessCopyNotice::HeadlessCopyNotice(bool service, std::function<void()> onDone, QWidget *parent)
    : QWidget(parent)
    , m_onDone(std::move(onDone))
    , m_doneButton(new QPushButton(u"知道了"_s))
{
    setObjectName(u"headlessCopyNotice"_s);
    setWindowTitle(StatusTexts::title());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    auto *icon = new QLabel;
    icon->setFixedSize(48, 48);
    icon->setPixmap(Symbols::appIconPixmap(48, devicePixelRatioF()));
    header->addWidget(icon, 0, Qt::AlignTop);
    QFont titleFont = Appearance::font(TextStyle::Title2);
    titleFont.setWeight(QFont::DemiBold);
    auto *title = new QLabel(u"岚屿 Mac 助手已经在后台运行"_s);
    title->setObjectName(u"title"_s);
    title->setFont(titleFont);
    title->setWordWrap(true);
    header->addWidget(title, 1, Qt::AlignVCenter);
    layout->addLayout(header);

    auto *body = new QLabel(text(service));
    body->setObjectName(u"explanation"_s);
    body->setFont(Appearance::font(TextStyle::Body));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Appearance::setTone(body, Tone::Secondary);
    layout->addWidget(body);

    m_doneButton->setObjectName(u"doneButton"_s);
    m_doneButton->setDefault(true);
    m_doneButton->setAutoDefault(true);
    connect(m_doneButton, &QPushButton::clicked, this, [this] {
        if (m_onDone)
            m_onDone();
    });
    layout->addWidget(m_doneButton, 0, Qt::AlignRight);
    setFocusProxy(m_doneButton);
    setMinimumWidth(300);
    setMaximumWidth(440);
    Appearance::applyTones(this);
}

QString HeadlessCopyNotice::text(bool service)
{
    const QString what = service ? u"它作为系统服务（systemd 用户服务 lumafold-mac）运行，没有界面"_s
                                 : u"它在没有显示器的地方启动（例如通过 SSH），没有界面"_s;
    const QString stop = service ? u"systemctl --user stop lumafold-mac"_s : u"lumafold-mac quit"_s;
    return u"%1，所以这里不会出现托盘图标，也打不开面板。那一份会继续回答手表上的问题、同步转写，不需要你做什么。\n\n"
           "查看它的状态：lumafold-mac status\n"
           "想在这里用托盘图标：先停止它（%2），再打开一次岚屿 Mac 助手。"_s.arg(what, stop);
}
