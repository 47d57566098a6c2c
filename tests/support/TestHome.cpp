#include "TestHome.h"

#include <QDir>
#include <QSettings>

TestHome::TestHome()
    : m_previousHome(qgetenv("HOME"))
    , m_previousConfig(qgetenv("XDG_CONFIG_HOME"))
    , m_hadConfig(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
{
    QDir().mkpath(configPath());
    qputenv("HOME", path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", configPath().toLocal8Bit());
    // QSettings resolves its user folder once per process; move it along with HOME.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configPath());
}

TestHome::~TestHome()
{
    qputenv("HOME", m_previousHome);
    if (m_hadConfig) {
        qputenv("XDG_CONFIG_HOME", m_previousConfig);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromLocal8Bit(m_previousConfig));
    } else {
        qunsetenv("XDG_CONFIG_HOME");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromLocal8Bit(m_previousHome) + QStringLiteral("/.config"));
    }
}

QString TestHome::settingsFile() const
{
    return configPath() + QStringLiteral("/Lumafold/LumafoldMac.conf");
}
