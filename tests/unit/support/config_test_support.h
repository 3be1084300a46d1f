// Fixtures for the configuration and module tests: a temporary directory of
// small real files, the log captured in memory, and the working directory
// put back afterwards.
#ifndef DORV_TESTS_CONFIG_TEST_SUPPORT_H
#define DORV_TESTS_CONFIG_TEST_SUPPORT_H

#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cm_log.h"
#include "dv_config.h"

namespace dorv_test {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/dorv-config-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty()) {
            nftw(
                path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes name (relative to the directory) and returns its full path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string full = path_ + "/" + name;
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::string mkdir(const std::string& name) const {
        const std::string full = path_ + "/" + name;
        ::mkdir(full.c_str(), 0755);
        return full;
    }

private:
    std::string path_;
};

// Points logfile at a memory stream with verbose logging on.
class LogCapture {
public:
    LogCapture() : saved_stream_(logfile), saved_verbose_(cm_do_log) {
        stream_ = open_memstream(&buffer_, &size_);
        logfile = stream_;
        cm_do_log = true;
    }
    ~LogCapture() {
        logfile = saved_stream_;
        cm_do_log = saved_verbose_;
        std::fclose(stream_);
        std::free(buffer_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    FILE* saved_stream_;
    bool saved_verbose_;
    FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

class CwdGuard {
public:
    CwdGuard() : saved_(current()) {}
    ~CwdGuard() {
        if (chdir(saved_.c_str()) != 0) ADD_FAILURE() << "could not return to " << saved_;
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

    static std::string current() {
        char* cwd = getcwd(nullptr, 0);
        std::string result = cwd != nullptr ? cwd : "";
        std::free(cwd);
        return result;
    }

private:
    std::string saved_;
};

// The defined names in order.
inline std::vector<std::string> defined_names() {
    std::vector<std::string> names;
    for (int i = 0; i <= DV_MAX_DEFINES && config.defined[i] != nullptr; i++) names.emplace_back(config.defined[i]);
    return names;
}

inline bool is_defined(const std::string& name) {
    for (const auto& n : defined_names()) {
        if (n == name) return true;
    }
    return false;
}

// A verbose line as the log writes it: the name padded to 12 with dots.
inline std::string log_line(const std::string& name, const std::string& message) {
    std::string field = name.substr(0, 12);
    field.resize(12, '.');
    return field + " " + message + "\n";
}

inline std::string module_path(const std::string& name) { return std::string(DORV_TEST_MODULE_DIR) + "/" + name; }

}  // namespace dorv_test

#endif
