#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// Points HOME, XDG_CONFIG_HOME and the settings store at a fresh temporary folder for the
// lifetime of the object, and puts the previous values back afterwards. Nest freely.
class TestHome
{
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    QString path() const { return m_directory.path(); }
    QString configPath() const { return path() + QStringLiteral("/.config"); }
    // Path of the settings file the program writes (Lumafold/LumafoldMac.conf).
    QString settingsFile() const;

private:
    QTemporaryDir m_directory;
    QByteArray m_previousHome;
    QByteArray m_previousConfig;
    bool m_hadConfig;
};
