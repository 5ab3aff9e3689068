#include "services/app_dio.h"

#include "common/signal_wait.h"
#include "common/url_text.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QSslError>
#include <QTimer>

namespace appshell {

namespace {

// What Qt may hold unread for a download: a slow disk or a busy event loop then slows the
// transfer instead of piling data up. 1 MiB measured faster than 4 MiB on loopback (the data
// stays in cache) with a fifth of the memory.
constexpr qint64 downloadReadBuffer = 1024 * 1024;
constexpr qint64 downloadChunk = 256 * 1024;

// Cookies belong to whoever makes the request (the page sends its own Cookie header and reads
// Set-Cookie from the reply); the client keeps none between requests.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
};

void requireHttpUrl(const QUrl& url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw FormatError(QStringLiteral("Not an absolute URL: \"%1\"").arg(urlForLog(url)));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw FormatError(QStringLiteral("Unsupported URL scheme \"%1\" in %2").arg(url.scheme(), urlForLog(url)));
}

// Watches one reply: aborts it when the connection or the next piece of data takes too long,
// and remembers why it was aborted so that the failure can be told apart from a cancel.
class ReplyWatch : public QObject {
    Q_OBJECT
public:
    enum class Abort {
        none,
        connectTimeout,
        receiveTimeout,
        deadline,
        tooLarge,
        refusedStatus,
        writeFailed,
        replyDestroyed
    };

    ReplyWatch(QNetworkReply* reply, std::chrono::milliseconds connectTimeout, std::chrono::milliseconds receiveTimeout,
               std::chrono::milliseconds deadline, qint64 maxBodyBytes)
        : m_reply(reply), m_receiveTimeout(receiveTimeout), m_maxBodyBytes(maxBodyBytes)
    {
        m_connectTimer.setSingleShot(true);
        m_receiveTimer.setSingleShot(true);
        m_deadlineTimer.setSingleShot(true);
        connect(&m_connectTimer, &QTimer::timeout, this, [this] { abort(Abort::connectTimeout); });
        connect(&m_receiveTimer, &QTimer::timeout, this, [this] { abort(Abort::receiveTimeout); });
        connect(&m_deadlineTimer, &QTimer::timeout, this, [this] { abort(Abort::deadline); });
        m_connectTimer.start(connectTimeout);
        m_deadlineTimer.start(deadline);

        // The announced length is checked before any of the body is read.
        // (A 304's or 204's length is that of a body it does not carry.)
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            if (!m_reply || m_maxBodyBytes < 0)
                return;
            const HttpResponse head = responseHeadOf(m_reply);
            if (head.status != 204 && head.status != 304 && AppDio::announcedLength(head) > m_maxBodyBytes)
                abort(Abort::tooLarge);
        });

        // The request is on the wire: from now on only the wait for data counts.
        connect(reply, &QNetworkReply::requestSent, this, [this] { dataArrived(); });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { dataArrived(); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { dataArrived(); });
        connect(reply, &QNetworkReply::uploadProgress, this, [this] { dataArrived(); });
        // A followed redirect may open a new connection.
        connect(reply, &QNetworkReply::redirected, this, [this, connectTimeout] {
            m_receiveTimer.stop();
            m_connectTimer.start(connectTimeout);
        });
        connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
            for (const QSslError& error : errors)
                m_sslErrors << error.errorString();
        });
        connect(reply, &QNetworkReply::finished, this, [this] {
            m_connectTimer.stop();
            m_receiveTimer.stop();
            m_deadlineTimer.stop();
            Q_EMIT done();
        });
        // The client went away with its manager: the reply is gone without finishing.
        connect(reply, &QObject::destroyed, this, [this] {
            if (m_abort == Abort::none)
                m_abort = Abort::replyDestroyed;
            Q_EMIT done();
        });
    }

    void abort(Abort why)
    {
        if (m_abort == Abort::none)
            m_abort = why;
        m_connectTimer.stop();
        m_receiveTimer.stop();
        m_deadlineTimer.stop();
        if (m_reply && m_reply->isRunning())
            m_reply->abort();
    }

    // Counts body bytes taken from the reply; false (and the request aborted) past the cap.
    bool accept(qint64 bytes)
    {
        m_bodyBytes += bytes;
        if (m_maxBodyBytes >= 0 && m_bodyBytes > m_maxBodyBytes) {
            abort(Abort::tooLarge);
            return false;
        }
        return true;
    }

    Abort aborted() const { return m_abort; }
    qint64 maxBodyBytes() const { return m_maxBodyBytes; }
    const QStringList& sslErrors() const { return m_sslErrors; }

