#include "HelperPanel.h"

#include "Appearance.h"
#include "Card.h"
#include "ElidedLabel.h"
#include "PanelControls.h"
#include "Symbols.h"
#include "UiLanguage.h"

#include "agent/CloudChoice.h"
#include "agent/HelperActions.h"
#include "agent/StatusTexts.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "runner/ClaudeRunner.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;
using Appearance::TextStyle;
using Appearance::Tone;
using namespace PanelControls;

namespace {

// Brings the rows of a list in line with the items: a row whose item is still listed is kept
// and moved into place, only the rows of new items are made, and the rows of items that went
// are removed. So a change elsewhere in the list leaves every other row as it was.
// Returns whether anything changed.
template<typename Item, typename MakeRow>
bool updateRows(QVBoxLayout *layout, QList<std::pair<Item, QWidget *>> &drawn, const QList<Item> &items,
                MakeRow makeRow)
{
    const bool unchanged = std::equal(drawn.cbegin(), drawn.cend(), items.cbegin(), items.cend(),
                                      [](const auto &row, const Item &item) { return row.first == item; });
    if (unchanged)
        return false;

    QList<std::pair<Item, QWidget *>> rows;
    rows.reserve(items.size());
    for (const Item &item : items) {
        const auto kept = std::find_if(drawn.begin(), drawn.end(), [&](const auto &row) { return row.first == item; });
        if (kept != drawn.end()) {
            rows.append(*kept);
            drawn.erase(kept);
        } else {
            rows.append({item, makeRow(item)});
        }
    }
    for (const auto &gone : std::as_const(drawn)) {
        // The remove button of a row may be the sender that led here: let it finish first.
        gone.second->hide();
        gone.second->deleteLater();
    }
    while (QLayoutItem *item = layout->takeAt(0))
        delete item;
    for (const auto &row : std::as_const(rows)) {
        layout->addWidget(row.second);
        // Shown now rather than on the layout's next pass, so the panel is complete on return.
        row.second->setVisible(true);
    }
    drawn = std::move(rows);
    return true;
}

} // namespace

