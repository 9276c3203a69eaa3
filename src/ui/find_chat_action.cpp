#include "ui/find_chat_action.h"

#include <QAction>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

namespace kargolan::ui {
namespace {

// A magnifier in the field's text colour, drawn rather than shipped: the Windows build has no
// icon theme, and Qt's standard icons have none that means "find".
QIcon magnifier(const QColor& colour) {
    QIcon icon;
    for (const int size : {16, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal unit = size / 16.0;
        painter.setPen(QPen(colour, 1.6 * unit));
        painter.drawEllipse(QRectF(2 * unit, 2 * unit, 8.5 * unit, 8.5 * unit));
        painter.setPen(QPen(colour, 2.4 * unit, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(10 * unit, 10 * unit), QPointF(14 * unit, 14 * unit));
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

QAction* add_find_chat_action(QLineEdit* entry) {
    const QString name = QStringLiteral("Найти ID чата");
    auto* action = new QAction(magnifier(entry->palette().color(QPalette::Text)), name, entry);
    action->setToolTip(name);
    action->setShortcut(QKeySequence(Qt::Key_F4));
    action->setShortcutContext(Qt::WidgetShortcut);
    // The button inside the field takes its accessible name and tooltip from the action.
    entry->addAction(action, QLineEdit::TrailingPosition);

    // The standard menu, then the finder.
    entry->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(entry, &QWidget::customContextMenuRequested, entry,
                     [entry, action](const QPoint& at) {
                         QMenu* menu = entry->createStandardContextMenu();
                         menu->addSeparator();
                         menu->addAction(action);
                         menu->setAttribute(Qt::WA_DeleteOnClose);
                         menu->popup(entry->mapToGlobal(at));
                     });
    return action;
}

} // namespace kargolan::ui
