#pragma once

class QAction;
class QLineEdit;

namespace kargolan::ui {

// Puts the finder's action «Найти ID чата» into the chat-ID field: a trailing icon button,
// F4 while the field has the focus, and an entry of the field's context menu. What it does is
// connected elsewhere, to the action's triggered().
QAction* add_find_chat_action(QLineEdit* entry);

} // namespace kargolan::ui
