// Framing an answer from its bytes alone, as they may arrive: whole, or a piece at a time.

#include "net/answer.h"

#include <QTest>

using namespace kargolan;

namespace {

// Ends after the status line, so that rows can add headers and the blank line themselves. It is 17
// bytes long, which the sizes written out as numbers below include.
const QByteArray OK = "HTTP/1.1 200 OK\r\n";
const QByteArray CHUNKED = OK + "Transfer-Encoding: chunked\r\n\r\n";

// Holds an answer, or an error, or neither when the bytes given do not yet make a whole answer.
// cause and stage mean something only when error is set.
struct Outcome {
    std::optional<net::Answer> answer;
    QString error; // what() of the Error it threw
    net::Cause cause = net::Cause::Other;
    net::Stage stage = net::Stage::Reading;
};

// Feeds data as it would come off the wire in pieces of step bytes, one progress throughout.
Outcome feed(const QByteArray& data, qsizetype step, bool head_request, bool closed,
             qsizetype limit) {
    Outcome out;
    net::AnswerProgress progress;
    try {
        // Each call gets everything received so far, not just the new piece: 43 bytes in steps of
        // 7 are parsed as the first 7, 14 and so on to 42, then 43. The last prefix is cut to the
        // data's size.
        for (qsizetype size = std::min(step, data.size());;
             size = std::min(size + step, data.size())) {
            const bool last = size == data.size();
            // The peer's close is reported only with the last prefix, since a close cannot come
            // before bytes that are still to arrive.
            out.answer =
                net::parse_answer(data.left(size), progress, head_request, closed && last, limit);
            // Stops at the first answer, which may come before all the data is fed; without one,
            // the full data ends the loop and leaves answer empty.
            if (out.answer || last)
                return out;
        }
    } catch (const net::Error& e) {
        out.error = QString::fromUtf8(e.what());
        out.cause = e.cause;
        out.stage = e.stage;
    }
    return out;
}

} // namespace

// Qt Test pairs each slot with the one of the same name ending in _data and runs it once for every
// row that one adds.
class TestAnswer : public QObject {
    Q_OBJECT
private slots:
    void answer_is_framed_data();
    void answer_is_framed();
    void broken_answer_is_an_error_data();
    void broken_answer_is_an_error();
};

