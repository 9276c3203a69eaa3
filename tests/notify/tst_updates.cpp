/*
 * Feeds hand-built getUpdates answers to chats_in_updates and compares the chats it returns, or
 * the text of the error it throws. The small builders compose: post and membership give the inside
 * of one update, answer wraps and numbers them, and shown turns the result into plain strings to
 * compare. Qt Test runs a function ending in _data first, then its namesake once per row, so a new
 * case is a new row. One pair of functions covers answers that hold a list of updates, the other
 * those that must end in a std::runtime_error.
 */
#include "notify/updates.h"

#include "test_main.h"

#include <QCoreApplication>
#include <QTest>

#include <stdexcept>

using kargolan::notify::chats_in_updates;
using kargolan::notify::FoundChat;

namespace {

// A getUpdates answer of these updates, as the Bot API lists them: oldest first.
QByteArray answer(const QByteArrayList& updates) {
    // Adds the outer braces and an update_id counted up from 100, so an update passed later is
    // also newer by its number. An empty list gives a valid answer with an empty result.
    QByteArrayList numbered;
    int id = 100;
    for (const QByteArray& update : updates)
        numbered << R"({"update_id":)" + QByteArray::number(id++) + ',' + update + '}';
    return R"({"ok":true,"result":[)" + numbered.join(',') + "]}";
}

// A message of this kind (message, edited_message, channel_post) in the chat.
QByteArray post(const QByteArray& kind, const QByteArray& chat) {
    // Returns a bare "kind":{...} member without braces around it. It is valid JSON only once
    // answer has wrapped it.
    return '"' + kind + R"(":{"message_id":1,"date":1700000000,"chat":)" + chat + '}';
}

// The bot's own membership of the chat changed to status.
QByteArray membership(const QByteArray& chat, const QByteArray& status = "member") {
    // A bare member like post's. Status "member" stands for a bot that is in the chat; the rows
    // below pass "left" and "kicked" for one that is out.
    return R"("my_chat_member":{"chat":)" + chat + R"(,"new_chat_member":{"status":")" + status +
           "\"}}";
}

// The two group IDs below lie under -2147483648, the smallest 32-bit integer, so a parser that
// narrowed them to int would fail these rows.
const QByteArray IVAN =
    R"({"id":123456789,"type":"private","first_name":"Иван","last_name":"Петров","username":"ivan_p"})";
const QByteArray DISPATCH = R"({"id":-1001234567890,"type":"supergroup","title":"Диспетчерская"})";
const QByteArray OLD_GROUP = R"({"id":-4012345678,"type":"group","title":"Склад"})";

// Joins the fields of a chat into "id | kind | name", the format of the expected column, so that a
// failed comparison prints readable text.
QStringList shown(const QList<FoundChat>& chats) {
    QStringList out;
    for (const FoundChat& c : chats)
        out << c.id + QStringLiteral(" | ") + c.kind + QStringLiteral(" | ") + c.name;
    return out;
}

} // namespace

class TestUpdates : public QObject {
    Q_OBJECT
private slots:
    void chats_found_data();
    void chats_found();
    void not_a_list_of_updates_data();
    void not_a_list_of_updates();
};

