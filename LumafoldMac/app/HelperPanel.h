#pragma once

#include "agent/AgentState.h"
#include "agent/StatusTexts.h"

#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class Card;
class Clock;
class HelperActions;
class ElidedLabel;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// The tray panel: connection state, memory, projects and settings, the last questions, and a
// footer with start-at-login, the version and quit. It reads the agent's published state and
// HelperActions' state and redraws on their change signals; its controls call HelperActions, the
// road the command line takes too.
class HelperPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int panelWidth = 360;
    static constexpr int outerMargin = 14;
    static constexpr int sectionSpacing = 12;
    // However little room there is, this much of the cards shows between header and footer.
    static constexpr int minimumScrolledHeight = 80;
    static constexpr int recentLimit = StatusTexts::recentLimit;

    // Asks the user for one existing folder and reports it, or nothing when the user cancels.
    // The report may come later; the chooser must not block.
    using FolderChooser = std::function<void(QWidget *parent, std::function<void(std::optional<QString>)> chosen)>;

    HelperPanel(const AgentState &agent, HelperActions &actions, QWidget *parent = nullptr);
    ~HelperPanel() override;

    // Why the command line cannot reach this copy (its socket could not be set up), or nothing.
    void setControlProblem(const std::optional<QString> &problem);

    // The folder dialog used by "添加项目文件夹…"; the default is a QFileDialog for one directory.
    void setFolderChooser(FolderChooser chooser);
    static FolderChooser fileDialogChooser();

    // What 退出 does; the default ends the event loop.
    void setQuitAction(std::function<void()> quit);

    // Opens the sign-in address; the default hands it to the desktop's browser (QDesktopServices).
    void setUrlOpener(std::function<void(const QUrl &)> opener);

    // The clock the relative time of the last received transcript is measured against.
    void setClock(std::shared_ptr<const Clock> clock);

    // The tallest the panel may be (the room beside the tray icon, or the screen); the cards
    // scroll between the header and the footer when their content needs more. None: as tall as
    // the content.
    void setHeightLimit(std::optional<int> limit);
    std::optional<int> heightLimit() const { return m_heightLimit; }

    // Brings every text and section up to the current state. Rows of projects and activities
    // that are still listed are kept, so an open panel changes in place.
    void redraw();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildHeader();
    Card *buildMemoryCard();
    Card *buildTalkCard();
    Card *buildRecentCard();
    QWidget *buildFooter();

    void drawHeader();
    void drawMemoryCard();
    void drawTalkCard();
    void drawRecentCard();
    void drawFooter();
    void drawIcons();
    void drawClaudeWarning();
    QWidget *makeProjectRow(const Project &project);
    QWidget *makeActivityRow(const Activity &activity);
    void fitHeight();

    void install();
    void chooseProjectFolder();
    void changeOpensAtLogin(bool enabled);
    void openSignIn();
    // The sign-in address while the service asks for a sign-in; none otherwise.
    bool isSignInShown() const;

    const AgentState &m_agent;
    HelperActions &m_actions;
    FolderChooser m_folderChooser;
    std::function<void()> m_quit;
    std::shared_ptr<const Clock> m_clock;

    // The rows on show and what each was made from, in list order.
    QList<std::pair<Project, QWidget *>> m_projectRows;
    QList<std::pair<Activity, QWidget *>> m_activityRows;

    // What the memory card was last drawn from.
    struct MemoryCardState
    {
        qint64 count = 0;
        std::optional<QDateTime> lastMemoryAt;
        std::optional<QString> problem;
        bool isToolsInstalled = false;
        QStringList installedAgents;
        std::optional<QString> installMessage;
        friend bool operator==(const MemoryCardState &, const MemoryCardState &) = default;
    };
    std::optional<MemoryCardState> m_drawnMemoryCard;

    std::optional<int> m_heightLimit;
    QWidget *m_header = nullptr;
    QWidget *m_footer = nullptr;
    QScrollArea *m_scrollArea = nullptr;
    QWidget *m_sections = nullptr;
    QVBoxLayout *m_sectionsLayout = nullptr;

    // Header.
    QLabel *m_appIcon = nullptr;
    qreal m_iconsDevicePixelRatio = 0;
    QWidget *m_statusRow = nullptr;
    QWidget *m_statusDot = nullptr;
    ElidedLabel *m_statusLine = nullptr;
    QWidget *m_signInRow = nullptr;
    QPushButton *m_signInButton = nullptr;
    QLabel *m_signInHint = nullptr;
    QLabel *m_signInNote = nullptr;
    QLabel *m_secretWarning = nullptr;
    std::function<void(const QUrl &)> m_urlOpener;

    // Memory card.
    Card *m_memoryCard = nullptr;
    QWidget *m_countRow = nullptr;
    QLabel *m_countLabel = nullptr;
    QLabel *m_countCaption = nullptr;
    QLabel *m_lastMemoryLine = nullptr;
    QLabel *m_memoryEmptyHint = nullptr;
    QWidget *m_memoryProblem = nullptr;
    QLabel *m_memoryProblemText = nullptr;
    QLabel *m_memoryProblemIcon = nullptr;
    QWidget *m_installedRow = nullptr;
    QLabel *m_installedIcon = nullptr;
    QLabel *m_installedText = nullptr;
    QWidget *m_toolsExample = nullptr;
    QLabel *m_mcpLine = nullptr;
    QPushButton *m_installButton = nullptr;
    QWidget *m_installHint = nullptr;
    QLabel *m_installMessageLabel = nullptr;

    // Talk card.
    Card *m_talkCard = nullptr;
    QLabel *m_projectsEmptyHint = nullptr;
    QWidget *m_projectList = nullptr;
    QVBoxLayout *m_projectRowsLayout = nullptr;
    QPushButton *m_addProjectButton = nullptr;
    QLabel *m_talkMessageLabel = nullptr;
    QAbstractButton *m_allowsEditsSwitch = nullptr;
    QWidget *m_claudeWarning = nullptr;
    QLabel *m_claudeWarningIcon = nullptr;

    // Recent card.
    Card *m_recentCard = nullptr;
    QVBoxLayout *m_activityRowsLayout = nullptr;

    QLabel *m_controlProblemLabel = nullptr;

    // Footer.
    QCheckBox *m_opensAtLoginCheckBox = nullptr;
    QLabel *m_versionLine = nullptr;
    QPushButton *m_quitButton = nullptr;
};
