// parse_ati on a local listing of ten cards with the fixed wait at 0, against the floor that
// ChromeDriver itself sets: the same 32 requests sent by a minimal raw client over one
// kept-alive connection. Prints both, the ratio, and the requests and connections used.

#include "browser/browser_session.h"
#include "browser/extraction.h"
#include "http_fake.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kargolan;

namespace {

// An odd count gives the median a true middle value.
constexpr int RUNS = 15;

// The floor: hand-written requests, Content-Length bodies, nothing else.
struct RawClient {
    // One socket serves the client's whole life, since send() never reopens it. It is driven by
    // the blocking waitFor calls, so no event loop has to run.
    QTcpSocket socket;
    QByteArray host;
    // Running total over all calls; main() subtracts a snapshot to get the count for one run.
    int requests = 0;

    explicit RawClient(quint16 port)
        : host("127.0.0.1:" + QByteArray::number(port)) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
    }

    // Sends one request and blocks until its whole response is in, then returns the "value" member
    // of the JSON body. Requests therefore never overlap on the connection.
    QJsonValue send(const QByteArray& method, const QByteArray& path, const QByteArray& body = {}) {
        ++requests;
        QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (method == "POST")
            request += "Content-Type: application/json\r\nContent-Length: " +
                       QByteArray::number(body.size()) + "\r\n";
        // The blank line ends the headers for both methods; a GET has an empty body after it.
        socket.write(request + "\r\n" + body);
        QByteArray in;
        qsizetype head = -1, length = 0;
        // Until the header end is found, head is -1 and the loop goes on. After that the response
        // is complete at head + 4 + length bytes: with head at 120 and a length of 50, at 174.
        while ((head = in.indexOf("\r\n\r\n")) < 0 || in.size() < head + 4 + length) {
            socket.waitForReadyRead(30000);
            in += socket.readAll();
            if ((head = in.indexOf("\r\n\r\n")) >= 0) {
                // The search is on a lowercased copy because header names ignore case. 15 is the
                // length of "content-length:", and the number runs from there to the next carriage
                // return.
                const qsizetype at = in.toLower().indexOf("content-length:");
                length = in.mid(at + 15, in.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            }
        }
        return QJsonDocument::fromJson(in.mid(head + 4, length)).object().value(u"value");
    }
};

// Each element reference is an object whose first value is the id, so the key need not be spelled
// out.
QStringList ids(const QJsonValue& value) {
    QStringList out;
    for (const QJsonValue& element : value.toArray())
        out << element.toObject().begin().value().toString();
    return out;
}

// Loads the page, lists the sections, then asks each one for its text, its links and the first
// link's href. Ten cards with a link each cost 2 + 10 * 3 = 32 requests. Returns the number of
// cards with a non-empty href.
int floor_cards(RawClient& raw, const QByteArray& session, const QByteArray& url) {
    const QByteArray s = "/session/" + session;
    raw.send("POST", s + "/url", "{\"url\":\"" + url + "\"}");
    int entries = 0;
    for (const QString& card :
         ids(raw.send("POST", s + "/elements", R"({"using":"css selector","value":"section"})"))) {
        const QByteArray e = s + "/element/" + card.toLatin1();
        // The text is fetched only for the cost of the request.
        raw.send("GET", e + "/text");
        const QStringList links =
            ids(raw.send("POST", e + "/elements", R"({"using":"css selector","value":"a"})"));
        if (!links.isEmpty() &&
            !raw.send("GET", s + "/element/" + links.first().toLatin1() + "/property/href")
                 .toString()
                 .isEmpty())
            ++entries;
    }
    return entries;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; 15
// values give index 7, the eighth smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QByteArray listing = "<!doctype html><meta charset=utf-8><body>";
    for (int i = 1; i <= 10; ++i)
        listing += "<section>Груз " + QByteArray::number(i) +
                   ": Москва → Казань, 20 т <a href=\"/load/" + QByteArray::number(i) +
                   "\">открыть</a></section>";
    test::HttpFake site(test::serve_pages({{"/list", listing}}));
    const QString url = site.url(QStringLiteral("/list")).toString();

    QTemporaryDir work;
    QDir::setCurrent(work.path());
    browser::fix_profile_dir();
    std::unique_ptr<browser::WebDriver> driver;
    try {
        driver = browser::create_driver();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot start the browser: %s\n", error.what());
        return 1;
    }
    // Talks to the same ChromeDriver, and later the same session, as parse_ati, so both timings
    // rest on one browser.
    RawClient raw(driver->port());

    browser::parse_ati(*driver, url, std::chrono::milliseconds(0)); // warm both paths up
    floor_cards(raw, driver->session_id().toLatin1(), url.toLatin1());

    std::vector<double> ours, floor;
    // Overwritten in every run, so the figures printed are those of the last one.
    int requests = 0, connections = 0, raw_requests = 0, entries = 0, raw_entries = 0;
    for (int run = 0; run < RUNS; ++run) {
        // The driver's counters are cumulative, hence the snapshots.
        const int sent = driver->requests(), opened = driver->connections();
        QElapsedTimer timer;
        timer.start();
        entries =
            static_cast<int>(browser::parse_ati(*driver, url, std::chrono::milliseconds(0)).size());
        ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        requests = driver->requests() - sent;
        connections = driver->connections() - opened;

        const int raw_sent = raw.requests;
        // Both clients take turns within a run, so a slow spell of the machine tends to touch
        // both.
        timer.restart();
        raw_entries = floor_cards(raw, driver->session_id().toLatin1(), url.toLatin1());
        floor.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        raw_requests = raw.requests - raw_sent;
    }
    // Read before quit() so that the process can still be looked up afterwards.
    const qint64 pid = driver->driver_pid();
    driver->quit();

    std::printf("parse_ati, ten cards, wait 0, median of %d runs\n", RUNS);
    std::printf(
        "  parse_ati:        %7.1f ms  %d requests  %d connection(s) for the whole session, "
        "%d opened in the last run  %d entries\n",
        median(ours), requests, driver->connections(), connections, entries);
    std::printf("  raw floor client: %7.1f ms  %d requests  1 connection  %d entries\n",
                median(floor), raw_requests, raw_entries);
    // A ratio of the two medians, not a median of per-run ratios: 105 ms against 100 ms prints
    // 1.050. The target is only printed and does not change the exit code.
    std::printf("  ratio to floor:   %7.3f  (target <= 1.05)\n", median(ours) / median(floor));
    std::printf("  chromedriver gone after quit: %s\n",
                platform::process_exists(pid) ? "no" : "yes");
    return 0;
}
