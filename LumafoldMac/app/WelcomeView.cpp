#include "WelcomeView.h"

#include "Appearance.h"
#include "MenuBarSketch.h"
#include "Symbols.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using Appearance::TextStyle;
using Appearance::Tone;

namespace {

constexpr int itemSpacing = 16;
constexpr int sideMargin = 32;
constexpr int bottomMargin = 24;

// Where the icon lives and what to do when it cannot be seen, in the words of the desktop the
// program was built for: a Mac has a menu bar, a notch and the ⌘ key; a Linux desktop has a tray
// in its panel, and GNOME shows one only with an extension.
#ifdef Q_OS_MACOS
QString explanationText()
{
    return u"它住在屏幕右上角的菜单栏里，没有窗口，也不在 Dock 里。点菜单栏里的手表图标，就能打开设置。"_s;
}

QString missingIconHintText()
{
    return u"看不到这个图标？带刘海的 MacBook 上，菜单栏图标太多时新图标会被刘海挡住。按住 ⌘ 把不常用的图标拖出菜单栏，或者退出几个菜单栏 App，就能看到。"_s;
}
#else
QString explanationText()
{
    return u"它住在面板的系统托盘里（有的桌面叫状态区，一般在屏幕右上角或右下角），没有别的窗口。点托盘里的手表图标，就能打开设置。"_s;
}

QString missingIconHintText()
{
    return u"看不到这个图标？GNOME 默认没有系统托盘，装上 AppIndicator 一类的状态图标扩展才能看到。没有托盘也不要紧：再打开一次岚屿 Mac 助手，设置会在一个小窗口里打开。"_s;
}
#endif

QLabel *makeText(const QString &text, QFont font, Tone tone, const QString &objectName)
{
    auto *label = new QLabel(text);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Appearance::setTone(label, tone);
    return label;
}

} // namespace

WelcomeView::WelcomeView(std::function<void()> onDone, QWidget *parent)
    : QWidget(parent)
    , m_onDone(std::move(onDone))
    , m_doneButton(new QPushButton(u"知道了"_s))
{
    setObjectName(u"welcomeView"_s);
    setMinimumWidth(minimumWidth);

    // The texts scroll when the window is smaller than they need (a small screen at a large
    // scale); the button stays below them, always in view.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *content = new QWidget;
    content->setObjectName(u"welcomeContent"_s);
    content->setAutoFillBackground(false);
    auto *centred = new QVBoxLayout(content);
    centred->setContentsMargins(sideMargin, 0, sideMargin, 0);
    centred->setSpacing(0);
    centred->addStretch(1);

    // Explicit spacers rather than layout spacing: the sketch's arrow reaches into the gap below it.
    auto *stack = new QVBoxLayout;
    stack->setSpacing(0);
    stack->addSpacing(8);

    auto *icon = new QLabel;
    icon->setObjectName(u"appIcon"_s);
    icon->setFixedSize(64, 64);
    icon->setPixmap(Symbols::appIconPixmap(64, devicePixelRatioF()));
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    stack->addSpacing(itemSpacing);

    QFont titleFont = Appearance::font(TextStyle::Title2);
    titleFont.setWeight(QFont::DemiBold);
    stack->addWidget(makeText(u"岚屿 Mac 助手已经在运行"_s, titleFont, Tone::Primary, u"title"_s));
    stack->addSpacing(itemSpacing);

    stack->addWidget(makeText(explanationText(), Appearance::font(TextStyle::Body), Tone::Secondary, u"explanation"_s));
    stack->addSpacing(itemSpacing);

    stack->addWidget(new MenuBarSketch);
    stack->addSpacing(itemSpacing - MenuBarSketch::arrowOverhang);

    stack->addWidget(
        makeText(missingIconHintText(), Appearance::font(TextStyle::Footnote), Tone::Secondary, u"missingIconHint"_s));
    centred->addLayout(stack);
    centred->addStretch(1);

    m_scrollArea = new QScrollArea;
    m_scrollArea->setObjectName(u"welcomeScrollArea"_s);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setWidget(content);
    m_scrollArea->viewport()->setAutoFillBackground(false);
    // Never the button's focus: Return belongs to it.
    m_scrollArea->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(m_scrollArea, 1);

    m_doneButton->setObjectName(u"doneButton"_s);
    m_doneButton->setDefault(true);
    m_doneButton->setAutoDefault(true);
    m_doneButton->setFont(Appearance::font(TextStyle::Body));
    m_doneButton->setMinimumSize(88, 30);
    connect(m_doneButton, &QPushButton::clicked, this, [this] {
        if (m_onDone)
            m_onDone();
    });
    outer->addSpacing(itemSpacing + 4);
    outer->addWidget(m_doneButton, 0, Qt::AlignHCenter);
    outer->addSpacing(bottomMargin);

    // The default button: Return anywhere in the window presses it, in a dialog or a plain window.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, m_doneButton, &QPushButton::click);
    }
    setFocusProxy(m_doneButton);

    Appearance::applyTones(this);
}

void WelcomeView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
        Appearance::applyTones(this);
}