HelperPanel::HelperPanel(const AgentState &agent, HelperActions &actions, QWidget *parent)
    : QWidget(parent)
    , m_agent(agent)
    , m_actions(actions)
    , m_folderChooser(fileDialogChooser())
    , m_clock(Clock::system())
{
    setObjectName(u"helperPanel"_s);
    setFixedWidth(panelWidth);

    // The panel's tint: the accent of its controls.
    QPalette tinted = palette();
    tinted.setColor(QPalette::Highlight, Appearance::accent());
    tinted.setColor(QPalette::HighlightedText, Qt::white);
    tinted.setColor(QPalette::Link, Appearance::accent());
    setPalette(tinted);

    // The header and the footer stay in place; the cards between them scroll when the panel may
    // not be as tall as its content. The scroll area reaches the panel's edges so that its scroll
    // bar sits in the margin rather than narrowing the cards.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, outerMargin, 0, outerMargin);
    layout->setSpacing(sectionSpacing);
    auto *top = new QVBoxLayout;
    top->setContentsMargins(outerMargin, 0, outerMargin, 0);
    top->addWidget(buildHeader());
    layout->addLayout(top);

    m_sections = new QWidget;
    m_sections->setObjectName(u"sections"_s);
    m_sectionsLayout = new QVBoxLayout(m_sections);
    m_sectionsLayout->setContentsMargins(outerMargin, 0, outerMargin, 0);
    m_sectionsLayout->setSpacing(sectionSpacing);
    m_sectionsLayout->addWidget(buildMemoryCard());
    m_sectionsLayout->addWidget(buildTalkCard());
    m_sectionsLayout->addWidget(buildRecentCard());
    m_controlProblemLabel = makeLabel(QString(), TextStyle::Caption, Tone::Red, u"controlProblem"_s, true);
    m_controlProblemLabel->hide();
    m_sectionsLayout->addWidget(m_controlProblemLabel);
    m_sectionsLayout->addStretch();
    m_scrollArea = new QScrollArea;
    m_scrollArea->setObjectName(u"sectionsScrollArea"_s);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setWidget(m_sections);
    // The panel's own background shows through.
    m_scrollArea->viewport()->setAutoFillBackground(false);
    m_sections->setAutoFillBackground(false);
    layout->addWidget(m_scrollArea);
    // A row that changes inside the scrolled cards asks their widget, not the panel, for a new
    // layout: the panel's height follows it all the same.
    m_sections->installEventFilter(this);
    m_scrollArea->verticalScrollBar()->installEventFilter(this);

    auto *bottom = new QVBoxLayout;
    bottom->setContentsMargins(outerMargin, 0, outerMargin, 0);
    bottom->addWidget(buildFooter());
    layout->addLayout(bottom);

    // Each change redraws only the section that shows it, and a section changes only the widgets
    // whose content differs: a poll pass that finds nothing new draws nothing.
    const auto redrawing = [this](void (HelperPanel::*draw)()) {
        return [this, draw] {
            (this->*draw)();
            fitHeight();
        };
    };
    connect(&m_agent, &AgentState::statusChanged, this, &HelperPanel::drawHeader);
    connect(&m_agent, &AgentState::isConnectedChanged, this, &HelperPanel::drawHeader);
    for (auto signal :
         {&AgentState::memoryCountChanged, &AgentState::lastMemoryAtChanged, &AgentState::memoryProblemChanged})
        connect(&m_agent, signal, this, redrawing(&HelperPanel::drawMemoryCard));
    for (auto signal : {&AgentState::projectsChanged, &AgentState::allowsEditsChanged})
        connect(&m_agent, signal, this, redrawing(&HelperPanel::drawTalkCard));
    connect(&m_agent, &AgentState::activitiesChanged, this, redrawing(&HelperPanel::drawRecentCard));
    connect(&m_actions, &HelperActions::toolsChanged, this, redrawing(&HelperPanel::drawMemoryCard));
    connect(&m_actions, &HelperActions::talkMessageChanged, this, redrawing(&HelperPanel::drawTalkCard));
    connect(&m_actions, &HelperActions::opensAtLoginChanged, this, &HelperPanel::drawFooter);
    if (CloudChoice *cloud = m_actions.cloudChoice()) {
        connect(cloud, &CloudChoice::accountChanged, this, [this] {
            drawHeader();
            fitHeight();
        });
    }

    Appearance::applyTones(this);
    drawIcons();
    redraw();
}

HelperPanel::~HelperPanel() = default;

void HelperPanel::setControlProblem(const std::optional<QString> &problem)
{
    m_controlProblemLabel->setText(problem ? u"命令行连不上岚屿 Mac 助手："_s + *problem : QString());
    m_controlProblemLabel->setVisible(problem.has_value());
    fitHeight();
}

void HelperPanel::setFolderChooser(FolderChooser chooser)
{
    m_folderChooser = std::move(chooser);
}

void HelperPanel::setQuitAction(std::function<void()> quit)
{
    m_quit = std::move(quit);
}

void HelperPanel::setUrlOpener(std::function<void(const QUrl &)> opener)
{
    m_urlOpener = std::move(opener);
}

bool HelperPanel::isSignInShown() const
{
    CloudChoice *cloud = m_actions.cloudChoice();
    if (!cloud || !cloud->isWeb())
        return false;
    const std::shared_ptr<CloudAccount> account = cloud->account();
    return account && account->isSignInRequired();
}

void HelperPanel::openSignIn()
{
    CloudChoice *cloud = m_actions.cloudChoice();
    const std::shared_ptr<CloudAccount> account = cloud ? cloud->account() : nullptr;
    if (!account || !account->signInURL())
        return;
    if (m_urlOpener)
        m_urlOpener(*account->signInURL());
    else
        QDesktopServices::openUrl(*account->signInURL());
}

void HelperPanel::setClock(std::shared_ptr<const Clock> clock)
{
    m_clock = clock ? std::move(clock) : Clock::system();
    m_drawnMemoryCard.reset();
    redraw();
}