Q_SIGNALS:
    // The reply finished, or was destroyed before it could.
    void done();

private:
    void dataArrived()
    {
        m_connectTimer.stop();
        if (m_abort == Abort::none && m_reply && m_reply->isRunning())
            m_receiveTimer.start(m_receiveTimeout);
    }

    static HttpResponse responseHeadOf(QNetworkReply* reply);

    QPointer<QNetworkReply> m_reply;
    std::chrono::milliseconds m_receiveTimeout;
    qint64 m_maxBodyBytes;
    qint64 m_bodyBytes = 0;
    QTimer m_connectTimer;
    QTimer m_receiveTimer;
    QTimer m_deadlineTimer;
    Abort m_abort = Abort::none;
    QStringList m_sslErrors;
};

std::optional<int> statusOf(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// Transport failures, as opposed to Qt's error codes for HTTP statuses (404 -> ContentNotFound).
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ConnectionRefusedError && error <= QNetworkReply::UnknownProxyError)
           || error == QNetworkReply::UnknownNetworkError || error == QNetworkReply::ProtocolUnknownError
           || error == QNetworkReply::ProtocolFailure;
}

HttpResponse responseHead(QNetworkReply* reply)
{
    HttpResponse response;
    response.status = statusOf(reply).value_or(0);
    response.url = reply->url();
    // Qt has already joined repeated headers: with ", ", except Set-Cookie, which it joins
    // with line breaks (a cookie value cannot hold one).
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        const QString key = QString::fromLatin1(name).toLower();
        QString text = QString::fromUtf8(value);
        if (key == QLatin1String("set-cookie"))
            text.replace(QLatin1Char('\n'), QLatin1String(", "));
        response.headers.emplace_back(key, text);
    }
    return response;
}

HttpResponse ReplyWatch::responseHeadOf(QNetworkReply* reply) { return responseHead(reply); }

QString describe(const HttpRequest& request);

// Qt does not always notice a connection that closes before the announced Content-Length
// arrived: then the reply "finishes" with a truncated body. Checked here for plain bodies.
void requireWholeBody(const HttpResponse& head, const HttpRequest& request, qint64 received)
{
    if (request.method.toUpper() == "HEAD" || head.status == 204 || head.status == 304)
        return;
    const qint64 announced = AppDio::announcedLength(head);
    if (announced >= 0 && received != announced)
        throw HttpError(HttpErrorKind::connection, head.status, QStringLiteral("Connection closed"),
                        QStringLiteral("Connection closed after %1 of %2 bytes [%3]")
                            .arg(received)
                            .arg(announced)
                            .arg(describe(request)));
}

QString describe(const HttpRequest& request)
{
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(request.method.toUpper()), urlForLog(request.url));
}

QString seconds(std::chrono::milliseconds timeout)
{
    return QString::number(double(timeout.count()) / 1000.0) + QStringLiteral(" s");
}

