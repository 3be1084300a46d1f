// The configuration file reader: lines, words, conditional skipping and the
// hand-over of unknown directives to modules. The directives themselves are
// in config_directives.cpp.
#include "config_reader.h"

#include <cstdio>
#include <string>

#include "cm_alloc.h"
#include "cm_file.h"
#include "cm_log.h"
#include "cm_string.h"
#include "dv_module.h"
#include "module_hooks.h"
#include "tls_config.h"

namespace dv_reader {

namespace {

// Includes nested below the main file; a file that includes itself ends here.
constexpr int kMaxIncludeDepth = 32;
constexpr const char* kSeparators = " \t";

int include_depth = 0;
bool include_too_deep = false;

// The first failure of the read under way, which is the innermost one: an
// include line fails only after the file it includes.
struct Failure {
    bool set = false;
    std::string path;
    int line = 0;
    std::string message;
};
Failure first_failure;

void note_failure(const char* path, int line) {
    if (first_failure.set) return;
    first_failure = {true, path != nullptr ? path : "(null)", line, cm_log_last()};
}

// Where the line being acted on stands, for the modules that it reaches.
struct position {
    dv_config_entry* entry;
    int line;
};
position acting{&config.root, 0};

// Makes state's line the one being acted on while it lives; an included
// file's lines take over inside it and the includer's line is back after.
class acting_on {
public:
    explicit acting_on(const FileState& state) : outer_(acting) { acting = {state.current, state.ln}; }
    ~acting_on() { acting = outer_; }
    acting_on(const acting_on&) = delete;
    acting_on& operator=(const acting_on&) = delete;

private:
    position outer_;
};

int count_words(char** words) {
    int n = 0;
    while (words[n] != nullptr) n++;
    return n;
}

bool is_begin_if(const char* name) { return cm_strcaseequ(name, "BeginIf") || cm_strcaseequ(name, "BeginIfNot"); }

// While skipping, only the nesting of blocks is followed.
void skip_line(FileState& state, const Line& line) {
    if (line.argc == 0) return;
    if (is_begin_if(line.words[0])) {
        if (line.argc >= 2) state.ifbr++;
    } else if (cm_strcaseequ(line.words[0], "EndIf")) {
        state.ifbr--;
        if (state.ifbr == state.ignore) state.ignore = -1;
    }
}

void offer_to_modules(FileState& state, const Line& line) {
    for (int i = 0; i < config.module_count && i < DV_MAX_MODULES; i++) {
        const dv_mod_config_t hook = dv::hooks_of(i).config;
        if (hook == nullptr) continue;
        dv_tool tools;
        dv_init_tools(&tools);
        const int result = hook(&tools, line.words, line.argc);
        if (result == _DV_CONFIG_PARSED) return;
        if (result == _DV_CONFIG_ERROR) {
            state.stop = 1;  // the module has reported it
            return;
        }
    }
    cm_log("Config", "Unknown directive `%s' at line %d", line.words[0], state.ln);
    state.stop = 1;
}

void process_line(FileState& state, const std::string& text) {
    const cm_text trimmed(cm_trim(text.c_str()));
    if (trimmed.get()[0] == '\0' || trimmed.get()[0] == '#') return;

    const cm_word_list words(cm_split(trimmed.get(), kSeparators));
    const Line line{words.get(), count_words(words.get())};
    if (state.ignore != -1) {
        skip_line(state, line);
        return;
    }
    if (line.argc == 0) {
        state.stop = 1;  // only quote characters: nothing to name
        return;
    }
    const acting_on position(state);
    if (const Directive* directive = find_directive(line.words[0])) {
        directive->handler(state, line);
    } else {
        offer_to_modules(state, line);
    }
}

int read_file(const char* path) {
    cm_log("Config", "Reading %s", path);
    cm_file file(path != nullptr ? std::fopen(path, "r") : nullptr);
    if (!file) {
        cm_log("Config", "Could not open the file");
        note_failure(path, 0);
        return 1;
    }
    FileState state;
    std::string text;
    while (state.stop == 0) {
        const int c = std::getc(file.get());
        if (c != EOF && c != '\n') {
            // A carriage return anywhere in a line is dropped, and so is NUL.
            if (c != '\r' && c != '\0') text.push_back(static_cast<char>(c));
            continue;
        }
        state.ln++;
        cm_log_clear_last();
        process_line(state, text);
        if (state.stop != 0) note_failure(path, state.ln);
        text.clear();
        if (c == EOF) break;
    }
    // A read error (a directory, say) must not pass for an empty file.
    if (state.stop == 0 && std::ferror(file.get())) {
        cm_log("Config", "Could not read the file");
        note_failure(path, 0);
        return 1;
    }
    return state.stop;
}

struct DepthGuard {
    DepthGuard() { include_depth++; }
    ~DepthGuard() { include_depth--; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

void FileState::fail(const char* message) {
    cm_log("Config", message, ln);
    stop = 1;
}

int include_file(FileState& state, const char* path) {
    if (include_depth >= kMaxIncludeDepth) {
        include_too_deep = true;
        state.fail("Include nesting too deep at line %d");
        return 1;
    }
    DepthGuard deeper;
    return dv_config_read(path);
}

bool include_overflowed() { return include_too_deep; }

void forget_failure() { first_failure = {}; }

std::string failure() {
    if (!first_failure.set) return "";
    std::string text = first_failure.path + ": ";
    text += first_failure.message.empty() ? "This line cannot be read" : first_failure.message;
    if (first_failure.line > 0 && first_failure.message.find(" at line ") == std::string::npos) {
        text += " at line " + std::to_string(first_failure.line);
    }
    return text;
}

}  // namespace dv_reader

dv_config_entry* dv_config_current(void) { return dv_reader::acting.entry; }

int dv_config_line(void) { return dv_reader::acting.line; }

int dv_config_read(const char* path) {
    const bool main_file = dv_reader::include_depth == 0;
    if (main_file) {
        dv_reader::include_too_deep = false;
        dv_reader::first_failure = {};
    }
    return cm_no_throw([path, main_file] {
        int result = dv_reader::read_file(path);
        // What needs the whole configuration is checked once it is read.
        if (result == 0 && main_file) {
            cm_log_clear_last();
            if (!dv_tls::finish_read()) {
                dv_reader::note_failure(path, 0);
                result = 1;
            }
        }
        return result;
    });
}
