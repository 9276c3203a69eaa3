#pragma once

namespace kargolan::ui {

// Installs Qt's own Russian texts (context menus, standard buttons, network errors) from the
// catalog built into the program, so that nothing on the user's machine is needed. Call once
// after the application object exists and before any widget is built. False if the catalog
// did not load.
bool install_qt_russian();

} // namespace kargolan::ui
