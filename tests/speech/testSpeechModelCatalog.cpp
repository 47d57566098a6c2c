#include "SpeechFixtures.h"
#include "TestMain.h"
#include "UnprivilegedRun.h"

#include "speech/MacTranscriber.h"
#include "speech/SpeechModelCatalog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using MacTranscriber::TranscribeError;

class SpeechModelCatalogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void choosesModel_data();
    void choosesModel();
    void commandsServeLikeModels_data();
    void commandsServeLikeModels();
    void listsEveryRecognizerInOrder();
    void findsPartsOfUserFolder_data();
    void findsPartsOfUserFolder();
    void reportsIncompleteFolder_data();
    void reportsIncompleteFolder();
    void standardCatalogServesEnglishFromDebianModel();
    void unreadableModelSaysWhatCannotBeRead();
    void unreadableUserFolderHidesItsModels();

private:
    static SpeechModel systemShell(const QString &folder, const QString &locale);
};

SpeechModel SpeechModelCatalogTest::systemShell(const QString &folder, const QString &locale)
{
    SpeechFixtures::writeModelShell(folder);
    return SpeechModel{*SpeechLocale::fromIdentifier(locale), folder, folder + u"/acoustic"_s,
                       folder + u"/model.dict"_s, folder + u"/model.lm.bin"_s};
}

void SpeechModelCatalogTest::choosesModel_data()
{
    QTest::addColumn<QStringList>("userFolders");
    QTest::addColumn<QStringList>("systemLocales");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("expected"); // "user/<folder>", "system/<locale>" or empty for none

    const QStringList none;
    QTest::newRow("same locale") << QStringList{u"en-US"_s, u"en-GB"_s} << none << u"en-GB"_s << u"user/en-GB"_s;
    QTest::newRow("same language when the locale is missing")
        << QStringList{u"en-US"_s} << none << u"en-GB"_s << u"user/en-US"_s;
    QTest::newRow("system model serves its language")
        << none << QStringList{u"en-US"_s} << u"en-GB"_s << u"system/en-US"_s;
    QTest::newRow("user folder before system model of the same locale")
        << QStringList{u"en-US"_s} << QStringList{u"en-US"_s} << u"en-US"_s << u"user/en-US"_s;
    QTest::newRow("same locale of the system before other region of the user")
        << QStringList{u"en-GB"_s} << QStringList{u"en-US"_s} << u"en-US"_s << u"system/en-US"_s;
    QTest::newRow("whole-language folder before other region")
        << QStringList{u"en-AU"_s, u"en"_s} << none << u"en-GB"_s << u"user/en"_s;
    QTest::newRow("ties go to the first name")
        << QStringList{u"en-US"_s, u"en-AU"_s} << none << u"en-GB"_s << u"user/en-AU"_s;
    QTest::newRow("folder names in other spellings")
        << QStringList{u"zh_cn"_s} << none << u"zh-CN"_s << u"user/zh_cn"_s;
    QTest::newRow("script decides between regions")
        << QStringList{u"zh-CN"_s, u"zh-Hant-TW"_s} << none << u"zh-TW"_s << u"user/zh-Hant-TW"_s;
    QTest::newRow("Chinese of Taiwan served by zh-CN")
        << QStringList{u"zh-CN"_s} << QStringList{u"en-US"_s} << u"zh-TW"_s << u"user/zh-CN"_s;
    QTest::newRow("other language finds nothing")
        << QStringList{u"zh-CN"_s} << QStringList{u"en-US"_s} << u"fr-FR"_s << QString();
    QTest::newRow("folders not named after a locale are ignored")
        << QStringList{u"my models"_s, u"backup-2024-old"_s} << none << u"en-US"_s << QString();
    QTest::newRow("nothing installed") << none << none << u"zh-CN"_s << QString();
}

