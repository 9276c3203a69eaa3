#include "notify/telegram.h"

#include "ui/window_access.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace kargolan::notify {
namespace {

const QString FAILURE_PREFIX = QStringLiteral("⚠️ Telegram ошибка: ");
const QString MASK = QStringLiteral("***");

// One manager per thread, made on first use. A worker's manager dies with its thread; the
// UI thread's belongs to the application, which outlives every send.
class ThreadManager {
public:
    ~ThreadManager() {
        if (manager_ && manager_->parent() == nullptr)
            delete manager_.data();
    }
    QNetworkAccessManager& get() {
        if (!manager_) {
            QObject* owner = nullptr;
            if (QCoreApplication* app = QCoreApplication::instance();
                app && app->thread() == QThread::currentThread())
                owner = app;
            manager_ = new QNetworkAccessManager(owner);
            // A redirect is not an accepted message; and following one would post twice.
            manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        }
        return *manager_;
    }

private:
    QPointer<QNetworkAccessManager> manager_;
};

QNetworkAccessManager& thread_manager() {
    // QThreadStorage, not a thread_local object: with MinGW's emulated TLS a thread_local's
    // storage can be freed before its destructor runs at thread exit.
    static QThreadStorage<ThreadManager*> managers;
    if (!managers.hasLocalData())
        managers.setLocalData(new ThreadManager);
    return managers.localData()->get();
}

QString cut_message(const QString& text) {
    qsizetype units = 0;
    for (qsizetype points = 0; units < text.size() && points < MESSAGE_LIMIT; ++points) {
        const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() &&
                          text[units + 1].isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return text.left(units);
}

// chat_id then text, each UTF-8 and percent-encoded: only unreserved characters stay as
// they are, so '&', '+', '=' and line feeds survive the trip.
QByteArray form_body(const QString& chat, const QString& text) {
    return "chat_id=" + chat.toUtf8().toPercentEncoding() +
           "&text=" + cut_message(text).toUtf8().toPercentEncoding();
}

QUrl send_message_url(const QString& base, const QString& token) {
    QUrl url(base);
    // Decoded mode: whatever the user typed into the token is escaped, not parsed.
    url.setPath(url.path() + QStringLiteral("/bot") + token + QStringLiteral("/sendMessage"),
                QUrl::DecodedMode);
    return url;
}

// Replaces the token in every spelling that Qt may put into a text: as typed, and as it
// shows up inside a rendered address.
QString masked(QString text, const QString& token) {
    if (token.isEmpty())
        return text;
    QUrl as_path;
    as_path.setPath(QStringLiteral("/bot") + token, QUrl::DecodedMode);
    QStringList forms = {token, QString::fromLatin1(QUrl::toPercentEncoding(token)),
                         as_path.path(QUrl::FullyEncoded).mid(4),
                         as_path.path(QUrl::PrettyDecoded).mid(4), as_path.toString().mid(4)};
    forms.removeDuplicates();
    std::sort(forms.begin(), forms.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& form : std::as_const(forms))
        if (!form.isEmpty())
            text.replace(form, MASK);
    return text;
}

QString duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return QStringLiteral("%1 с").arg(d.count() / 1000);
    return QStringLiteral("%1 мс").arg(d.count());
}

bool is_transport_error(QNetworkReply::NetworkError e) {
    // Below 200 Qt numbers the failures of the connection itself: refused, closed, host not
    // found, TLS, time-out, proxy. From 200 up it maps HTTP statuses too (400 becomes a
    // protocol error), and with a status at hand those are answers of the Bot API.
    return e != QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied;
}

// What the Bot API said, or an empty text when it accepted the message.
QString api_failure(const QNetworkReply& reply, int status, const QByteArray& body) {
    const QJsonDocument json = QJsonDocument::fromJson(body);
    const QString http = QStringLiteral("HTTP %1").arg(status);
    if (!json.isObject()) {
        const QString phrase =
            reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed();
        return (phrase.isEmpty() ? http : http + QLatin1Char(' ') + phrase) +
               QStringLiteral(", ответ не в формате JSON");
    }
    const QJsonObject answer = json.object();
    const bool ok = answer.value(QLatin1String("ok")).toBool(false);
    if (ok && status >= 200 && status < 300)
        return {};
    QString description = answer.value(QLatin1String("description")).toString();
    if (description.isEmpty())
        description = ok ? QStringLiteral("неожиданный ответ") : QStringLiteral("ok: false");
    const QJsonValue retry =
        answer.value(QLatin1String("parameters")).toObject().value(QLatin1String("retry_after"));
    if (retry.isDouble() && !description.contains(QLatin1String("retry after")))
        description += QStringLiteral(", retry after %1").arg(retry.toInteger());
    return description + QStringLiteral(" (") + http + QLatin1Char(')');
}

// Posts the form and waits in a local event loop. Returns the failure text, empty on success.
QString post(const QUrl& url, const QByteArray& body, const TelegramEndpoint& endpoint) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    if (!endpoint.extra_ca_certificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(endpoint.extra_ca_certificates);
        request.setSslConfiguration(tls);
    }

    QEventLoop loop;
    QTimer silence;
    silence.setSingleShot(true);
    silence.setTimerType(Qt::PreciseTimer); // a coarse timer may fire a little early
    silence.setInterval(endpoint.timeout);
    bool timed_out = false;

    std::unique_ptr<QNetworkReply> reply(thread_manager().post(request, body));
    QNetworkReply* r = reply.get();
    // The clock runs from the start (connecting) and restarts on every sign of life, so it
    // measures silence, not the length of the whole exchange.
    const auto alive = [&silence] {
        silence.start();
    };
    QObject::connect(r, &QNetworkReply::uploadProgress, &silence, alive);
    QObject::connect(r, &QNetworkReply::downloadProgress, &silence, alive);
    QObject::connect(r, &QNetworkReply::metaDataChanged, &silence, alive);
    QObject::connect(r, &QNetworkReply::encrypted, &silence, alive);
    QObject::connect(&silence, &QTimer::timeout, r, [&timed_out, r] {
        timed_out = true;
        r->abort();
    });
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    silence.start();
    if (!r->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    silence.stop();

    if (timed_out)
        return QStringLiteral("нет ответа от сервера за ") + duration_text(endpoint.timeout);
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (is_transport_error(r->error()) || !status.isValid())
        return r->errorString();
    return api_failure(*r, status.toInt(), r->readAll());
}

// The last resort of a function that never throws: even a failing log line is swallowed.
void report(const QString& text) noexcept {
    try {
        ui::log(text);
    } catch (...) {
    }
}

} // namespace

bool send_to_telegram(const QString& message, const TelegramEndpoint& endpoint) {
    QString token;
    try {
        token = ui::read_tg_token().trimmed();
        const QString chat = ui::read_tg_chat().trimmed();
        if (token.isEmpty() || chat.isEmpty()) {
            ui::log(QStringLiteral("⚠️ Telegram не заполнен"));
            return false;
        }
        const QString failure =
            post(send_message_url(endpoint.base, token), form_body(chat, message), endpoint);
        if (failure.isEmpty())
            return true;
        report(FAILURE_PREFIX + masked(failure, token));
    } catch (const std::exception& e) {
        report(FAILURE_PREFIX + masked(QString::fromUtf8(e.what()), token));
    } catch (...) {
        report(FAILURE_PREFIX + QStringLiteral("неизвестная ошибка"));
    }
    return false;
}

} // namespace kargolan::notify
