// The image file and its size header: the file-name argument becomes the
// image's name (".Q0" added when it has no extension) and the header's
// (".FAL"); the image is opened for the loader, and a header whose first line
// begins with F_ALL gives the width and the height on its second line.
#include "viewer/viewer.h"

#include "machine/dos.h"

#include <cstring>

namespace {

constexpr int NAME_BUFFER_SIZE = 256;
constexpr int HEADER_LINE_SIZE = 256; // 255 characters and the terminating zero

// 入力ファイルをオープンできません。
const char cannot_open[] = "\x93\xfc\x97\xcd\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xf0\x83\x49\x81"
                           "\x5b\x83\x76\x83\x93\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81\x42";

const char header_keyword[] = "F_ALL";

// image_path into the working buffer, which has room for the extension.
void copy_path(char* name) {
    size_t n = strnlen(image_path, sizeof image_path);
    memcpy(name, image_path, n);
    name[n] = '\0';
}

// The position of the name's extension dot, or -1. ':' and the directory
// separators '\' and '/' forget a dot seen before them. Single bytes: the
// second byte of a double-byte character counts as what it is.
int16_t extension_dot(const char* name) {
    int16_t dot = -1;
    for (int16_t i = 0; i < NAME_BUFFER_SIZE && name[i] != '\0'; ++i) {
        if (name[i] == '.') dot = i;
        if (name[i] == ':' || name[i] == '\\' || name[i] == '/') dot = -1;
    }
    return dot;
}

// Line 1 begins with F_ALL, the letters a to z taken in either case.
int16_t is_header(const char* line) {
    for (int16_t i = 0; header_keyword[i] != '\0'; ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        if (c != header_keyword[i]) return 0;
    }
    return 1;
}

void read_header(FILE* header) {
    char line[HEADER_LINE_SIZE];
    if (!dos_fgets(line, HEADER_LINE_SIZE, header) || !is_header(line)) return;
    if (!dos_fgets(line, HEADER_LINE_SIZE, header)) return;
    // "%d %d": the height only after a width was read.
    const char* end;
    if (scan_int16(line, &image_width, &end) == 1) scan_int16(end, &image_height, &end);
}

} // namespace

void open_image() {
    char name[NAME_BUFFER_SIZE];
    copy_path(name);
    int16_t dot = extension_dot(name);
    if (dot < 0) strcat(name, ".Q0");

    int16_t handle = dos_open(name);
    if (handle < 0) {
        dos_printf("%s\n", cannot_open);
        dos_exit(4);
    }
    image_file = handle;

    copy_path(name);
    if (dot >= 0) name[dot] = '\0';
    strcat(name, ".FAL");
    FILE* header = dos_fopen(name);
    if (!header) return;
    read_header(header);
    dos_fclose(header);
}
