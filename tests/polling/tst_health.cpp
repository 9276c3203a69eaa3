// The health watch, poll by poll: when the chat hears that polling does not work, that it
// still does not, and that it works again.
#include "polling/health.h"

#include <QTest>

using namespace kargolan::polling::health;
using namespace std::chrono_literals;

namespace {

// Short enough to be quoted whole: the texts rows expect the complete address in the message,
// unlike FILTERS, which must shrink to its host.
const QString LOGIN = QStringLiteral("https://ati.example/login?next=%2Floads");
// Like CLOSED, a failure text that an alert must carry word for word; the rows use both also as
// has_not, to prove that the wrong failure was not told.
const QString REFUSED =
    QStringLiteral("Страница не открылась (unknown error: net::ERR_CONNECTION_REFUSED)");
const QString CLOSED = QStringLiteral("Браузер закрыт или не отвечает (invalid session id)");
// A listing's address with its filters, as dispatchers paste it.
const QString FILTERS = QStringLiteral(
    "https://loads.ati.su/?filter=%7B%22from%22%3A%22%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0%22%2C"
    "%22to%22%3A%22%D0%9A%D0%B0%D0%B7%D0%B0%D0%BD%D1%8C%22%2C%22weight%22%3A20%7D&sort=date");

// One poll of a script. The defaults stand for a bare word such as "F": five minutes on, message
// delivered, same worker run.
struct Step {
    Poll poll;
    Clock::duration after = 5min; // since the step before
    bool through = true;          // the message, if any, gets through
    bool restart = false;         // Stop, then Start, before this poll
};

// A poll script, one word a poll: C cards, E empty on the link, L landed elsewhere (login),
// P a page that asks for a password, F failed, G failed with the browser gone; M landed
// elsewhere at a long link, H failed with a long text that holds one, X failed with a long
// text of words; "+12h" or "+30m" is the time since the poll before (else 5 minutes), "!"
// makes the message of that poll fail to go out, and a leading "S" restarts the worker
// before the poll.
QList<Step> script(const QString& text) {
    // The marks are stripped from the outside in, so their order in a word is fixed: "S" first,
    // then the poll's letter, the time, and "!" last. "F+24h!" loses the "!", then splits at the
    // plus into 24 hours and "F". Written as "F!+24h" it would leave "F!" and stop the run at
    // qFatal.
    QList<Step> steps;
    for (QString word : text.split(u' ', Qt::SkipEmptyParts)) {
        Step step;
        if (word.startsWith(u'S')) {
            step.restart = true;
            word.remove(0, 1);
        }
        if (word.endsWith(u'!')) {
            step.through = false;
            word.chop(1);
        }
        // A plus at the very start is not split off, since a time without a poll means nothing;
        // such a word ends at qFatal.
        if (const qsizetype plus = word.indexOf(u'+'); plus > 0) {
            const QString amount = word.mid(plus + 1);
            // Drops the unit letter before reading the number. Any unit other than "h" counts as
            // minutes.
            const int n = amount.chopped(1).toInt();
            step.after = amount.endsWith(u'h') ? Clock::duration(std::chrono::hours(n))
                                               : Clock::duration(std::chrono::minutes(n));
            word.truncate(plus);
        }
        // The letter left over picks the poll. Only G sets the third member, which is how a
        // vanished browser differs from the other failures. An unknown letter aborts the whole
        // run, so a typing slip in a row can't pass as a quiet poll.
        if (word == u"C")
            step.poll = {Found::Cards};
        else if (word == u"E")
            step.poll = {Found::Empty};
        else if (word == u"L")
            step.poll = {Found::Elsewhere, LOGIN};
        else if (word == u"F")
            step.poll = {Found::Failed, REFUSED};
        else if (word == u"G")
            step.poll = {Found::Failed, CLOSED, true};
        else if (word == u"P")
            step.poll = {Found::Login, LOGIN};
        else if (word == u"M")
            step.poll = {Found::Elsewhere, FILTERS};
        else if (word == u"H")
            step.poll = {Found::Failed, QStringLiteral("Страница %1 не открылась: браузер показал "
                                                       "свою страницу ошибки")
                                            .arg(FILTERS)};
        else if (word == u"X")
            step.poll = {Found::Failed,
                         QStringLiteral("сбой (%1)")
                             .arg(QStringLiteral("net::ERR_QUIC_PROTOCOL_ERROR ").repeated(80))};
        else
            qFatal("unknown poll in script: %s", qPrintable(word));
        steps.append(step);
    }
    return steps;
}

// There is no default case, so a compiler can warn when Say gains a value that has no letter here.
QChar letter(Say say) {
    switch (say) {
    case Say::Alert:
        return u'A';
    case Say::Remind:
        return u'R';
    case Say::Recovered:
        return u'W';
    case Say::Nothing:
        break;
    }
    return u'-';
}

// Runs the script through one watch: a letter for each decision (- nothing, A alert,
// R reminder, W works again; ? for a "nothing" that has a text), and the last text said.
QString run(const QString& text, QString* last_text = nullptr) {
    // The single watch is carried through the whole script, so each decision depends on all the
    // polls before it.
    Watch watch;
    // Time is a plain value that starts at zero and moves only by the steps. A scripted day costs
    // nothing, and the results don't depend on the machine's clock.
    Clock::time_point now{};
    QStringList said;
    for (const Step& step : script(text)) {
        // The restart comes before the poll is observed, so the poll of an "S" word is already the
        // first one of the new run.
        if (step.restart)
            watch = restarted(watch);
        now += step.after;
        const Decision decision = observe(watch, step.poll, now);
        const bool silent = decision.say == Say::Nothing;
        // The "?" matches no expected letter, so a silent decision that still carries a text fails
        // its decisions row.
        said.append(silent && !decision.text.isEmpty() ? QChar(u'?') : letter(decision.say));
        if (silent)
            continue;
        // Taken before delivery is considered, so a message that fails to go out still counts as
        // the last one said. If no poll speaks, the caller's string stays as it was.
        if (last_text)
            *last_text = decision.text;
        // The watch learns of a message only here. Skipping the call is what a failed send looks
        // like to it: in "F F F! F! F" the alert is decided at polls 3, 4 and 5, and only the last
        // one settles it.
        if (step.through)
            delivered(watch, decision, now);
    }
    return said.join(u' ');
}

// Both columns are read as Latin-1, so scripts and expected letters must stay plain ASCII.
void row(const char* name, const char* polls, const char* said) {
    QTest::newRow(name) << QString::fromLatin1(polls) << QString::fromLatin1(said);
}

// `cycle` over and over for `hours`, a poll a minute (interval 60 and a short page load).
QString for_hours(const QString& cycle, int hours) {
    // Whole cycles are added until there are enough words, and the surplus is cut at the end. Six
    // hours give exactly 360 polls whatever the length of the cycle. The time is appended to each
    // word, so a cycle's words can't carry a time or a "!" of their own.
    QStringList words;
    while (words.size() < hours * 60)
        for (const QString& word : cycle.split(u' '))
            words.append(word + QStringLiteral("+1m"));
    return words.mid(0, hours * 60).join(u' ');
}

} // namespace

