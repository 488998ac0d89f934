// The EMS row store: one slot per image row above the board's rows, kept in
// expanded memory, so that the view can scroll over an image taller than the
// board's frame. Slot k starts at byte k x row size of a ring of ems_pages
// 16 KiB pages; it is reached through physical page 0 of the page frame and,
// where it runs over the end of its page, physical page 1 behind it.
#include "viewer/viewer.h"

#include "board/board.h"
#include "machine/cpu.h"
#include "machine/dos.h"

#include <cstring>

static const char EMS_SIGNATURE[8] = {'E', 'M', 'M', 'X', 'X', 'X', 'X', '0'};
static const int32_t EMS_PAGE = 16384;

// "ＥＭＳファンクショクコールでエラーが発生しました(1)。\n"
static const char MSG_EMS_ERROR_1[] =
    "\x82\x64\x82\x6C\x82\x72\x83\x74\x83\x40\x83\x93\x83\x4E\x83\x56\x83\x87\x83\x4E\x83\x52"
    "\x81\x5B\x83\x8B\x82\xC5\x83\x47\x83\x89\x81\x5B\x82\xAA\x94\xAD\x90\xB6\x82\xB5\x82\xDC"
    "\x82\xB5\x82\xBD(1)\x81\x42\n";
// "ＥＭＳファンクショクコールでエラーが発生しました(2)。\n"
static const char MSG_EMS_ERROR_2[] =
    "\x82\x64\x82\x6C\x82\x72\x83\x74\x83\x40\x83\x93\x83\x4E\x83\x56\x83\x87\x83\x4E\x83\x52"
    "\x81\x5B\x83\x8B\x82\xC5\x83\x47\x83\x89\x81\x5B\x82\xAA\x94\xAD\x90\xB6\x82\xB5\x82\xDC"
    "\x82\xB5\x82\xBD(2)\x81\x42\n";
// "ＥＭＳファンクショクコールでエラーが発生しました(3)。\n"
static const char MSG_EMS_ERROR_3[] =
    "\x82\x64\x82\x6C\x82\x72\x83\x74\x83\x40\x83\x93\x83\x4E\x83\x56\x83\x87\x83\x4E\x83\x52"
    "\x81\x5B\x83\x8B\x82\xC5\x83\x47\x83\x89\x81\x5B\x82\xAA\x94\xAD\x90\xB6\x82\xB5\x82\xDC"
    "\x82\xB5\x82\xBD(3)\x81\x42\n";
// "ＥＭＳが総て使用されています。ズリズリは出来ません。\n"
static const char MSG_EMS_ALL_USED[] =
    "\x82\x64\x82\x6C\x82\x72\x82\xAA\x91\x8D\x82\xC4\x8E\x67\x97\x70\x82\xB3\x82\xEA\x82\xC4"
    "\x82\xA2\x82\xDC\x82\xB7\x81\x42\x83\x59\x83\x8A\x83\x59\x83\x8A\x82\xCD\x8F\x6F\x97\x88"
    "\x82\xDC\x82\xB9\x82\xF1\x81\x42\n";
// "ＥＭＳが不足しています。%dラインしかズリズリできません。\n"
static const char MSG_EMS_SHORT[] =
    "\x82\x64\x82\x6C\x82\x72\x82\xAA\x95\x73\x91\xAB\x82\xB5\x82\xC4\x82\xA2\x82\xDC\x82\xB7"
    "\x81\x42%d\x83\x89\x83\x43\x83\x93\x82\xB5\x82\xA9\x83\x59\x83\x8A\x83\x59\x83\x8A\x82\xC5"
    "\x82\xAB\x82\xDC\x82\xB9\x82\xF1\x81\x42\n";
// "ＥＭＳの割り当てに失敗しました。\n"
static const char MSG_EMS_MAP_FAILED[] =
    "\x82\x64\x82\x6C\x82\x72\x82\xCC\x8A\x84\x82\xE8\x93\x96\x82\xC4\x82\xC9\x8E\xB8\x94\x73"
    "\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42\n";

