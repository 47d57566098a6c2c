#include "UiLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

using namespace Qt::StringLiterals;

namespace UiLanguage {

QLocale locale(const QLocale &session)
{
    if (session.language() == QLocale::Chinese)
        return session;
    return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
}

bool install(QCoreApplication &application)
{
    const QLocale chosen = locale(QLocale::system());
    QLocale::setDefault(chosen);
    // "qt" names the catalogue that loads qtbase and the other modules' translations together.
    auto *translator = new QTranslator(&application);
    if (!translator->load(chosen, u"qt"_s, u"_"_s, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace UiLanguage
