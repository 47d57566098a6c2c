#pragma once

#include <QLocale>

class QCoreApplication;

// The program speaks Chinese whatever the session's locale: its own texts are written so, and the
// few words made for it at run time (the time since the last transcript, Qt's own dialogs and
// buttons) must not fall back to English in an English or a C locale.
namespace UiLanguage {

// The locale those words are made for: the session's own when it is Chinese (so Taiwan and Hong
// Kong keep their characters), simplified Chinese otherwise.
QLocale locale(const QLocale &session = QLocale());

// Makes that locale the default and loads Qt's translations for it (the folder dialog, the
// standard buttons and menus). False when Qt's translations are not installed; the program then
// runs with Qt's English texts in those places.
bool install(QCoreApplication &application);

} // namespace UiLanguage
