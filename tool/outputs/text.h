// Small text helpers the tool's parts share.
#ifndef VELLORIS_CLI_TEXT_H
#define VELLORIS_CLI_TEXT_H

#include <string>

namespace vcli {

// Text as it may go to a terminal: control characters, which a file's name may hold, each shown
// as '?' so that a name cannot move the cursor, clear the screen or retitle the window. C1 codes
// (U+0080 to U+009F) count too, as some terminals act on them. `keepNewlines` for text of
// several lines.
std::string Printable(const std::string &text, bool keepNewlines = false);

// `text` with each byte that is no part of a valid UTF-8 sequence shown as \xHH (a file's name
// may be in any encoding, a page in UTF-8 may hold none of them); valid UTF-8 kept as it is.
std::string EscapeInvalidUtf8(const std::string &text);

// ASCII letters in lower case.
std::string Lower(std::string text);

// Every `key` in `pattern` replaced by `value`, left to right.
std::string ReplaceAll(std::string pattern, const std::string &key, const std::string &value);

}  // namespace vcli

#endif
