#include "ui/translation.h"

#include <QCoreApplication>
#include <QTranslator>

namespace kargolan::ui {

bool install_qt_russian() {
    // Lives as long as the program: the application keeps only a pointer to it.
    static QTranslator translator;
    return translator.load(QStringLiteral(":/kargolan/translations/qtbase_ru.qm")) &&
           QCoreApplication::installTranslator(&translator);
}

} // namespace kargolan::ui