void SpeechModelCatalogTest::choosesModel()
{
    QFETCH(QStringList, userFolders);
    QFETCH(QStringList, systemLocales);
    QFETCH(QString, requested);
    QFETCH(QString, expected);

    QTemporaryDir root;
    for (const QString &name : userFolders)
        SpeechFixtures::writeModelShell(root.filePath(u"user/"_s + name));
    QList<SpeechModel> systemModels;
    for (const QString &locale : systemLocales)
        systemModels.append(systemShell(root.filePath(u"system/"_s + locale), locale));

    const SpeechModelCatalog catalog(root.filePath(u"user"_s), systemModels);
    const auto model = catalog.supportedModel(*SpeechLocale::fromIdentifier(requested));
    QCOMPARE(model.has_value(), !expected.isEmpty());
    if (model)
        QCOMPARE(model->folder, root.filePath(expected));
}

void SpeechModelCatalogTest::commandsServeLikeModels_data()
{
    QTest::addColumn<QStringList>("commandLocales");
    QTest::addColumn<QStringList>("userFolders");
    QTest::addColumn<QStringList>("systemLocales");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("expected"); // "command/<locale>", "user/<folder>", "system/<locale>" or empty

    const QStringList none;
    QTest::newRow("command for the locale")
        << QStringList{u"zh-CN"_s} << none << none << u"zh-CN"_s << u"command/zh-CN"_s;
    QTest::newRow("command before a user folder of the same locale")
        << QStringList{u"zh-CN"_s} << QStringList{u"zh-CN"_s} << none << u"zh-CN"_s << u"command/zh-CN"_s;
    QTest::newRow("command before the system model of the same locale")
        << QStringList{u"en-US"_s} << none << QStringList{u"en-US"_s} << u"en-US"_s << u"command/en-US"_s;
    QTest::newRow("zh-CN command serves zh-TW when nothing else does")
        << QStringList{u"zh-CN"_s} << none << QStringList{u"en-US"_s} << u"zh-TW"_s << u"command/zh-CN"_s;
    QTest::newRow("a model of the very locale before a command of the language")
        << QStringList{u"zh-CN"_s} << QStringList{u"zh-TW"_s} << none << u"zh-TW"_s << u"user/zh-TW"_s;
    QTest::newRow("command of the very locale before a model of the language")
        << QStringList{u"zh-TW"_s} << QStringList{u"zh-CN"_s} << none << u"zh-TW"_s << u"command/zh-TW"_s;
    QTest::newRow("the closer of two commands")
        << QStringList{u"zh-CN"_s, u"zh-Hant-TW"_s} << none << none << u"zh-TW"_s << u"command/zh-Hant-TW"_s;
    QTest::newRow("a command of another language serves nothing")
        << QStringList{u"zh-CN"_s} << none << none << u"en-US"_s << QString();
}

void SpeechModelCatalogTest::commandsServeLikeModels()
{
    QFETCH(QStringList, commandLocales);
    QFETCH(QStringList, userFolders);
    QFETCH(QStringList, systemLocales);
    QFETCH(QString, requested);
    QFETCH(QString, expected);

    QTemporaryDir root;
    for (const QString &name : userFolders)
        SpeechFixtures::writeModelShell(root.filePath(u"user/"_s + name));
    QList<SpeechModel> systemModels;
    for (const QString &locale : systemLocales)
        systemModels.append(systemShell(root.filePath(u"system/"_s + locale), locale));
    SpeechModelCatalog catalog(root.filePath(u"user"_s), systemModels);
    QList<SpeechCommand> commands;
    for (const QString &locale : commandLocales)
        commands.append(SpeechCommand(*SpeechLocale::fromIdentifier(locale), u"recognise-%1 {wav}"_s.arg(locale)));
    catalog.setCommands(commands);

    const auto recognition = catalog.supportedRecognition(*SpeechLocale::fromIdentifier(requested));
    QString chosen;
    if (recognition) {
        if (const auto *command = std::get_if<SpeechCommand>(&*recognition)) {
            QCOMPARE(command->commandLine(), u"recognise-%1 {wav}"_s.arg(command->locale().identifier()));
            chosen = u"command/"_s + command->locale().identifier();
        } else {
            chosen = QDir(root.path()).relativeFilePath(std::get<SpeechModel>(*recognition).folder);
        }
    }
    QCOMPARE(chosen, expected);
    // The models alone are chosen as before.
    if (!expected.startsWith(u"command/"_s)) {
        const auto model = catalog.supportedModel(*SpeechLocale::fromIdentifier(requested));
        QCOMPARE(model.has_value(), !expected.isEmpty());
    }
}

