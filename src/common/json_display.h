// The JSON display formatter: turns the indented JSON of the configuration display into the
// text that is printed, coloured with ANSI sequences or plain. It does not parse JSON: it
// classifies each line by its shape as the indenting encoder writes it (one member or element
// per line, openings at the end of the key line, closings on lines of their own), undoes the
// encoder's escaping of &, < and >, wraps long strings and splits strings at escaped newlines.
#pragma once

#include <string>
#include <string_view>

// The coloured form; an empty keyColor selects "34". Ends with one newline more than PlainJSON.
std::string ColorJSON(std::string_view text, std::string_view keyColor, int width);

// The plain form: the same visible characters as ColorJSON, without the final newline.
std::string PlainJSON(std::string_view text, int width);

// Breaks one string value into display lines of at most width bytes: the first piece continues
// the key's line at column, the others follow min(column, width/2) + 1 blanks. Each broken line
// ends with a blank and suffix. A width of 0 or less returns text unchanged; a piece always
// takes at least one byte, so narrow widths and large columns still end.
std::string multiLines(std::string_view text, int column, int width, std::string_view suffix);

// Turns "\u0026", "\u003c" and "\u003e" back into "&", "<" and ">". A backslash that is itself
// escaped ("\\") is kept with its partner, so a literal "\u0026" in a value stays as written.
std::string decodeEscapeText(std::string_view text);
