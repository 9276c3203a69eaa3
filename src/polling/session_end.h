#pragma once

#include "polling/worker.h"

#include <QString>

#include <chrono>

// The user's session ending under the program: a PC shut down or restarted for an update
// while Kargolan polls leaves the chat as silent as a listing without loads.
namespace kargolan::polling {

// How long the end of the session waits for the Bot API to take the message. Windows gives a
// program about this long before it offers to end it by force.
inline constexpr std::chrono::seconds SESSION_END_WAIT{5};

// What the chat hears when the session ends while a worker is starting or polling.
QString session_end_message();

// From now on, the end of the session (Windows' WM_ENDSESSION, SIGTERM elsewhere) ends the
// program as closing its window does, once the chat has heard of it if a worker was starting
// or polling. Call on the UI thread, before the window shows.
void end_with_the_session(const WorkerSettings& settings = {});

} // namespace kargolan::polling
