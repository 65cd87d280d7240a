/*
 * Turns strings of unknown bytes into text fit for a terminal or a UTF-8 page, and does simple
 * edits on strings. The functions keep no state between calls, so they can be called in any order.
 * The escaping walks its text by the lengths the UTF-8 check returns, where 0 marks one byte to
 * escape.
 */
#include "outputs/text.h"

#include <cctype>

namespace vcli {

std::string Printable(const std::string &text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keepNewlines) {
            out += '\n';
        } else if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when there is none there.
std::size_t Utf8Length(const std::string &text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // `low` and `high` bound the second byte only; later bytes are held to 80..BF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the text's end is refused before its
    // missing bytes are read.
    if (at + length > text.size() || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string EscapeInvalidUtf8(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text, at);
        if (length == 0) {
            const auto c = static_cast<unsigned char>(text[at]);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            // Only one byte is passed, so a valid character right after a broken sequence
            // survives: E2 82 41 gives "\xE2\x82A".
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::string Lower(std::string text) {
    for (char &c : text) {
        // tolower is undefined for negative values, which a plain char from 0x80 up may be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string ReplaceAll(std::string pattern, const std::string &key, const std::string &value) {
    // The search resumes after the inserted value, so a value holding the key is not replaced
    // again: "a" to "aa" turns "aba" into "aabaa".
    for (std::size_t at = pattern.find(key); at != std::string::npos;
         at = pattern.find(key, at + value.size())) {
        pattern.replace(at, key.size(), value);
    }
    return pattern;
}

}  // namespace vcli
