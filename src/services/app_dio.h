// The shell's HTTP client: a QNetworkAccessManager with separate connect and receive time-outs,
// an overall deadline per request, a cap on the body checked while it streams in, redirects
// followed, the platform's certificate validation and absolute http(s) URLs only.
// Every failure is an HttpError (see http_error.h); malformed URLs are a FormatError. URLs in
// failure texts carry no query or fragment (urlForLog).
#pragma once

#include "services/http_error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace appshell {

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

enum class Redirects { follow, dontFollow };

struct HttpRequest {
    QUrl url;  // absolute, http or https
    QByteArray method = "GET";
    HttpHeaders headers;  // sent as given (If-None-Match, Content-Type, ...)
    QByteArray body;
    // Which statuses count as a response; any other is an HttpError of kind badStatus.
    std::function<bool(int status)> acceptStatus = statusBelow400;
    Redirects redirects = Redirects::follow;
    // The most body bytes accepted (after decompression); a larger Content-Length is refused
    // before the body is read, a body that grows past it is cut off. Either is an HttpError of
    // kind tooLarge. nullopt: defaultMaxBodyBytes for bodies kept in memory, no cap for
    // download() (the caller's disk, the caller's choice).
    std::optional<qint64> maxBodyBytes;
    // Longest time for the whole request, redirects and body included; unlike the receive
    // time-out it is not re-armed by arriving data, so a server that drips its answer cannot
    // hold the request open. nullopt: defaultDeadline, or defaultDownloadDeadline for download().
    std::optional<std::chrono::milliseconds> deadline;

    static constexpr qint64 defaultMaxBodyBytes = qint64(64) << 20;
    static constexpr std::chrono::milliseconds defaultDeadline {120'000};
    static constexpr std::chrono::milliseconds defaultDownloadDeadline {3'600'000};

    static bool statusBelow400(int status) { return status < 400; }
    static bool anyStatus(int) { return true; }
};

struct HttpResponse {
    int status = 0;
    QUrl url;  // after redirects
    // Header names in lower case, in arrival order; a header sent several times appears once
    // with its values joined by ", ".
    std::vector<std::pair<QString, QString>> headers;
    QByteArray body;  // empty for downloads to a file

    // The value of a header (name matched without case), nullopt when absent.
    std::optional<QString> header(QStringView name) const;
};

class AppDio : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultConnectTimeout {10'000};
    static constexpr std::chrono::milliseconds defaultReceiveTimeout {10'000};

    // connectTimeout: longest wait until the request is on the wire (DNS, TCP, TLS included).
    // receiveTimeout: longest wait for the next piece of response data once it is sent.
    explicit AppDio(std::chrono::milliseconds connectTimeout = defaultConnectTimeout,
                    std::chrono::milliseconds receiveTimeout = defaultReceiveTimeout, QObject* parent = nullptr);
    ~AppDio() override;

    std::chrono::milliseconds connectTimeout() const { return m_connectTimeout; }
    std::chrono::milliseconds receiveTimeout() const { return m_receiveTimeout; }

    // One request; the whole body is returned in memory.
    QCoro::Task<HttpResponse> request(HttpRequest request);
    QCoro::Task<HttpResponse> get(QUrl url, HttpHeaders headers = {});
    QCoro::Task<HttpResponse> head(QUrl url, HttpHeaders headers = {});

    // (received bytes, total bytes or -1 when the response does not announce its length)
    using Progress = std::function<void(qint64 received, qint64 total)>;

    // Streams the body into `filePath` (created or truncated, parent folder must exist) chunk by
    // chunk; the returned response has no body. On any failure the file is removed.
    QCoro::Task<HttpResponse> download(HttpRequest request, QString filePath, Progress onProgress = {});

    // The length a response announces for its body: Content-Length, or -1 when absent or when
    // the body is compressed (gzip, deflate, compress), since the bytes delivered then differ.
    static qint64 announcedLength(const HttpResponse& response);

private:
    QNetworkReply* send(const HttpRequest& request);

    QNetworkAccessManager* m_manager;
    std::chrono::milliseconds m_connectTimeout;
    std::chrono::milliseconds m_receiveTimeout;
};

}  // namespace appshell
