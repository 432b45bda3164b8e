/*
    Control API of the simulated unit.

    The simulated unit replaces hidapi (same C functions, same signatures) and
    behaves as the unit's USB HID bootloader. A test links simunit_static instead
    of hidapi, drives the program's engine as usual, and uses these functions from
    its own thread to make the unit misbehave and to look at what it received.
    All functions are thread-safe.

    Command ordinal: the n-th frame with a good CRC that the unit received since
    the last reset, counting from 1. Re-sends count, so with a lost answer the
    re-sent command gets the next ordinal.
*/

#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIMUNIT_VENDOR_ID     0x04D8
#define SIMUNIT_PRODUCT_ID    0xF045
#define SIMUNIT_REPORT_SIZE   64      /* bytes per input and per output report */
#define SIMUNIT_LOG_BYTES     128     /* bytes kept per logged write and payload */
#define SIMUNIT_LOG_CAPACITY  200000  /* writes kept in the log; later ones are counted only */

/* What can be done to the unit's answers; each effect has its own selection of commands. */
typedef enum
{
    SIMUNIT_LOSE = 0,       /* the answer is not sent */
    SIMUNIT_CORRUPT_CRC,    /* the answer is sent with a wrong CRC */
    SIMUNIT_REPEAT,         /* the answer is sent twice */
    SIMUNIT_WRONG_CODE,     /* the answer's first byte is replaced (see simunit_set_wrong_code) */
    SIMUNIT_LOSE_COMMAND,   /* the command itself is lost on its way in: neither acted on nor answered */
    SIMUNIT_EFFECT_COUNT
} simunit_effect;

/* What became of one hid_write. */
typedef enum
{
    SIMUNIT_WRITE_ACCEPTED = 0,     /* good frame, acted on (answered or not) */
    SIMUNIT_WRITE_BAD_RECORD,       /* good frame, but a program payload the unit rejected */
    SIMUNIT_WRITE_IGNORED,          /* good frame received while the unit is silent */
    SIMUNIT_WRITE_BAD_CRC,          /* frame whose CRC does not match its payload */
    SIMUNIT_WRITE_MALFORMED,        /* a frame of < 3 content bytes or cut short by a new SOH, or a write with nothing of a frame */
    SIMUNIT_WRITE_OVERSIZE,         /* more than 65 bytes: refused with -1 */
    SIMUNIT_WRITE_WRONG_REPORT_ID,  /* first byte not 0: refused with -1 */
    SIMUNIT_WRITE_UNPLUGGED,        /* the unit was gone: -1 */
    SIMUNIT_WRITE_BAD_HANDLE,       /* closed, stale or unknown handle: -1 */
    SIMUNIT_WRITE_PARTIAL,          /* the start or middle of a frame that goes on in the next report */
    SIMUNIT_WRITE_LOST              /* accepted, but lost on the way (simunit_lose_write) */
} simunit_write_outcome;

typedef struct
{
    double time_ms;                             /* since the last reset */
    int outcome;                                /* a simunit_write_outcome */
    uint64_t ordinal;                           /* command ordinal of a frame with a good CRC, else 0 */
    size_t length;                              /* bytes given to hid_write */
    unsigned char bytes[SIMUNIT_LOG_BYTES];     /* the first min (length, SIMUNIT_LOG_BYTES) of them */
    size_t payload_length;                      /* decoded payload without CRC; 0 when not decoded */
    unsigned char payload[SIMUNIT_LOG_BYTES];
    size_t frame_reports;                       /* output reports the frame that ended in this write took; 0 if none ended */
} simunit_write_entry;