HelperPanel::FolderChooser HelperPanel::fileDialogChooser()
{
    return [](QWidget *, std::function<void(std::optional<QString>)> chosen) {
        // No parent: the tray popup closes as soon as the dialog takes the focus, and the dialog
        // must outlive it. Application-modal, opened without a nested event loop.
        auto *dialog = new QFileDialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept, u"添加"_s);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
            const QStringList files = dialog->selectedFiles();
            if (result == QDialog::Accepted && !files.isEmpty())
                chosen(files.first());
            else
                chosen(std::nullopt);
        });
        dialog->open();
        dialog->raise();
        dialog->activateWindow();
    };
}

QWidget *HelperPanel::buildHeader()
{
    auto *header = new QWidget;
    m_header = header;
    header->setObjectName(u"header"_s);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 2);
    row->setSpacing(10);

    m_appIcon = new QLabel;
    m_appIcon->setObjectName(u"appIcon"_s);
    m_appIcon->setFixedSize(36, 36);
    row->addWidget(m_appIcon, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(makeLabel(StatusTexts::title(), TextStyle::Headline, Tone::Primary, u"title"_s));
    m_statusRow = new QWidget;
    m_statusRow->setObjectName(u"statusRow"_s);
    auto *statusRow = new QHBoxLayout(m_statusRow);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(5);
    m_statusDot = new StatusDot;
    statusRow->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    m_statusLine = new ElidedLabel(QString(), 1, Qt::ElideRight);
    m_statusLine->setObjectName(u"statusLine"_s);
    m_statusLine->setFont(Appearance::font(TextStyle::Caption));
    Appearance::setTone(m_statusLine, Tone::Secondary);
    statusRow->addWidget(m_statusLine, 1, Qt::AlignVCenter);
    column->addWidget(m_statusRow);

    // In place of the connection state while the web service wants a sign-in.
    m_signInRow = new QWidget;
    m_signInRow->setObjectName(u"signInRow"_s);
    auto *signInLayout = new QVBoxLayout(m_signInRow);
    signInLayout->setContentsMargins(0, 2, 0, 0);
    signInLayout->setSpacing(4);
    auto *signInLine = new QHBoxLayout;
    signInLine->setSpacing(8);
    m_signInButton = new QPushButton(StatusTexts::signInAction());
    m_signInButton->setObjectName(u"signInButton"_s);
    connect(m_signInButton, &QPushButton::clicked, this, &HelperPanel::openSignIn);
    signInLine->addWidget(m_signInButton, 0, Qt::AlignVCenter);
    m_signInHint = makeLabel(QString(), TextStyle::Caption, Tone::Secondary, u"signInHint"_s);
    m_signInHint->setWordWrap(true);
    signInLine->addWidget(m_signInHint, 1, Qt::AlignVCenter);
    signInLayout->addLayout(signInLine);
    m_signInNote = makeLabel(StatusTexts::advancedDataProtectionNote(), TextStyle::Caption, Tone::Secondary,
                             u"signInNote"_s);
    m_signInNote->setWordWrap(true);
    signInLayout->addWidget(m_signInNote);
    column->addWidget(m_signInRow);

    m_secretWarning = makeLabel(QString(), TextStyle::Caption, Tone::Secondary, u"secretWarning"_s);
    m_secretWarning->setWordWrap(true);
    column->addWidget(m_secretWarning);
    row->addLayout(column, 1);
    return header;
}

