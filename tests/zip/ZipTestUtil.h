// Helpers of the engine's tests: files, byte comparison, running the independent readers.
#pragma once

#include "TestTemp.h"
#include "ZipArchiver.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ziptest {

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

struct RunResult {
    int Status = -1;
    std::string Output;
};

// Runs a shell command, output and errors together.
inline RunResult Shell(const std::string& command) {
    RunResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Output.append(buf, n);
    const int st = ::pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Bytes of deterministic but incompressible-looking data.
inline std::string NoiseBytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Text with now and then a stretch of noise: compressible, with matches across chunk boundaries.
inline std::string MixedText(std::size_t n, std::uint32_t seed) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) {
        s += "sor " + std::to_string(i * 7919 % 100003) + " könyvelés egyenleg;" + std::to_string(i % 97) + "\n";
        if (i % 500 == 0) s += NoiseBytes(3000, seed + static_cast<std::uint32_t>(i));
    }
    s.resize(n);
    return s;
}

// The threads of this process.
inline int ThreadsOfProcess() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

inline std::string SourceDir() {
#ifdef ZIPTEST_SOURCE_DIR
    return ZIPTEST_SOURCE_DIR;
#elif defined(OBT_SOURCE_DIR)
    return OBT_SOURCE_DIR;
#else
    const char* d = std::getenv("OBT_SOURCE_DIR");
    return d ? d : ".";
#endif
}

// Python's zipfile as an independent reader: every entry read (password given), names and bytes
// compared with the tree under dir; the result line "OK <count>" or the failures.
inline RunResult PyCheck(const std::string& archive, const std::string& dir, const std::string& password = {},
                         const std::string& extra = {}) {
    std::string cmd = "python3 " + Quote(SourceDir() + "/tests/zip/zipcheck.py") + " " + Quote(archive);
    if (!dir.empty()) cmd += " --dir " + Quote(dir);
    if (!password.empty()) cmd += " --password " + Quote(password);
    return Shell(cmd + " " + extra);
}

// The entry names of an archive, in directory order, as Python's zipfile lists them.
inline std::vector<std::string> PyNames(const std::string& archive) {
    auto r = PyCheck(archive, "", "", "--list");
    std::vector<std::string> out;
    std::istringstream s(r.Output);
    for (std::string line; std::getline(s, line);)
        if (!line.starts_with("OK ")) out.push_back(line);
    return out;
}

// What unzip -t and Python's zipfile (every entry read, each "NAME=TEXT" of expects compared)
// find wrong with an archive; empty when both accept it.
inline std::string ArchiveFaults(const std::string& archive, const std::vector<std::string>& expects = {}) {
    std::string faults;
    auto u = Shell("unzip -t -qq " + Quote(archive));
    if (u.Status != 0) faults += "unzip: " + u.Output;
    std::string extra;
    for (const auto& e : expects) extra += " --expect " + Quote(e);
    auto py = PyCheck(archive, "", "", extra);
    if (py.Status != 0) faults += "python: " + py.Output;
    return faults;
}

// Makes the calling process (a child forked for it) the ordinary user `user`, allowed `more` tasks
// beyond those of that user it has: RLIMIT_NPROC counts the user's tasks, a sanitizer's own helper
// thread among them when the change of user reached it, and does not bind root. False when a step
// fails.
inline bool BecomeUserWithTaskLimit(uid_t user, int more) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return false;
    rlim_t mine = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("Uid:")) continue;
            std::istringstream ids(line.substr(4));
            uid_t real = 0;
            if (ids >> real && real == user) ++mine;
            break;
        }
    }
    const rlimit limit {mine + static_cast<rlim_t>(more), mine + static_cast<rlim_t>(more)};
    return mine > 0 && ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Runs work in a child forked for it, as an ordinary user of the test's own (so that no other
// process counts against its limit) allowed `more` threads beyond those it has. work gets a
// function that tells how many threads the child has beyond those it had then (a sanitizer's own
// helper is no worker). The child's exit status: work's result, 3 when work threw, 10 when the
// user could not be changed; -1 when a signal ended it.
inline int RunAsLimitedUser(int more, const std::function<int(const std::function<int()>& extraThreads)>& work) {
    const uid_t user = 200000 + static_cast<uid_t>(::getpid() % 100000);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!BecomeUserWithTaskLimit(user, more)) ::_exit(10);
        const int before = ThreadsOfProcess();
        int result = 3;
        try {
            result = work([before] { return ThreadsOfProcess() - before; });
        } catch (...) {
        }
        ::_exit(result);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What 7z finds wrong with an archive (a split set by its last volume); empty when it reports
// "Everything is Ok".
inline std::string SevenZipFaults(const std::string& archive, const std::string& password = {}) {
    auto r = Shell("7z t -p" + Quote(password) + " " + Quote(archive));
    if (r.Status == 0 && r.Output.find("Everything is Ok") != std::string::npos) return {};
    return r.Output.empty() ? "7z failed" : r.Output;
}

// The same for volumes given in order, the last one the archive's own: they are copied into
// scratch under the names 7z looks for (x.z01, x.z02, ..., x.zip), since spanned disks share one
// name and advanced naming is not 7z's.
inline std::string SevenZipSetFaults(const std::vector<std::string>& volumes, const std::filesystem::path& scratch,
                                     const std::string& password = {}) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        char name[16];
        if (i + 1 < volumes.size()) std::snprintf(name, sizeof name, "x.z%02d", static_cast<int>(i + 1));
        else std::snprintf(name, sizeof name, "x.zip");
        std::filesystem::copy_file(volumes[i], scratch / name);
    }
    return SevenZipFaults((scratch / "x.zip").string(), password);
}

}  // namespace ziptest
