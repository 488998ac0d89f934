// The program's text at the host boundary: Shift-JIS (Microsoft's code page
// 932 where the host has it) to and from the host's UTF-8, through iconv.
// Bytes that cannot be converted pass as they are. It leaves out deciding
// when to convert (the console and DOS decide from the host's locale).
// Host text is also made fit to show in a title.
#pragma once
#include <string>
#include <string_view>

namespace pc98::host {

std::string sjis_to_utf8(std::string_view sjis);
std::string utf8_to_sjis(std::string_view utf8);

// Host bytes (a command-line argument, a file name) as UTF-8 to show in a
// window's title: UTF-8 as it is, else read as the program's Shift-JIS;
// what is neither, and control characters, shown as U+FFFD.
std::string text_for_display(std::string_view bytes);

} // namespace pc98::host
