// What the worker makes of the link field before any browser starts: the address it opens, or
// why the error box turns the paste away. The rows are pastes as they come from address bars,
// chats and mails.
#include "polling/listing_link.h"

#include <QTest>

using namespace kargolan;
using Fault = polling::ListingLink::Fault;

// Checks polling::listing_link as a plain function from pasted text to an address and a fault,
// with a table of rows and one body that Qt Test runs once per row. A row either names the exact
// address to open, with Fault::None, or a fault with an empty address. Many rows work in pairs
// that differ by one character or word, so a change that mends one row can break its counterpart
// elsewhere in the table.
class TestListingLink : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds this function by the _data suffix and runs it before listing_link, so the two
    // names must change together.
    void listing_link_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("opened"); // empty: refused
        QTest::addColumn<Fault>("fault");
        // The escapes stand for {"from":1}. Rows expect them back unchanged, so an address that
        // was decoded or encoded again on the way would fail.
        const QString listing = QStringLiteral("https://loads.ati.su/?filter=%7B%22from%22%3A1%7D");
        // The values are streamed in the order of the columns above: text, opened, fault.
        const auto opens = [](const char* name, const QString& text, const QString& opened) {
            QTest::newRow(name) << text << opened << Fault::None;
        };
        const auto refused = [](const char* name, const QString& text, Fault fault) {
            QTest::newRow(name) << text << QString() << fault;
        };

        // As typed or copied from the address bar.
        opens("https address as it is", listing, listing);
        opens("blanks around", QStringLiteral(" \t") + listing + QStringLiteral(" "), listing);
        // A typed http stays http; https is only put in front where the paste has no scheme.
        opens("http address as it is", QStringLiteral("http://127.0.0.1:9/loads"),
              QStringLiteral("http://127.0.0.1:9/loads"));
        opens("scheme in capitals", QStringLiteral("HTTPS://loads.ati.su/x"),
              QStringLiteral("HTTPS://loads.ati.su/x"));
        opens("host and path without scheme", QStringLiteral("loads.ati.su/?filter=1"),
              QStringLiteral("https://loads.ati.su/?filter=1"));
        opens("exchange host and path", QStringLiteral("ati.su/loads"),
              QStringLiteral("https://ati.su/loads"));
        // The colon here belongs to the port. Taking what precedes it for a scheme would turn this
        // row into NotAWebPage.
        opens("host with port and path, no scheme", QStringLiteral("loads.ati.su:443/x"),
              QStringLiteral("https://loads.ati.su:443/x"));
        opens("Cyrillic query", QStringLiteral("https://loads.ati.su/?from=Москва&to=Казань"),
              QStringLiteral("https://loads.ati.su/?from=Москва&to=Казань"));
        opens("Cyrillic host without scheme", QStringLiteral("грузы.рф/поиск?откуда=Тверь"),
              QStringLiteral("https://грузы.рф/поиск?откуда=Тверь"));
        opens("fragment route", QStringLiteral("https://loads.ati.su/#/search?from=1&to=2"),
              QStringLiteral("https://loads.ati.su/#/search?from=1&to=2"));
        // Only the full stop at the very end goes, so b=3. becomes b=3, while the exclamation
        // mark, comma and semicolon inside stay.
        opens("fragment with punctuation inside",
              QStringLiteral("https://loads.ati.su/#!/list?a=1,2;b=3."),
              QStringLiteral("https://loads.ati.su/#!/list?a=1,2;b=3"));
        // The last bracket stays because its opening one is inside the address; compare the
        // unmatched closing bracket below, which is dropped.
        opens("balanced brackets stay",
              QStringLiteral("https://ru.wikipedia.org/wiki/Груз_(значения)"),
              QStringLiteral("https://ru.wikipedia.org/wiki/Груз_(значения)"));

        // Quotes and brackets around.
        opens("guillemets", QStringLiteral("«") + listing + QStringLiteral("»"), listing);
        opens("straight double quotes", QLatin1Char('"') + listing + QLatin1Char('"'), listing);
        opens("single quotes", QLatin1Char('\'') + listing + QLatin1Char('\''), listing);
        opens("curly quotes", QStringLiteral("“") + listing + QStringLiteral("”"), listing);
        // The mark that opens the curly pair in the row above closes this one, so its role depends
        // on where it stands.
        opens("low and high quotes", QStringLiteral("„") + listing + QStringLiteral("“"), listing);
        opens("angle brackets", QLatin1Char('<') + listing + QLatin1Char('>'), listing);
        opens("round brackets", QLatin1Char('(') + listing + QLatin1Char(')'), listing);
        opens("square brackets", QLatin1Char('[') + listing + QLatin1Char(']'), listing);
        opens("quoted host and path", QStringLiteral("«ati.su/loads»"),
              QStringLiteral("https://ati.su/loads"));
        // The address part ends in two closing brackets but holds one opening one, so just the
        // outer bracket is cut.
        opens("brackets around balanced ones",
              QStringLiteral("(https://ru.wikipedia.org/wiki/Груз_(значения))"),
              QStringLiteral("https://ru.wikipedia.org/wiki/Груз_(значения)"));
        opens("markdown link", QStringLiteral("[Мои грузы](") + listing + QLatin1Char(')'),
              listing);

        // Invisible characters and no-break spaces.
        opens("zero-width space at the end", listing + QStringLiteral("\u200B"), listing);
        opens("BOM in front", QStringLiteral("\uFEFF") + listing, listing);
        opens("direction marks at both ends",
              QStringLiteral("\u200F") + listing + QStringLiteral("\u200E"), listing);
        opens("isolates around, as some messengers copy",
              QStringLiteral("\u2068") + listing + QStringLiteral("\u2069"), listing);
        // Invisible characters are taken out in the middle too, not just trimmed at the ends: the
        // two halves join into filter.
        opens("zero-width joiner inside", QStringLiteral("https://loads.ati.su/?fil\u200Dter=1"),
              QStringLiteral("https://loads.ati.su/?filter=1"));
        opens("soft hyphen inside", QStringLiteral("https://loads.ati.su/?fil\u00ADter=1"),
              QStringLiteral("https://loads.ati.su/?filter=1"));
        opens("no-break spaces at the ends",
              QStringLiteral("\u00A0") + listing + QStringLiteral("\u00A0\u202F"), listing);

        // A label in front, words after.
        opens("label in front", QStringLiteral("Ссылка: ") + listing, listing);
        // With no blank after the label, the address has to be found inside the word, at https.
        opens("label glued on", QStringLiteral("Ссылка:") + listing, listing);
        opens("label and guillemets",
              QStringLiteral("Мои грузы: «") + listing + QStringLiteral("» — проверь"), listing);
        opens("label on the line above",
              QStringLiteral("Иван, 12:05\nГрузы на завтра:\n") + listing, listing);
        // Words in front of a host and path do no harm; the same sentence with words after it is
        // refused further down.
        opens("host and path ending a sentence", QStringLiteral("Зайди на ati.su/loads."),
              QStringLiteral("https://ati.su/loads"));
        opens("remark after a dash", listing + QStringLiteral(" — посмотри"), listing);

        // Sentence punctuation and brackets after.
        opens("full stop after", QStringLiteral("Вот ссылка: ") + listing + QLatin1Char('.'),
              listing);
        // The comma ends the address, so the word after it is a remark. Without such a mark, a
        // word after a blank is refused as NotAWebPage.
        opens("comma after", listing + QStringLiteral(", посмотри"), listing);
        opens("several marks after", listing + QStringLiteral("?!"), listing);
        opens("semicolon, colon, ellipsis", listing + QStringLiteral(";:…"), listing);
        opens("unmatched closing bracket", QStringLiteral("(см. ") + listing + QLatin1Char(')'),
              listing);
        // Two marks of different kinds follow the address: the full stop has to go before the
        // bracket is at the end and can go as well.
        opens("bracket then full stop",
              QStringLiteral("Новые грузы (") + listing + QStringLiteral(")."), listing);
        opens("closing quote then full stop", QStringLiteral("«") + listing + QStringLiteral("»."),
              listing);

        // Wrapped at a line break.
        const QString wrapped_at = QStringLiteral("https://loads.ati.su/?filter=%7B%22fr");
        // The break falls inside from, as fr and om, so both parts joined give the same address as
        // listing.
        const QString rest = QStringLiteral("om%22%3A1%7D");
        const QString whole = wrapped_at + rest;
        opens("wrapped onto two lines", wrapped_at + QLatin1Char('\n') + rest, whole);
        opens("wrapped with CRLF", wrapped_at + QStringLiteral("\r\n") + rest, whole);
        // The indent is dropped with the line break, although a blank within one line gets the
        // paste refused.
        opens("wrapped with an indent", wrapped_at + QStringLiteral("\n    ") + rest, whole);
        opens("wrapped onto three lines",
              QStringLiteral("https://loads.ati.su/\n?filter=%7B%22fr\nom%22%3A1%7D"), whole);
        opens("wrapped after a label, quoted, with a full stop",
              QStringLiteral("Ссылка: «") + wrapped_at + QLatin1Char('\n') + rest +
                  QStringLiteral("»."),
              whole);
        // A question mark at the end of a paste is cut as punctuation, but here the next line
        // continues the address and the mark has to stay.
        opens("wrapped after a question mark", QStringLiteral("https://loads.ati.su/?\nfilter=1"),
              QStringLiteral("https://loads.ati.su/?filter=1"));
        opens("line feed inside", QStringLiteral("https://loads.ati.su/\nx"),
              QStringLiteral("https://loads.ati.su/x"));
        // The next line is not always a continuation: x is joined in the row above, this name is
        // not.
        opens("signature on the next line", listing + QStringLiteral("\nИван"), listing);
        opens("remark on the next line", listing + QStringLiteral("\nпосмотри, там 5 грузов"),
              listing);
        // The full stop closes the address; ok would otherwise look like a continuation, as x does
        // above.
        opens("sentence ends before the next line", listing + QStringLiteral(".\nok"), listing);
        opens("blank line before the next", listing + QStringLiteral("\n\nok"), listing);
        // The second copy has a full stop, so the two are equal only once it is cut; compared raw,
        // they would count as two addresses.
        opens("same address twice", listing + QLatin1Char('\n') + listing + QLatin1Char('.'),
              listing);

        // Nothing that is an address.
        refused("words, not an address", QStringLiteral("грузы Москва Казань"), Fault::NoAddress);
        refused("label alone", QStringLiteral("Ссылка:"), Fault::NoAddress);
        refused("invisible characters only", QStringLiteral("\u200B\u200E"), Fault::NoAddress);
        // Without a scheme, a host needs a slash after it to count as an address; ati.su/loads
        // opens, this does not.
        refused("host without path", QStringLiteral("ati.su"), Fault::NoAddress);
        refused("word and path, no host", QStringLiteral("loads/list"), Fault::NoAddress);
        refused("path alone", QStringLiteral("/loads"), Fault::NoAddress);
        refused("scheme-relative", QStringLiteral("//loads.ati.su/x"), Fault::NoAddress);
        // Both words have a dot before a slash, so that alone must not make a host.
        refused("abbreviation with a slash", QStringLiteral("т.е./или 1.5/2"), Fault::NoAddress);
        refused("time and a host with a port but no dot",
                QStringLiteral("в 10:15 на localhost:8080/x"), Fault::NoAddress);

        // Two of them.
        // A word right after the address: a blank inside the link, or a remark? Either reading
        // may open another page than the one meant.
        refused("blank inside", QStringLiteral("https://loads.ati.su/мои грузы"),
                Fault::NotAWebPage);
        // Unlike the zero-width characters, a no-break space is not deleted from the middle; that
        // would silently open /x.
        refused("no-break space inside", QStringLiteral("https://loads.ati.su/\u00A0x"),
                Fault::NotAWebPage);
        refused("host and path with words after",
                QStringLiteral("Зайди на ati.su/loads и скопируй"), Fault::NotAWebPage);

        refused("two addresses on a line",
                QStringLiteral("https://loads.ati.su/a https://loads.ati.su/b"),
                Fault::TwoAddresses);
        // The second line begins with a scheme of its own, so it must not be joined to the first
        // as a wrapped rest.
        refused("two addresses on two lines",
                QStringLiteral("https://loads.ati.su/a\nhttps://loads.ati.su/b"),
                Fault::TwoAddresses);
        // Words after the address would give NotAWebPage, but a second address among them, even
        // without a scheme, makes it TwoAddresses.
        refused("an address and a host and path", listing + QStringLiteral(" или ati.su/loads"),
                Fault::TwoAddresses);

        // Addresses of no web page.
        refused("javascript", QStringLiteral("javascript:alert(1)//ati.su/x"), Fault::NotAWebPage);
        refused("file", QStringLiteral("file:///C:/Users/loads.html"), Fault::NotAWebPage);
        // The text holds ati.su/x, which must not be picked out and opened: the scheme in front
        // decides.
        refused("data", QStringLiteral("data:text/html,<p>ati.su/x</p>"), Fault::NotAWebPage);
        refused("browser's own page", QStringLiteral("chrome://settings"), Fault::NotAWebPage);
        refused("another scheme with a host", QStringLiteral("ftp://ati.su/x"), Fault::NotAWebPage);
        refused("another scheme after a label", QStringLiteral("URL: ftp://ati.su/x"),
                Fault::NotAWebPage);
        refused("quoted javascript", QStringLiteral("«javascript:alert(1)»"), Fault::NotAWebPage);
        refused("scheme without host", QStringLiteral("https:///loads"), Fault::NotAWebPage);
        refused("scheme alone", QStringLiteral("https://"), Fault::NotAWebPage);
        // Must not be read as a label glued to a host and path, which would open loads.ati.su/x.
        refused("colon but no slashes", QStringLiteral("https:loads.ati.su/x"), Fault::NotAWebPage);
    }

    void listing_link() {
        QFETCH(QString, text);
        QFETCH(QString, opened);
        QFETCH(Fault, fault);
        const polling::ListingLink got = polling::listing_link(text);
        // QCOMPARE leaves the function on a mismatch, so a wrong fault is reported before the
        // address is looked at. Refused rows still reach the second check, which demands an empty
        // address.
        QCOMPARE(got.fault, fault);
        QCOMPARE(got.address, opened);
    }
};

// No application object is created, so the tested function has to work without one and without an
// event loop.
QTEST_APPLESS_MAIN(TestListingLink)
#include "tst_listing_link.moc"
