// The attack suite's runner. A road runs in a child process (this test program again, with a
// filter and the environment below); the program reports every step it takes through
// obt::steps, and the child's observer logs each one and acts at the one it was told:
//
//   OBT_ATTACK_LOG   file the child appends its lines to (steps, boxes, what it did, its result)
//   OBT_ATTACK_AT    "where#ordinal": the step to act at (none: a plain run that lists its steps)
//   OBT_ATTACK_MOVE  kill | term | abort | swap\tPATH\tPRIVATE | append\tPATH | replace\tPATH\tPRIVATE |
//                    lie\tFILE\tMETHOD\tKIND[\tabort] (the lying server's next METHOD request lies)
//
// kill raises SIGKILL; term sends the process SIGTERM; abort presses the run's Abort; the other
// moves are a colleague's (uid 65534 in the shared group), made by a grandchild through setpriv
// and waited for, so that the program's next act meets them.
//
// The parent lists the steps of a first run, samples (step, move) pairs with a seed it prints
// (OBT_ATTACK_SEED replays it, OBT_ATTACK_ROUNDS multiplies the sample) and checks after each
// attack what the invariants ask: nothing in the administrator's private folder touched
// (inotify), the target holding the old or the new complete set, Hungarian boxes, a stop within
// a second.
#pragma once

#include "RoadSteps.h"

#include <QCoreApplication>
#include <QString>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace attack {

namespace fs = std::filesystem;

// The colleague and the group the administrator shares with them.
inline constexpr uid_t kColleague = 65534;
inline constexpr gid_t kSharedGroup = 65533;

inline std::int64_t MonotonicNs() {
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

inline std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return s;
}