/* Counters since the last reset. The same names are used in the report file. */
typedef struct
{
    uint64_t writes;                    /* hid_write calls */
    uint64_t max_write_length;          /* longest length given to hid_write */
    uint64_t commands;                  /* frames with a good CRC (= ordinal of the last one) */
    uint64_t frames_by_code[256];       /* frames with a good CRC, by first payload byte */
    uint64_t bad_crc_frames;
    uint64_t malformed_frames;
    uint64_t frames_over_several_reports;   /* frames ended by EOT that took more than one output report */
    uint64_t max_reports_per_frame;
    uint64_t lost_writes;                   /* writes dropped by simunit_lose_write */
    uint64_t lost_commands;                 /* good frames dropped by SIMUNIT_LOSE_COMMAND */
    uint64_t bad_checksum_records;      /* records whose checksum is wrong (frame not answered) */
    uint64_t bad_program_payloads;      /* program payload not 1 or 2 whole records of a known type */
    uint64_t unknown_commands;          /* good frames with a code other than 1..5 */
    uint64_t ignored_commands;          /* good frames received while silent */
    uint64_t oversize_writes;
    uint64_t wrong_report_id_writes;
    uint64_t writes_after_unplug;
    uint64_t reads_after_unplug;
    uint64_t bad_handle_calls;          /* calls with a closed, stale or unknown handle */
    uint64_t identifies;                /* commands acted on, by kind */
    uint64_t erases;
    uint64_t programs;                  /* program commands whose records were written */
    uint64_t verifies;
    uint64_t start_requests;
    uint64_t answers_sent;              /* answer frames queued, repeats included, injections excluded */
    uint64_t answers_lost;
    uint64_t answers_corrupted;
    uint64_t answers_repeated;
    uint64_t answers_wrong_code;
    uint64_t injected_frames;
    uint64_t reads;                     /* hid_read and hid_read_timeout calls */
    uint64_t reports_read;              /* reads that returned a report */
    uint64_t reports_pending;           /* input reports not read yet, due or not */
    uint64_t init_calls;
    uint64_t exit_calls;
    uint64_t exit_with_open_handles;    /* hid_exit calls while a handle was still open */
    uint64_t enumerate_calls;
    uint64_t free_enumeration_calls;
    uint64_t enumerations_not_freed;
    uint64_t open_calls;                /* hid_open and hid_open_path */
    uint64_t open_failures;
    uint64_t close_calls;
    uint64_t open_handles;              /* opened and not closed yet */
    uint64_t set_nonblocking_calls;
    uint64_t flash_bytes;               /* programmed bytes */
    uint64_t flash_overwrites;          /* bytes written again since the last erase */
    uint64_t flash_conflicts;           /* ... with a value different from the first */
    uint64_t eof_records;
    uint64_t unplugged;                 /* 1 while the unit is gone */
    uint64_t gate_holding;              /* 1 while the gate holds the unit's answers */
    uint64_t gate_holds;                /* points of the gate reached */
    uint64_t gate_absorbed_repeats;     /* re-sends of the held command, counted and not answered again */
    uint64_t gate_held_ms;              /* how long the gate has held answers in all, a hold going on included */
    uint64_t write_log_dropped;         /* writes beyond SIMUNIT_LOG_CAPACITY */
    uint64_t second_unit_opens;         /* attempts to open the second unit (simunit_set_second_unit) */
} simunit_stats;

/* Everything back to defaults: unit present, version 4.1, no delays, no effects,
   empty flash and log, counters 0. Handles opened before become stale. */
void simunit_reset (void);

/* ---- Presence ---- */
void simunit_set_present (int present);                  /* 0: no unit at all */
void simunit_appear_after_enumerations (unsigned count); /* the first count hid_enumerate calls find nothing */
void simunit_appear_after_ms (unsigned ms);              /* nothing found until ms after the first hid_* call */
void simunit_set_second_unit (int present);              /* 1: a second unit, same IDs, listed with the first; it cannot be opened */
void simunit_unplug (void);                              /* gone now: reads and writes -1, enumeration empty */
void simunit_plug_in (void);                             /* back again; handles from before stay dead */
void simunit_plug_in_at_enumeration (unsigned count);    /* back again at the count-th hid_enumerate from now (count >= 1),
                                                            which finds it: after count - 1 listings that still miss it */

/* ---- Behaviour ---- */
void simunit_set_version (unsigned char major, unsigned char minor);  /* answer to identify, default 4.1 */
void simunit_set_answer_delay_ms (unsigned ms);          /* answers readable only ms after the write */
void simunit_set_answer_delay_range_ms (unsigned minimum_ms, unsigned maximum_ms, unsigned seed); /* each answer's delay
                                                            drawn evenly from min..max (us steps), from a fixed seed */
void simunit_set_code_delay_ms (unsigned char code, unsigned ms); /* overrides the delay for one command code */
void simunit_set_command_delay_ms (unsigned ordinal, unsigned ms); /* overrides the delay for the answer to that one command */
void simunit_stall_host_after (unsigned ordinal, unsigned ms); /* once the command with this ordinal was received, the
                                                            first read that waits and times out returns ms later, still with
                                                            nothing: a host that did not run meanwhile (a busy or sleeping
                                                            machine); answers due meanwhile wait to be read */
