#include "TestMain.h"

#include "platform/Sqlite.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The SQLite error that operation fails with, or nothing when it succeeds.
template<typename Operation>
std::optional<SqliteError> failureOf(Operation &&operation)
{
    try {
        operation();
    } catch (const SqliteError &error) {
        return error;
    }
    return std::nullopt;
}

qint64 countRows(const SqliteConnection &connection, const QByteArray &table = "names")
{
    SqliteStatement statement = connection.prepare("SELECT COUNT(*) FROM " + table);
    return statement.step() ? statement.columnInt64(0) : -1;
}

} // namespace

class TestSqlite : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    SqliteConnection m_connection;

    QString path() const { return m_folder->filePath(u"test.sqlite"_s); }

    SqliteConnection otherConnection() const
    {
        SqliteConnection connection;
        connection.open(path(), SqliteConnection::ReadWrite);
        return connection;
    }

private Q_SLOTS:
    // Each case starts on a fresh file holding one name, in SQLite's default rollback journal.
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        m_connection.open(path(), SqliteConnection::ReadWrite | SqliteConnection::Create);
        m_connection.exec("CREATE TABLE names (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
                          "INSERT INTO names (name) VALUES ('first');");
    }

    void cleanup()
    {
        m_connection.close();
        m_folder.reset();
    }

    void failuresCarryTheCodeAndTheMessage_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("extendedCode");
        QTest::addColumn<QString>("message");

        QTest::newRow("exec: syntax error") << u"exec"_s << QByteArray("SELEC 1") << int(SqliteError::Generic)
                                            << SQLITE_ERROR << uR"(near "SELEC": syntax error)"_s;
        QTest::newRow("prepare: unknown table")
            << u"prepare"_s << QByteArray("SELECT * FROM missing") << int(SqliteError::Generic) << SQLITE_ERROR
            << u"no such table: missing"_s;
        QTest::newRow("step: unique name taken")
            << u"step"_s << QByteArray("INSERT INTO names (name) VALUES ('first')") << int(SqliteError::Constraint)
            << SQLITE_CONSTRAINT_UNIQUE << u"UNIQUE constraint failed: names.name"_s;
        QTest::newRow("exec: refused by a trigger")
            << u"exec"_s
            << QByteArray("CREATE TRIGGER refuse BEFORE INSERT ON names BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                          "INSERT INTO names (name) VALUES ('second')")
            << int(SqliteError::Constraint) << SQLITE_CONSTRAINT_TRIGGER << u"refused"_s;
        QTest::newRow("bind: no such parameter") << u"bind"_s << QByteArray("SELECT ?") << int(SqliteError::Range)
                                                 << SQLITE_RANGE << u"column index out of range"_s;
    }

    void failuresCarryTheCodeAndTheMessage()
    {
        QFETCH(QString, stage);
        QFETCH(QByteArray, sql);
        QFETCH(int, code);
        QFETCH(int, extendedCode);
        QFETCH(QString, message);

        const auto error = failureOf([&] {
            if (stage == u"exec"_s) {
                m_connection.exec(sql);
            } else if (stage == u"prepare"_s) {
                (void)m_connection.prepare(sql);
            } else if (stage == u"step"_s) {
                SqliteStatement statement = m_connection.prepare(sql);
                statement.step();
            } else {
                SqliteStatement statement = m_connection.prepare(sql);
                statement.bindText(2, u"x"_s);
            }
        });
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->extendedCode(), extendedCode);
        QCOMPARE(error->message(), message);
        QCOMPARE(QString::fromUtf8(error->what()), message);

        // The connection stays usable after a failed statement.
        QCOMPARE(countRows(m_connection), 1);
    }

    void openingFailures_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        QTest::newRow("the path is a folder")
            << u"folder"_s << int(SqliteError::CantOpen) << u"unable to open database file"_s;
        QTest::newRow("read-only and missing")
            << u"missing"_s << int(SqliteError::CantOpen) << u"unable to open database file"_s;
    }

    void openingFailures()
    {
        QFETCH(QString, obstacle);
        QFETCH(int, code);
        QFETCH(QString, message);

        const QString target = m_folder->filePath(u"other.sqlite"_s);
        SqliteConnection::OpenFlags flags = SqliteConnection::ReadWrite | SqliteConnection::Create;
        if (obstacle == u"folder"_s)
            QVERIFY(QDir().mkpath(target));
        else
            flags = SqliteConnection::ReadOnly;

        SqliteConnection connection;
        const auto error = failureOf([&] { connection.open(target, flags); });
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->message(), message);
        QVERIFY(!connection.isOpen());
    }

    // Without a connection there is no message to read; the error still says what happened.
    void aClosedConnectionFailsWithMisuse()
    {
        m_connection.close();
        const auto error = failureOf([&] { m_connection.exec("SELECT 1"); });
        QVERIFY(error);
        QCOMPARE(error->code(), int(SqliteError::Misuse));
        QVERIFY(error->message().isEmpty());
        QCOMPARE(QByteArray(error->what()), QByteArray("SQLite error 21"));
        QVERIFY(failureOf([&] { (void)m_connection.prepare("SELECT 1"); }));
    }

    void valuesRoundTrip()
    {
        m_connection.exec("CREATE TABLE cells (text, real, integer, blob, absent)");
        const QString text = u"记忆 with \"quotes\" and an emoji 🙂"_s;
        const QByteArray blob("\0binary\xff", 8);
        SqliteStatement insert = m_connection.prepare("INSERT INTO cells VALUES (?, ?, ?, ?, ?)");
        insert.bindText(1, text);
        insert.bindDouble(2, -0.125);
        insert.bindInt64(3, std::numeric_limits<qint64>::min());
        insert.bindBlob(4, blob);
        insert.bindNull(5);
        QVERIFY(!insert.step());
        // Bindings survive a reset, so the same statement inserts a second, equal row.
        insert.reset();
        QVERIFY(!insert.step());

        SqliteStatement select = m_connection.prepare("SELECT * FROM cells");
        for (int row = 0; row < 2; ++row) {
            QVERIFY(select.step());
            QCOMPARE(select.columnUtf8(0), text.toUtf8());
            QVERIFY(select.columnUtf8(4).isEmpty());
            QCOMPARE(select.columnText(0), text);
            QCOMPARE(select.columnDouble(1), -0.125);
            QCOMPARE(select.columnInt64(2), std::numeric_limits<qint64>::min());
            QCOMPARE(select.columnBlob(3), blob);
            QVERIFY(select.columnIsNull(4));
            QVERIFY(!select.columnIsNull(0));
        }
        QVERIFY(!select.step());
    }

    void anUncommittedTransactionRollsBack()
    {
        {
            SqliteTransaction transaction(m_connection);
            m_connection.exec("INSERT INTO names (name) VALUES ('second')");
            QCOMPARE(countRows(m_connection), 2);
        }
        QCOMPARE(countRows(m_connection), 1);
        // No transaction is left open: a new one can begin.
        SqliteTransaction next(m_connection);
        next.commit();
    }

    // The usual shape: a statement fails inside the transaction. What the caller catches is that
    // statement's failure, not the rollback's, and nothing of the batch stays.
    void aFailureInsideATransactionKeepsItsMessage()
    {
        const auto error = failureOf([&] {
            SqliteTransaction transaction(m_connection);
            m_connection.exec("INSERT INTO names (name) VALUES ('second')");
            SqliteStatement duplicate = m_connection.prepare("INSERT INTO names (name) VALUES ('first')");
            duplicate.step();
            transaction.commit();
        });
        QVERIFY(error);
        QCOMPARE(error->message(), u"UNIQUE constraint failed: names.name"_s);
        QCOMPARE(countRows(m_connection), 1);
    }

    void aCommittedTransactionKeeps()
    {
        {
            SqliteTransaction transaction(m_connection, SqliteTransaction::Begin::Immediate);
            m_connection.exec("INSERT INTO names (name) VALUES ('second')");
            transaction.commit();
        }
        QCOMPARE(countRows(m_connection), 2);
        QCOMPARE(countRows(otherConnection()), 2);
    }

    void aFailedCommitIsReportedAndRolledBack_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        QTest::newRow("a deferred foreign key is broken")
            << u"foreign key"_s << int(SqliteError::Constraint) << u"FOREIGN KEY constraint failed"_s;
        QTest::newRow("another connection is reading")
            << u"reader"_s << int(SqliteError::Busy) << u"database is locked"_s;
    }

    void aFailedCommitIsReportedAndRolledBack()
    {
        QFETCH(QString, obstacle);
        QFETCH(int, code);
        QFETCH(QString, message);

        m_connection.exec("PRAGMA foreign_keys = ON;"
                          "CREATE TABLE notes (name_id INTEGER REFERENCES names (id) DEFERRABLE INITIALLY DEFERRED)");
        SqliteConnection reader = otherConnection();
        std::optional<SqliteTransaction> reading;
        SqliteStatement read;
        QByteArray insert = "INSERT INTO names (name) VALUES ('second')";
        if (obstacle == u"reader"_s) {
            // Its shared lock keeps the writer from committing to the rollback journal.
            reading.emplace(reader);
            read = reader.prepare("SELECT name FROM names");
            QVERIFY(read.step());
        } else {
            insert = "INSERT INTO notes (name_id) VALUES (42)";
        }

        {
            SqliteTransaction transaction(m_connection);
            m_connection.exec(insert);
            const auto error = failureOf([&] { transaction.commit(); });
            QVERIFY(error);
            QCOMPARE(error->code(), code);
            QCOMPARE(error->message(), message);
        }
        read = {};
        reading.reset();

        QCOMPARE(countRows(m_connection), 1);
        QCOMPARE(countRows(m_connection, "notes"), 0);
        QCOMPARE(countRows(reader), 1);
        SqliteTransaction next(m_connection);
        next.commit();
    }

    void immediateTakesTheWriteLockAtBegin_data()
    {
        QTest::addColumn<bool>("immediate");
        QTest::newRow("deferred") << false;
        QTest::newRow("immediate") << true;
    }

    void immediateTakesTheWriteLockAtBegin()
    {
        QFETCH(bool, immediate);

        SqliteTransaction transaction(m_connection, immediate ? SqliteTransaction::Begin::Immediate
                                                              : SqliteTransaction::Begin::Deferred);
        SqliteConnection other = otherConnection();
        const auto error = failureOf([&] {
            SqliteTransaction write(other, SqliteTransaction::Begin::Immediate);
            write.commit();
        });
        QCOMPARE(error.has_value(), immediate);
        if (error)
            QCOMPARE(error->code(), int(SqliteError::Busy));
    }

    void changesAndTheLastInsertedRow()
    {
        m_connection.exec("INSERT INTO names (name) VALUES ('second'), ('third')");
        QCOMPARE(m_connection.changes(), 2);
        QCOMPARE(m_connection.lastInsertRowId(), 3);
        m_connection.exec("UPDATE names SET name = name || '!' WHERE id > 1");
        QCOMPARE(m_connection.changes(), 2);
        m_connection.exec("DELETE FROM names WHERE id = 42");
        QCOMPARE(m_connection.changes(), 0);
    }

    // A dropped statement goes back to its connection, and the next prepare of the same text takes
    // it up: from the start, without the old bindings, and not still reading, which in this
    // journal mode would keep every other connection from writing.
    void aDroppedStatementComesBackClean()
    {
        m_connection.exec("INSERT INTO names (name) VALUES ('second')");
        const QByteArray sql = "SELECT name FROM names WHERE id >= ? ORDER BY id";
        SqliteConnection other = otherConnection();
        {
            SqliteStatement first = m_connection.prepare(sql);
            first.bindInt64(1, 1);
            QVERIFY(first.step());
            QCOMPARE(first.columnText(0), u"first"_s);
            const auto blocked = failureOf([&] { other.exec("INSERT INTO names (name) VALUES ('blocked')"); });
            QVERIFY(blocked);
            QCOMPARE(blocked->code(), int(SqliteError::Busy));
        }
        other.exec("INSERT INTO names (name) VALUES ('third')");

        SqliteStatement again = m_connection.prepare(sql);
        // Unbound, the parameter is NULL and nothing is >= NULL.
        QVERIFY(!again.step());
        again.reset();
        again.bindInt64(1, 2);
        QVERIFY(again.step());
        QCOMPARE(again.columnText(0), u"second"_s);
        QVERIFY(again.step());
        QCOMPARE(again.columnText(0), u"third"_s);
        QVERIFY(!again.step());
    }

    // Holders never share a statement, however many texts and holders there are; the connection
    // keeps only so many and never lets go of one that is held.
    void everyHolderHasAStatementOfItsOwn()
    {
        const QByteArray same = "SELECT name FROM names WHERE id = ?";
        m_connection.exec("INSERT INTO names (name) VALUES ('second')");
        SqliteStatement one = m_connection.prepare(same);
        one.bindInt64(1, 1);
        SqliteStatement two = m_connection.prepare(same);
        two.bindInt64(1, 2);

        const int texts = SqliteConnection::statementCacheSize + 8;
        std::vector<SqliteStatement> held;
        for (int round = 0; round < 2; ++round) {
            for (int index = 0; index < texts; ++index) {
                held.push_back(m_connection.prepare("SELECT " + QByteArray::number(index)));
                QVERIFY(held.back().step());
                QCOMPARE(held.back().columnInt64(0), index);
            }
            // Dropped in the second round: the kept ones make room for each other.
            if (round == 1)
                held.clear();
            for (int index = 0; index < texts; ++index) {
                SqliteStatement statement = m_connection.prepare("SELECT -" + QByteArray::number(index));
                QVERIFY(statement.step());
                QCOMPARE(statement.columnInt64(0), -index);
            }
        }

        QVERIFY(one.step());
        QVERIFY(two.step());
        QCOMPARE(one.columnText(0), u"first"_s);
        QCOMPARE(two.columnText(0), u"second"_s);
    }

    void aKeptStatementFollowsTheSchema()
    {
        const QByteArray sql = "SELECT * FROM names";
        {
            SqliteStatement before = m_connection.prepare(sql);
            QVERIFY(before.step());
        }
        m_connection.exec("ALTER TABLE names ADD COLUMN note TEXT NOT NULL DEFAULT 'added'");
        SqliteStatement after = m_connection.prepare(sql);
        QVERIFY(after.step());
        QCOMPARE(after.columnText(2), u"added"_s);
    }

    // Closing lets go of the kept statements; one still held closes the connection when dropped.
    void aStatementHeldAcrossCloseReleasesTheFileWhenDropped()
    {
        SqliteStatement held = m_connection.prepare("SELECT name FROM names");
        QVERIFY(held.step());
        m_connection.close();
        QVERIFY(!m_connection.isOpen());
        SqliteConnection other = otherConnection();
        QVERIFY(failureOf([&] { other.exec("INSERT INTO names (name) VALUES ('blocked')"); }));
        held = {};
        other.exec("INSERT INTO names (name) VALUES ('second')");
        QCOMPARE(countRows(other), 2);
    }

    // A transaction that could not begin must not roll back the one already open.
    void aFailedBeginLeavesTheOpenTransactionAlone()
    {
        SqliteTransaction outer(m_connection);
        m_connection.exec("INSERT INTO names (name) VALUES ('second')");
        const auto error = failureOf([&] { SqliteTransaction inner(m_connection); });
        QVERIFY(error);
        QCOMPARE(error->message(), u"cannot start a transaction within a transaction"_s);
        outer.commit();
        QCOMPARE(countRows(m_connection), 2);
    }
};

LUMAFOLD_TEST_MAIN(TestSqlite)
#include "testSqlite.moc"
