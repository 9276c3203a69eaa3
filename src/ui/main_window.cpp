#include "ui/main_window.h"

#include "ui/find_chat_action.h"

#include <QAction>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <QWidget>

namespace kargolan::ui {
namespace {

// Holds plain pointers only, so it can be initialised before the QApplication exists. The widgets
// themselves are owned by app through Qt's parent chain.
MainWindow current;

constexpr int FRAME_MARGIN = 10;

// Widths are given in average characters of the widget's own font.
int char_width(const QWidget* w, int chars) {
    return QFontMetrics(w->font()).averageCharWidth() * chars;
}

QLineEdit* add_field(QGridLayout* grid, int row, const QString& label, int chars,
                     const QString& initial) {
    // Valid because the caller constructs the grid on its frame, which makes the frame the owner
    // of the label and the entry.
    auto* parent = grid->parentWidget();
    grid->addWidget(new QLabel(label, parent), row, 0, Qt::AlignCenter);
    auto* entry = new QLineEdit(initial, parent);
    // QLineEdit's own hint is a fixed 17 characters; ours follows the table of fields. The
    // padding is the style's frame around the text area, not the hint's slack (Windows' style
    // adds some 20 pixels to the hint that would widen every field by a few characters).
    QStyleOptionFrame frame;
    frame.initFrom(entry);
    // The 1000 is only a probe width: padding is the difference between it and the text area the
    // style leaves. If the style leaves 996, padding is 4 + 2 * 2 = 8 pixels.
    frame.rect = QRect(0, 0, 1000, entry->sizeHint().height());
    frame.lineWidth = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, entry);
    const int text_margin = 2; // QLineEdit's own, on either side of the text
    const int padding =
        frame.rect.width() -
        entry->style()->subElementRect(QStyle::SE_LineEditContents, &frame, entry).width() +
        2 * text_margin;
    entry->setFixedWidth(char_width(entry, chars) + padding);
    grid->addWidget(entry, row, 1, Qt::AlignCenter);
    return entry;
}

// An eye, open or struck through, in the field's text colour: a few strokes need neither Qt Svg
// nor a resource.
QIcon eye_icon(const QWidget* field, bool struck) {
    QIcon icon;
    for (const int scale : {1, 2}) {
        QPixmap pixmap(16 * scale, 16 * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter paint(&pixmap);
        paint.setRenderHint(QPainter::Antialiasing);
        const QColor ink = field->palette().color(QPalette::Text);
        paint.setPen(QPen(ink, 1.5));
        QPainterPath lids;
        lids.moveTo(1.5, 8);
        lids.quadTo(8, 1.5, 14.5, 8);
        lids.quadTo(8, 14.5, 1.5, 8);
        paint.drawPath(lids);
        paint.setBrush(ink);
        paint.drawEllipse(QPointF(8, 8), 2.5, 2.5);
        if (struck)
            paint.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The token gives whoever reads it the bot: bullets on screen (and for screen readers, and no
// copying out), with an eye inside the field to look at it for a moment.
void mask_token(QLineEdit* entry) {
    entry->setEchoMode(QLineEdit::Password);
    QAction* toggle = entry->addAction(eye_icon(entry, false), QLineEdit::TrailingPosition);
    const auto tell = [entry, toggle] {
        const bool hidden = entry->echoMode() == QLineEdit::Password;
        toggle->setIcon(eye_icon(entry, !hidden));
        toggle->setText(hidden ? QStringLiteral("Показать токен") : QStringLiteral("Скрыть токен"));
        toggle->setToolTip(toggle->text());
    };
    tell();
    QObject::connect(toggle, &QAction::triggered, entry, [entry, tell] {
        entry->setEchoMode(entry->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                                    : QLineEdit::Password);
        tell();
    });
}

QPushButton* add_button(QGridLayout* grid, int column, const QString& text, const char* colour) {
    auto* button = new QPushButton(text, grid->parentWidget());
    const QFontMetrics fm(button->font());
    // Room for 15 average characters and two text lines, plus margins: a line spacing of 16 gives
    // a height of 2 * 16 + 10 = 42.
    button->setFixedSize(char_width(button, 15) + 2 * FRAME_MARGIN,
                         fm.lineSpacing() * 2 + FRAME_MARGIN);
    // A border of its own makes the style paint the named colour flat, without a gradient.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: white; border: 2px outset %1; }"
                       "QPushButton:pressed { border-style: inset; }")
            .arg(QLatin1String(colour)));
    grid->addWidget(button, 0, column, Qt::AlignCenter);
    return button;
}

// The horizontal alignment keeps the block at its own width in the middle; without it the layout
// would stretch it across the window.
QFrame* add_frame(QVBoxLayout* column, QWidget* app) {
    auto* frame = new QFrame(app);
    column->addWidget(frame, 0, Qt::AlignHCenter);
    return frame;
}

} // namespace

MainWindow& build_window() {
    destroy_window();
    MainWindow& w = current;

    w.app = new QWidget;
    w.app->setWindowTitle(QStringLiteral("Kargolan 🚛"));
    w.app->resize(850, 700);
    auto* column = new QVBoxLayout(w.app);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    w.frm = add_frame(column, w.app);
    auto* fields = new QGridLayout(w.frm);
    fields->setContentsMargins(0, FRAME_MARGIN, 0, FRAME_MARGIN);
    w.url_entry = add_field(fields, 0, QStringLiteral("ATI ссылка:"), 80, {});
    w.interval_entry =
        add_field(fields, 1, QStringLiteral("Интервал (сек):"), 15, QStringLiteral("300"));
    w.tg_token_entry = add_field(fields, 2, QStringLiteral("Telegram Token:"), 60, {});
    mask_token(w.tg_token_entry);
    w.tg_chat_entry = add_field(fields, 3, QStringLiteral("Telegram Chat ID:"), 30, {});
    w.find_chat_action = add_find_chat_action(w.tg_chat_entry);

    w.btns = add_frame(column, w.app);
    auto* buttons = new QGridLayout(w.btns);
    buttons->setContentsMargins(0, FRAME_MARGIN, 0, FRAME_MARGIN);
    w.start_button = add_button(buttons, 0, QStringLiteral("▶ Запустить"), "green");
    w.stop_button = add_button(buttons, 1, QStringLiteral("⏹ Стоп"), "red");

    w.text_box = new QPlainTextEdit(w.app);
    w.text_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    w.text_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    const QFontMetrics fm(w.text_box->font());
    const int frame = 2 * w.text_box->frameWidth();
    const int doc_margin = 2 * static_cast<int>(w.text_box->document()->documentMargin());
    const int scroll = w.text_box->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    w.text_box->setFixedSize(fm.averageCharWidth() * 100 + frame + doc_margin + scroll,
                             fm.lineSpacing() * 25 + frame + doc_margin);
    column->addWidget(w.text_box, 0, Qt::AlignHCenter);

    // Extra height stays below the three blocks.
    column->addStretch(1);
    return w;
}

void destroy_window() {
    // Takes every child widget along. On the first build app is null and the delete does nothing.
    delete current.app;
    // Leaves null pointers rather than dangling ones, which the null checks in window_access.cpp
    // rely on.
    current = {};
}

MainWindow& main_window() {
    return current;
}

// Shrinking comes first, so a move to one edge can't push the opposite edge out. A rect 850 wide
// at x = 1800 in an area 1920 wide from 0 has its right edge at 2649; it moves to 1919, which puts
// the left edge at 1070.
QRect fit_into(const QRect& rect, const QRect& available) {
    QRect out(rect.topLeft(), rect.size().boundedTo(available.size()));
    if (out.right() > available.right())
        out.moveRight(available.right());
    if (out.bottom() > available.bottom())
        out.moveBottom(available.bottom());
    if (out.left() < available.left())
        out.moveLeft(available.left());
    if (out.top() < available.top())
        out.moveTop(available.top());
    return out;
}

void keep_on_screen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen)
        return;
    const QRect frame = window->frameGeometry();
    const QRect fitted = fit_into(frame, screen->availableGeometry());
    if (fitted == frame)
        return;
    const QRect inner = window->geometry();
    // setGeometry takes the area inside the window frame, so the frame's thickness on each side is
    // taken off first. With frame top 100 and inner top 131, the top margin is 31.
    window->setGeometry(fitted.marginsRemoved(
        QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                 frame.right() - inner.right(), frame.bottom() - inner.bottom())));
}

} // namespace kargolan::ui