// Qt Test runs each slot once for every row that the slot of the same name ending in _data sets
// up. Every row starts with a new watch, so rows don't affect one another.
class TestHealth : public QObject {
    Q_OBJECT
private slots:
    void decisions_data();
    void decisions();
    void storms_are_bounded_data();
    void storms_are_bounded();
    void texts_data();
    void texts();
};

void TestHealth::decisions_data() {
    QTest::addColumn<QString>("polls");
    QTest::addColumn<QString>("said"); // a letter a poll, as run() gives them

    // In these rows both strings have one entry for each poll. Unless a word gives a time, polls
    // are five minutes apart, which matters for the rows about an hour or a day.
    row("cards say nothing", "C C C", "- - -");
    row("two failures are a hiccup", "F F C F F C", "- - - - - -");
    row("three failures alert once, cards recover", "F F F F F F C C", "- - A - - - W -");
    row("login lost counts like a failure", "L L L L C", "- - A - W");
    row("a login page counts like a failure", "P P P C", "- - A W");
    row("failures of any kind make one outage", "F L G F C", "- - A - W");
    row("an empty listing between failures hides none of them", "F F E F F C", "- - - A - W");
    // The third failure comes at poll 5 and alerts. The next row spreads three failures over seven
    // polls and must stay silent, so the two together fix how close failures have to be.
    row("failing and empty in turn is an outage", "F E F E F E C", "- - - - A - W");
    row("failures far apart in an empty listing are no outage", "F E E F E E F E E C",
        "- - - - - - - - - -");
    row("failing, then the browser closed: a second alert", "F F F G G C", "- - A A - W");
    // Polls 3, 4 and 5 each ask for something new: wait, log in, restart. P at poll 9 stays silent
    // because L has already asked for the login.
    row("each thing to do is asked once an outage", "F F F L G L G F P C", "- - A A A - - - - W");
    row("waiting is not asked after something to do", "L L L F F G C", "- - A - - A W");
    // The day runs from the last message, not from the start of the outage: the alert, 12 + 12
    // hours to the first reminder, then 1 + 23 hours to the second.
    row("reminded once a day", "F F F F+12h F+12h F+1h F+23h F+1h C", "- - A - R - R - W");
    row("an alert that did not go out is asked again at the next poll", "F F F! F! F F C",
        "- - A A A - W");
    row("an alert that did not go out waits for a poll that calls for it", "F F F! E F C",
        "- - A - A W");
    row("no recovery for an alert that never went out", "F F F! F! C", "- - A A -");
    row("a reminder that did not go out is asked again", "F F F F+24h! F F C", "- - A R R - W");
    row("a recovery that did not go out comes with the next cards", "F F F C! C C", "- - A W W -");
    row("an owed recovery outlasts a short run of failures", "F F F C! F F C", "- - A W - - W");
    // The alert at poll 7 comes 15 minutes after the recovery at poll 4. From then on the cards at
    // polls 8 and 12 bring no message, nor do the failures between them.
    row("failing again soon after is flapping: told, and no quick recovery",
        "F F F C F F F C F F F C", "- - A W - - A - - - - -");
    // The hour counts from the last bad poll, which is the seventh. The cards that follow come 5,
    // 35 and 66 minutes after it, and only the last is past the hour.
    row("a flapping outage ends after an hour without a bad poll", "F F F C F F F C C+30m C+31m",
        "- - A W - - A - - W");
    row("failing an hour after the recovery is an outage of its own", "F F F C F+1h F F C",
        "- - A W - - A W");
    row("one recovery for two outages", "F F F C! F F F C", "- - A W - - A W");
    // The first empty poll starts the day, and 12 + 11 + 1 hours later the alert is due.
    row("a day of empty listings on the link", "E E+12h E+11h E+1h E C C", "- - - A - W -");
    row("the empty day counts from the last cards", "C E+23h E+1h C", "- - A W");
    row("failures do not restart the empty day", "E F+12h E+12h C", "- - A W");
    row("an empty day is reminded daily", "E E+24h E+12h E+12h C", "- A - R W");
    // The empty-day alert is a request of its own, so it comes even though the failure alert has
    // already gone out, and it then has its own daily reminder.
    row("a day without cards inside a failure outage asks to check the link",
        "F F F E E+24h E+24h C", "- - A - A R W");
    // A restart drops the count of failures but not the recovery owed to the chat: the first cards
    // after it still bring the message. The next row shows the count dropped, as two failures
    // before and two after make no alert.
    row("works again after Stop and Start", "G G G SC C", "- - A W -");
    row("Stop and Start begin the count afresh", "F F SF F C", "- - - - -");
    row("Stop and Start end the outage: alerted again", "G G G SG G G C", "- - A - - A W");
    row("Stop and Start end a flapping outage", "F F F C F F F SC C", "- - A W - - A W -");
    row("Stop and Start end the hold", "F F F C SF F F C", "- - A W - - A W");
    row("more cards keep the hold", "F F F C C F F F C", "- - A W - - - A -");
}

