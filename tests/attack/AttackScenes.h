// The scenes of the roads that work in local folders only (verification, deletion): a base folder
// made once and copied afresh for each attack, shared with the colleague's group, its private
// folder "titok" left to the administrator alone; and the checks every attack on them shares.
#pragma once

#include "AttackSupport.h"

namespace attack {

// A shell line that must succeed.
inline void Must(const std::string& line) {
    const TRun r = Command(line);
    ASSERT_EQ(r.Status, 0) << line << "\n" << r.Out;
}

class TLocalScenes {
public:
    TLocalScenes(fs::path tmp, fs::path base) : tmp_(std::move(tmp)), base_(std::move(base)) {}

    // A fresh copy of the base, opened to the group.
    void Next(fs::path& dir) {
        dir = tmp_ / ("t" + std::to_string(serial_++));
        Must("cp -a " + Quote(base_.string()) + " " + Quote(dir.string()));
        ASSERT_EQ(ShareWithTheGroup(dir, Private(dir)), "");
    }

    static fs::path Private(const fs::path& dir) { return dir / "titok"; }

private:
    fs::path tmp_, base_;
    int serial_ = 0;
};

// The moves at every step: kill -9, SIGTERM, Abort and, where the colleague's uid can be taken
// (as root), a swap of each of the scene's folders `swaps`.
inline std::function<std::vector<std::string>(const TStepId&)> LocalMoves(std::vector<std::string> swaps) {
    return [swaps = std::move(swaps)](const TStepId&) {
        std::vector<std::string> m = {"kill", "term", "abort"};
        if (::geteuid() == 0)
            for (const auto& s : swaps) m.push_back("swap:" + s);
        return m;
    };
}

// A move as the child makes it: a swap names the folder in the scene and the private folder.
inline std::string ChildMove(const std::string& move, const fs::path& dir) {
    if (move.rfind("swap:", 0) != 0) return move;
    return "swap\t" + (dir / move.substr(5)).string() + "\t" + TLocalScenes::Private(dir).string();
}

// Each attack on a fresh scene: `run(dir, step, move)` runs the child; the private folder is
// watched and compared, the move must have been made, the boxes are Hungarian, a stop ends the
// run within a second and the exit status is the one the move calls for; `check(dir, run, attack)`
// adds the road's own checks. Stops at the first failing attack unless asked to go on.
template <class Run, class Check>
void AttackEach(const std::vector<TAttack>& attacks, TLocalScenes& scenes, const Run& run, const Check& check) {
    for (const TAttack& a : attacks) {
        SCOPED_TRACE(a.Describe());
        std::printf("[ attack ] %s\n", a.Describe().c_str());
        std::fflush(stdout);
        fs::path dir;
        scenes.Next(dir);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string move = ChildMove(a.Move, dir);
        const fs::path secret = TLocalScenes::Private(dir);
        const auto before = Snapshot(secret);
        TPrivateWatch watch(secret);
        const TChildRun r = run(dir, a.Step.Key(), move);
        std::printf("[ attack ]   exit status %d%s\n", r.Status, r.Boxes.empty() ? "" : ", boxes:");
        for (const auto& box : r.Boxes) std::printf("[ attack ]     %s\n", box.c_str());
        ExpectPrivateUntouched(watch, secret, before, a);
        ExpectMoveMade(r, a, move);
        ExpectHungarianBoxes(r, a);
        ExpectStoppedInTime(r, a);
        if (a.Move == "kill") EXPECT_EQ(r.Status, 128 + SIGKILL) << r.Output;
        else EXPECT_EQ(r.Status, 0) << r.Output;
        check(dir, r, a);
        if (StopAfter(::testing::Test::HasFailure())) break;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

}  // namespace attack
