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

// ASCII letters in lower case.
std::string Lower(std::string text);

// Every `key` in `pattern` replaced by `value`, left to right.
std::string ReplaceAll(std::string pattern, const std::string &key, const std::string &value);

}  // namespace vcli

#endif
