/*
 * Turns the results of successive polls into at most one message each: an alert when an outage
 * opens, reminders while it lasts, and a note when cards are read again. observe updates the
 * caller's Watch and returns a Decision, but does not assume that the text reached anyone. The
 * caller reports that through delivered, which alone marks a message as said; until then observe
 * offers it again.
 */
#include "polling/health.h"

namespace kargolan::polling::health {
namespace {

const QString WARNING = QStringLiteral("\u26A0\uFE0F ");

// The templates add their own full stop after the detail, so "timeout..." is reduced to "timeout".
QString sentence(QString text) {
    text = text.trimmed();
    while (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

// What is wrong and what to do about it, as the poll shows it now.
QString problem(const Poll& poll, Clock::duration without_cards, const Limits& limits) {
    switch (poll.found) {
    case Found::Elsewhere:
        return QStringLiteral("Kargolan не видит грузов: ссылка ATI открывает другую страницу "
                              "(%1), похоже, вход в ATI слетел. Войдите в ATI заново в окне "
                              "Chrome на компьютере с Kargolan.")
            .arg(poll.detail);
    case Found::Failed:
        if (poll.browser_gone)
            return QStringLiteral("Kargolan не может проверять грузы: %1. Нажмите в окне Kargolan "
                                  "на компьютере «⏹ Стоп», "
                                  "затем «▶ Запустить».")
                .arg(sentence(poll.detail));
        return QStringLiteral("Kargolan не может проверять грузы: %1. Проверки продолжаются.")
            .arg(sentence(poll.detail));
    case Found::Empty:
    case Found::Cards:
        break;
    }
    // The second wording is needed when an outage opened by bad polls turns into empty pages
    // before empty_day has passed.
    return (without_cards >= limits.empty_day
                ? QStringLiteral("Kargolan за сутки не нашёл на странице ни одного груза")
                : QStringLiteral("Kargolan не находит на странице ни одного груза")) +
           QStringLiteral(": проверьте ссылку и фильтры, и вход в ATI в окне Chrome.");
}

} // namespace

Decision observe(Watch& watch, const Poll& poll, Clock::time_point now, const Limits& limits) {
    // The first poll starts the clock for the time without cards.
    if (!watch.since)
        watch.since = now;
    if (poll.found == Found::Cards) {
        const bool owed = watch.recovery_owed;
        // Ends the outage and clears the counts but keeps recovery_owed, so an undelivered
        // recovery note is offered again at the next poll with cards.
        watch = restarted(watch);
        watch.since = now;
        if (owed)
            return {Say::Recovered, QStringLiteral("✅ Kargolan снова работает: грузы читаются.")};
        return {};
    }

    const bool bad = poll.found != Found::Empty;
    // An empty page breaks the row of bad polls: bad, bad, empty, bad leaves 1. It does not close
    // an outage already open.
    watch.bad_in_row = bad ? watch.bad_in_row + 1 : 0;
    const Clock::duration without_cards = now - *watch.since;
    if (!watch.in_outage) {
        // Bad polls open an outage by their number, empty pages only by the time without cards.
        const bool opens =
            bad ? watch.bad_in_row >= limits.outage_polls : without_cards >= limits.empty_day;
        if (!opens)
            return {};
        watch.in_outage = true;
        watch.alerted = false;
    }
    if (!watch.alerted)
        return {Say::Alert, WARNING + problem(poll, without_cards, limits)};
    // delivered sets last_said together with alerted, so it holds a value here.
    if (now - *watch.last_said >= limits.remind_every)
        return {Say::Remind,
                WARNING + QStringLiteral("Напоминание: ") + problem(poll, without_cards, limits)};
    return {};
}

void delivered(Watch& watch, const Decision& decision, Clock::time_point now) {
    switch (decision.say) {
    case Say::Alert:
        watch.alerted = true;
        // Owed only once an alert got through: nobody hears of a recovery from an outage they were
        // never told about.
        watch.recovery_owed = true;
        watch.last_said = now;
        break;
    case Say::Remind:
        watch.last_said = now;
        break;
    case Say::Recovered:
        watch.recovery_owed = false;
        break;
    case Say::Nothing:
        break;
    }
}

// Everything starts afresh except the recovery note still owed, which would otherwise be lost.
Watch restarted(const Watch& watch) {
    Watch fresh;
    fresh.recovery_owed = watch.recovery_owed;
    return fresh;
}

} // namespace kargolan::polling::health