// Turns a finished reply into an HttpError when it failed; returns normally when it is a
// response whose status the request accepts.
void throwIfFailed(QNetworkReply* reply, const ReplyWatch& watch, const HttpRequest& request,
                   std::chrono::milliseconds connectTimeout, std::chrono::milliseconds receiveTimeout,
                   std::chrono::milliseconds deadline)
{
    const std::optional<int> status = statusOf(reply);
    const QNetworkReply::NetworkError error = reply->error();
    const QString underlying = error == QNetworkReply::NoError ? QString() : reply->errorString();
    const QString what = describe(request);

    switch (watch.aborted()) {
    case ReplyWatch::Abort::connectTimeout:
        throw HttpError(HttpErrorKind::timeout, status, underlying,
                        QStringLiteral("Connection timed out after %1 [%2]").arg(seconds(connectTimeout), what));
    case ReplyWatch::Abort::receiveTimeout:
        throw HttpError(HttpErrorKind::timeout, status, underlying,
                        QStringLiteral("Receive timed out: no data for %1 [%2]").arg(seconds(receiveTimeout), what));
    // The client's own aborts: the transport's "Operation canceled" would only mislead.
    case ReplyWatch::Abort::deadline:
        throw HttpError(
            HttpErrorKind::timeout, status, {},
            QStringLiteral("Request timed out: no complete response within %1 [%2]").arg(seconds(deadline), what));
    case ReplyWatch::Abort::tooLarge:
        throw HttpError(HttpErrorKind::tooLarge, status, {},
                        QStringLiteral("Response body larger than %1 bytes [%2]").arg(watch.maxBodyBytes()).arg(what));
    case ReplyWatch::Abort::refusedStatus:
    case ReplyWatch::Abort::writeFailed:
    case ReplyWatch::Abort::replyDestroyed:
    case ReplyWatch::Abort::none: break;
    }

    if (error == QNetworkReply::OperationCanceledError && watch.aborted() == ReplyWatch::Abort::none)
        throw HttpError(HttpErrorKind::cancelled, status, underlying,
                        QStringLiteral("Request cancelled [%1]").arg(what));
    if (!watch.sslErrors().isEmpty())
        throw HttpError(
            HttpErrorKind::certificate, status, underlying,
            QStringLiteral("Certificate rejected: %1 [%2]").arg(watch.sslErrors().join(QLatin1String("; ")), what));
    if (error == QNetworkReply::TimeoutError)
        throw HttpError(HttpErrorKind::timeout, status, underlying,
                        QStringLiteral("Timed out: %1 [%2]").arg(underlying, what));
    if (isTransportFailure(error) && watch.aborted() != ReplyWatch::Abort::refusedStatus
        && watch.aborted() != ReplyWatch::Abort::writeFailed)
        throw HttpError(HttpErrorKind::connection, status, underlying,
                        QStringLiteral("Connection error: %1 [%2]").arg(underlying, what));

    if (!status || !request.acceptStatus(*status)) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        const QString statusText =
            status ? QString::number(*status) + (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason)
                   : QStringLiteral("missing");
        throw HttpError(HttpErrorKind::badStatus, status, underlying,
                        QStringLiteral("Bad response status %1 [%2]").arg(statusText, what));
    }
}

}  // namespace

