/*
 * Finds where an HTTP/1.x answer ends in a growing buffer and cuts out its status, headers and
 * body. The caller passes the whole buffer again each time more bytes arrive, with the same
 * AnswerProgress, which remembers the parsed head and the chunks already collected. Once the final
 * head is known, the body is framed in one of three ways: by chunks, by a length, or by the peer's
 * close. Size checks compare against the room left under the limit instead of adding to an
 * announced size, so that a huge number cannot overflow.
 */
#include "net/answer.h"

#include <QList>

#include <algorithm>
#include <limits>

namespace kargolan::net {
namespace {

constexpr qsizetype MAX_SIZE = std::numeric_limits<qsizetype>::max();

Error not_http(const QString& what) {
    return Error(Cause::NotHttp, Stage::Reading, what);
}

QString size_text(qsizetype bytes) {
    constexpr qsizetype KB = 1024, MB = 1024 * KB;
    if (bytes >= MB && bytes % MB == 0)
        return QStringLiteral("%1 MB").arg(bytes / MB);
    if (bytes >= KB && bytes % KB == 0)
        return QStringLiteral("%1 KB").arg(bytes / KB);
    return QStringLiteral("%1 bytes").arg(bytes);
}

Error too_large(qsizetype limit) {
    return Error(Cause::TooLarge, Stage::Reading,
                 QStringLiteral("Answer larger than ") + size_text(limit));
}

// Digits only, as HTTP has it; a number too big to hold is simply too big.
qsizetype parse_length(QByteArrayView digits, int base) {
    if (digits.isEmpty())
        return -1;
    // Checked by hand because toLongLong() also takes signs and surrounding spaces, which would
    // let "+5" or "-5" through as a length.
    for (const char c : digits) {
        const bool digit = (c >= '0' && c <= '9') ||
                           (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            return -1;
    }
    bool ok = false;
    const qsizetype n = digits.toLongLong(&ok, base);
    // Digits that do not fit become the largest value, so the callers' limit checks report
    // TooLarge, not a malformed answer.
    return ok ? n : MAX_SIZE;
}

// Walks the chunks from progress.next on, collecting their payload; the end of the body and
// its trailers, or nullopt while they have not all arrived.
std::optional<qsizetype> chunked_end(QByteArrayView data, AnswerProgress& progress,
                                     qsizetype limit) {
    for (;;) {
        const qsizetype at = progress.next;
        const qsizetype line_end = data.indexOf("\r\n", at);
        if (line_end < 0)
            return std::nullopt;
        QByteArrayView size_field = data.sliced(at, line_end - at);
        // "1a;name=x" is cut to "1a", a chunk of 26 bytes.
        if (const qsizetype semicolon = size_field.indexOf(';'); semicolon >= 0)
            size_field = size_field.first(semicolon); // a chunk extension
        const qsizetype size = parse_length(size_field.trimmed(), 16);
        if (size < 0)
            throw not_http(QStringLiteral("Invalid chunk size"));
        // The 4 stands for the line ends after the size field and after the payload. Testing
        // before the payload arrives refuses an oversized chunk on its announcement alone.
        if (size > limit - line_end - 4)
            throw too_large(limit);
        if (size == 0) {
            // Trailers, if any, end with an empty line.
            if (data.sliced(line_end).startsWith("\r\n\r\n"))
                return line_end + 4;
            const qsizetype end = data.indexOf("\r\n\r\n", line_end);
            return end < 0 ? std::nullopt : std::optional<qsizetype>(end + 4);
        }
        const qsizetype payload = line_end + 2;
        // progress.next still points at this chunk's size line, so the next call reads that line
        // again and nothing is collected twice.
        if (data.size() < payload + size + 2)
            return std::nullopt;
        if (!data.sliced(payload + size).startsWith("\r\n"))
            throw not_http(QStringLiteral("Invalid chunk"));
        progress.body += data.sliced(payload, size);
        // With next at 100, "5\r\nhello\r\n" has its line end at 101 and its payload at 103, and
        // next becomes 110.
        progress.next = payload + size + 2;
    }
}

// Whether what has come of a head, its end not yet among it, can still become one.
void check_unfinished_head(QByteArrayView data) {
    // Compares only as many bytes as have come: "HT" may still grow into a head, while "<h" fails
    // at once without waiting for a blank line.
    if (!QByteArrayView("HTTP/").startsWith(data.first(std::min<qsizetype>(data.size(), 5))))
        throw not_http(QStringLiteral("Invalid HTTP response"));
    if (data.size() > HEAD_LIMIT)
        throw not_http(QStringLiteral("Header too long"));
}

// The head that data holds whole, blank line included. Throws NotHttp.
Head parse_head(QByteArrayView data, bool head_request) {
    const qsizetype end = data.size() - 4;
    // Capped at one byte over the limit, which is enough for the check to see that a complete head
    // is too long.
    check_unfinished_head(data.first(std::min(end, HEAD_LIMIT + 1)));
    const QList<QByteArray> lines = data.first(end).toByteArray().split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    Head head;
    bool ok = false;
    head.response.status = start.value(1).toInt(&ok);
    if (!ok || start.value(1).size() != 3 || !start.value(0).startsWith("HTTP/1."))
        throw not_http(QStringLiteral("Invalid HTTP response"));
    head.response.reason = start.mid(2).join(' ');
    // HTTP/1.0 closes by default, later versions keep the connection. A Connection header below
    // can turn either around: "keep-alive" clears the flag, "close" sets it.
    head.close = start.value(0) == "HTTP/1.0";
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray key = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        head.response.headers.append({key, value});
        const QByteArray k = key.toLower(), v = value.toLower();
        if (k == "content-length") {
            const qsizetype length = parse_length(value, 10);
            // Two lengths that disagree leave the body's end open to guessing.
            if (length < 0 || (head.length >= 0 && head.length != length))
                throw not_http(QStringLiteral("Invalid Content-Length"));
            head.length = length;
        } else if (k == "transfer-encoding") {
            head.chunked = v.contains("chunked");
        } else if (k == "connection") {
            head.close = v == "close" || (head.close && v != "keep-alive");
        }
    }
    const int s = head.response.status;
    // These answers have no body even when their headers announce one; a HEAD answer may carry the
    // length GET would have had. Waiting for those bytes would stall the reader.
    if (head_request || s == 204 || s == 304 || (s >= 100 && s < 200)) {
        head.length = 0;
        head.chunked = false;
    } else if (head.chunked) {
        head.length = -1; // the chunks frame the body, whatever a length says
    }
    head.size = end + 4;
    return head;
}

} // namespace

std::optional<Answer> parse_answer(const QByteArray& data, AnswerProgress& progress,
                                   bool head_request, bool closed, qsizetype limit) {
    const QByteArrayView bytes(data);
    if (bytes.size() > limit)
        throw too_large(limit);
    // Runs until the final head is found and is skipped on later calls. Each interim answer moves
    // progress.start past itself: after a 25-byte "HTTP/1.1 100 Continue" head, the search goes on
    // at 25.
    while (!progress.head) {
        if (progress.start >= bytes.size())
            return std::nullopt;
        // Only the new bytes are searched (and the three before them, for a split "\r\n\r\n").
        const qsizetype end =
            bytes.indexOf("\r\n\r\n", std::max(progress.start, progress.scanned - 3));
        if (end < 0) {
            progress.scanned = bytes.size();
            // Run on each incomplete look, so a peer that does not speak HTTP, or a head that
            // never ends, fails early.
            check_unfinished_head(bytes.sliced(progress.start));
            return std::nullopt;
        }
        progress.scanned = end + 4;
        Head head =
            parse_head(bytes.sliced(progress.start, end + 4 - progress.start), head_request);
        const int status = head.response.status;
        if (status >= 100 && status < 200) {
            progress.start += head.size; // an interim answer: the final one follows
            continue;
        }
        progress.next = progress.start + head.size;
        // A length of -1, for a chunked or close-framed body, passes here; chunked_end() and the
        // check of the whole buffer at the top hold those to the limit.
        if (head.length > limit - progress.next)
            throw too_large(limit);
        progress.head = std::move(head);
    }
    const Head& head = *progress.head;
    const qsizetype body_at = progress.start + head.size;
    Answer answer{head.response, 0, head.close};
    if (head.chunked) {
        const std::optional<qsizetype> end = chunked_end(bytes, progress, limit);
        // A close does not complete a chunked body, nor one with a length below: a cut-off answer
        // stays nullopt even when closed is true.
        if (!end)
            return std::nullopt;
        answer.response.body = progress.body;
        answer.size = *end;
    } else if (head.length >= 0) {
        if (bytes.size() - body_at < head.length)
            return std::nullopt;
        answer.response.body = data.mid(body_at, head.length);
        // May be less than data.size(): bytes after the answer are left for the caller to judge.
        answer.size = body_at + head.length;
    } else {
        if (!closed)
            return std::nullopt;
        answer.response.body = data.mid(body_at); // the body ran until the close
        answer.size = data.size();
        answer.close = true;
    }
    return answer;
}

} // namespace kargolan::net