void simunit_set_answers_in_order (int in_order);        /* no answer is readable before one the unit sent earlier, as
                                                            from a unit busy with one command at a time (default off) */
void simunit_set_write_delay_ms (unsigned ms);           /* hid_write returns only after ms */
void simunit_set_verify_answer (unsigned char a, unsigned char b); /* answer to verify: 04 a b, default 04 00 00 */
void simunit_set_answer_start (int answer);              /* answer startApplication with 05 (default no answer) */
void simunit_set_unplug_on_start (int unplug);           /* leave (unplug) on startApplication, like a real start */
void simunit_set_silent_after (int commands);            /* commands after the first n are neither acted on nor answered; < 0: never */
void simunit_set_unplug_after (int commands);            /* unplug once the answer to the n-th command was read
                                                            (at once if it has none); < 0: never */
void simunit_set_wrong_code (unsigned char code);
void simunit_lose_write (unsigned write_number);           /* the n-th hid_write (from 1) returns its length but never
                                                              reaches the unit; may be called for several */        /* code used by SIMUNIT_WRONG_CODE, default 6 */

/* Selections of commands for an effect; they add up (any match applies). */
void simunit_effect_first (simunit_effect effect, unsigned count);      /* ordinals 1..count */
void simunit_effect_every (simunit_effect effect, unsigned k);          /* ordinals k, 2k, 3k...; 0 turns this off */
void simunit_effect_command (simunit_effect effect, unsigned ordinal);  /* that one ordinal */
void simunit_effect_code (simunit_effect effect, unsigned char code);   /* every command with this code */
void simunit_effect_code_occurrence (simunit_effect effect, unsigned char code, unsigned occurrence); /* the occurrence-th
                                                                           (from 1) command with this code, re-sends counted */

/* ---- Gate: holds the answer to a chosen command until the test opens it ----
   The gate shuts at its points, in turn: the answer to that command and everything the unit
   sends after it wait, in order, nothing lost, until simunit_open_gate makes them readable at
   once. A re-send of the held command (the same payload, before another command) is counted
   and not answered again. Unplugging drops what the gate holds and opens it. */
void simunit_gate_answer_to_ordinal (uint64_t ordinal);                     /* the command with this ordinal */
void simunit_gate_answer_to_code (unsigned char code, unsigned occurrence); /* the occurrence-th (from 1) command
                                                                               with this code since the reset */
void simunit_open_gate (void);
int simunit_wait_for_gate (unsigned timeout_ms);    /* 1 once the gate holds an answer, 0 after timeout_ms */

/* ---- Injection (no effect applies to injected frames) ---- */
void simunit_inject (const unsigned char* payload, size_t length, unsigned delay_ms);   /* framed with a good CRC */
void simunit_inject_raw (const unsigned char* bytes, size_t length, unsigned delay_ms); /* sent as given, split into reports */
void simunit_inject_after_command (unsigned ordinal, const unsigned char* payload, size_t length); /* right after that command's answer */

/* ---- Reporting ---- */
void simunit_get_stats (simunit_stats* stats);

/* Waits until predicate (stats, context) returns non-zero, re-checking after every change of
   the unit; returns 1 on success, 0 after timeout_ms. The predicate runs with the unit locked:
   it must not call simunit_* or hid_* functions. */
int simunit_wait_until (int (*predicate) (const simunit_stats* stats, void* context), void* context, unsigned timeout_ms);
/* Shorthand: waits until frames_by_code[code] >= count. */
int simunit_wait_for_frames (unsigned char code, uint64_t count, unsigned timeout_ms);

size_t simunit_write_log_size (void);
int simunit_get_write (size_t index, simunit_write_entry* entry);  /* 1 if index is in the log */

/* Flash model: programmed bytes only (erased bytes are absent). */
size_t simunit_flash_get (uint32_t* addresses, unsigned char* values, size_t capacity); /* sorted by address; returns the total count */
int simunit_flash_read (uint32_t address);                         /* the byte, or -1 if not programmed */
int simunit_flash_equals (const uint32_t* addresses, const unsigned char* values, size_t count); /* 1 if exactly these bytes, in any order */

/* Writes the report file now (format in README.md); returns 0 on success. */
int simunit_write_report (const char* path);
/* Also writes it by itself after startApplication, hid_close, hid_exit and unplugging; NULL or "" stops that. */
void simunit_set_report_path (const char* path);

#ifdef __cplusplus
}
#endif