std::optional<QString> HttpResponse::header(QStringView name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

AppDio::AppDio(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds receiveTimeout, QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_connectTimeout(connectTimeout),
      m_receiveTimeout(receiveTimeout)
{
    m_manager->setCookieJar(new NoCookieJar(m_manager));
    m_manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

AppDio::~AppDio() = default;

QNetworkReply* AppDio::send(const HttpRequest& request)
{
    QNetworkRequest qrequest(request.url);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, request.redirects == Redirects::follow
                                                                        ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                                        : QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value);

    const QByteArray method = request.method.toUpper();
    if (method == "GET" && request.body.isEmpty())
        return m_manager->get(qrequest);
    if (method == "HEAD")
        return m_manager->head(qrequest);
    // The custom form also for POST: Qt's post() would invent a form Content-Type when none is set.
    return m_manager->sendCustomRequest(qrequest, method, request.body);
}

QCoro::Task<HttpResponse> AppDio::request(HttpRequest request)
{
    requireHttpUrl(request.url);
    // Kept in the frame: the client may be gone when the reply ends.
    const auto connectTimeout = m_connectTimeout;
    const auto receiveTimeout = m_receiveTimeout;
    const auto deadline = request.deadline.value_or(HttpRequest::defaultDeadline);
    QPointer<QNetworkReply> reply = send(request);
    reply->setReadBufferSize(downloadReadBuffer);
    // A HEAD response announces the length of a body it does not carry.
    const qint64 maxBodyBytes =
        request.method.toUpper() == "HEAD" ? -1 : request.maxBodyBytes.value_or(HttpRequest::defaultMaxBodyBytes);
    ReplyWatch watch(reply, connectTimeout, receiveTimeout, deadline, maxBodyBytes);

    // The body is taken as it arrives so that the cap holds for what is in memory.
    QByteArray body;
    auto drain = [&] {
        if (!reply || watch.aborted() != ReplyWatch::Abort::none)
            return;
        const QByteArray piece = reply->readAll();
        if (watch.accept(piece.size()))
            body += piece;
    };
    connect(reply, &QNetworkReply::readyRead, &watch, drain);

    co_await nextSignal(&watch, &ReplyWatch::done);
    if (!reply)
        throw HttpError(HttpErrorKind::cancelled, std::nullopt, {},
                        QStringLiteral("Request cancelled [%1]").arg(describe(request)));
    reply->deleteLater();
    drain();

    throwIfFailed(reply, watch, request, connectTimeout, receiveTimeout, deadline);
    HttpResponse response = responseHead(reply);
    response.body = std::move(body);
    requireWholeBody(response, request, response.body.size());
    co_return response;
}

// The request is a named local on purpose: g++ 12 destroys a temporary built inside a co_await
// expression twice.
QCoro::Task<HttpResponse> AppDio::get(QUrl url, HttpHeaders headers)
{
    HttpRequest plain {.url = std::move(url), .headers = std::move(headers)};
    co_return co_await request(std::move(plain));
}

QCoro::Task<HttpResponse> AppDio::head(QUrl url, HttpHeaders headers)
{
    HttpRequest headOnly {.url = std::move(url), .method = "HEAD", .headers = std::move(headers)};
    co_return co_await request(std::move(headOnly));
}

QCoro::Task<HttpResponse> AppDio::download(HttpRequest request, QString filePath, Progress onProgress)
{
    requireHttpUrl(request.url);
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw IoError(QStringLiteral("Cannot open %1 for writing: %2").arg(filePath, file.errorString()));

    const auto connectTimeout = m_connectTimeout;
    const auto receiveTimeout = m_receiveTimeout;
    const auto deadline = request.deadline.value_or(HttpRequest::defaultDownloadDeadline);
    QPointer<QNetworkReply> reply = send(request);
    reply->setReadBufferSize(downloadReadBuffer);
    ReplyWatch watch(reply, connectTimeout, receiveTimeout, deadline, request.maxBodyBytes.value_or(-1));

    std::optional<HttpResponse> head;
    qint64 received = 0;
    qint64 total = -1;
    QString writeError;
    QByteArray chunk(downloadChunk, Qt::Uninitialized);

    // Runs for every arrival of data; the body goes to the file and never piles up here.
    auto drain = [&] {
        if (!reply || watch.aborted() != ReplyWatch::Abort::none)
            return;
        if (!head) {
            const std::optional<int> status = statusOf(reply);
            if (!status || !request.acceptStatus(*status)) {
                watch.abort(ReplyWatch::Abort::refusedStatus);
                return;
            }
            head = responseHead(reply);
            total = announcedLength(*head);
        }
        bool wrote = false;
        while (reply->bytesAvailable() > 0) {
            const qint64 n = reply->read(chunk.data(), chunk.size());
            if (n <= 0)
                break;
            if (!watch.accept(n))
                return;
            // A full disk first takes part of a write without an error; the write of the rest
            // then fails with the cause.
            for (qint64 done = 0; done < n;) {
                const qint64 written = file.write(chunk.constData() + done, n - done);
                if (written <= 0) {
                    writeError = file.errorString();
                    watch.abort(ReplyWatch::Abort::writeFailed);
                    return;
                }
                done += written;
            }
            received += n;
            wrote = true;
        }
        if (wrote && onProgress)
            onProgress(received, total);
    };
    connect(reply, &QNetworkReply::readyRead, &watch, drain);

    co_await nextSignal(&watch, &ReplyWatch::done);
    auto fail = [&file](const auto& error) {
        file.close();
        file.remove();
        throw error;
    };
    if (!reply)
        fail(HttpError(HttpErrorKind::cancelled, std::nullopt, {},
                       QStringLiteral("Request cancelled [%1]").arg(describe(request))));
    reply->deleteLater();
    if (reply->error() == QNetworkReply::NoError || !isTransportFailure(reply->error()))
        drain();

    if (watch.aborted() == ReplyWatch::Abort::writeFailed)
        fail(IoError(QStringLiteral("Cannot write %1: %2").arg(filePath, writeError)));
    try {
        throwIfFailed(reply, watch, request, connectTimeout, receiveTimeout, deadline);
        if (!head)
            head = responseHead(reply);
        requireWholeBody(*head, request, received);
    } catch (const HttpError& error) {
        fail(error);
    }
    if (!file.flush())
        fail(IoError(QStringLiteral("Cannot write %1: %2").arg(filePath, file.errorString())));
    file.close();
    co_return std::move(*head);
}

qint64 AppDio::announcedLength(const HttpResponse& response)
{
    if (const auto encoding = response.header(u"content-encoding")) {
        const QString value = encoding->trimmed().toLower();
        if (value == QLatin1String("gzip") || value == QLatin1String("deflate") || value == QLatin1String("compress"))
            return -1;
    }
    const auto length = response.header(u"content-length");
    if (!length)
        return -1;
    bool ok = false;
    const qint64 value = length->trimmed().toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

}  // namespace appshell

#include "app_dio.moc"