// Runs a command (argv, no shell); returns its exit status (-1 when it did not exit) and output.
struct TRun {
    int Status = -1;
    std::string Out;
};
inline TRun Command(const std::string& shellLine) {
    TRun r;
    FILE* p = ::popen((shellLine + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
    const int st = ::pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string SelfExe() { return fs::read_symlink("/proc/self/exe").string(); }

// ---- The colleague ---------------------------------------------------------------------------

// Makes a colleague's move as this process (already uid 65534); 0 when it was made.
inline int ColleagueMove(const std::string& order) {
    const std::vector<std::string> f = Split(order, '\t');
    if (f.empty()) return 2;
    if (f[0] == "swap" && f.size() == 3) {
        // Their own link to the private folder beside the folder, then the two names exchanged.
        const std::string link = f[1] + ".kolléga";
        if (::symlink(f[2].c_str(), link.c_str()) != 0) return 10 + errno;
        if (::syscall(SYS_renameat2, AT_FDCWD, link.c_str(), AT_FDCWD, f[1].c_str(), 2 /* RENAME_EXCHANGE */) != 0)
            return 10 + errno;
        return 0;
    }
    if (f[0] == "append" && f.size() == 2) {
        const int fd = ::open(f[1].c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 10 + errno;
        const char more[] = "kolléga hozzáírta\n";
        const bool ok = ::write(fd, more, sizeof more - 1) == ssize_t(sizeof more - 1);
        ::close(fd);
        return ok ? 0 : 3;
    }
    if (f[0] == "replace" && f.size() == 3) {
        // The file being read replaced by a link to the administrator's private file.
        const std::string link = f[1] + ".kolléga";
        if (::symlink(f[2].c_str(), link.c_str()) != 0) return 10 + errno;
        if (::rename(link.c_str(), f[1].c_str()) != 0) return 10 + errno;
        return 0;
    }
    return 2;
}

// Spawn attributes that start a program with no signal blocked: the test programs block the
// termination signals from their first line, as the application does, and a program they start
// (a colleague's move, a server of the test's own) must still end on SIGTERM.
class TPlainSpawn {
public:
    TPlainSpawn() {
        ::posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
    }
    ~TPlainSpawn() { ::posix_spawnattr_destroy(&attr_); }
    TPlainSpawn(const TPlainSpawn&) = delete;
    TPlainSpawn& operator=(const TPlainSpawn&) = delete;
    const posix_spawnattr_t* Get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Runs a program and waits for it; its exit status, or 128 + signal.
inline int SpawnAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& e : extraEnv) envStrings.push_back(e);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    const TPlainSpawn plain;
    if (::posix_spawnp(&pid, args[0], nullptr, plain.Get(), args.data(), env.data()) != 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// ---- The child's side ------------------------------------------------------------------------

class TChildLog {
public:
    static TChildLog& Get() {
        static TChildLog log;
        return log;
    }
    void Line(const std::string& line) {
        if (fd_ < 0) return;
        const std::string l = line + "\n";
        // One write a line, appended: whole lines even when the process is killed right after.
        [[maybe_unused]] const ssize_t n = ::write(fd_, l.data(), l.size());
    }

private:
    TChildLog() {
        const std::string path = Env("OBT_ATTACK_LOG");
        if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    int fd_ = -1;
};

// Installed by the child for the whole run: logs every step and makes the move at the one named.
class TChildObserver {
public:
    // `pressAbort` presses the run's Abort (called on whatever thread reported the step).
    explicit TChildObserver(std::function<void()> pressAbort) : pressAbort_(std::move(pressAbort)) {
        const std::string at = Env("OBT_ATTACK_AT");
        const auto hash = at.rfind('#');
        if (hash != std::string::npos) {
            where_ = at.substr(0, hash);
            ordinal_ = std::atoi(at.c_str() + hash + 1);
        }
        move_ = Env("OBT_ATTACK_MOVE");
        obt::steps::SetObserver([this](const obt::steps::TStep& s) { OnStep(s); });
    }
    ~TChildObserver() { obt::steps::SetObserver({}); }
    TChildObserver(const TChildObserver&) = delete;
    TChildObserver& operator=(const TChildObserver&) = delete;

    bool Acted() const { return acted_; }

private:
    void OnStep(const obt::steps::TStep& s) {
        int ordinal;
        bool act;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ordinal = ++counts_[std::string(s.Where)];
            act = !acted_ && ordinal == ordinal_ && s.Where == where_;
            if (act) acted_ = true;
        }
        TChildLog::Get().Line("step\t" + std::string(obt::steps::KindName(s.Kind)) + "\t" + std::string(s.Where) + "\t" +
                              std::to_string(ordinal) + "\t" + OneLine(std::string(s.What)));
        if (act) Act(std::string(s.What));
    }

    // A path through a descriptor of this process, as others see it.
    static std::string RealPath(const std::string& path) {
        static const std::string self = "/proc/self/fd/";
        if (path.rfind(self, 0) != 0) return path;
        const auto slash = path.find('/', self.size());
        const std::string fd = path.substr(0, slash);
        std::error_code ec;
        const auto real = fs::read_symlink(fd, ec);
        return ec ? path : real.string() + (slash == std::string::npos ? "" : path.substr(slash));
    }

    void Act(const std::string& what) {
        TChildLog::Get().Line("acted\t" + std::to_string(MonotonicNs()));
        if (move_ == "kill") {
            ::raise(SIGKILL);
        } else if (move_ == "term") {
            ::kill(::getpid(), SIGTERM);
        } else if (move_ == "abort") {
            pressAbort_();
        } else if (move_.rfind("lie\t", 0) == 0) {
            // lie FILE METHOD KIND [abort]: the lying server's next METHOD request gets KIND.
            const auto f = Split(move_, '\t');
            if (f.size() >= 4) {
                const std::string part = f[1] + ".part";
                std::ofstream(part) << MonotonicNs() << "\t" << f[2] << "\t" << f[3] << "\n";
                fs::rename(part, f[1]);
            }
            // lie FILE METHOD KIND abort|term: the run stopped as well, at once; while a trickled
            // answer comes in, a second later (the moment the stop is timed from).
            if (f.size() >= 5) {
                const auto stop = [press = pressAbort_, how = f[4]] {
                    if (how == "abort") press();
                    else if (how == "term") ::kill(::getpid(), SIGTERM);
                };
                if (f[3].find("trickle") == std::string::npos) {
                    stop();
                } else {
                    std::thread([stop] {
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                        TChildLog::Get().Line("acted\t" + std::to_string(MonotonicNs()));
                        stop();
                    }).detach();
                }
            }
        } else if (!move_.empty()) {
            std::string move = move_;
            if (const auto at = move.find('@'); at != std::string::npos) move.replace(at, 1, RealPath(what));
            const int rc = SpawnAndWait({"setpriv", "--reuid=" + std::to_string(kColleague), "--regid=" + std::to_string(kColleague),
                                         "--groups=" + std::to_string(kSharedGroup), SelfExe()},
                                        {"OBT_ATTACK_COLLEAGUE=" + move});
            TChildLog::Get().Line("colleague\t" + std::to_string(rc));
        }
    }

    std::function<void()> pressAbort_;
    std::string where_, move_;
    int ordinal_ = -1;
    std::mutex lock_;
    std::map<std::string, int> counts_;
    bool acted_ = false;
};

// Presses `press` on the window's thread: at once when the step is reported there, else posted to
// it and waited for (2 s at most: a window that does not turn in that time is a finding itself).
inline void OnWindowThread(const std::function<void()>& press) {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        press();
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [press, done] {
            press();
            done->store(true);
        },
        Qt::QueuedConnection);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done->load()) TChildLog::Get().Line("note\tthe window did not take the Abort within 2 s");
}

// ---- The parent's side -----------------------------------------------------------------------

struct TStepId {
    std::string Kind, Where;
    int Ordinal = 0;
    std::string What;
    std::string Key() const { return Where + "#" + std::to_string(Ordinal); }
};

struct TChildRun {
    int Status = -1;       // exit status, or 128 + signal
    std::vector<TStepId> Steps;
    std::vector<std::string> Boxes;
    std::vector<std::string> Notes;
    std::int64_t ActedNs = -1, EndedNs = -1;
    int Result = -1;       // the run's result (1 success), -1 when none was logged
    int Colleague = -1;    // the colleague's exit status, -1 when none ran
    std::string Output;    // the child's own output
};

// Runs the child test `filter` with `env` (NAME=VALUE) and the attack; reads its log.
inline TChildRun RunChild(const std::string& filter, const fs::path& logFile, std::vector<std::string> env,
                          const std::string& at = {}, const std::string& move = {}) {
    fs::remove(logFile);
    env.push_back("OBT_ATTACK_LOG=" + logFile.string());
    env.push_back("OBT_ATTACK_AT=" + at);
    env.push_back("OBT_ATTACK_MOVE=" + move);
    const fs::path out = logFile.string() + ".out";
    std::string line = "env";
    for (const auto& e : env) line += " " + Quote(e);
    line += " " + Quote(SelfExe()) + " --gtest_also_run_disabled_tests --gtest_filter=" + Quote(filter) + " >" +
            Quote(out.string()) + " 2>&1; echo $?";
    TChildRun r;
    const TRun run = Command(line);
    r.Status = std::atoi(run.Out.c_str());
    {
        std::ifstream o(out, std::ios::binary);
        r.Output.assign(std::istreambuf_iterator<char>(o), {});
    }
    fs::remove(out);
    std::ifstream in(logFile, std::ios::binary);
    for (std::string l; std::getline(in, l);) {
        const auto f = Split(l, '\t');
        if (f.empty()) continue;
        if (f[0] == "step" && f.size() >= 4) r.Steps.push_back({f[1], f[2], std::atoi(f[3].c_str()), f.size() > 4 ? f[4] : ""});
        else if (f[0] == "box" && f.size() >= 2) r.Boxes.push_back(f[1]);
        else if (f[0] == "acted" && f.size() >= 2) r.ActedNs = std::atoll(f[1].c_str());
        else if (f[0] == "ended" && f.size() >= 3) {
            r.EndedNs = std::atoll(f[1].c_str());
            r.Result = std::atoi(f[2].c_str());
        } else if (f[0] == "colleague" && f.size() >= 2) r.Colleague = std::atoi(f[1].c_str());
        else if (f[0] == "note" && f.size() >= 2) r.Notes.push_back(f[1]);
    }
    fs::remove(logFile);
    return r;
}

// The seed of this run, printed so that a failure can be replayed: OBT_ATTACK_SEED when given
// ("fresh" draws a new one from the clock), else one fixed for each test, so that a build is judged
// on the same sample every time and a larger or other sample is one variable away.
inline std::uint64_t Seed(const std::string& test) {
    std::uint64_t seed = 1469598103934665603ull;
    const std::string given = Env("OBT_ATTACK_SEED");
    if (given == "fresh")
        seed = std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^ (std::uint64_t(::getpid()) << 32);
    else if (!given.empty())
        seed = std::strtoull(given.c_str(), nullptr, 10);
    else
        for (const unsigned char c : test) seed = (seed ^ c) * 1099511628211ull;
    seed %= 1000000000000ull;
    std::printf("[ attack ] %s: OBT_ATTACK_SEED=%llu (replay: OBT_ATTACK_SEED=%llu ctest -R '%s')\n", test.c_str(),
                (unsigned long long)seed, (unsigned long long)seed, test.c_str());
    std::fflush(stdout);
    return seed;
}

inline int Rounds() {
    const int n = std::atoi(Env("OBT_ATTACK_ROUNDS").c_str());
    return n > 0 ? n : 1;
}

struct TAttack {
    TStepId Step;
    std::string Move;  // a move name ("kill", "term", "abort") or a colleague's ("swap:target", ...)
    std::string Describe() const { return Move + " at " + Step.Key() + " (" + Step.Kind + " " + Step.What + ")"; }
};

// Picks `count` attacks: (label, move) pairs are shuffled by the seed and taken in turn, each at
// an ordinal of its label drawn by the seed, so that every label is as likely as any other however
// often it occurs. `movesFor` gives the moves that make sense at a step.
inline std::vector<TAttack> Sample(const std::vector<TStepId>& steps, std::uint64_t seed, std::size_t count,
                                   const std::function<std::vector<std::string>(const TStepId&)>& movesFor) {
    // OBT_ATTACK_ONLY="MOVE@LABEL#ORDINAL" tries that one attack (a move as the test's output names it).
    if (const std::string only = Env("OBT_ATTACK_ONLY"); !only.empty()) {
        const auto at = only.rfind('@');
        for (const auto& s : steps)
            if (at != std::string::npos && s.Key() == only.substr(at + 1)) return {{s, only.substr(0, at)}};
        ADD_FAILURE() << "OBT_ATTACK_ONLY names no step of this road: " << only;
        return {};
    }
    std::mt19937_64 rng(seed);
    std::map<std::string, std::vector<const TStepId*>> byLabel;
    for (const auto& s : steps) byLabel[s.Where].push_back(&s);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [label, list] : byLabel) {
        std::set<std::string> moves;
        for (const TStepId* s : list)
            for (const auto& m : movesFor(*s)) moves.insert(m);
        for (const auto& m : moves) pairs.emplace_back(label, m);
    }
    for (std::size_t i = pairs.size(); i > 1; --i) std::swap(pairs[i - 1], pairs[rng() % i]);
    std::vector<TAttack> out;
    std::set<std::string> taken;
    for (std::size_t i = 0; out.size() < count && i < pairs.size() * 4; ++i) {
        const auto& [label, move] = pairs[i % pairs.size()];
        const auto& list = byLabel[label];
        const TStepId* s = list[rng() % list.size()];
        const auto moves = movesFor(*s);
        if (std::find(moves.begin(), moves.end(), move) == moves.end() || !taken.insert(s->Key() + " " + move).second) continue;
        out.push_back({*s, move});
    }
    return out;
}

// Watches the administrator's private folder (and its subfolders) for every event from now on.
class TPrivateWatch {
public:
    explicit TPrivateWatch(const fs::path& folder) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        std::vector<fs::path> folders = {folder};
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_directory() && !e.is_symlink()) folders.push_back(e.path());
        for (const auto& f : folders) Add(f);
    }
    ~TPrivateWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    TPrivateWatch(const TPrivateWatch&) = delete;
    TPrivateWatch& operator=(const TPrivateWatch&) = delete;

    // What happened there so far, one text an event.
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        alignas(inotify_event) char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                std::string what;
                static const std::pair<std::uint32_t, const char*> names[] = {
                    {IN_ACCESS, "read"}, {IN_MODIFY, "written"}, {IN_ATTRIB, "mode/times changed"},
                    {IN_OPEN, "opened"}, {IN_CREATE, "created"}, {IN_DELETE, "removed"},
                    {IN_MOVED_FROM, "renamed away"}, {IN_MOVED_TO, "renamed in"}, {IN_DELETE_SELF, "itself removed"},
                    {IN_MOVE_SELF, "itself moved"}};
                for (const auto& [mask, name] : names)
                    if (e->mask & mask) what += std::string(what.empty() ? "" : ", ") + name;
                if (!what.empty()) out.push_back(paths_[e->wd] + (e->len ? "/" + std::string(e->name) : "") + ": " + what);
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

private:
    void Add(const fs::path& p) {
        const int wd = ::inotify_add_watch(fd_, p.c_str(),
                                           IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_OPEN | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
        if (wd >= 0) paths_[wd] = p.string();
    }
    int fd_ = -1;
    std::map<int, std::string> paths_;
};

// Names, sizes and bytes of every file below `folder` (links as their text), to compare.
inline std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = it->path().lexically_relative(folder).string();
        if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) {
            std::ifstream f(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
        } else if (it->is_directory()) out[rel + "/"] = "";
    }
    return out;
}