// In rows with status 0 the body, size and close columns are placeholders, as the test stops
// comparing once it has seen that there is no answer.
void TestAnswer::answer_is_framed_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("head_request");
    QTest::addColumn<bool>("closed"); // the peer has closed after data
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<int>("status"); // 0: incomplete
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qsizetype>("size"); // bytes the answer took
    QTest::addColumn<bool>("close");     // the connection carries no further request
    const qsizetype any = net::ANSWER_LIMIT;
    const QByteArray hello = OK + "Content-Length: 5\r\n\r\nhello";

    QTest::newRow("length") << hello << false << false << any << 200 << QByteArray("hello")
                            << hello.size() << false;
    QTest::newRow("length, the next bytes left alone")
        << hello + "HTTP/1.1 200" << false << false << any << 200 << QByteArray("hello")
        << hello.size() << false;
    // The size is 17 bytes of status line and 21 of header and blank line. An empty body is
    // complete at once, without waiting for more.
    QTest::newRow("length 0") << OK + "Content-Length: 0\r\n\r\n"
                              << false << false << any << 200 << QByteArray() << qsizetype(38)
                              << false;
    QTest::newRow("length, body still coming")
        << OK + "Content-Length: 10\r\n\r\nhel" << false << false << any << 0 << QByteArray()
        << qsizetype(0) << false;
    // A close does not turn 3 bytes of the promised 10 into a short answer.
    QTest::newRow("length, closed before the end")
        << OK + "Content-Length: 10\r\n\r\nhel" << false << true << any << 0 << QByteArray()
        << qsizetype(0) << false;
    QTest::newRow("head still coming")
        << OK + "Content-Le" << false << false << any << 0 << QByteArray() << qsizetype(0) << false;
    // The limit is inclusive: 43 bytes pass here, while the same answer against a limit of 42 is
    // refused among the broken ones.
    QTest::newRow("exactly at the limit") << hello << false << false << hello.size() << 200
                                          << QByteArray("hello") << hello.size() << false;

    // The extension after the semicolon is skipped, and the body is the 5 and 6 bytes of data
    // joined, without the framing.
    const QByteArray chunks = CHUNKED + "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\n\r\n";
    QTest::newRow("chunked") << chunks << false << false << any << 200 << QByteArray("hello world")
                             << chunks.size() << false;
    // Trailers count towards the size, or their bytes would be taken for the start of the next
    // answer.
    const QByteArray trailers = CHUNKED + "2\r\nok\r\n0\r\nX-Checksum: 1\r\n\r\n";
    QTest::newRow("chunked with trailers")
        << trailers << false << false << any << 200 << QByteArray("ok") << trailers.size() << false;
    // Were the length of 99 obeyed, this answer would never be complete.
    const QByteArray both = OK + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "2\r\nok\r\n0\r\n\r\n";
    QTest::newRow("chunked over a length")
        << both << false << false << any << 200 << QByteArray("ok") << both.size() << false;
    // The zero chunk alone does not end the answer: the blank line after it is still missing, even
    // though the peer has closed.
    QTest::newRow("chunked, last chunk still coming")
        << CHUNKED + "2\r\nok\r\n0\r\n"
        << false << true << any << 0 << QByteArray() << qsizetype(0) << false;

    // With neither a length nor chunks, only the peer's close marks the end of the body, so the
    // same bytes give an answer or none depending on closed.
    const QByteArray until_close = OK + "Content-Type: text/plain\r\n\r\nall of it";
    QTest::newRow("no length, the peer closed")
        << until_close << false << true << any << 200 << QByteArray("all of it")
        << until_close.size() << true;
    QTest::newRow("no length, still open")
        << until_close << false << false << any << 0 << QByteArray() << qsizetype(0) << false;

    // The size covers the interim answers too, so a caller dropping that many bytes lands just
    // past the final answer.
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                               "Link: </a.css>\r\n\r\n" +
                               hello;
    QTest::newRow("1xx answers skipped") << interim << false << false << any << 200
                                         << QByteArray("hello") << interim.size() << false;
    QTest::newRow("1xx alone is no answer")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << false << false << any << 0 << QByteArray()
        << qsizetype(0) << false;
    // Nothing announces a length here, yet the answer is complete while the peer is still open,
    // because the status rules a body out.
    QTest::newRow("204 has no body")
        << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << false << any << 204
        << QByteArray() << qsizetype(27) << false;
    const QByteArray not_modified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n";
    QTest::newRow("304 has no body, whatever its length")
        << not_modified << false << false << any << 304 << QByteArray() << not_modified.size()
        << false;
    // The same header on a GET would wait for 10 more bytes; head_request is what tells the two
    // apart.
    QTest::newRow("HEAD has no body, whatever its length")
        << OK + "Content-Length: 10\r\n\r\n"
        << true << false << any << 200 << QByteArray() << qsizetype(39) << false;

    QTest::newRow("HTTP/1.0 closes")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok") << false << false << any
        << 200 << QByteArray("ok") << qsizetype(40) << true;
    QTest::newRow("HTTP/1.0 kept alive")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok")
        << false << false << any << 200 << QByteArray("ok") << qsizetype(64) << false;
    // The value is written with a capital, so it has to be matched regardless of case.
    QTest::newRow("Connection: close")
        << OK + "Connection: Close\r\nContent-Length: 2\r\n\r\nok" << false << false << any << 200
        << QByteArray("ok") << qsizetype(59) << true;
}

void TestAnswer::answer_is_framed() {
    QFETCH(QByteArray, data);
    QFETCH(bool, head_request);
    QFETCH(bool, closed);
    QFETCH(qsizetype, limit);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(qsizetype, size);
    QFETCH(bool, close);
    // Whole, byte by byte and in pieces that cut across every boundary: the same answer.
    for (const qsizetype step : {data.size(), qsizetype(1), qsizetype(7)}) {
        const Outcome out = feed(data, step, head_request, closed, limit);
        // Checked first, so that an unexpected error shows its own text instead of a mere missing
        // answer.
        QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
        QCOMPARE(out.answer.has_value(), status != 0);
        if (!out.answer)
            continue;
        QCOMPARE(out.answer->response.status, status);
        QCOMPARE(out.answer->response.body, body);
        QCOMPARE(out.answer->size, size);
        QCOMPARE(out.answer->close, close);
    }
}