void TestHealth::decisions() {
    QFETCH(QString, polls);
    QFETCH(QString, said);
    QCOMPARE(run(polls), said);
}

// A listing that fails now and then for hours, a poll a minute: the first alert as soon as
// ever, and few messages in all.
void TestHealth::storms_are_bounded_data() {
    QTest::addColumn<QString>("polls");
    QTest::addColumn<int>("first_alert"); // at this poll, from 1
    QTest::addColumn<int>("most");        // health messages in all
    QTest::newRow("3 of every 4 polls fail, 6 h")
        << for_hours(QStringLiteral("F F F C"), 6) << 3 << 4;
    QTest::newRow("3 of every 4 polls land on the login page, 6 h")
        << for_hours(QStringLiteral("L L L C"), 6) << 3 << 4;
    // Every second poll fails, so the third failure falls on poll 5, not 3.
    QTest::newRow("failing and empty in turn, 6 h")
        << for_hours(QStringLiteral("F E"), 6) << 5 << 4;
    QTest::newRow("three polls fail every hour, 6 h")
        << for_hours(QStringLiteral("F F F") + QStringLiteral(" C").repeated(57), 6) << 3 << 4;
}

void TestHealth::storms_are_bounded() {
    QFETCH(QString, polls);
    QFETCH(int, first_alert);
    QFETCH(int, most);
    // With the spaces gone, a letter's position is its poll's number less one.
    const QString said = run(polls).remove(u' ');
    // Without any alert indexOf gives -1 and the sum is 0, which no row expects, so a watch that
    // stays silent fails here.
    QCOMPARE(said.indexOf(u'A') + 1, first_alert);
    // Reminders and recoveries count as well as alerts. The limit is a ceiling, not the exact
    // number.
    const qsizetype messages = said.size() - said.count(u'-');
    QVERIFY2(messages <= most,
             qPrintable(
                 QStringLiteral("%1 messages: %2").arg(messages).arg(QString(said).remove(u'-'))));
}