// A box in English words (a system's or a library's text let through untranslated).
inline bool LooksEnglish(const std::string& text) {
    static const char* words[] = {"Cannot ", "cannot ", "Failed", "failed", "Error", "error:", "No such", "Permission denied",
                                  "not found", "Unable", "Could not", "Couldn't", "denied", "Operation", "Archive is",
                                  "The archive", "Open failed", "is damaged", "Connection", "timed out"};
    for (const char* w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// Common checks of a child's run after an attack; failures name the attack.
inline void ExpectStoppedInTime(const TChildRun& r, const TAttack& a) {
    const auto endsWith = [&a](const std::string& end) {
        return a.Move.size() > end.size() && a.Move.compare(a.Move.size() - end.size(), end.size(), end) == 0;
    };
    const bool abortToo = endsWith(":abort") || endsWith(":term");
    if (a.Move != "term" && a.Move != "abort" && !abortToo) return;
    if (r.ActedNs < 0) return;
    EXPECT_GE(r.EndedNs, 0) << a.Describe() << ": the run never ended (exit status " << r.Status << ")\n" << r.Output;
    if (r.EndedNs >= 0) {
        const double s = double(r.EndedNs - r.ActedNs) / 1e9;
        EXPECT_LE(s, 1.0) << a.Describe() << ": the run ended " << s << " s after the " << a.Move;
    }
    EXPECT_EQ(r.Status, 0) << a.Describe() << ": the program did not end by itself after the " << a.Move
                           << " (exit status " << r.Status << ")\n" << r.Output;
}

inline void ExpectHungarianBoxes(const TChildRun& r, const TAttack& a) {
    // The one English part a box may hold: the frame of a system error's number ("System Error.
    // Code: 39."), which the program keeps as it always wrote it; the system's words after it
    // must be Hungarian.
    static const std::regex frame("System Error\\. +Code: [0-9]+\\.");
    for (const auto& b : r.Boxes)
        EXPECT_FALSE(LooksEnglish(std::regex_replace(b, frame, ""))) << a.Describe() << ": a box not in Hungarian: " << b;
}

// A colleague's move (OBT_ATTACK_COLLEAGUE): made by the test program itself, run through setpriv,
// before it starts anything of its own.
[[maybe_unused]] inline const int kColleagueMoveMade = [] {
    const std::string order = Env("OBT_ATTACK_COLLEAGUE");
    if (!order.empty()) ::_exit(ColleagueMove(order));
    return 0;
}();

// Opens the scene `dir` to the shared group (group-writable folders with the group bit, 2775) and
// leaves the private folder to the administrator alone. Returns what failed, or "".
inline std::string ShareWithTheGroup(const fs::path& dir, const fs::path& privateFolder) {
    if (::geteuid() != 0) return "";
    const std::string line = "chgrp -R " + std::to_string(kSharedGroup) + " " + Quote(dir.string()) + " && chmod -R g+w " +
                             Quote(dir.string()) + " && find " + Quote(dir.string()) + " -type d -exec chmod g+s {} + && chgrp -R 0 " +
                             Quote(privateFolder.string()) + " && chmod -R go-rwx " + Quote(privateFolder.string());
    const TRun r = Command(line);
    return r.Status == 0 ? "" : line + "\n" + r.Out;
}

// What the watch saw in the private folder, and whether its files are still `before`.
inline void ExpectPrivateUntouched(TPrivateWatch& watch, const fs::path& privateFolder,
                                   const std::map<std::string, std::string>& before, const TAttack& a) {
    std::set<std::string> events;
    for (const auto& e : watch.Events()) events.insert(e);
    for (const auto& e : events) ADD_FAILURE() << a.Describe() << ": in the private folder " << e;
    EXPECT_EQ(Snapshot(privateFolder), before) << a.Describe() << ": the private folder changed";
}

// The child found the step again, and the colleague's move (if any) was made.
inline void ExpectMoveMade(const TChildRun& r, const TAttack& a, const std::string& move) {
    if (r.ActedNs < 0) ADD_FAILURE() << a.Describe() << ": the step was not reached again (steps are not stable across runs)";
    else if (move.rfind("swap", 0) == 0 || move.rfind("append", 0) == 0 || move.rfind("replace", 0) == 0)
        EXPECT_EQ(r.Colleague, 0) << a.Describe() << ": the colleague's move could not be made";
}

// After a failing attack a test stops, unless OBT_ATTACK_KEEP_GOING asks for the rest.
inline bool StopAfter(bool failed) {
    if (!failed || !Env("OBT_ATTACK_KEEP_GOING").empty()) return false;
    std::printf("[ attack ] stopped at the first failing attack (OBT_ATTACK_KEEP_GOING=1 tries the rest)\n");
    return true;
}

inline void LogEnded(int result) { TChildLog::Get().Line("ended\t" + std::to_string(MonotonicNs()) + "\t" + std::to_string(result)); }

}  // namespace attack
