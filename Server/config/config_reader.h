// Shared by the configuration reader and its directive table; not part of
// the module interface.
#ifndef DV_CONFIG_READER_H
#define DV_CONFIG_READER_H

#include <string>

#include "cm_alloc.h"
#include "dv_config.h"

namespace dv_reader {

// The reader's state for one file. An included file gets a fresh one, so it
// cannot see or change its includer's sections and blocks.
struct FileState {
    int ln = 0;    // the line being processed, counted from 1
    int stop = 0;  // set by a failing line; the result of the read
    dv_config_entry* current = &config.root;
    cm_text vhost;    // argument of the open virtual-host section, or null
    cm_text dir;      // open directory section, ending in "/", or null
    int ifbr = 0;     // open conditional blocks
    int ignore = -1;  // -1 while acting on lines; else ifbr at which skipping ends

    // Logs message, whose one "%d" is the line number, and fails the line.
    void fail(const char* message);
};

// One line split into words: the directive name first, then its arguments,
// ended by a null pointer.
struct Line {
    char** words;
    int argc;
    const char* arg(int i) const { return i < argc ? words[i] : nullptr; }
};

using Handler = void (*)(FileState&, const Line&);

struct Directive {
    const char* name;
    Handler handler;
};

// The table row whose name equals name in any letter case, or null.
const Directive* find_directive(const char* name);

// Reads an included file one level deeper; fails the line of state when
// includes are nested too deep. The read's result.
int include_file(FileState& state, const char* path);
// Whether some include in the read under way went too deep; every enclosing
// include line then fails as well, so a cycle ends the whole read.
bool include_overflowed();

// After a failed read: the innermost file that failed, its line and the
// message logged for that line ("FILE: MESSAGE", the line added when the
// message does not name it); empty after a good read. The message is there
// only while the log keeps its last message (cm_log_keep_last).
std::string failure();
// Forgets the failure of a file that was allowed to fail (IncludeOptional).
void forget_failure();

}  // namespace dv_reader

#endif