void SpeechModelCatalogTest::listsEveryRecognizerInOrder()
{
    QTemporaryDir root;
    for (const QString &name : {u"zh-CN"_s, u"en"_s, u"not a locale"_s})
        SpeechFixtures::writeModelShell(root.filePath(u"user/"_s + name));
    const SpeechModel english = systemShell(root.filePath(u"system/en-US"_s), u"en-US"_s);
    const SpeechModel missing{*SpeechLocale::fromIdentifier(u"de-DE"_s), root.filePath(u"system/none"_s), {}, {}, {}};
    SpeechModelCatalog catalog(root.filePath(u"user"_s), {english, missing});
    catalog.setCommands(SpeechCommand::fromMap(
        {{u"zh_CN"_s, u"whisper {wav}"_s}, {u"fr"_s, u"vosk {wav}"_s}, {u"not a locale at all"_s, u"x {wav}"_s}}));

    using Kind = SpeechModelCatalog::Entry::Kind;
    const QList<SpeechModelCatalog::Entry> expected{
        {u"en"_s, Kind::UserModel, root.filePath(u"user/en"_s), true},
        {u"en-US"_s, Kind::SystemModel, english.folder, true},
        {u"fr"_s, Kind::Command, u"vosk {wav}"_s, true},
        {u"zh-CN"_s, Kind::Command, u"whisper {wav}"_s, true},
        {u"zh-CN"_s, Kind::UserModel, root.filePath(u"user/zh-CN"_s), false},
    };
    const QList<SpeechModelCatalog::Entry> entries = catalog.entries();
    QCOMPARE(entries.size(), expected.size());
    for (qsizetype index = 0; index < entries.size(); ++index) {
        QCOMPARE(entries[index].locale, expected[index].locale);
        QCOMPARE(int(entries[index].kind), int(expected[index].kind));
        QCOMPARE(entries[index].detail, expected[index].detail);
        QCOMPARE(entries[index].isUsed, expected[index].isUsed);
    }
}

void SpeechModelCatalogTest::findsPartsOfUserFolder_data()
{
    QTest::addColumn<QStringList>("files"); // relative paths; a trailing '/' makes a folder
    QTest::addColumn<QString>("acoustic");
    QTest::addColumn<QString>("dictionary");
    QTest::addColumn<QString>("languageModel");

    QTest::newRow("documented layout") << QStringList{u"acoustic/mdef"_s, u"words.dict"_s, u"words.lm.bin"_s}
                                       << u"acoustic"_s << u"words.dict"_s << u"words.lm.bin"_s;
    QTest::newRow("unpacked CMU Sphinx download") << QStringList{u"zh_cn.cd_cont_5000/mdef"_s,
                                                                 u"zh_cn.cd_cont_5000/means"_s,
                                                                 u"zh_cn.dic"_s,
                                                                 u"zh_cn.lm.bin"_s,
                                                                 u"README"_s,
                                                                 u"test/"_s}
                                                  << u"zh_cn.cd_cont_5000"_s << u"zh_cn.dic"_s << u"zh_cn.lm.bin"_s;
    QTest::newRow("acoustic folder named so wins over others")
        << QStringList{u"acoustic/mdef"_s, u"old/mdef"_s, u"a.dict"_s, u"a.lm"_s} << u"acoustic"_s << u"a.dict"_s
        << u"a.lm"_s;
    QTest::newRow("text language model") << QStringList{u"acoustic/mdef"_s, u"a.dict"_s, u"a.lm"_s} << u"acoustic"_s
                                         << u"a.dict"_s << u"a.lm"_s;
    QTest::newRow("old binary language model, upper case")
        << QStringList{u"acoustic/mdef"_s, u"a.dict"_s, u"zh_broadcastnews_64000_utf8.DMP"_s} << u"acoustic"_s
        << u"a.dict"_s << u"zh_broadcastnews_64000_utf8.DMP"_s;
}