Card *HelperPanel::buildMemoryCard()
{
    m_memoryCard = new Card(StatusTexts::memoryTitle(), u"brain.head.profile"_s);
    m_memoryCard->setObjectName(u"memoryCard"_s);

    m_countRow = new QWidget;
    m_countRow->setObjectName(u"memoryCountRow"_s);
    auto *countLayout = new QHBoxLayout(m_countRow);
    countLayout->setContentsMargins(0, 0, 0, 0);
    countLayout->setSpacing(4);
    m_countLabel = new QLabel;
    m_countLabel->setObjectName(u"memoryCount"_s);
    QFont countFont = QApplication::font();
    countFont.setPixelSize(22);
    countFont.setWeight(QFont::DemiBold);
    m_countLabel->setFont(countFont);
    Appearance::setTone(m_countLabel, Tone::Primary);
    m_countCaption = makeLabel(StatusTexts::memoryCountCaption(), TextStyle::Callout, Tone::Secondary,
                               u"memoryCountCaption"_s);
    // Both texts sit on one baseline: lift the smaller one by the difference of the descents.
    const int lift = QFontMetrics(countFont).descent() - QFontMetrics(m_countCaption->font()).descent();
    m_countCaption->setContentsMargins(0, 0, 0, qMax(0, lift));
    countLayout->addWidget(m_countLabel, 0, Qt::AlignBottom);
    countLayout->addWidget(m_countCaption, 0, Qt::AlignBottom);
    countLayout->addStretch();
    m_memoryCard->addItem(m_countRow);

    m_lastMemoryLine = makeLabel(QString(), TextStyle::Caption, Tone::Secondary, u"lastMemoryLine"_s);
    m_memoryCard->addItem(m_lastMemoryLine);

    m_memoryEmptyHint = makeLabel(StatusTexts::memoryEmptyHint(), TextStyle::Callout, Tone::Secondary,
                                  u"memoryEmptyHint"_s, true);
    m_memoryCard->addItem(m_memoryEmptyHint);

    m_memoryProblemText = makeLabel(QString(), TextStyle::Caption, Tone::Red, u"memoryProblemText"_s, true);
    m_memoryProblem = makeSymbolLabel(u"exclamationmark.triangle.fill"_s, m_memoryProblemText, Tone::Red,
                                      u"memoryProblem"_s, &m_memoryProblemIcon);
    m_memoryCard->addItem(m_memoryProblem);

    m_memoryCard->addItem(new Divider);

    m_installedRow = new QWidget;
    m_installedRow->setObjectName(u"toolsInstalledRow"_s);
    auto *installedLayout = new QHBoxLayout(m_installedRow);
    installedLayout->setContentsMargins(0, 0, 0, 0);
    installedLayout->setSpacing(0);
    m_installedText = makeLabel(QString(), TextStyle::Callout, Tone::Primary, u"toolsInstalledText"_s, true);
    installedLayout->addWidget(makeSymbolLabel(u"checkmark.circle.fill"_s, m_installedText, Tone::Green,
                                               u"toolsInstalledLabel"_s, &m_installedIcon),
                               1, Qt::AlignTop);
    installedLayout->addSpacing(8);
    auto *reinstallButton = makeLinkButton(u"重新安装"_s, TextStyle::Caption, u"reinstallButton"_s);
    connect(reinstallButton, &QPushButton::clicked, this, &HelperPanel::install);
    installedLayout->addWidget(reinstallButton, 0, Qt::AlignTop);
    m_memoryCard->addItem(m_installedRow);

    m_toolsExample = makeLabel(u"例如：「我昨天和谁聊了报价？」"_s, TextStyle::Caption, Tone::Secondary,
                               u"toolsExample"_s, true);
    m_memoryCard->addItem(m_toolsExample);

    // Selectable, so the command can be copied into a terminal.
    m_mcpLine = makeLabel(StatusTexts::mcpLine(QCoreApplication::applicationFilePath()), TextStyle::Caption,
                          Tone::Secondary, u"mcpLine"_s, true);
    m_mcpLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_memoryCard->addItem(m_mcpLine);

    m_installButton = new QPushButton(StatusTexts::installAction());
    m_installButton->setObjectName(u"installButton"_s);
    m_installButton->setCursor(Qt::PointingHandCursor);
    m_installButton->setFont(Appearance::font(TextStyle::Body));
    m_installButton->setMinimumHeight(28);
    Appearance::setSymbol(m_installButton, u"square.and.arrow.down"_s, 14, Tone::White);
    const QColor accent = Appearance::accent();
    m_installButton->setStyleSheet(
        u"QPushButton { background: %1; color: white; border: none; border-radius: 6px; padding: 6px 12px; }"
        u"QPushButton:hover { background: %2; }"
        u"QPushButton:pressed { background: %3; }"_s.arg(accent.name(), accent.lighter(108).name(),
                                                         accent.darker(115).name()));
    connect(m_installButton, &QPushButton::clicked, this, &HelperPanel::install);
    m_memoryCard->addItem(m_installButton);

    m_installHint = makeLabel(u"装好后，Claude Code、Codex、Pi 就能查你说过的话。"_s, TextStyle::Caption,
                              Tone::Secondary, u"installHint"_s, true);
    m_memoryCard->addItem(m_installHint);

    m_installMessageLabel = makeLabel(QString(), TextStyle::Caption, Tone::Red, u"installMessage"_s, true);
    m_memoryCard->addItem(m_installMessageLabel);
    return m_memoryCard;
}

