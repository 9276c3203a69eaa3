/*
 * Provides one macro that probes for Chrome, then chromedriver on the search path, then a display,
 * and ends the calling test function at the first one absent, naming that one in the message. A CI
 * variable of exactly "true" turns the result into a failure; another value, or none, gives a
 * skip.
 */
#pragma once

// Tests that drive the real Chromium: where it, ChromeDriver or a display is missing they
// are skipped on a developer's machine and fail in CI, so a broken runner cannot pass.

#include "platform/platform.h"

#include <QStandardPaths>
#include <QTest>

// QFAIL and QSKIP return from the function they expand in, so this must stay a macro, used
// directly in a void test function. From initTestCase it stops the whole class's tests. The
// do/while makes it a single statement.
#define KARGOLAN_REQUIRE_BROWSER()                                                                 \
    do {                                                                                           \
        QString missing;                                                                           \
        if (!kargolan::platform::find_chrome())                                                    \
            missing = QStringLiteral("Chrome/Chromium");                                           \
        else if (QStandardPaths::findExecutable(QStringLiteral("chromedriver")).isEmpty())         \
            missing = QStringLiteral("chromedriver");                                              \
        else if (qEnvironmentVariableIsEmpty("DISPLAY"))                                           \
            missing = QStringLiteral("DISPLAY");                                                   \
        if (!missing.isEmpty()) {                                                                  \
            const QByteArray why = "no " + missing.toUtf8() + " here";                             \
            if (qEnvironmentVariable("CI") == u"true")                                             \
                QFAIL(why.constData());                                                            \
            QSKIP(why.constData());                                                                \
        }                                                                                          \
    } while (false)
