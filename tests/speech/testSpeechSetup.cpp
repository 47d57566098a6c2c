#include "SpeechFixtures.h"
#include "TestHome.h"
#include "TestMain.h"

#include "settings/Settings.h"
#include "speech/SpeechSetup.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

using Commands = QMap<QString, QString>;

class SpeechSetupTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void useKeepsTheCommandUnderTheLocalesNormalSpelling();
    void refusesWhatCannotWork_data();
    void refusesWhatCannotWork();
    void removeTakesTheCommandAway();
    void listShowsCommandsBesideModels();

private:
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<Settings> m_settings;
};

void SpeechSetupTest::init()
{
    m_home = std::make_unique<TestHome>();
    m_settings = std::make_unique<Settings>();
}

void SpeechSetupTest::cleanup()
{
    m_settings.reset();
    m_home.reset();
}

void SpeechSetupTest::useKeepsTheCommandUnderTheLocalesNormalSpelling()
{
    const QString whisper =
        u"~/whisper.cpp/build/bin/whisper-cli -m ~/models/ggml-small.bin -l {language} -nt -np -f {wav}"_s;
    // Written by hand in another spelling: the same locale, replaced rather than kept twice.
    m_settings->setSpeechCommands({{u"zh_CN"_s, u"old {wav}"_s}, {u"en-US"_s, u"english {wav}"_s}});
    QSignalSpy changed(m_settings.get(), &Settings::speechCommandsChanged);

    const SpeechCommand command = SpeechSetup(*m_settings).use(u"zh_cn"_s, whisper);
    QCOMPARE(command.locale().identifier(), u"zh-CN"_s);
    QCOMPARE(command.commandLine(), whisper);
    QCOMPARE(m_settings->speechCommands(), (Commands{{u"zh-CN"_s, whisper}, {u"en-US"_s, u"english {wav}"_s}}));
    QCOMPARE(changed.size(), 1);

    // The same again changes nothing.
    (void)SpeechSetup(*m_settings).use(u"zh-CN"_s, whisper);
    QCOMPARE(changed.size(), 1);
}

void SpeechSetupTest::refusesWhatCannotWork_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("description");

    QTest::newRow("not a locale") << u"中文"_s << u"whisper {wav}"_s << u"“中文”不是语言代码（例如 zh-CN、en-US）"_s;
    QTest::newRow("open quote") << u"zh-CN"_s << u"whisper '{wav}"_s << u"识别命令写得不对：引号没有配对"_s;
    QTest::newRow("no audio") << u"zh-CN"_s << u"whisper -f question.wav"_s
                              << u"命令里没有 {wav}：识别程序拿不到录音"_s;
    QTest::newRow("empty") << u"zh-CN"_s << QString() << u"识别命令写得不对：命令是空的"_s;
}

void SpeechSetupTest::refusesWhatCannotWork()
{
    QFETCH(QString, locale);
    QFETCH(QString, commandLine);
    QFETCH(QString, description);

    try {
        (void)SpeechSetup(*m_settings).use(locale, commandLine);
        QFAIL("the command was taken");
    } catch (const SpeechSetup::SetupError &error) {
        QCOMPARE(error.localizedDescription(), description);
    }
    QVERIFY(m_settings->speechCommands().isEmpty());
}

void SpeechSetupTest::removeTakesTheCommandAway()
{
    m_settings->setSpeechCommands({{u"zh_CN"_s, u"whisper {wav}"_s}, {u"en-US"_s, u"english {wav}"_s}});

    const SpeechCommand removed = SpeechSetup(*m_settings).remove(u"ZH-cn"_s);
    QCOMPARE(removed.locale().identifier(), u"zh-CN"_s);
    QCOMPARE(removed.commandLine(), u"whisper {wav}"_s);
    QCOMPARE(m_settings->speechCommands(), (Commands{{u"en-US"_s, u"english {wav}"_s}}));

    try {
        (void)SpeechSetup(*m_settings).remove(u"zh-CN"_s);
        QFAIL("removed a command that was not there");
    } catch (const SpeechSetup::SetupError &error) {
        QCOMPARE(error.localizedDescription(), u"zh-CN 没有设置识别命令"_s);
    }
}

void SpeechSetupTest::listShowsCommandsBesideModels()
{
    QTemporaryDir root;
    SpeechFixtures::writeModelShell(root.filePath(u"zh-CN"_s));
    m_settings->setSpeechCommands({{u"zh-CN"_s, u"whisper {wav}"_s}});

    using Kind = SpeechModelCatalog::Entry::Kind;
    const QList<SpeechModelCatalog::Entry> entries =
        SpeechSetup(*m_settings, SpeechModelCatalog(root.path(), {})).list();
    QCOMPARE(entries, (QList<SpeechModelCatalog::Entry>{
                          {u"zh-CN"_s, Kind::Command, u"whisper {wav}"_s, true},
                          {u"zh-CN"_s, Kind::UserModel, root.filePath(u"zh-CN"_s), false},
                      }));
}

LUMAFOLD_TEST_MAIN(SpeechSetupTest)
#include "testSpeechSetup.moc"
