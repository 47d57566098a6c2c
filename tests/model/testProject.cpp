/*
 * Checks how a Project gets its key, name and path from a folder, and how a list of projects is
 * stored as JSON. baseKey keeps only letters, numbers (including marks attached to letters and
 * numeric symbols) and hyphens, lower-cased with full Unicode rules, and falls back to "project"
 * when nothing is left. forFolder cleans the path, keeps the folder name as spelled, and appends
 * -2 to a key that is already taken. decodeList gives back the exact list that encodeList wrote,
 * or nothing at all for any malformed input.
 */
#include "TestMain.h"

#include "model/Project.h"

#include <QJsonDocument>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestProject : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void baseKeyKeepsLettersNumbersAndHyphens_data()
    {
        QTest::addColumn<QString>("folderName");
        QTest::addColumn<QString>("key");

        QTest::newRow("spaces dropped, lower-cased") << u"My App"_s << u"myapp"_s;
        QTest::newRow("hyphen kept, underscore and dot dropped") << u"Web-Site_v2.1"_s << u"web-sitev21"_s;
        QTest::newRow("ideographs and digits") << u"笔记 2024"_s << u"笔记2024"_s;
        QTest::newRow("mixed case") << u"ReadMe Notes"_s << u"readmenotes"_s;
        // Nothing is kept, so the fixed fallback key is used.
        QTest::newRow("only punctuation") << u"___"_s << u"project"_s;
        QTest::newRow("emoji only") << u"🚀✨"_s << u"project"_s;
        QTest::newRow("emoji among letters") << u"App 🚀 2"_s << u"app2"_s;
        QTest::newRow("circled numbers are numbers") << u"Plan ①②"_s << u"plan①②"_s;
        QTest::newRow("vulgar fraction is a number") << u"Half ½"_s << u"half½"_s;
        QTest::newRow("kana and hangul are letters") << u"メモ 메모"_s << u"メモ메모"_s;
        QTest::newRow("full lower-casing, not the Turkish rule") << u"İSTANBUL"_s << u"i̇stanbul"_s;
        QTest::newRow("combining mark stays with its letter") << u"Cafe\u0301 Bar"_s << u"cafe\u0301bar"_s;
        QTest::newRow("Greek capital sigma") << u"ΣΟΦΙΑ"_s << u"σοφια"_s;
    }

    void baseKeyKeepsLettersNumbersAndHyphens()
    {
        QFETCH(QString, folderName);
        QFETCH(QString, key);
        QCOMPARE(Project::baseKey(folderName), key);
    }

    // The expected column holds, in order, the key, the name and the path of the resulting
    // project.
    void forFolderTakesTheNameAsSpelledAndTheCleanPath_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QStringList>("expected"); // key, name, path

        QTest::newRow("trailing slash dropped, name keeps its case")
            << u"/home/me/ReadMe Notes/"_s << QStringList{}
            << QStringList{u"readmenotes"_s, u"ReadMe Notes"_s, u"/home/me/ReadMe Notes"_s};
        QTest::newRow("dots in the path resolved")
            << u"/srv/a/../My App"_s << QStringList{} << QStringList{u"myapp"_s, u"My App"_s, u"/srv/My App"_s};
        QTest::newRow("a taken key grows -2")
            << u"/b/Notes"_s << QStringList{u"notes"_s} << QStringList{u"notes-2"_s, u"Notes"_s, u"/b/Notes"_s};
        // The suffix is added once more to the clashing key, giving notes-2 and then notes-2-2; it
        // never counts up.
        QTest::newRow("-2 taken too: -2-2, never -3")
            << u"/c/NOTES"_s << QStringList{u"notes"_s, u"notes-2"_s, u"notes-3"_s}
            << QStringList{u"notes-2-2"_s, u"NOTES"_s, u"/c/NOTES"_s};
        // The clash check is exact and case-sensitive: an existing "Notes" or "notes-2" does not
        // block "notes".
        QTest::newRow("only the exact key counts") << u"/d/notes"_s << QStringList{u"notes-2"_s, u"Notes"_s}
                                                   << QStringList{u"notes"_s, u"notes"_s, u"/d/notes"_s};
    }

    void forFolderTakesTheNameAsSpelledAndTheCleanPath()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, taken);
        QFETCH(QStringList, expected);
        QList<Project> existing;
        for (const QString &key : taken)
            existing.append({key, key, u"/elsewhere/"_s + key});
        const Project project = Project::forFolder(folder, existing);
        QCOMPARE((QStringList{project.key, project.name, project.path}), expected);
    }

    void theStoredListRoundTripsInOrder()
    {
        const QList<Project> projects{{u"zeta"_s, u"Zeta"_s, u"/srv/zeta"_s},
                                      {u"笔记2024"_s, u"笔记 2024"_s, u"/home/me/笔记 2024"_s},
                                      {u"a-2"_s, u"a"_s, u"/x/\"quoted\"\\a"_s}};
        const QByteArray encoded = Project::encodeList(projects);
        QCOMPARE(Project::decodeList(encoded), std::optional(projects));
        // Exactly the three members.
        const QJsonObject first = QJsonDocument::fromJson(encoded).array().first().toObject();
        // QJsonObject sorts its keys, so this checks the set of members, not their order.
        QCOMPARE(first.keys(), (QStringList{u"key"_s, u"name"_s, u"path"_s}));
        // An empty array decodes to an empty list, which is different from the nullopt returned
        // for a refused list.
        QCOMPARE(Project::decodeList("[]"), std::optional(QList<Project>()));
    }

    // A single bad element makes the whole list unreadable; no partial list comes back.
    void anUnreadableListIsRefusedWhole_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("not JSON") << QByteArray("projects");
        QTest::newRow("an object, not an array") << QByteArray(R"({"key":"a","name":"A","path":"/a"})");
        QTest::newRow("the second lacks its path")
            << QByteArray(R"([{"key":"a","name":"A","path":"/a"},{"key":"b","name":"B"}])");
        QTest::newRow("a name that is a number") << QByteArray(R"([{"key":"a","name":2,"path":"/a"}])");
        QTest::newRow("an element that is not an object") << QByteArray(R"([{"key":"a","name":"A","path":"/a"},"b"])");
    }

    void anUnreadableListIsRefusedWhole()
    {
        QFETCH(QByteArray, stored);
        QCOMPARE(Project::decodeList(stored), std::nullopt);
    }
};

LUMAFOLD_TEST_MAIN(TestProject)
#include "testProject.moc"
