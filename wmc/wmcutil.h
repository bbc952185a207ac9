// The small services every unit of the VM provisioning module shares: the
// module's logger, which hands each message to the host's sink (so the
// module never writes the daemon's log itself and runs without it); a keyed
// debug log that prints a repeated periodic message only when its text
// changes; the module's re-entrant lock; the host-name look-up; and string
// and list helpers.
//
// Thread-safety: the logger and the lock serve any thread.  The keyed log
// and the static result buffers (wmc_first_word, wmc_lltoa) have no lock of
// their own: callers hold the module's locks or run on the host's thread.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>

#include "util/logger.h"
#include "util/slist.h"

struct hTab;
struct prvMachine;
struct prvTemplate;
struct prvAction;

// A missing or empty text.
inline bool wmc_empty(const char* s) {
    return s == nullptr || s[0] == '\0';
}
// The text, or "" for a missing one.
inline const char* wmc_or_empty(const char* s) {
    return s != nullptr ? s : "";
}

// ---- Logging ---------------------------------------------------------------

// The module's logger.  A message passes when its level is below LOG_DEBUG
// or module debug logging is on; configuration-only mode drops everything
// unless its log bit or debug is set; the host's filter may drop it.  The
// host's sink gets the format and arguments unchanged; without a sink the
// text goes to standard error, cut to 16383 characters.  Output, the sink
// call included, is serialised.
void wmc_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void wmc_vlog(int level, const char* format, va_list args);
// Formats first and logs the text with "%s", so that text from the
// provisioning library (which may hold '%') reaches the sink as data.
void wmc_logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A keyed message: with a null key it is wmc_vlog; with a key it is printed
// only when wmc_syslog_filter says so.
void wmc_debugmsg(int level, const char* key, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// 1 to print, 0 to suppress: a debug message whose text equals the last one
// printed under its key stays silent while the key keeps being used; a key
// unused for more than 300 seconds is forgotten.
int wmc_syslog_filter(int level, const char* key, const char* format, va_list args);
// (Re)creates the keyed log when debug is on; 0, or -1 out of memory.
int wmc_init_syslog();
// Builds the keyed log when debug is on and the daemon's log mask admits
// LOG_DEBUG, else frees it; 0.
int wmc_reset_syslog();
// Drops entries unused for more than 300 seconds; runs at most every 300 s.
void wmc_syslog_houseKeeping();
void wmc_syslog_fini();

// ---- The re-entrant lock ------------------------------------------------------

// A lock that its holder may take again; an unlock by a thread that does not
// hold it does nothing.  Module locks are defined with WMC_LOCK_INITIALIZER,
// so they exist before any thread can use them.
struct wmcLock {
    int32_t owner;          // thread id of the holder, 0 when free
    pthread_mutex_t guard;  // protects owner and depth
    pthread_mutex_t hold;   // held by the owner while it owns the lock
    int32_t depth;          // nested acquisitions by the owner
};
#define WMC_LOCK_INITIALIZER \
    { 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, 0 }

// For a lock record made at run time (never one already in use); 0.
int wmc_lock_init(wmcLock* lock);
int wmc_lock(wmcLock* lock);    // 0
int wmc_unlock(wmcLock* lock);  // 0

// ---- Host names and users ------------------------------------------------------

// A new malloc'd copy of the official name of name (through the name
// cache), or null for a null or empty name or one that does not resolve.
char* _wmc_get_hname(const char* name);
// The effective-user switch around file work.  It changes nothing (the
// module gives the files it creates their owner with fchown on the
// descriptor, never by switching the effective user of a threaded daemon)
// and returns the current effective user id.
int wmc_chuserId(int uid);

// ---- Strings ---------------------------------------------------------------------

char* wmc_strdup(const char* text);  // copy, or null for null
// Appends tail to the malloc'd text (grown); null tail gives text, null
// text a copy of tail; a failed growth gives text unchanged.
char* wmc_strappend(char* text, const char* tail);
// -1 when either is null, else -1, 0 or 1 by unsigned bytes.
int wmc_strcmp(const char* a, const char* b);
// *out = a new copy with leading and trailing white space removed and runs
// of white space outside quotes shrunk to their first character; 0, or -1.
int rmWhiteSpaces(const char* text, char** out);
// Trims in place: leading white space becomes NULs and is skipped, trailing
// white space becomes NULs; *cursor ends at the first non-blank.  0 or -1.
int wmc_trim(char** cursor);
// The first word of text in a 512-byte static buffer ("" when none; null
// for null).
char* wmc_first_word(const char* text);
// Decimal text of a 64-bit value in a static buffer.
char* wmc_lltoa(int64_t value);
// The name of a provisioning opcode 0..16; "unknown" for any other.
const char* wmc_opcode_name(int opcode);
// 1 when a machine of the type bits is of the wanted kind (4 VM; 2 physical
// machine, also 8; 1 hypervisor, also 8), else 0.
int wmc_mtype_matches(int wanted, int type);

// ---- Lists (the base library's sList) -----------------------------------------------

// 0 for a null text; 1 for a null or empty list; else 1 when an element
// equals text.
int wmc_strlist_has(sList* list, const char* text);
// Pushes a copy of text unless an equal string is there.
void wmc_strlist_add_unique(sList* list, const char* text);
// -1 for a null argument, -2 when compare(element, item) is 0 for some
// element, else pushes item and gives 0.
int wmc_list_add_unique(sList* list, void* item, int (*compare)(void*, void*));
// A new list of the words of text split at blanks and newlines, or null.
sList* _wmc_convert_resgroups(const char* text);
void wmc_strlist_free(sList* list);  // data freed, list destroyed
void wmc_list_free(sList* list);     // list destroyed, data untouched
void wmc_list_clear(sList* list);    // nodes removed, head kept

// ---- Hash tables (the base library's hTab) ------------------------------------------

// A new, initialised table (calloc'd), or null out of memory.
hTab* wmc_newtab(int sizeHint);
// Frees the table's entries (values through release), the table, and
// nulls *table; nothing for a null table.
void wmc_freetab(hTab** table, void (*release)(void*));

// ---- Library-owned arrays ---------------------------------------------------------

// Every non-null element goes back to the library's free call, then the
// array is freed.
void wmc_free_machines(int count, prvMachine** array);
void wmc_free_templates(int count, prvTemplate** array);
void wmc_free_action(prvAction* action);

// Tests only: forget the keyed log and its first-use state.
void wmcUtilReset_();