void TestUpdates::chats_found_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("chats"); // id | kind | name, newest first
    const QString ivan = QStringLiteral("123456789 | личный чат | Иван Петров @ivan_p");
    const QString dispatch = QStringLiteral("-1001234567890 | группа | Диспетчерская");
    const QByteArray channel =
        R"({"id":-1009876543210,"type":"channel","title":"Грузы","username":"gruzy"})";

    QTest::newRow("no updates") << answer({}) << QStringList();
    QTest::newRow("a private chat's message: the name and @username")
        << answer({post("message", IVAN)}) << QStringList{ivan};
    QTest::newRow("the bot added to a supergroup: a group with a negative ID")
        << answer({membership(DISPATCH)}) << QStringList{dispatch};
    QTest::newRow("a basic group's message")
        << answer({post("message", OLD_GROUP)})
        << QStringList{QStringLiteral("-4012345678 | группа | Склад")};
    QTest::newRow("a channel post: the title and @username")
        << answer({post("channel_post", channel)})
        << QStringList{QStringLiteral("-1009876543210 | канал | Грузы @gruzy")};
    // The chat counts here although no plain message from it is in the list.
    QTest::newRow("an edited message")
        << answer({post("edited_message", IVAN)}) << QStringList{ivan};
    QTest::newRow("a person with only a username")
        << answer({post("message", R"({"id":77,"type":"private","username":"only_nick"})")})
        << QStringList{QStringLiteral("77 | личный чат | @only_nick")};
    // The blanks around the first name must be gone, and the absent last name and username must
    // leave no stray blank or @ behind.
    QTest::newRow("a person with only a first name")
        << answer({post("message", R"({"id":78,"type":"private","first_name":" Ольга "})")})
        << QStringList{QStringLiteral("78 | личный чат | Ольга")};
    // The answer lists Ivan as 100 and the group as 101; the result has to turn that order round.
    QTest::newRow("newest first") << answer({post("message", IVAN), membership(DISPATCH)})
                                  << QStringList{dispatch, ivan};
    // The group comes as 100 under its old title and as 102 under the new one, Ivan as 101 and
    // 103. So Ivan leads by 103, the group follows by 102, and the title from 100 must not appear.
    QTest::newRow("each chat once, placed and named by its newest update")
        << answer({post("message", R"({"id":-1001234567890,"type":"group","title":"Старое"})"),
                   post("message", IVAN), post("edited_message", DISPATCH), post("message", IVAN)})
        << QStringList{ivan, dispatch};
    // The group's message is 100 and the removal 101. The newest word on the chat decides, so the
    // older message must not bring it back.
    QTest::newRow("the bot removed from a group since: not offered")
        << answer(
               {post("message", DISPATCH), membership(DISPATCH, "kicked"), post("message", IVAN)})
        << QStringList{ivan};
    QTest::newRow("the bot blocked in a private chat since: not offered")
        << answer({post("message", IVAN), membership(IVAN, "kicked")}) << QStringList();
    // The reverse of the rows above: leaving is 100, the return 101, and the later status wins.
    QTest::newRow("the bot added back after it left")
        << answer({membership(DISPATCH, "left"), membership(DISPATCH)}) << QStringList{dispatch};
    // In turn: a callback without a message, a message without a chat, an ID that is a string, an
    // ID with a fraction, an inline query, and an entry that is not an object. None may raise an
    // error or yield a chat.
    QTest::newRow("updates without a usable chat are passed over")
        << QByteArray(R"({"ok":true,"result":[
               {"update_id":1,"callback_query":{"id":"5","from":{"id":9}}},
               {"update_id":2,"message":{"message_id":1}},
               {"update_id":3,"message":{"chat":{"id":"123","type":"private"}}},
               {"update_id":4,"message":{"chat":{"id":1.5,"type":"private"}}},
               {"update_id":5,"inline_query":{"id":"1","from":{"id":9}}},
               7]})")
        << QStringList();
    // An unfamiliar type falls back to the general word for a chat instead of dropping the entry,
    // so the user can still pick it.
    QTest::newRow("a kind of chat unknown to the program")
        << answer({post("message", R"({"id":5,"type":"forum","title":"Новое"})")})
        << QStringList{QStringLiteral("5 | чат | Новое")};
}

void TestUpdates::chats_found() {
    // QFETCH declares a local named after the column, so from here on answer is the row's bytes
    // and hides the helper function of that name.
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, chats);
    // Compares order as well as content, which is what the newest-first rows rely on.
    QCOMPARE(shown(chats_in_updates(answer)), chats);
}

void TestUpdates::not_a_list_of_updates_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << QByteArray("<html>502 Bad Gateway</html>")
                              << QStringLiteral("ответ Telegram не в формате JSON");
    QTest::newRow("cut short") << QByteArray(R"({"ok":true,"result":[{"update_id":1,)")
                               << QStringLiteral("ответ Telegram не в формате JSON");
    // This is valid JSON, yet it gets the same error as broken text: the top level has to be an
    // object.
    QTest::newRow("a JSON list, not an object")
        << QByteArray("[]") << QStringLiteral("ответ Telegram не в формате JSON");
    QTest::newRow("ok false with a description")
        << QByteArray(R"({"ok":false,"error_code":401,"description":"Unauthorized"})")
        << QStringLiteral("Telegram не выдал обновления бота (Unauthorized)");
    // A missing ok counts as a refusal even though a result list is there. With no description to
    // quote, the text in brackets falls back to "ok: false".
    QTest::newRow("ok missing") << QByteArray(R"({"result":[]})")
                                << QStringLiteral("Telegram не выдал обновления бота (ok: false)");
    QTest::newRow("no result") << QByteArray(R"({"ok":true})")
                               << QStringLiteral("в ответе Telegram нет списка обновлений");
    QTest::newRow("result not a list") << QByteArray(R"({"ok":true,"result":{"update_id":1}})")
                                       << QStringLiteral("в ответе Telegram нет списка обновлений");
}

void TestUpdates::not_a_list_of_updates() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    try {
        const QList<FoundChat> chats = chats_in_updates(answer);
        // Reached when nothing was thrown. QFAIL records the failure and returns, and the chats in
        // its text show what was wrongly accepted.
        QFAIL(qPrintable(QStringLiteral("no error but chats: ") + shown(chats).join(u';')));
    } catch (const std::runtime_error& e) {
        // The message holds Cyrillic text, so what() is read as UTF-8 before comparing.
        QCOMPARE(QString::fromUtf8(e.what()), error);
    }
}

KARGOLAN_TEST_MAIN(QCoreApplication, TestUpdates)
#include "tst_updates.moc"