Card *HelperPanel::buildTalkCard()
{
    m_talkCard = new Card(StatusTexts::talkTitle(), u"applewatch"_s);
    m_talkCard->setObjectName(u"talkCard"_s);

    m_projectsEmptyHint = makeLabel(StatusTexts::projectsEmptyHint(), TextStyle::Callout, Tone::Secondary,
                                    u"projectsEmptyHint"_s, true);
    m_talkCard->addItem(m_projectsEmptyHint);

    m_projectList = new QWidget;
    m_projectList->setObjectName(u"projectRows"_s);
    m_projectRowsLayout = new QVBoxLayout(m_projectList);
    m_projectRowsLayout->setContentsMargins(0, 0, 0, 0);
    m_projectRowsLayout->setSpacing(Card::spacing);
    m_talkCard->addItem(m_projectList);

    m_addProjectButton = makeLinkButton(u"添加项目文件夹…"_s, TextStyle::Body, u"addProjectButton"_s);
    Appearance::setSymbol(m_addProjectButton, u"plus"_s, 12, Tone::Accent);
    connect(m_addProjectButton, &QPushButton::clicked, this, &HelperPanel::chooseProjectFolder);
    m_talkCard->addItem(m_addProjectButton, Qt::AlignLeft);

    m_talkMessageLabel = makeLabel(QString(), TextStyle::Caption, Tone::Red, u"talkMessage"_s, true);
    m_talkCard->addItem(m_talkMessageLabel);

    m_talkCard->addItem(new Divider);

    auto *allowsEditsRow = new QWidget;
    allowsEditsRow->setObjectName(u"allowsEditsRow"_s);
    auto *rowLayout = new QHBoxLayout(allowsEditsRow);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(8);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(
        makeLabel(StatusTexts::allowsEditsTitle(), TextStyle::Callout, Tone::Primary, u"allowsEditsTitle"_s));
    texts->addWidget(makeLabel(u"关闭时 Claude Code 只能读文件和搜索。"_s, TextStyle::Caption, Tone::Secondary,
                               u"allowsEditsCaption"_s, true));
    rowLayout->addLayout(texts, 1);
    m_allowsEditsSwitch = new Switch;
    m_allowsEditsSwitch->setObjectName(u"allowsEditsSwitch"_s);
    m_allowsEditsSwitch->setAccessibleName(StatusTexts::allowsEditsTitle());
    connect(m_allowsEditsSwitch, &QAbstractButton::clicked, this, [this](bool checked) {
        try {
            m_actions.setAllowsEdits(checked);
        } catch (const Error &) {
            // The talk message says why; the switch goes back to what is saved.
            drawTalkCard();
        }
    });
    rowLayout->addWidget(m_allowsEditsSwitch, 0, Qt::AlignVCenter);
    m_talkCard->addItem(allowsEditsRow);

    m_claudeWarning = makeSymbolLabel(u"exclamationmark.triangle.fill"_s,
                                      makeLabel(StatusTexts::claudeMissing(), TextStyle::Caption, Tone::Orange,
                                                u"claudeWarningText"_s, true),
                                      Tone::Orange, u"claudeWarning"_s, &m_claudeWarningIcon);
    m_talkCard->addItem(m_claudeWarning);
    return m_talkCard;
}

Card *HelperPanel::buildRecentCard()
{
    m_recentCard = new Card(StatusTexts::recentTitle(), u"clock"_s);
    m_recentCard->setObjectName(u"recentCard"_s);
    auto *rows = new QWidget;
    rows->setObjectName(u"activityRows"_s);
    m_activityRowsLayout = new QVBoxLayout(rows);
    m_activityRowsLayout->setContentsMargins(0, 0, 0, 0);
    m_activityRowsLayout->setSpacing(Card::spacing);
    m_recentCard->addItem(rows);
    return m_recentCard;
}