void SpeechModelCatalogTest::findsPartsOfUserFolder()
{
    QFETCH(QStringList, files);
    QFETCH(QString, acoustic);
    QFETCH(QString, dictionary);
    QFETCH(QString, languageModel);

    QTemporaryDir root;
    const QString folder = root.filePath(u"zh-CN"_s);
    for (const QString &file : files) {
        QDir().mkpath(QFileInfo(folder + u'/' + file).path());
        if (!file.endsWith(u'/')) {
            QFile created(folder + u'/' + file);
            QVERIFY(created.open(QIODevice::WriteOnly));
        }
    }

    const auto model = SpeechModelCatalog(root.path(), {}).supportedModel(*SpeechLocale::fromIdentifier(u"zh-CN"_s));
    QVERIFY(model);
    QCOMPARE(model->locale.identifier(), u"zh-CN"_s);
    QCOMPARE(model->acousticModel, folder + u'/' + acoustic);
    QCOMPARE(model->dictionary, folder + u'/' + dictionary);
    QCOMPARE(model->languageModel, folder + u'/' + languageModel);
}

void SpeechModelCatalogTest::reportsIncompleteFolder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("complaint");

    QTest::newRow("no acoustic model") << QStringList{u"a.dict"_s, u"a.lm.bin"_s} << u"缺少声学模型"_s;
    QTest::newRow("subfolder without mdef")
        << QStringList{u"model/means"_s, u"a.dict"_s, u"a.lm.bin"_s} << u"缺少声学模型"_s;
    QTest::newRow("acoustic folder without mdef")
        << QStringList{u"acoustic/means"_s, u"a.dict"_s, u"a.lm.bin"_s} << u"缺少声学模型"_s;
    QTest::newRow("two acoustic models") << QStringList{u"one/mdef"_s, u"two/mdef"_s, u"a.dict"_s, u"a.lm.bin"_s}
                                         << u"多个声学模型"_s;
    QTest::newRow("no dictionary") << QStringList{u"acoustic/mdef"_s, u"a.lm.bin"_s} << u"缺少发音词典"_s;
    QTest::newRow("two dictionaries") << QStringList{u"acoustic/mdef"_s, u"a.dict"_s, u"b.dic"_s, u"a.lm.bin"_s}
                                      << u"多个发音词典"_s;
    QTest::newRow("no language model") << QStringList{u"acoustic/mdef"_s, u"a.dict"_s} << u"缺少语言模型"_s;
    QTest::newRow("two language models") << QStringList{u"acoustic/mdef"_s, u"a.dict"_s, u"a.lm"_s, u"a.lm.bin"_s}
                                         << u"多个语言模型"_s;
    QTest::newRow("empty folder") << QStringList{} << u"缺少声学模型"_s;
}

void SpeechModelCatalogTest::reportsIncompleteFolder()
{
    QFETCH(QStringList, files);
    QFETCH(QString, complaint);

    QTemporaryDir root;
    const QString folder = root.filePath(u"zh-CN"_s);
    QDir().mkpath(folder);
    for (const QString &file : files) {
        QDir().mkpath(QFileInfo(folder + u'/' + file).path());
        QFile created(folder + u'/' + file);
        QVERIFY(created.open(QIODevice::WriteOnly));
    }

    try {
        (void)SpeechModelCatalog(root.path(), {}).supportedModel(*SpeechLocale::fromIdentifier(u"zh-CN"_s));
        QFAIL("an incomplete model folder was accepted");
    } catch (const PlatformError &error) {
        QCOMPARE(error.domain(), u"LumafoldMac.SpeechModel"_s);
        QVERIFY2(error.localizedDescription().contains(complaint), qPrintable(error.localizedDescription()));
        QVERIFY2(error.localizedDescription().contains(folder), qPrintable(error.localizedDescription()));
    }
}