void TestHealth::texts_data() {
    QTest::addColumn<QString>("polls");
    QTest::addColumn<QStringList>("has"); // the last message said holds each of these
    QTest::addColumn<QString>("has_not"); // and not this
    // Names the two buttons in the order to press them. Rows about other troubles use it as
    // has_not, since a restart is not what they ask for.
    const QString stop_start =
        QStringLiteral("«⏹ Стоп», затем «▶ Запустить»");
    QTest::newRow("login lost asks for a login")
        << QStringLiteral("L L L")
        << QStringList{QStringLiteral("\u26A0\uFE0F Kargolan"), LOGIN,
                       QStringLiteral("Войдите в ATI заново в окне Chrome")}
        << stop_start;
    QTest::newRow("browser gone asks for Stop, then Start")
        << QStringLiteral("G G G") << QStringList{CLOSED, stop_start} << QStringLiteral("Войдите");
    QTest::newRow("any other failure gives its own text")
        << QStringLiteral("F F F") << QStringList{REFUSED} << stop_start;
    // Two failures of another kind lead up to the alert, but the third poll decides its text and
    // its advice.
    QTest::newRow("the alert tells the kind of the poll that opened the outage")
        << QStringLiteral("F F G") << QStringList{stop_start} << REFUSED;
    // A page that asks for a password leaves no doubt, so the text must not hedge with "похоже"
    // (it seems).
    QTest::newRow("a login page says so")
        << QStringLiteral("P P P")
        << QStringList{QStringLiteral("открывает страницу входа"), LOGIN,
                       QStringLiteral("Войдите в ATI заново в окне Chrome")}
        << QStringLiteral("похоже");
    QTest::newRow("the browser closed after failures asks for Stop, then Start")
        << QStringLiteral("F F F G") << QStringList{CLOSED, stop_start} << REFUSED;
    // Two alerts went out, for F and then for L. The reminder a day later falls on a failing poll,
    // yet it must still ask for the login.
    QTest::newRow("a reminder repeats the latest alert, not the poll's failure")
        << QStringLiteral("F F F L F+24h")
        << QStringList{QStringLiteral("\u26A0\uFE0F Напоминание: Kargolan"), LOGIN} << REFUSED;
    QTest::newRow("a day of empty listings")
        << QStringLiteral("E E+24h")
        << QStringList{QStringLiteral("за сутки не нашёл на странице ни одного груза"),
                       QStringLiteral("проверьте ссылку и фильтры, и вход в ATI")}
        << QString();
    QTest::newRow("flapping: the second alert says that the recovery waits")
        << QStringLiteral("F F F C F F F")
        << QStringList{REFUSED, QStringLiteral("Сбои повторяются"),
                       QStringLiteral("после часа без сбоев")}
        << QString();
    // The query must not reach the chat: "filter" occurs in it and not in the host.
    QTest::newRow("a long link is named by its host")
        << QStringLiteral("M M M")
        << QStringList{QStringLiteral("(loads.ati.su)"), QStringLiteral("Войдите в ATI заново")}
        << QStringLiteral("filter");
    QTest::newRow("a long link inside a failure is named by its host")
        << QStringLiteral("H H H")
        << QStringList{QStringLiteral("Страница loads.ati.su не открылась"),
                       QStringLiteral("Проверки продолжаются.")}
        << QStringLiteral("filter");
    // The failure text here runs to over 2,300 characters. The cut must fall inside it, so that
    // the closing sentence survives.
    QTest::newRow("a long failure is cut, its advice kept")
        << QStringLiteral("X X X")
        << QStringList{QStringLiteral("сбой (net::ERR_QUIC_PROTOCOL_ERROR"), QStringLiteral("…"),
                       QStringLiteral("Проверки продолжаются.")}
        << QString();
    // The reminder's opening word makes the message longer than the alert, so the cut has to leave
    // room for it too.
    QTest::newRow("a reminder of a long failure fits too")
        << QStringLiteral("X X X X+24h")
        << QStringList{QStringLiteral("Напоминание: Kargolan не может проверять грузы: сбой"),
                       QStringLiteral("Проверки продолжаются.")}
        << QString();
    QTest::newRow("works again") << QStringLiteral("F F F C")
                                 << QStringList{QStringLiteral("✅ Kargolan снова работает")}
                                 << QStringLiteral("\u26A0");
}

void TestHealth::texts() {
    QFETCH(QString, polls);
    QFETCH(QStringList, has);
    QFETCH(QString, has_not);
    QString text;
    // Only the last message matters here; the letters are the business of decisions().
    run(polls, &text);
    for (const QString& part : has)
        QVERIFY2(text.contains(part), qPrintable(text));
    // Any text contains an empty string, so a row that forbids nothing has to skip this check.
    if (!has_not.isEmpty())
        QVERIFY2(!text.contains(has_not), qPrintable(text));
    // These hold for every row: one line, no doubled full stop where a quoted text meets the next
    // sentence, and a length within the limit.
    QVERIFY2(!text.contains(u'\n') && !text.contains(QStringLiteral("..")), qPrintable(text));
    QVERIFY2(text.size() <= ALERT_LIMIT, qPrintable(QString::number(text.size())));
}

// No application object is created; the watch is driven by plain calls, with no event loop.
QTEST_APPLESS_MAIN(TestHealth)
#include "tst_health.moc"