QWidget *HelperPanel::buildFooter()
{
    auto *footer = new QWidget;
    m_footer = footer;
    footer->setObjectName(u"footer"_s);
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 2, 0, 0);
    row->setSpacing(8);

    m_opensAtLoginCheckBox = new QCheckBox(StatusTexts::opensAtLoginTitle());
    m_opensAtLoginCheckBox->setObjectName(u"opensAtLoginCheckBox"_s);
    m_opensAtLoginCheckBox->setFont(Appearance::font(TextStyle::Caption));
    connect(m_opensAtLoginCheckBox, &QCheckBox::clicked, this, &HelperPanel::changeOpensAtLogin);
    row->addWidget(m_opensAtLoginCheckBox, 0, Qt::AlignVCenter);
    row->addStretch();

    m_versionLine = makeLabel(StatusTexts::versionLine(), TextStyle::Caption2, Tone::Tertiary, u"versionLine"_s);
    row->addWidget(m_versionLine, 0, Qt::AlignVCenter);

    m_quitButton = new QPushButton(u"退出"_s);
    m_quitButton->setObjectName(u"quitButton"_s);
    m_quitButton->setFont(Appearance::font(TextStyle::Caption));
    m_quitButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_quitButton, &QPushButton::clicked, this, [this] {
        if (m_quit)
            m_quit();
        else
            QCoreApplication::quit();
    });
    row->addWidget(m_quitButton, 0, Qt::AlignVCenter);
    return footer;
}

void HelperPanel::redraw()
{
    drawHeader();
    drawMemoryCard();
    drawTalkCard();
    drawRecentCard();
    drawFooter();
    fitHeight();
}

void HelperPanel::drawIcons()
{
    m_iconsDevicePixelRatio = devicePixelRatioF();
    m_appIcon->setPixmap(Symbols::appIconPixmap(36, m_iconsDevicePixelRatio));
}

void HelperPanel::drawHeader()
{
    static_cast<StatusDot *>(m_statusDot)
        ->setColor(m_agent.isConnected() ? Appearance::green(palette()) : Appearance::orange(palette()));
    m_statusLine->setText(m_agent.status());

    const bool signIn = isSignInShown();
    m_statusRow->setVisible(!signIn);
    m_signInRow->setVisible(signIn);
    QString warning;
    if (CloudChoice *cloud = m_actions.cloudChoice(); cloud && cloud->isWeb()) {
        const std::shared_ptr<CloudAccount> account = cloud->account();
        if (signIn) {
            const bool hasURL = account->signInURL().has_value();
            m_signInButton->setEnabled(hasURL);
            m_signInHint->setText(StatusTexts::signInHint(hasURL));
        }
        if (account && !account->storeWarning().isEmpty())
            warning = StatusTexts::secretFileWarning(account->storeWarning());
    }
    m_secretWarning->setText(warning);
    m_secretWarning->setVisible(!warning.isEmpty());
}

void HelperPanel::drawMemoryCard()
{
    // Every poll pass announces the memory state, mostly unchanged: only a change is drawn, and the
    // relative time of the last transcript moves on with it.
    const MemoryCardState state{m_agent.memoryCount(),        m_agent.lastMemoryAt(),      m_agent.memoryProblem(),
                                m_actions.isToolsInstalled(), m_actions.installedAgents(), m_actions.installMessage()};
    if (m_drawnMemoryCard == state)
        return;
    m_drawnMemoryCard = state;

    const qint64 count = m_agent.memoryCount();
    m_countRow->setVisible(count > 0);
    m_memoryEmptyHint->setVisible(count <= 0);
    m_countLabel->setText(QString::number(count));
    const std::optional<QString> last = StatusTexts::lastReceived(count, m_agent.lastMemoryAt(),
                                                                  m_clock->now().toLocalTime(), UiLanguage::locale());
    m_lastMemoryLine->setVisible(last.has_value());
    m_lastMemoryLine->setText(last.value_or(QString()));

    const std::optional<QString> &problem = m_agent.memoryProblem();
    m_memoryProblem->setVisible(problem.has_value());
    m_memoryProblemText->setText(problem.value_or(QString()));

    const bool installed = m_actions.isToolsInstalled();
    m_installedRow->setVisible(installed);
    m_toolsExample->setVisible(installed);
    m_mcpLine->setVisible(installed);
    m_installedText->setText(StatusTexts::toolsLine(m_actions.installedAgents()));
    m_installButton->setVisible(!installed);
    m_installHint->setVisible(!installed);

    const std::optional<QString> &message = m_actions.installMessage();
    m_installMessageLabel->setVisible(message.has_value());
    m_installMessageLabel->setText(message.value_or(QString()));
}