void SpeechModelCatalogTest::standardCatalogServesEnglishFromDebianModel()
{
    if (!QFileInfo::exists(SpeechFixtures::systemAcousticModel()))
        QSKIP("pocketsphinx-en-us is not installed");
    const SpeechModelCatalog catalog = SpeechModelCatalog::standard();
    QCOMPARE(catalog.userModelsFolder(), QDir::homePath() + u"/Library/Application Support/Lumafold/Speech"_s);

    const auto model = catalog.supportedModel(*SpeechLocale::fromIdentifier(u"en-GB"_s));
    QVERIFY(model);
    QCOMPARE(model->acousticModel, SpeechFixtures::systemAcousticModel());
    QVERIFY(QFileInfo(model->dictionary).isFile());
    QVERIFY(QFileInfo(model->languageModel).isFile());
    QVERIFY(!catalog.supportedModel(*SpeechLocale::fromIdentifier(u"zh-CN"_s)));
}

void SpeechModelCatalogTest::unreadableModelSaysWhatCannotBeRead()
{
    LUMAFOLD_RUN_UNPRIVILEGED();

    QTemporaryDir root;
    const QString chinese = root.filePath(u"zh-CN"_s);
    const QString english = root.filePath(u"en-US"_s);
    SpeechFixtures::writeModelShell(chinese);
    SpeechFixtures::writeModelShell(english);
    const SpeechModelCatalog catalog(root.path(), {});
    const auto expectUnreadable = [&](const QString &locale, const QString &description) {
        try {
            (void)catalog.supportedModel(*SpeechLocale::fromIdentifier(locale));
            QFAIL("an unreadable model was accepted");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), u"LumafoldMac.SpeechModel"_s);
            QCOMPARE(error.localizedDescription(), description);
        }
    };
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

    QVERIFY(QFile::setPermissions(chinese, {}));
    expectUnreadable(u"zh-CN"_s, u"语音模型文件夹“%1”无法读取"_s.arg(chinese));
    QVERIFY(QFile::setPermissions(chinese, open));

    QVERIFY(QFile::setPermissions(chinese + u"/acoustic"_s, {}));
    expectUnreadable(u"zh-CN"_s, u"语音模型文件夹“%1/acoustic”无法读取"_s.arg(chinese));
    QVERIFY(QFile::setPermissions(chinese + u"/acoustic"_s, open));

    QVERIFY(QFile::setPermissions(chinese + u"/model.dict"_s, {}));
    expectUnreadable(u"zh-CN"_s, u"语音模型文件“%1/model.dict”无法读取"_s.arg(chinese));

    QVERIFY(QFile::setPermissions(english + u"/acoustic/mdef"_s, QFile::WriteOwner));
    expectUnreadable(u"en-GB"_s, u"语音模型文件“%1/acoustic/mdef”无法读取"_s.arg(english));
}

void SpeechModelCatalogTest::unreadableUserFolderHidesItsModels()
{
    LUMAFOLD_RUN_UNPRIVILEGED();

    QTemporaryDir root;
    SpeechFixtures::writeModelShell(root.filePath(u"user/zh-CN"_s));
    const SpeechModel english = systemShell(root.filePath(u"system/en-US"_s), u"en-US"_s);
    const SpeechModelCatalog catalog(root.filePath(u"user"_s), {english});
    QVERIFY(catalog.canReadUserModels());

    QVERIFY(QFile::setPermissions(root.filePath(u"user"_s), {}));
    QVERIFY(!catalog.canReadUserModels());
    QVERIFY(!catalog.supportedModel(*SpeechLocale::fromIdentifier(u"zh-CN"_s)));
    const auto model = catalog.supportedModel(*SpeechLocale::fromIdentifier(u"en-GB"_s));
    QVERIFY(model);
    QCOMPARE(model->folder, english.folder);
    QVERIFY(QFile::setPermissions(root.filePath(u"user"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

LUMAFOLD_TEST_MAIN(SpeechModelCatalogTest)
#include "testSpeechModelCatalog.moc"
