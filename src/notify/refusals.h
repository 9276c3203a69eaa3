#pragma once

#include <QByteArray>
#include <QString>

namespace kargolan::notify {

// One Russian sentence for a refusal of sendMessage that a dispatcher can act on: what is
// wrong and what to do, the API's own words and the status in parentheses. `status` is the
// HTTP status, `answer` the body as received. Empty when the refusal is not one of the known
// kinds; only statuses outside 2xx are ever explained.
QString explain_refusal(int status, const QByteArray& answer);

// The same for getUpdates, the finder's request: a wrong token, a webhook or another program
// that keeps the updates from us, a request too soon, Telegram's own failure.
QString explain_updates_refusal(int status, const QByteArray& answer);

} // namespace kargolan::notify