void HelperPanel::drawTalkCard()
{
    const QList<Project> &projects = m_agent.projects();
    m_projectsEmptyHint->setVisible(projects.isEmpty());
    if (updateRows(m_projectRowsLayout, m_projectRows, projects,
                   [this](const Project &project) { return makeProjectRow(project); }))
        Appearance::applyTones(m_projectList);
    m_projectList->setVisible(!projects.isEmpty());
    m_talkMessageLabel->setVisible(m_actions.talkMessage().has_value());
    m_talkMessageLabel->setText(m_actions.talkMessage().value_or(QString()));

    {
        const QSignalBlocker blocker(m_allowsEditsSwitch);
        m_allowsEditsSwitch->setChecked(m_agent.allowsEdits());
    }
    drawClaudeWarning();
}

void HelperPanel::drawClaudeWarning()
{
    // Looked up again whenever the card is drawn or the panel opens, so installing Claude Code
    // clears the warning without a restart.
    m_claudeWarning->setVisible(!ClaudeRunner::findExecutable().has_value());
}

QWidget *HelperPanel::makeProjectRow(const Project &project)
{
    auto *row = new QWidget;
    row->setObjectName(u"projectRow"_s);
    row->setProperty("projectKey", project.key);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(makeSymbol(u"folder.fill"_s, 16, Tone::Accent), 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setSpacing(1);
    auto *name = new ElidedLabel(project.name, 1, Qt::ElideRight);
    name->setObjectName(u"projectName"_s);
    name->setFont(Appearance::font(TextStyle::Callout));
    Appearance::setTone(name, Tone::Primary);
    column->addWidget(name);
    auto *path = new ElidedLabel(project.path, 1, Qt::ElideMiddle);
    path->setObjectName(u"projectPath"_s);
    path->setFont(Appearance::font(TextStyle::Caption2));
    path->setToolTip(project.path);
    Appearance::setTone(path, Tone::Secondary);
    column->addWidget(path);
    layout->addLayout(column, 1);
    layout->addSpacing(4);

    auto *remove = new QToolButton;
    remove->setObjectName(u"removeProjectButton"_s);
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setToolTip(u"移除这个项目"_s);
    remove->setAccessibleName(u"移除这个项目"_s);
    remove->setStyleSheet(u"QToolButton { border: none; background: transparent; padding: 0px; }"_s);
    Appearance::setSymbol(remove, u"xmark.circle.fill"_s, 14, Tone::Tertiary);
    connect(remove, &QToolButton::clicked, this, [this, project] {
        try {
            m_actions.removeProject(project);
        } catch (const Error &) {
            // The talk message says why.
        }
    });
    layout->addWidget(remove, 0, Qt::AlignVCenter);
    return row;
}

void HelperPanel::drawRecentCard()
{
    const QList<Activity> &activities = m_agent.activities();
    if (updateRows(m_activityRowsLayout, m_activityRows, activities.mid(0, recentLimit),
                   [this](const Activity &activity) { return makeActivityRow(activity); }))
        Appearance::applyTones(m_recentCard);
    m_recentCard->setVisible(!activities.isEmpty());
}

QWidget *HelperPanel::makeActivityRow(const Activity &activity)
{
    auto *row = new QWidget;
    row->setObjectName(u"activityRow"_s);
    row->setProperty("activityID", activity.id.toString(QUuid::WithoutBraces));
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    auto *question = new ElidedLabel(StatusTexts::activityQuestion(activity.target, activity.text), 2, Qt::ElideRight);
    question->setObjectName(u"activityQuestion"_s);
    question->setFont(Appearance::font(TextStyle::Caption));
    Appearance::setTone(question, Tone::Primary);
    layout->addWidget(question);

    auto *answer = new ElidedLabel(StatusTexts::activityAnswer(activity.reply, activity.error), 3, Qt::ElideRight);
    answer->setObjectName(u"activityAnswer"_s);
    answer->setFont(Appearance::font(TextStyle::Caption2));
    Appearance::setTone(answer, activity.error ? Tone::Red : Tone::Secondary);
    layout->addWidget(answer);
    return row;
}

void HelperPanel::drawFooter()
{
    const QSignalBlocker blocker(m_opensAtLoginCheckBox);
    m_opensAtLoginCheckBox->setChecked(m_actions.opensAtLogin());
}

void HelperPanel::setHeightLimit(std::optional<int> limit)
{
    if (m_heightLimit == limit)
        return;
    m_heightLimit = limit;
    fitHeight();
}

namespace {

int heightAt(const QWidget *widget, int width)
{
    if (widget->isHidden())
        return 0;
    const int wanted = widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    return std::max(wanted, widget->minimumSizeHint().height());
}

} // namespace

void HelperPanel::fitHeight()
{
    // No invalidate() here: it would post another layout request, and this runs on every one.
    const int innerWidth = panelWidth - 2 * outerMargin;
    // The cards' height at their own width, whether or not the scroll bar has taken the margin:
    // the same content gives the same height, so showing the bar never changes whether it is needed.
    const int cardsWidth = panelWidth - outerMargin + m_sectionsLayout->contentsMargins().right();
    const int content = std::max(m_sectionsLayout->totalHeightForWidth(cardsWidth),
                                 m_sectionsLayout->totalMinimumSize().height());
    const int chrome = 2 * outerMargin + 2 * sectionSpacing + heightAt(m_header, innerWidth)
                     + heightAt(m_footer, innerWidth);
    int shown = content;
    if (m_heightLimit && chrome + content > *m_heightLimit)
        shown = std::clamp(*m_heightLimit - chrome, std::min(minimumScrolledHeight, content), content);

    if (m_scrollArea->minimumHeight() != shown || m_scrollArea->maximumHeight() != shown)
        m_scrollArea->setFixedHeight(shown);
    const int height = chrome + shown;
    if (height != this->height() || maximumHeight() != height)
        setFixedHeight(height);
}

void HelperPanel::install()
{
    // The outcome arrives through toolsChanged.
    m_actions.installTools();
}

void HelperPanel::chooseProjectFolder()
{
    if (!m_folderChooser)
        return;
    const QPointer<HelperPanel> self(this);
    m_folderChooser(this, [self](std::optional<QString> folder) {
        if (!self || !folder || folder->isEmpty())
            return;
        try {
            self->m_actions.addProject(*folder);
        } catch (const Error &) {
            // The talk message says why.
        }
    });
}

void HelperPanel::changeOpensAtLogin(bool enabled)
{
    // The checkbox shows what the login item reports afterwards, not what was asked for; the
    // failure itself is in the log.
    m_actions.setOpensAtLogin(enabled);
    drawFooter();
}

bool HelperPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_sections && event->type() == QEvent::LayoutRequest)
        fitHeight();
    // The scroll bar takes the right-hand margin, as far as it reaches, not the cards' width.
    QScrollBar *scrollBar = m_scrollArea->verticalScrollBar();
    if (watched == scrollBar && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        const int rightMargin = event->type() == QEvent::Show ? std::max(0, outerMargin - scrollBar->sizeHint().width())
                                                              : outerMargin;
        if (m_sectionsLayout->contentsMargins().right() != rightMargin)
            m_sectionsLayout->setContentsMargins(outerMargin, 0, rightMargin, 0);
    }
    return QWidget::eventFilter(watched, event);
}

bool HelperPanel::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

void HelperPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    const bool colorsMayDiffer = event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
                              || event->type() == QEvent::ParentChange;
    if (colorsMayDiffer && m_statusLine) {
        Appearance::applyTones(this);
        drawIcons();
        drawHeader();
    }
}

void HelperPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The panel may open on a screen of another pixel density than it was drawn for.
    if (devicePixelRatioF() != m_iconsDevicePixelRatio)
        drawIcons();
    drawClaudeWarning();
    fitHeight();
}
