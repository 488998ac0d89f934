// The program's text at the host boundary: Shift-JIS (Microsoft's code page
// 932 where the host has it) to and from the host's UTF-8, through iconv.
// Bytes that cannot be converted pass as they are. It leaves out deciding
// when to convert (the console and DOS decide from the host's locale). Also
// text made fit for messages (control characters escaped) and for a title.
#pragma once
#include <string>
#include <string_view>

namespace pc98::host {

std::string sjis_to_utf8(std::string_view sjis);
std::string utf8_to_sjis(std::string_view utf8);

// Text (a file name) fit for a message on a terminal: control characters as
// \xNN, each byte of them: C0 and DEL, and C1 whether written in UTF-8 or as
// a lone byte. The rest passes as it is.
std::string printable(std::string_view text);
// The character at text[at] (a UTF-8 character, else one byte) and whether
// printable() escapes it.
struct TextPiece {
    size_t length;
    bool control;
};
TextPiece text_piece(std::string_view text, size_t at);

// Host bytes (a command-line argument, a file name) as UTF-8 to show in a
// window's title: UTF-8 as it is, else read as the program's Shift-JIS;
// what is neither, and control characters, shown as U+FFFD.
std::string text_for_display(std::string_view bytes);

} // namespace pc98::host
