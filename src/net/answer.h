#pragma once

#include "net/http_client.h"

#include <QByteArray>

#include <optional>

namespace kargolan::net {

inline constexpr qsizetype HEAD_LIMIT = 64 * 1024;

// The head of an answer, as far as framing its body goes.
struct Head {
    Response response;     // without the body
    qsizetype length = -1; // -1: until the peer closes
    bool chunked = false;
    bool close = false; // the connection carries no further request
    qsizetype size = 0; // bytes of the head, blank line included
};

// Where reading one answer stands between two looks at the bytes, so that each byte is
// scanned once however the answer arrives. Starts empty, one per request.
struct AnswerProgress {
    qsizetype start = 0;   // where the final answer's head begins, after any 1xx
    qsizetype scanned = 0; // how far the head's end has been looked for
    std::optional<Head> head;
    qsizetype next = 0;   // chunked: where the next chunk's size line begins
    QByteArray body = {}; // chunked: the payload so far
};

struct Answer {
    Response response;
    qsizetype size = 0; // bytes of data it took, 1xx answers included
    bool close = false; // the connection carries no further request
};

// The answer at the front of data, all the peer sent after a request. nullopt while it is
// incomplete; closed says the peer has closed the connection, so that a body without a
// length ends with data. Interim 1xx answers are skipped. Throws Error (Stage::Reading):
// NotHttp for bytes that are not an answer, TooLarge as soon as the answer is known to
// exceed limit bytes, head included.
std::optional<Answer> parse_answer(const QByteArray& data, AnswerProgress& progress,
                                   bool head_request, bool closed, qsizetype limit);

} // namespace kargolan::net
