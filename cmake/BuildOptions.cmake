# Everything in the tree links kargolan_options: one place for the language level,
# the warnings and the strict Qt string rules.
add_library(kargolan_options INTERFACE)
target_compile_features(kargolan_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

if(MSVC)
    target_compile_options(kargolan_options INTERFACE /W4 /permissive- /utf-8)
else()
    target_compile_options(kargolan_options INTERFACE -Wall -Wextra -Wpedantic)
endif()

# Every QString built from bytes must say its encoding.
target_compile_definitions(kargolan_options INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_FOREACH
    QT_STRICT_ITERATORS
    UNICODE
    _UNICODE)

option(KARGOLAN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KARGOLAN_SANITIZE)
    target_compile_options(kargolan_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(kargolan_options INTERFACE -fsanitize=address,undefined)
endif()
