// What the worker makes of the link field before any browser starts: the address it opens, or
// nothing for a link that the error box turns away.
#include "polling/listing_link.h"

#include <QTest>

using namespace kargolan;

// One row, one link text: the data function pairs what was typed with the address expected back,
// and the test compares them as strings, so a changed escape, port or letter case fails the row.
class TestListingLink : public QObject {
    Q_OBJECT
private slots:
    void listing_link_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("opened"); // empty: refused
        // The escapes stand for {"from":1}; they must come back still encoded, since a decoded or
        // twice encoded filter is a different string.
        const QString listing = QStringLiteral("https://loads.ati.su/?filter=%7B%22from%22%3A1%7D");
        QTest::newRow("https address as it is") << listing << listing;
        QTest::newRow("blanks around")
            << QStringLiteral(" \t") + listing + QStringLiteral(" ") << listing;
        QTest::newRow("http address as it is") << QStringLiteral("http://127.0.0.1:9/loads")
                                               << QStringLiteral("http://127.0.0.1:9/loads");
        // The scheme is matched whatever its case, but the address keeps the capitals it was typed
        // with.
        QTest::newRow("scheme in capitals")
            << QStringLiteral("HTTPS://loads.ati.su/x") << QStringLiteral("HTTPS://loads.ati.su/x");
        QTest::newRow("host and path without scheme")
            << QStringLiteral("loads.ati.su/?filter=1")
            << QStringLiteral("https://loads.ati.su/?filter=1");
        QTest::newRow("exchange host and path")
            << QStringLiteral("ati.su/loads") << QStringLiteral("https://ati.su/loads");
        QTest::newRow("host with port and path, no scheme")
            << QStringLiteral("loads.ati.su:443/x") << QStringLiteral("https://loads.ati.su:443/x");
        QTest::newRow("blank inside")
            << QStringLiteral("https://loads.ati.su/мои грузы") << QString();
        // Unlike the blanks around a link, one inside it is not removed but turns the link away,
        // and that goes for more than the plain space.
        QTest::newRow("no-break space inside")
            << QStringLiteral("https://loads.ati.su/\u00A0x") << QString();
        QTest::newRow("line feed inside")
            << QStringLiteral("https://loads.ati.su/\nx") << QString();
        // The text holds ati.su/x, so looking for a host and path anywhere in it would let this
        // through; the scheme has to decide.
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)//ati.su/x") << QString();
        QTest::newRow("file") << QStringLiteral("file:///C:/Users/loads.html") << QString();
        QTest::newRow("data") << QStringLiteral("data:text/html,<p>ati.su/x</p>") << QString();
        QTest::newRow("browser's own page") << QStringLiteral("chrome://settings") << QString();
        QTest::newRow("another scheme with a host")
            << QStringLiteral("ftp://ati.su/x") << QString();
        QTest::newRow("scheme without host") << QStringLiteral("https:///loads") << QString();
        QTest::newRow("scheme alone") << QStringLiteral("https://") << QString();
        QTest::newRow("colon but no slashes")
            << QStringLiteral("https:loads.ati.su/x") << QString();
        // Without a scheme a path is needed too: ati.su/loads is taken above, the bare host is
        // not.
        QTest::newRow("host without path") << QStringLiteral("ati.su") << QString();
        QTest::newRow("word and path, no host") << QStringLiteral("loads/list") << QString();
        QTest::newRow("path alone") << QStringLiteral("/loads") << QString();
        QTest::newRow("scheme-relative") << QStringLiteral("//loads.ati.su/x") << QString();
    }

    void listing_link() {
        QFETCH(QString, text);
        QFETCH(QString, opened);
        // A refusal is nullopt, which value_or turns into the empty string that the refused rows
        // expect.
        const std::optional<QString> got = polling::listing_link(text);
        QCOMPARE(got.value_or(QString()), opened);
    }
};

QTEST_APPLESS_MAIN(TestListingLink)
#include "tst_listing_link.moc"