// Each row names the exact error text and its cause: NotHttp for bytes that break the format,
// TooLarge for well-formed ones that exceed the limit.
void TestAnswer::broken_answer_is_an_error_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<int>("cause"); // net::Cause
    QTest::addColumn<QString>("error");
    const qsizetype any = net::ANSWER_LIMIT;
    const int not_http = int(net::Cause::NotHttp), too_large = int(net::Cause::TooLarge);
    const QString sixteen = QStringLiteral("Answer larger than 16 MB");

    QTest::newRow("another protocol") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << any << not_http
                                      << QStringLiteral("Invalid HTTP response");
    // These three bytes hold no line end, so the refusal cannot wait for a whole status line. The
    // explicit length keeps the array to exactly those bytes.
    QTest::newRow("another protocol, known from its first bytes")
        << QByteArray("\x16\x03\x01", 3) << any << not_http
        << QStringLiteral("Invalid HTTP response");
    QTest::newRow("status of two digits") << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << any << not_http
                                          << QStringLiteral("Invalid HTTP response");
    QTest::newRow("HTTP/2 status line") << QByteArray("HTTP/2 200\r\n\r\n") << any << not_http
                                        << QStringLiteral("Invalid HTTP response");
    // The head has its own, lower bound: about 70 KB is far below the limit for a whole answer,
    // and the cause is NotHttp, not TooLarge.
    QTest::newRow("head without end") << OK + "X-Pad: " + QByteArray(70 * 1024, 'x') << any
                                      << not_http << QStringLiteral("Header too long");
    // The digits in front must not be accepted as a length of 12.
    QTest::newRow("length not a number")
        << OK + "Content-Length: 12abc\r\n\r\n"
        << any << not_http << QStringLiteral("Invalid Content-Length");
    QTest::newRow("negative length") << OK + "Content-Length: -1\r\n\r\n"
                                     << any << not_http << QStringLiteral("Invalid Content-Length");
    // Picking either length would move the point where the next answer starts, so neither is used.
    QTest::newRow("two lengths that disagree")
        << OK + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok!" << any << not_http
        << QStringLiteral("Invalid Content-Length");
    QTest::newRow("chunk size not hexadecimal")
        << CHUNKED + "zz\r\n"
        << any << not_http << QStringLiteral("Invalid chunk size");
    // After the 2 announced bytes a line end is due, but the data goes on with "ay".
    QTest::newRow("chunk longer than its size")
        << CHUNKED + "2\r\nokay\r\n0\r\n\r\n"
        << any << not_http << QStringLiteral("Invalid chunk");

    // Refused as soon as the size is known, before any of the body is waited for.
    QTest::newRow("announces 100 GB") << OK + "Content-Length: 100000000000\r\n\r\n"
                                      << any << too_large << sixteen;
    // The number overflows 64 bits, yet it must be reported as too large, not as an invalid
    // length.
    QTest::newRow("announces more than a number holds")
        << OK + "Content-Length: 99999999999999999999999999\r\n\r\n"
        << any << too_large << sixteen;
    // The size is hexadecimal: a 1 and ten zeros is 2 to the power of 40.
    QTest::newRow("announces a chunk of 1 TB") << CHUNKED + "10000000000\r\n"
                                               << any << too_large << sixteen;
    // The body's 5 bytes would fit by themselves; the 38 bytes of head bring the answer to 43.
    QTest::newRow("one byte past the limit, head counted")
        << OK + "Content-Length: 5\r\n\r\nhello" << qsizetype(42) << too_large
        << QStringLiteral("Answer larger than 42 bytes");
    QTest::newRow("no length, past the limit")
        << OK + "\r\n" + QByteArray(2048, 'x') << qsizetype(1024) << too_large
        << QStringLiteral("Answer larger than 1 KB");
    // 64 chunks of 16 bytes hold exactly 1024 bytes of data, which alone would not exceed the
    // limit, so the bytes around the data must count as well.
    QTest::newRow("chunks past the limit")
        << CHUNKED + QByteArray("10\r\n0123456789abcdef\r\n").repeated(64) << qsizetype(1024)
        << too_large << QStringLiteral("Answer larger than 1 KB");
}

// The peer never closes here, so the error has to come from the bytes themselves. Feeding them in
// pieces must give the same text and cause as feeding them whole, though it may be thrown at an
// earlier prefix.
void TestAnswer::broken_answer_is_an_error() {
    QFETCH(QByteArray, data);
    QFETCH(qsizetype, limit);
    QFETCH(int, cause);
    QFETCH(QString, error);
    for (const qsizetype step : {data.size(), qsizetype(1), qsizetype(7)}) {
        const Outcome out = feed(data, step, false, false, limit);
        QVERIFY2(!out.answer, "a broken answer was taken");
        // Also catches data merely held to be incomplete, since error is then empty.
        QCOMPARE(out.error, error);
        QCOMPARE(int(out.cause), cause);
        QCOMPARE(out.stage, net::Stage::Reading);
    }
}

// The parser is handed its bytes directly, so no application object or event loop is needed.
QTEST_APPLESS_MAIN(TestAnswer)
#include "tst_answer.moc"
