/*
 * Turns a run of poll results into the few messages the chat gets: alerts, reminders and word of a
 * recovery. observe takes a poll into the caller's Watch and returns a Decision, whose alert text
 * is built by alert_text and fill; it sends nothing itself. Once the message has got through, the
 * caller hands the same Decision to delivered, which records it in that Watch. Without that call
 * the message counts as unsaid, and a later poll can ask for it again.
 */
#include "polling/health.h"

#include "platform/platform.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace kargolan::polling::health {
namespace {

const QString WARNING = QStringLiteral("\u26A0\uFE0F ");
const QString REMINDER = QStringLiteral("Напоминание: ");

QString sentence(QString text) {
    text = text.trimmed();
    // The detail lands in the middle of a pattern that brings its own punctuation, so its full
    // stops would be doubled.
    while (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

// Every link longer than LINK_IN_FULL named by its host, so that one filter link does not
// fill the message.
QString short_links(QString text) {
    static const QRegularExpression link(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s()<>]+)"));
    QList<QRegularExpressionMatch> found;
    for (auto it = link.globalMatch(text); it.hasNext();)
        found.prepend(it.next()); // from the end, so that earlier places stay put
    for (const QRegularExpressionMatch& m : found) {
        QString whole = m.captured();
        while (!whole.isEmpty() && QStringLiteral(".,;:!?").contains(whole.back()))
            whole.chop(1); // the sentence's own punctuation
        const QString host = QUrl(whole).host();
        if (whole.size() > LINK_IN_FULL && !host.isEmpty())
            text.replace(m.capturedStart(), whole.size(), host);
    }
    return text;
}

// pattern's %1 filled with detail, cut so that the message fits ALERT_LIMIT also with the
// reminder's word in front.
QString fill(const QString& pattern, const QString& detail) {
    // The 2 is the length of "%1", which the detail replaces. For the plain Wait pattern of 61
    // units, room is 300 - 3 - 13 - 59 = 225.
    const qsizetype room = ALERT_LIMIT - WARNING.size() - REMINDER.size() - (pattern.size() - 2);
    QString shown = short_links(sentence(detail));
    if (shown.size() > room) {
        shown.truncate(std::max<qsizetype>(room - 1, 0));
        // The cut may fall between the halves of a surrogate pair, as in an emoji; the half left
        // over is not a character.
        if (!shown.isEmpty() && shown.back().isHighSurrogate())
            shown.chop(1);
        shown = shown.trimmed() + u'…';
    }
    return pattern.arg(shown);
}

// What the poll asks of the dispatcher, if anything: an empty listing only once it has been
// empty for a day.
std::optional<Action> action_of(const Poll& poll, bool empty_for_a_day) {
    switch (poll.found) {
    case Found::Failed:
        return poll.browser_gone ? Action::Restart : Action::Wait;
    case Found::Elsewhere:
    case Found::Login:
        return Action::LogIn;
    case Found::Empty:
        if (empty_for_a_day)
            return Action::CheckLink;
        break;
    case Found::Cards:
        break;
    }
    return std::nullopt;
}

QString alert_text(Action action, const Poll& poll, bool flapping) {
    QString pattern;
    switch (action) {
    case Action::Wait:
        pattern = QStringLiteral("Kargolan не может проверять грузы: %1. Проверки продолжаются.");
        break;
    case Action::Restart:
        pattern = QStringLiteral(
            "Kargolan не может проверять грузы: %1. Нажмите в окне Kargolan "
            "на компьютере «⏹ Стоп», затем «▶ Запустить».");
        break;
    case Action::LogIn:
        pattern = poll.found == Found::Login
                      ? QStringLiteral("Kargolan не видит грузов: ссылка ATI открывает страницу "
                                       "входа (%1), вход в ATI слетел.")
                      : QStringLiteral("Kargolan не видит грузов: ссылка ATI открывает другую "
                                       "страницу (%1), похоже, вход в ATI слетел.");
        pattern += QStringLiteral(" Войдите в ATI заново в окне Chrome на компьютере с Kargolan.");
        break;
    case Action::CheckLink:
        pattern = QStringLiteral("Kargolan за сутки не нашёл на странице ни одного груза: "
                                 "проверьте ссылку и фильтры, и вход в ATI в окне Chrome.");
        break;
    }
    // Added before fill runs, so that its length is taken off the room for the detail.
    if (flapping)
        pattern += QStringLiteral(" Сбои повторяются: о том, что всё наладилось, Kargolan "
                                  "напишет после часа без сбоев.");
    // CheckLink's pattern has no %1 for fill to replace.
    return WARNING + (action == Action::CheckLink ? pattern : fill(pattern, poll.detail));
}

// A new kind of action is alerted once per outage. Waiting is said only as an outage's first
// word: a failure on top of a lost login or a closed browser leaves the dispatcher as much
// to do as before.
bool calls_for(const Watch& watch, Action action) {
    return !watch.asked.contains(action) && (action != Action::Wait || watch.asked.isEmpty());
}

} // namespace

Clock::time_point Clock::now() {
    return time_point(platform::since_boot());
}

Decision observe(Watch& watch, const Poll& poll, Clock::time_point now, const Limits& limits) {
    if (!watch.since)
        watch.since = now;
    if (poll.found == Found::Cards) {
        watch.recent.clear();
        watch.since = now;
        // Cards inside the hold leave the outage open, though the window and the empty day have
        // started afresh. With a one-hour hold and the last bad poll at 10:00, cards at 10:50 say
        // nothing and cards at 11:00 end the outage.
        if (watch.in_outage && watch.flapping && now - *watch.last_bad < limits.recovery_hold)
            return {};
        // The debt outlives the reset until delivered clears it, so a recovery message that was
        // lost is asked for again at the next cards.
        const bool owed = watch.recovery_owed;
        Watch after;
        after.since = now;
        after.recovery_owed = owed;
        after.recovered = watch.recovered;
        watch = after;
        if (owed)
            return {Say::Recovered, QStringLiteral("✅ Kargolan снова работает: грузы читаются.")};
        return {};
    }

    const bool bad = poll.found != Found::Empty;
    // Empty polls take up places in the window too: failed, empty, failed, empty, failed makes
    // three bad among five and opens an outage at the fifth.
    watch.recent.append(bad);
    while (watch.recent.size() > limits.outage_window)
        watch.recent.removeFirst();
    if (bad)
        watch.last_bad = now;
    const std::optional<Action> action = action_of(poll, now - *watch.since >= limits.empty_day);
    if (!watch.in_outage) {
        const bool opens =
            bad ? watch.recent.count(true) >= limits.outage_polls : action.has_value();
        if (!opens)
            return {};
        watch.in_outage = true;
        // Settled once, when the outage opens; later polls do not turn a plain outage into a
        // flapping one.
        watch.flapping = watch.recovered && now - *watch.recovered < limits.recovery_hold;
    }
    // asked grows only in delivered, so an alert that failed to send still counts as the outage's
    // first and keeps its note on flapping.
    if (action && calls_for(watch, *action))
        return {Say::Alert, alert_text(*action, poll, watch.flapping && watch.asked.isEmpty()),
                *action};
    // delivered sets latest and last_said together, so a latest that is not empty means last_said
    // has a value. mid drops the old warning sign, which is put back in front of the reminder's
    // word.
    if (!watch.latest.isEmpty() && now - *watch.last_said >= limits.remind_every)
        return {Say::Remind, WARNING + REMINDER + watch.latest.mid(WARNING.size())};
    return {};
}

void delivered(Watch& watch, const Decision& decision, Clock::time_point now) {
    switch (decision.say) {
    case Say::Alert:
        watch.asked.append(decision.action);
        watch.latest = decision.text;
        // Set by an alert that got through: an outage the chat did not hear of ends without a
        // recovery message.
        watch.recovery_owed = true;
        watch.last_said = now;
        break;
    case Say::Remind:
        watch.last_said = now;
        break;
    case Say::Recovered:
        watch.recovery_owed = false;
        // The hold that marks the next outage as flapping is measured from here, not from the poll
        // that read the cards.
        watch.recovered = now;
        break;
    case Say::Nothing:
        break;
    }
}

// Dropping recovered means that an outage soon after a Start is not flapping; dropping latest
// stops reminders until a new alert gets through.
Watch restarted(const Watch& watch) {
    Watch fresh;
    fresh.recovery_owed = watch.recovery_owed;
    return fresh;
}

} // namespace kargolan::polling::health