int16_t ems_open() {
    union REGS r = {};
    struct SREGS s = {};

    // Is there an EMS driver behind INT 67h?
    r.h.ah = 0x35;
    r.h.al = 0x67;
    int86x(0x21, &r, &r, &s);
    const void* name = mk_fp(s.es, 0x000A);
    if (name == nullptr || memcmp(name, EMS_SIGNATURE, 8) != 0) return -1;

    r.h.ah = 0x40;
    int86(0x67, &r, &r);
    if (r.h.ah != 0) return -1;

    r.h.ah = 0x46;
    int86(0x67, &r, &r);
    if (r.h.ah != 0 || r.h.al < 0x40) return -1;

    r.h.ah = 0x41;
    int86(0x67, &r, &r);
    if (r.h.ah != 0) {
        dos_printf(MSG_EMS_ERROR_1);
        return -1;
    }
    ems_frame_segment = r.x.bx;

    r.h.ah = 0x42;
    int86(0x67, &r, &r);
    if (r.h.ah != 0) {
        dos_printf(MSG_EMS_ERROR_2);
        return -1;
    }
    int16_t free_pages = (int16_t)r.x.bx;
    if (free_pages == 0) {
        dos_printf(MSG_EMS_ALL_USED);
        return -1;
    }

    int16_t rows_above = (int16_t)(shown_height - frame_rows);
    int16_t needed =
        (int16_t)(((int32_t)rows_above * (int32_t)shown_width * 3 + (EMS_PAGE - 1)) / EMS_PAGE);
    if (needed <= free_pages) {
        ems_pages = needed;
        ems_rows_reachable = shown_height;
    } else {
        int16_t row_size = (int16_t)(shown_width * 3);
        ems_pages = free_pages;
        ems_rows_reachable =
            (int16_t)((int16_t)((int32_t)free_pages * EMS_PAGE / (int32_t)row_size) + frame_rows);
        dos_printf(MSG_EMS_SHORT, ems_rows_reachable);
    }

    r.h.ah = 0x43;
    r.x.bx = (uint16_t)ems_pages;
    int86(0x67, &r, &r);
    if (r.h.ah != 0) {
        dos_printf(MSG_EMS_ERROR_3);
        return -1;
    }
    ems_handle = (int16_t)r.x.dx;
    return 0;
}

void ems_close() {
    if (ems_handle > 0) {
        union REGS r = {};
        r.h.ah = 0x45;
        r.x.dx = (uint16_t)ems_handle;
        int86(0x67, &r, &r);
    }
}

// A map call failed: the store cannot go on, and neither can the program.
static void ems_map_failed() {
    text_display_on();
    dos_printf(MSG_EMS_MAP_FAILED);
    ems_close();
    console_leave();
    dos_exit(5);
}

static void ems_map_page(uint8_t physical, int32_t logical) {
    union REGS r = {};
    r.h.ah = 0x44;
    r.h.al = physical;
    r.x.bx = (uint16_t)(logical % ems_pages);
    r.x.dx = (uint16_t)ems_handle;
    int86(0x67, &r, &r);
    if (r.h.ah != 0) ems_map_failed();
}

// Map slot k into the page frame; returns its offset there.
static uint16_t ems_map_slot(int16_t k) {
    int16_t s = (int16_t)(shown_width * 3);
    int32_t p = (int32_t)k * (int32_t)s;
    int32_t q = p / EMS_PAGE;
    int16_t offset = (int16_t)(p % EMS_PAGE);
    // Ten bytes short of the page end already counts as running over it.
    if ((int16_t)(offset + s) >= 16374) {
        ems_map_page(0, q);
        ems_map_page(1, q + 1);
    } else {
        ems_map_page(0, q);
    }
    return (uint16_t)offset;
}

void ems_save_row(int16_t k) {
    if (ems_handle == 0) return;
    uint16_t offset = ems_map_slot(k);
    brd_read_rows(mk_fp(ems_frame_segment, offset), 0, (int16_t)(k % frame_rows), shown_width, 1,
                  BRD_FMT_3BYTE);
}

void ems_swap_row(int16_t k) {
    if (ems_handle == 0) return;
    uint16_t offset = ems_map_slot(k);
    int16_t y = (int16_t)(k % frame_rows);
    void* slot = mk_fp(ems_frame_segment, offset);
    brd_read_rows(line_buffer, 0, y, shown_width, 1, BRD_FMT_3BYTE);
    brd_write_rows(slot, 0, y, shown_width, 1, BRD_FMT_3BYTE);
    memcpy(slot, line_buffer, (size_t)(int16_t)(shown_width * 3));
}
